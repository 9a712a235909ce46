"""Sampling support vector data description anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["SampleSVDD"]


class SampleSVDD(OutlierMixin, ParameterOnlyEstimator):
    """Sampling support vector data description anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
