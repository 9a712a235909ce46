"""An LSTM forecasting network on a real series: yearly sunspot numbers
scaled to [-1, 1], windows of 20 years predicting the next year; the
one-year-ahead error on held-out years against a naive last-value forecast."""
import numpy as np
import statsmodels.api as sm

from corvane.deps.kelda.ml.dl.pellomar import LSTMForecasting
from corvane.siblings.network_config import Config, LayerConfig

series = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy()
low, high = series.min(), series.max()
scaled = 2.0 * (series - low) / (high - low) - 1.0

steps = 20
windows = np.stack([scaled[t - steps:t] for t in range(steps, len(scaled))])
x = windows[:, :, None].astype(np.float32)                           # (samples, 20, 1)
y = scaled[steps:].reshape(-1, 1, 1).astype(np.float32)               # (samples, 1, 1)
split = len(x) - 40
net = LSTMForecasting(Config([LayerConfig("LSTM", 32), LayerConfig("LSTM", 32)],
                             prediction_type="value", num_features=1, prediction_length=1))
net.train(x[:split], y[:split], 32, 60)

forecast = net.predict(x[split:]).reshape(-1)
actual = y[split:].reshape(-1)
naive = x[split:, -1, 0]
to_units = (high - low) / 2.0
print(f"held-out {len(actual)} years, mean absolute error in sunspot numbers: "
      f"LSTM {np.abs(forecast - actual).mean() * to_units:.1f}, "
      f"last value {np.abs(naive - actual).mean() * to_units:.1f}")
