"""Forecaster base: the base class of final estimators that forecast a series
from the series itself."""
import numbers

import numpy as np
from sklearn.base import BaseEstimator

from corvane.siblings.ts_utils import column_values

__all__ = ["StateSpaceEstimator", "check_pred_win"]


def check_pred_win(pred_win, owner):
    """Returns `pred_win` as an int, or raises ValueError naming `owner`."""
    if isinstance(pred_win, bool) or not isinstance(pred_win, numbers.Integral) or pred_win < 1:
        raise ValueError(f"{owner} needs pred_win to be a positive integer, got {pred_win!r}")
    return int(pred_win)


class StateSpaceEstimator(BaseEstimator):
    """Base of final estimators that forecast the target columns of a
    time-series matrix from the series itself, so they need no look-back
    window: `fit(X)` learns from the target columns of X, and
    `predict(X, prediction_type=...)` forecasts `pred_win` steps ahead from
    one or more forecast origins.

    Subclasses declare the parameters `target_columns` (None: every column of
    X is a target) and `pred_win`, which a forecasting pipeline pushes into
    them, and implement two hooks:

    - `_fit_targets(Y)`: learn from the (rows, k) float array of targets;
    - `_forecast_paths(Y, origins, continues_training)`: return an array of
      shape (len(origins), pred_win, k) whose entry [i, s, j] forecasts target
      j at row origins[i] + s of Y, from the rows of Y before origins[i]
      (and, when `continues_training` is true, from the training series that
      Y continues).

    Layout of `predict`'s result: one row per forecast origin; each row lists
    the `pred_win` forecast time steps one after the other, each step holding
    the k target values in `target_columns` order (pred_win blocks of k
    values). This is the target layout of the window transformers, so the
    result compares directly with a sliding ground truth. The origins by
    `prediction_type`, for an X of n rows:

    - "forecast": one origin, after the last row of X; X continues the
      training data, and X None forecasts right after the training data.
    - "rolling": X continues the training data; n + 1 origins, before each
      row of X and after its last row.
    - "training": X is a series of its own (as a rule the training data, for
      in-sample forecasts); n - pred_win + 1 origins, row r forecasting rows
      r .. r + pred_win - 1 of X from the rows of X before r.
    - "sliding", and any other text: as "training", but X continues the
      training data.
    """

    def _targets(self, X):
        return column_values(X, self.target_columns)

    def fit(self, X, y=None):
        """Learns from the target columns of the time-series matrix X; y is
        not used (the targets are columns of X). Returns the estimator."""
        Y = self._targets(X)
        if Y.shape[0] == 0:
            raise ValueError(f"{type(self).__name__} cannot be fitted on a time-series matrix without rows")
        self._fit_targets(Y)
        self.n_targets_ = Y.shape[1]
        return self

    def predict(self, X=None, prediction_type="forecast"):
        """Forecasts `pred_win` steps from the origins that `prediction_type`
        selects (see the class documentation for the layout)."""
        if not hasattr(self, "n_targets_"):
            raise ValueError(f"This {type(self).__name__} instance is not fitted yet; call fit first")
        pred_win = check_pred_win(self.pred_win, type(self).__name__)
        if X is None:
            if prediction_type != "forecast":
                raise ValueError(f"{type(self).__name__} needs X for the prediction type {prediction_type!r}")
            Y = np.empty((0, self.n_targets_))
        else:
            Y = self._targets(X)
            if Y.shape[1] != self.n_targets_:
                raise ValueError(f"X has {Y.shape[1]} target columns; {type(self).__name__} "
                                 f"was fitted on {self.n_targets_}")
        n = Y.shape[0]
        continues_training = prediction_type != "training"
        if prediction_type == "forecast":
            origins = [n]
        elif prediction_type == "rolling":
            origins = list(range(n + 1))
        else:
            origins = list(range(n - pred_win + 1))
        paths = np.asarray(self._forecast_paths(Y, origins, continues_training), dtype=float)
        return paths.reshape(len(origins), pred_win * self.n_targets_)

    def _fit_targets(self, Y):
        raise NotImplementedError(f"{type(self).__name__} does not implement _fit_targets")

    def _forecast_paths(self, Y, origins, continues_training):
        raise NotImplementedError(f"{type(self).__name__} does not implement _forecast_paths")
