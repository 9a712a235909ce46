"""Anomaly detector on principal component analysis (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["AnomalyPCA"]


class AnomalyPCA(OutlierMixin, ParameterOnlyEstimator):
    """Anomaly detector on principal component analysis.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
