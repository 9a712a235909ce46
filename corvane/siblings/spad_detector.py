"""Simple probabilistic anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["SPAD"]


class SPAD(OutlierMixin, ParameterOnlyEstimator):
    """Simple probabilistic anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
