"""Local-outlier-factor nearest-neighbour anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["LOFNearestNeighborAnomalyModel"]


class LOFNearestNeighborAnomalyModel(OutlierMixin, ParameterOnlyEstimator):
    """Local-outlier-factor nearest-neighbour anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
