"""Value transformers: elementwise transformations of the values of a
time-series matrix, and scalers of (X, y) pairs, each with the inverse that a
forecasting pipeline applies to its predictions.

Column transformers (`Log`, `Reciprocal`, `Anscombe`, `Sqrt`, `Fisher`,
`MeanDivision`, `MeanSubtraction`, `MeanDivisionLog`, `MeanSubtractionLog`,
`TSMinMaxScaler`) work on a time-series matrix before it is cut into windows.
They change the feature and target columns (`feature_columns` and
`target_columns`; every column when both are None) and leave the others (time
stamps, identifiers) untouched; `transform(X)` returns a new matrix and never
changes its argument. Statistics (means, minima, ranges) are those of the
matrix given to `fit`, NaN left out.

`inverse_transform(y)` takes predictions of the target columns: an array
whose last axis holds whole blocks of the k target values, in
`target_columns` order (k values, or pred_win blocks of k as the window
transformers lay out their targets, or forecasts of a `StateSpaceEstimator`).
Value j of the last axis is inverted with the statistics of target j mod k.

Values outside a transformation's domain (the logarithm of a negative value,
the reciprocal of zero, ...) become NaN or infinite as in NumPy, without a
warning; estimators that receive them reject them.

`XYScaler` and its `MinMaxXYScaler` work on the windows that a window
transformer made: fitted on (X, y) together, `transform(X, y)` returns the
scaled pair and `transform(X)` the scaled X; `inverse_transform(y)` unscales
predictions of y.
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin

from corvane.siblings.ts_utils import as_matrix, column_values

__all__ = [
    "DualTransformer", "ValueTransformer", "XYScaler",
    "Log", "Reciprocal", "Anscombe", "Sqrt", "Fisher",
    "MeanDivision", "MeanSubtraction", "MeanDivisionLog", "MeanSubtractionLog",
    "TSMinMaxScaler", "MinMaxXYScaler",
]


class DualTransformer(BaseEstimator):
    """Base of transformers that change the targets as well as the features,
    so that a pipeline must undo them on its predictions with
    `inverse_transform(y)`."""

    def inverse_transform(self, y):
        raise NotImplementedError(f"{type(self).__name__} does not implement inverse_transform")


def _minmax_statistics(values):
    low = np.nanmin(values, axis=0)
    span = np.nanmax(values, axis=0) - low
    return {"low": low, "span": np.where(span == 0, 1.0, span)}


def _minmax_forward(values, low, span):
    return (values - low) / span


def _minmax_inverse(values, low, span):
    return values * span + low


class ValueTransformer(TransformerMixin, DualTransformer):
    """Base of the column transformers: applies `_forward` to the feature and
    target columns with the per-column statistics that `_statistics` learns
    at fit, and `_inverse` to predictions of the targets."""

    def __init__(self, feature_columns=None, target_columns=None):
        self.feature_columns = feature_columns
        self.target_columns = target_columns

    def _statistics(self, values):
        return {}

    def _forward(self, values, **statistics):
        raise NotImplementedError

    def _inverse(self, values, **statistics):
        raise NotImplementedError

    def _transformed_columns(self, n_columns):
        if self.feature_columns is None and self.target_columns is None:
            return list(range(n_columns))
        columns = []
        for column in list(self.feature_columns or []) + list(self.target_columns or []):
            if column not in columns:
                columns.append(column)
        return columns

    def fit(self, X, y=None):
        """Learns the statistics of the feature and target columns of X; y is
        not used. Returns the transformer."""
        X = as_matrix(X)
        self.columns_ = self._transformed_columns(X.shape[1])
        with np.errstate(all="ignore"):
            self.statistics_ = self._statistics(column_values(X, self.columns_))
        return self

    def _check_fitted(self):
        if not hasattr(self, "statistics_"):
            raise ValueError(f"This {type(self).__name__} instance is not fitted yet; call fit first")

    def transform(self, X):
        """Returns a copy of X whose feature and target columns are
        transformed; None (no new rows, as for a forecast that follows the
        training data directly) comes back as None."""
        self._check_fitted()
        if X is None:
            return None
        X = as_matrix(X)
        X = X.astype(object) if X.dtype == object else X.astype(float)
        with np.errstate(all="ignore"):
            X[:, self.columns_] = self._forward(column_values(X, self.columns_), **self.statistics_)
        return X

    def inverse_transform(self, y):
        """Undoes the transformation on predictions of the target columns."""
        self._check_fitted()
        y = np.asarray(y, dtype=float)
        targets = self.columns_ if self.target_columns is None else list(self.target_columns)
        width = y.shape[-1] if y.ndim else 1
        if width % len(targets):
            raise ValueError(f"{type(self).__name__}.inverse_transform expects blocks of {len(targets)} "
                             f"target values on the last axis, got {width} values")
        positions = [self.columns_.index(column) for column in targets] * (width // len(targets))
        statistics = {name: value[positions] for name, value in self.statistics_.items()}
        with np.errstate(all="ignore"):
            return self._inverse(y, **statistics)


class Log(ValueTransformer):
    """Natural logarithm; inverse: exponential."""

    _forward = staticmethod(np.log)
    _inverse = staticmethod(np.exp)


class Reciprocal(ValueTransformer):
    """1 / x; its own inverse."""

    _forward = _inverse = staticmethod(np.reciprocal)


class Anscombe(ValueTransformer):
    """Anscombe's variance-stabilising transform 2·sqrt(x + 3/8); inverse:
    (y / 2)² − 3/8."""

    _forward = staticmethod(lambda values: 2.0 * np.sqrt(values + 3.0 / 8.0))
    _inverse = staticmethod(lambda values: (values / 2.0) ** 2 - 3.0 / 8.0)


class Sqrt(ValueTransformer):
    """Square root; inverse: square."""

    _forward = staticmethod(np.sqrt)
    _inverse = staticmethod(np.square)


class Fisher(ValueTransformer):
    """Fisher's z-transform artanh(x), for values in (−1, 1); inverse: tanh."""

    _forward = staticmethod(np.arctanh)
    _inverse = staticmethod(np.tanh)


