"""Small steps for driving a Forecaster in tests.

They derive from the sibling base classes that the Forecaster module itself
imported, so its instance tests see them as the real thing.
"""
import numpy as np
from sklearn.base import BaseEstimator, clone

from corvane.deps.brantu.time_series.pipeline import _forecaster as fc

np.seterr(all="ignore")


class Windows(fc.TargetTransformer):
    """Cuts windows: X row = the last `lookback_win` rows of the feature
    columns (time-major), y row = the next `pred_win` rows of the targets
    (time-major: pred_win blocks of one value per target). Only windows whose
    targets all lie inside the data are made. The inverse gives one row per
    (sample, target) holding that target's pred_win values."""

    def __init__(self, feature_columns=None, target_columns=None, lookback_win=None, pred_win=None):
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.lookback_win = lookback_win
        self.pred_win = pred_win

    def fit(self, X, y=None):
        return self

    def windows(self, X):
        X = np.asarray(X)
        m, p = self.lookback_win, self.pred_win
        features = X[:, self.feature_columns].astype(float)
        targets = X[:, self.target_columns].astype(float)
        starts = range(m, len(X) - p + 1)
        Xw = np.array([features[t - m:t].ravel() for t in starts]).reshape(len(starts), -1)
        yw = np.array([targets[t:t + p].ravel() for t in starts]).reshape(len(starts), -1)
        return Xw, yw

    def fit_transform(self, X, y=None):
        return self.windows(X)

    def transform(self, X, y=None):
        return self.windows(X)

    def inverse_transform(self, y):
        k, p = len(self.target_columns), self.pred_win
        y = np.asarray(y, dtype=float).reshape(-1, p, k)
        return y.transpose(0, 2, 1).reshape(-1, p)


class Scale(fc.DualTransformer):
    """Multiplies every value by `factor`; the inverse divides."""

    def __init__(self, factor=2.0):
        self.factor = factor

    def fit(self, X, y=None):
        return self

    def transform(self, X, y=None):
        return np.asarray(X, dtype=float) * self.factor

    def inverse_transform(self, y):
        return np.asarray(y, dtype=float) / self.factor


class AppendColumns(fc.TSColumnTransformer):
    """Appends `count` columns (the row index, times 1, 2, ...)."""

    def __init__(self, count=2, feature_columns=None):
        self.count = count
        self.feature_columns = feature_columns

    def fit(self, X, y=None):
        return self

    def transform(self, X, y=None):
        X = np.asarray(X)
        extra = np.arange(len(X))[:, None] * np.arange(1, self.count + 1)[None, :]
        return np.hstack([X, extra.astype(X.dtype)])


class DropColumns(BaseEstimator):
    """Keeps the first `keep` columns; has only fit and transform."""

    def __init__(self, keep=1):
        self.keep = keep

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return np.asarray(X)[:, : self.keep]


class Recorder(BaseEstimator):
    """A transformer that declares some time-series parameters and records the
    calls the pipeline makes on it."""

    def __init__(self, feature_columns=None, lookback_win=None, pred_win=None):
        self.feature_columns = feature_columns
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.calls = []

    def get_params(self, deep=True):
        self.calls.append(("get_params",))
        return super().get_params(deep)

    def set_params(self, **params):
        self.calls.append(("set_params", params))
        return super().set_params(**params)

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X


class Tagged(BaseEstimator):
    """A transformer that declares nothing and counts its get_params calls."""

    def __init__(self):
        self.get_params_calls = 0
        self.set_params_calls = 0

    def get_params(self, deep=True):
        self.get_params_calls += 1
        return {}

    def set_params(self, **params):
        self.set_params_calls += 1
        return self

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X


class SymmetricInterval(BaseEstimator):
    """Interval regressor: fits a clone of `estimator`, bounds the point
    forecast by the largest absolute training residual."""

    def __init__(self, estimator=None):
        self.estimator = estimator

    def fit(self, X, y):
        self.fits_ = getattr(self, "fits_", 0) + 1
        self.estimator_ = clone(self.estimator).fit(X, y)
        self.width_ = np.max(np.abs(self.estimator_.predict(X) - y))
        return self

    def predict(self, X, alpha=None):
        self.alpha_ = alpha
        point = self.estimator_.predict(X)
        return point, np.stack([point - self.width_, point + self.width_], axis=1)


class OptionalOutputType(BaseEstimator):
    """Declares `output_type` among its parameters only when one is given."""

    def get_params(self, deep=True):
        params = super().get_params(deep)
        if params["output_type"] == "absent":
            del params["output_type"]
        return params


class Last(OptionalOutputType):
    """Final estimator that predicts the last column of what it receives and
    remembers what that was."""

    def __init__(self, output_type="absent"):
        self.output_type = output_type

    def fit(self, X, y=None):
        return self

    def predict(self, X):
        self.seen_ = X
        return np.asarray(X, dtype=float)[:, -1]


class Dense(OptionalOutputType):
    """A stand-in deep-learning regressor: only its dimensions matter."""

    def __init__(self, input_dimension=(1,), output_dimension=1, output_type="absent", is_dl=True):
        self.input_dimension = input_dimension
        self.output_dimension = output_dimension
        self.output_type = output_type
        self.is_dl = is_dl

    def fit(self, X, y):
        self.fit_shapes_ = (np.shape(X), np.shape(y))
        return self

    def predict(self, X):
        return np.zeros((len(X), np.prod(self.output_dimension)))


class StateSpace(fc.StateSpaceEstimator):
    """A state-space model double: predicts the mean of the target seen at fit
    for as many rows as X has (pred_win rows when X is None)."""

    def __init__(self, target_columns=None, pred_win=None):
        self.target_columns = target_columns
        self.pred_win = pred_win

    def fit(self, X, y=None):
        self.mean_ = np.asarray(X, dtype=float)[:, self.target_columns].mean(axis=0)
        return self

    def predict(self, X, prediction_type=None):
        self.seen_ = (None if X is None else np.asarray(X).shape, prediction_type)
        rows = self.pred_win if X is None else len(X)
        return np.tile(self.mean_, (rows, 1))
