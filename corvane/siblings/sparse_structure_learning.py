"""Sparse structure learning anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["SparseStructureLearning"]


class SparseStructureLearning(OutlierMixin, ParameterOnlyEstimator):
    """Sparse structure learning anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