def _column_means(values):
    return {"mean": np.nanmean(values, axis=0)}


class MeanDivision(ValueTransformer):
    """x divided by the column's training mean; inverse: multiplication."""

    def _statistics(self, values):
        return _column_means(values)

    def _forward(self, values, mean):
        return values / mean

    def _inverse(self, values, mean):
        return values * mean


class MeanSubtraction(ValueTransformer):
    """x minus the column's training mean; inverse: addition."""

    def _statistics(self, values):
        return _column_means(values)

    def _forward(self, values, mean):
        return values - mean

    def _inverse(self, values, mean):
        return values + mean


class MeanDivisionLog(ValueTransformer):
    """log(x / mean), the mean being the column's training mean; inverse:
    mean · exp(y)."""

    def _statistics(self, values):
        return _column_means(values)

    def _forward(self, values, mean):
        return np.log(values / mean)

    def _inverse(self, values, mean):
        return np.exp(values) * mean


class MeanSubtractionLog(ValueTransformer):
    """log(x) minus the column's training mean of log(x) (mean subtraction on
    the log scale); inverse: exp(y + mean)."""

    def _statistics(self, values):
        return _column_means(np.log(values))

    def _forward(self, values, mean):
        return np.log(values) - mean

    def _inverse(self, values, mean):
        return np.exp(values + mean)


class TSMinMaxScaler(ValueTransformer):
    """Scales each column to [0, 1] by its training minimum and range (a
    constant column is shifted only); inverse: the affine map back."""

    _statistics = staticmethod(_minmax_statistics)
    _forward = staticmethod(_minmax_forward)
    _inverse = staticmethod(_minmax_inverse)


def _by_last_axis(values):
    values = np.asarray(values, dtype=float)
    return values.reshape(-1, 1) if values.ndim == 1 else values.reshape(-1, values.shape[-1])


class XYScaler(DualTransformer):
    """Base of scalers fitted on a window matrix X and its targets y
    together. Each column of the last axis of X (and of y) is scaled with its
    own statistics, taken over every other axis, so 3-D tensors of windows
    are scaled per feature.

    It has no `fit_transform`: a pipeline calls `fit(X, y)` and then
    `transform(X, y)`, which returns the pair; `transform(X)` returns the
    scaled X alone (prediction time). `inverse_transform(y)` unscales
    predictions of y, given in the shape of the fitted y or any shape whose
    size is a multiple of its last-axis width."""

    def _statistics(self, values):
        raise NotImplementedError

    def _forward(self, values, **statistics):
        raise NotImplementedError

    def _inverse(self, values, **statistics):
        raise NotImplementedError

    def fit(self, X, y=None):
        """Learns the statistics of X and, when given, of y."""
        self.x_statistics_ = self._statistics(_by_last_axis(X))
        self.y_statistics_ = None if y is None else self._statistics(_by_last_axis(y))
        return self

    def _apply(self, function, values, statistics):
        values = np.asarray(values, dtype=float)
        return function(_by_last_axis(values), **statistics).reshape(values.shape)

    def transform(self, X, y=None):
        if not hasattr(self, "x_statistics_"):
            raise ValueError(f"This {type(self).__name__} instance is not fitted yet; call fit first")
        Xt = self._apply(self._forward, X, self.x_statistics_)
        if y is None:
            return Xt
        if self.y_statistics_ is None:
            raise ValueError(f"{type(self).__name__} was fitted without targets and cannot scale y")
        return Xt, self._apply(self._forward, y, self.y_statistics_)

    def inverse_transform(self, y):
        if getattr(self, "y_statistics_", None) is None:
            raise ValueError(f"{type(self).__name__} has not been fitted on targets; nothing to invert")
        y = np.asarray(y, dtype=float)
        width = next(iter(self.y_statistics_.values())).shape[0]
        if y.size % width:
            raise ValueError(f"{type(self).__name__}.inverse_transform expects rows of {width} target values, "
                             f"got an array of shape {y.shape}")
        return self._inverse(y.reshape(-1, width), **self.y_statistics_).reshape(y.shape)


class MinMaxXYScaler(XYScaler):
    """Scales every column of X and of y to [0, 1] by its training minimum
    and range (a constant column is shifted only)."""

    _statistics = staticmethod(_minmax_statistics)
    _forward = staticmethod(_minmax_forward)
    _inverse = staticmethod(_minmax_inverse)
