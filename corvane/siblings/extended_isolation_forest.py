"""Extended isolation forest anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["ExtendedIsolationForest"]


class ExtendedIsolationForest(OutlierMixin, ParameterOnlyEstimator):
    """Extended isolation forest anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
