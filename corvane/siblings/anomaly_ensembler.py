"""Ensemble of anomaly detectors (holds its parameters only)."""
from sklearn.base import OutlierMixin

from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["AnomalyEnsembler"]


class AnomalyEnsembler(OutlierMixin, ParameterOnlyEstimator):
    """Ensemble of anomaly detectors.

    Holds its parameters only: `fit` raises NotImplementedError.
    """

    def __init__(self, predict_only=False, random_state=None):
        self.predict_only = predict_only
        self.random_state = random_state
