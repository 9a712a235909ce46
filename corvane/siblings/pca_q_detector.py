"""Anomaly detector on the PCA residual (Q) statistic (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["AnomalyPCA_Q"]


class AnomalyPCA_Q(OutlierMixin, ParameterOnlyEstimator):
    """Anomaly detector on the PCA residual (Q) statistic.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
