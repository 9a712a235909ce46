"""Hotelling T-squared anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["HotellingT2"]


class HotellingT2(OutlierMixin, ParameterOnlyEstimator):
    """Hotelling T-squared anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
