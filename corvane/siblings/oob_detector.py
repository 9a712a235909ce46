"""Out-of-bounds anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["OOB"]


class OOB(OutlierMixin, ParameterOnlyEstimator):
    """Out-of-bounds anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
