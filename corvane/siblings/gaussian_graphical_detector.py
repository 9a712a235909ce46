"""Anomaly detector on a Gaussian graphical model (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["GaussianGraphicalModel"]


class GaussianGraphicalModel(OutlierMixin, ParameterOnlyEstimator):
    """Anomaly detector on a Gaussian graphical model.

    Holds its parameters only: `fit` raises NotImplementedError.
    """

    def __init__(self, base_learner=None, sliding_window_size=0, scale=False):
        self.base_learner = base_learner
        self.sliding_window_size = sliding_window_size
        self.scale = scale
