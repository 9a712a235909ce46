"""Deep autoencoder anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["DNNAutoEncoder"]


class DNNAutoEncoder(OutlierMixin, ParameterOnlyEstimator):
    """Deep autoencoder anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """

    def __init__(self, random_state=None):
        self.random_state = random_state
