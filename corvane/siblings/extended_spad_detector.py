"""Extended simple probabilistic anomaly detector (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["ExtendedSPAD"]


class ExtendedSPAD(OutlierMixin, ParameterOnlyEstimator):
    """Extended simple probabilistic anomaly detector.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
