"""The model interface of corvane.nn: sequential networks and their layers.

    from corvane.nn import keras
    model = keras.Sequential()
    model.add(keras.layers.LSTM(16))
    model.add(keras.layers.Dense(1))
    model.compile(optimizer="adam", loss="mse")
    model.fit(x, y, batch_size=32, epochs=5)
"""
from corvane.nn.keras import layers, models, regularizers, utils  # noqa: F401
from corvane.nn.keras.models import Sequential  # noqa: F401
