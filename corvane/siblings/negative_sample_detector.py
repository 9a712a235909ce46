"""Negative-sample anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["NSA"]


class NSA(OutlierMixin, ParameterOnlyEstimator):
    """Negative-sample anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """

    def __init__(self, scale=True, sample_ratio=25.0, sample_delta=0.05, base_model=None):
        self.scale = scale
        self.sample_ratio = sample_ratio
        self.sample_delta = sample_delta
        self.base_model = base_model
