"""Mean model: forecasts every target as its mean over the training data."""
import numpy as np

from corvane.siblings.forecaster_base import StateSpaceEstimator, check_pred_win

__all__ = ["MeanModel"]


class MeanModel(StateSpaceEstimator):
    """Baseline forecaster: every forecast of a target column is the mean of
    that column over the training data (values that are NaN left out),
    whatever the origin. Prediction layout: see `StateSpaceEstimator`."""

    def __init__(self, target_columns=None, pred_win=1):
        self.target_columns = target_columns
        self.pred_win = pred_win

    def _fit_targets(self, Y):
        self.mean_ = np.nanmean(Y, axis=0)

    def _forecast_paths(self, Y, origins, continues_training):
        pred_win = check_pred_win(self.pred_win, type(self).__name__)
        return np.broadcast_to(self.mean_, (len(origins), pred_win, self.mean_.shape[0]))
