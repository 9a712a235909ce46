"""Anomaly detector on the PCA T-squared statistic (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["AnomalyPCA_T2"]


class AnomalyPCA_T2(OutlierMixin, ParameterOnlyEstimator):
    """Anomaly detector on the PCA T-squared statistic.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
