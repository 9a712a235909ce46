"""Kernel-density anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["KDE"]


class KDE(OutlierMixin, ParameterOnlyEstimator):
    """Kernel-density anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
