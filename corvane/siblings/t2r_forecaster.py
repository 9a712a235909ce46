"""Series-to-regression forecaster (holds its parameters only)."""
from corvane.siblings._parameter_only import ParameterOnlyEstimator
from corvane.siblings.forecaster_base import StateSpaceEstimator

__all__ = ["T2RForecaster"]


class T2RForecaster(ParameterOnlyEstimator, StateSpaceEstimator):
    """Forecaster of one target series that needs no look-back window.
    Holds its parameters only: `fit` and `predict` raise
    NotImplementedError."""

    def __init__(self, target_columns=None, pred_win=1):
        self.target_columns = target_columns
        self.pred_win = pred_win
