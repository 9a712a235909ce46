"""Deep-learning regressors on corvane.nn's model interface.

Every regressor follows the estimator protocol: the constructor stores its
arguments, `fit(X, y)` trains a new network and returns its training
history, `predict(X)` returns one row of outputs per sample.
`input_dimension` is the shape of one sample, (features,) for the dense
networks and (time steps, features) for the recurrent ones;
`output_dimension` is the number of outputs per sample, or a tuple for
outputs with more axes. Callers such as a forecasting pipeline replace the
placeholder dimensions before `fit`.

The convolutional regressors (`SimpleCNNRegressor`, `DeepCNNRegressor`,
`WaveNetRegressor`, `SeriesNetRegressor`) hold their parameters only:
corvane.nn has no convolution layers, so their `fit` raises
NotImplementedError.
"""
import numbers

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import NotFittedError

from corvane.nn import keras
from corvane.nn.keras import layers
from corvane.siblings._parameter_only import ParameterOnlyEstimator


def _dimension(value, name, ranks):
    """`value` as a tuple of positive sizes of one of the `ranks`."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        value = (value,)
    try:
        shape = tuple(int(size) for size in value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a tuple of positive integers, got {value!r}") from None
    if len(shape) not in ranks or any(size <= 0 for size in shape):
        counts = " or ".join(str(rank) for rank in ranks)
        raise ValueError(f"{name} must be a tuple of {counts} positive sizes, got {value!r}")
    return shape


def _layer_sizes(value, name):
    """One size or a sequence of sizes, as a list of positive integers."""
    sizes = [value] if isinstance(value, numbers.Integral) else list(value)
    if not sizes or any(not isinstance(size, numbers.Integral) or size <= 0 for size in sizes):
        raise ValueError(f"{name} must be a positive integer or a sequence of them, got {value!r}")
    return [int(size) for size in sizes]


def _conform(values, shape, what, samples=None):
    """`values` as float32 samples of `shape`. Values laid out otherwise are
    reshaped when they hold exactly as many values: per sample, or in all
    when the number of `samples` is known (targets in any layout)."""
    values = np.asarray(values, dtype=np.float32)
    if values.ndim == 0:
        raise ValueError(f"{what} must hold samples, got a scalar")
    if values.shape[1:] == shape and samples in (None, values.shape[0]):
        return values
    size = int(np.prod(shape))
    if samples is None:
        samples = values.shape[0]
    elif values.size != samples * size and values.shape[0] != samples:
        raise ValueError(f"X and {what} must hold the same number of samples, "
                         f"got {samples} and {values.shape[0]}")
    if values.size == samples * size:
        return values.reshape((samples,) + shape)
    raise ValueError(f"{what} has samples of shape {values.shape[1:]}, expected {shape} "
                     f"({size} values per sample)")


class _NetworkRegressor(BaseEstimator, RegressorMixin):
    """Trains a new network of the subclass's design at every fit."""

    _input_ranks = (1,)

    def _input_shape(self):
        return _dimension(self.input_dimension, "input_dimension", self._input_ranks)

    def _output_shape(self):
        return _dimension(self.output_dimension, "output_dimension", (1, 2, 3))

    def _output_layers(self):
        shape = self._output_shape()
        head = [layers.Dense(int(np.prod(shape)), activation="linear")]
        if len(shape) > 1:
            head.append(layers.Reshape(shape))
        return head

    def _network(self):
        raise NotImplementedError

    def fit(self, X, y):
        """Trains a new network on X and y; returns the training history."""
        if y is None:
            raise ValueError(f"{type(self).__name__}.fit needs targets y")
        x = _conform(X, self._input_shape(), "X")
        y = _conform(y, self._output_shape(), "y", samples=x.shape[0])
        network = keras.Sequential()
        for layer in self._network() + self._output_layers():
            network.add(layer)
        network.compile(optimizer="adam", loss="mse")
        history = network.fit(x, y, batch_size=self.batch_size, epochs=self.epochs,
                              verbose=self.verbose, shuffle=True)
        self.model_ = network
        return history

    def predict(self, X):
        """The network's outputs: (samples, outputs), or (samples,) + the
        output shape when `output_dimension` is a tuple of two or more."""
        if not hasattr(self, "model_"):
            raise NotFittedError(f"This {type(self).__name__} instance is not fitted yet; "
                                 f"call fit first")
        x = _conform(X, self._input_shape(), "X")
        return self.model_.predict(x)


