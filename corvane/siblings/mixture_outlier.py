"""Outlier detector on a Gaussian mixture (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["GMMOutlier"]


class GMMOutlier(OutlierMixin, ParameterOnlyEstimator):
    """Outlier detector on a Gaussian mixture.

    Holds its parameters only: `fit` raises NotImplementedError.
    """

    def __init__(self, covariance_type="full", method="quantile", random_state=None):
        self.covariance_type = covariance_type
        self.method = method
        self.random_state = random_state
