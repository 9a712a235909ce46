"""Seasonal ARIMA model on statsmodels' state-space ARIMA."""
from statsmodels.tsa.arima.model import ARIMA

from corvane.siblings.arima_model import ARIMAModel

__all__ = ["SARIMAModel"]


class SARIMAModel(ARIMAModel):
    """Seasonal ARIMA(order)(seasonal_order) forecaster; everything else as
    `ARIMAModel`. `seasonal_order` is (P, D, Q, s), s the season length in
    rows."""

    def __init__(self, order=(1, 0, 0), seasonal_order=(1, 0, 0, 12), trend=None, target_columns=None,
                 pred_win=1):
        self.order = order
        self.seasonal_order = seasonal_order
        self.trend = trend
        self.target_columns = target_columns
        self.pred_win = pred_win

    def _model(self, series):
        return ARIMA(series, order=self.order, seasonal_order=self.seasonal_order, trend=self.trend)
