"""Cumulative-sum change detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["CUSUM"]


class CUSUM(OutlierMixin, ParameterOnlyEstimator):
    """Cumulative-sum change detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
