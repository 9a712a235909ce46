"""Zero model: forecasts zero for every target (a baseline for debugging)."""
import numpy as np

from corvane.siblings.forecaster_base import StateSpaceEstimator, check_pred_win

__all__ = ["ZeroModel"]


class ZeroModel(StateSpaceEstimator):
    """Baseline forecaster whose every forecast is 0.0. Fitting only records
    the number of target columns. Prediction layout: see
    `StateSpaceEstimator`."""

    def __init__(self, target_columns=None, pred_win=1):
        self.target_columns = target_columns
        self.pred_win = pred_win

    def _fit_targets(self, Y):
        pass

    def _forecast_paths(self, Y, origins, continues_training):
        pred_win = check_pred_win(self.pred_win, type(self).__name__)
        return np.zeros((len(origins), pred_win, self.n_targets_))
