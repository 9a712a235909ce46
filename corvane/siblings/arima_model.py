"""ARIMA model on statsmodels' state-space ARIMA."""
import numpy as np
from statsmodels.tsa.arima.model import ARIMA

from corvane.siblings.forecaster_base import StateSpaceEstimator, check_pred_win

__all__ = ["ARIMAModel"]


class ARIMAModel(StateSpaceEstimator):
    """ARIMA(order) forecaster: one univariate model per target column,
    fitted by maximum likelihood (statsmodels' `ARIMA`, `trend` as there:
    None means a constant without differencing and none with it). Other
    columns are not used.

    Forecasts from an origin are the model's multi-step (dynamic)
    predictions with the fitted parameters, conditioned on the rows before
    the origin; when X continues the training data (every prediction type
    but "training") the training series comes first. Prediction layout and
    origins: see `StateSpaceEstimator`.
    """

    def __init__(self, order=(1, 0, 0), trend=None, target_columns=None, pred_win=1):
        self.order = order
        self.trend = trend
        self.target_columns = target_columns
        self.pred_win = pred_win

    def _model(self, series):
        return ARIMA(series, order=self.order, trend=self.trend)

    def _fit_targets(self, Y):
        self.results_ = [self._model(Y[:, j]).fit() for j in range(Y.shape[1])]

    def _forecast_paths(self, Y, origins, continues_training):
        pred_win = check_pred_win(self.pred_win, type(self).__name__)
        paths = np.empty((len(origins), pred_win, len(self.results_)))
        if not origins:
            return paths
        for j, results in enumerate(self.results_):
            if continues_training:
                offset = results.nobs
                extended = results.append(Y[:, j]) if len(Y) else results
            else:
                offset = 0
                extended = results.apply(Y[:, j])
            for i, origin in enumerate(origins):
                start = offset + origin
                prediction = extended.get_prediction(start=start, end=start + pred_win - 1, dynamic=True)
                paths[i, :, j] = prediction.predicted_mean
        return paths
