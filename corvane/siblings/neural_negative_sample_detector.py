"""Negative-sample anomaly detector with a neural-network classifier (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["NeuralNetworkNSA"]


class NeuralNetworkNSA(OutlierMixin, ParameterOnlyEstimator):
    """Negative-sample anomaly detector with a neural-network classifier.

    Holds its parameters only: `fit` raises NotImplementedError.
    """

    def __init__(self, scale=True, sample_ratio=25.0, sample_delta=0.05, batch_size=10, epochs=1,
                 dropout=0.85, layer_width=150, n_hidden_layers=2):
        self.scale = scale
        self.sample_ratio = sample_ratio
        self.sample_delta = sample_delta
        self.batch_size = batch_size
        self.epochs = epochs
        self.dropout = dropout
        self.layer_width = layer_width
        self.n_hidden_layers = n_hidden_layers
