"""Anomaly detector on robust principal component analysis (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["AnomalyRobustPCA"]


class AnomalyRobustPCA(OutlierMixin, ParameterOnlyEstimator):
    """Anomaly detector on robust principal component analysis.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
