"""Nearest-neighbour anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["NearestNeighborAnomalyModel"]


class NearestNeighborAnomalyModel(OutlierMixin, ParameterOnlyEstimator):
    """Nearest-neighbour anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