class DNNRegressor(_NetworkRegressor):
    """A dense network: `hidden_units` rectified units, then linear outputs."""

    def __init__(self, input_dimension=(1,), output_dimension=1, hidden_units=(32,),
                 epochs=50, batch_size=32, verbose=0):
        self.input_dimension = input_dimension
        self.output_dimension = output_dimension
        self.hidden_units = hidden_units
        self.epochs = epochs
        self.batch_size = batch_size
        self.verbose = verbose

    def _network(self):
        return [layers.Dense(units, activation="relu")
                for units in _layer_sizes(self.hidden_units, "hidden_units")]


class DeepDNNRegressor(DNNRegressor):
    """A deeper dense network: three rectified layers by default."""

    def __init__(self, input_dimension=(1,), output_dimension=1, hidden_units=(64, 32, 16),
                 epochs=50, batch_size=32, verbose=0):
        super().__init__(input_dimension=input_dimension, output_dimension=output_dimension,
                         hidden_units=hidden_units, epochs=epochs, batch_size=batch_size,
                         verbose=verbose)


class SimpleLSTMRegressor(_NetworkRegressor):
    """One LSTM layer over (time steps, features), then linear outputs."""

    _input_ranks = (2,)

    def __init__(self, input_dimension=(1, 1), output_dimension=1, units=(32,), dropout=0.0,
                 epochs=50, batch_size=32, verbose=0):
        self.input_dimension = input_dimension
        self.output_dimension = output_dimension
        self.units = units
        self.dropout = dropout
        self.epochs = epochs
        self.batch_size = batch_size
        self.verbose = verbose

    def _network(self):
        sizes = _layer_sizes(self.units, "units")
        return [layers.LSTM(units, dropout=self.dropout, return_sequences=i < len(sizes) - 1)
                for i, units in enumerate(sizes)]


class DeepLSTMRegressor(SimpleLSTMRegressor):
    """Two stacked LSTM layers by default, then linear outputs."""

    def __init__(self, input_dimension=(1, 1), output_dimension=1, units=(32, 16), dropout=0.0,
                 epochs=50, batch_size=32, verbose=0):
        super().__init__(input_dimension=input_dimension, output_dimension=output_dimension,
                         units=units, dropout=dropout, epochs=epochs, batch_size=batch_size,
                         verbose=verbose)


class _UnavailableRegressor(RegressorMixin, ParameterOnlyEstimator):
    """Parameters only: corvane.nn has no convolution layers to train it."""

    def __init__(self, input_dimension=(1, 1), output_dimension=1, epochs=50, batch_size=32,
                 verbose=0):
        self.input_dimension = input_dimension
        self.output_dimension = output_dimension
        self.epochs = epochs
        self.batch_size = batch_size
        self.verbose = verbose



class SimpleCNNRegressor(_UnavailableRegressor):
    """A one-block convolutional regressor (parameters only)."""


class DeepCNNRegressor(_UnavailableRegressor):
    """A stacked convolutional regressor (parameters only)."""


class WaveNetRegressor(_UnavailableRegressor):
    """A dilated causal convolution regressor (parameters only)."""


class SeriesNetRegressor(_UnavailableRegressor):
    """A dilated convolution regressor with skip connections (parameters only)."""


__all__ = [
    "DNNRegressor", "DeepDNNRegressor", "SimpleLSTMRegressor", "DeepLSTMRegressor",
    "SimpleCNNRegressor", "DeepCNNRegressor", "WaveNetRegressor", "SeriesNetRegressor",
]
