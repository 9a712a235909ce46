"""Histogram-based outlier score detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["HBOS"]


class HBOS(OutlierMixin, ParameterOnlyEstimator):
    """Histogram-based outlier score detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
