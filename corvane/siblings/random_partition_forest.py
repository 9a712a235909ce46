"""Random partition forest anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["RandomPartitionForest"]


class RandomPartitionForest(OutlierMixin, ParameterOnlyEstimator):
    """Random partition forest anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
