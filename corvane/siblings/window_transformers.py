"""Window transformers: cut a time-series matrix into samples of look-back
windows (X) and the targets that follow them (y), and map predictions of
those targets back.

Window and target layout
========================

Parameters (a forecasting pipeline pushes them into every step that declares
them): `feature_columns` (list of the f column indices that feed the
windows), `target_columns` (list of the k column indices to forecast),
`lookback_win` (one integer for every feature column, or a list with one
integer per feature column), `pred_win` (p, the number of future rows to
forecast) and `look_ahead_columns` (columns whose future values are known;
default none). Write lw_j for the window of feature column j, and
m = max_j lw_j (`get_max_lookback`).

Samples. For a matrix of n rows (in time order), sample s (s = 0, 1, ...,
S − 1, with S = n − m − p + 1) is anchored at row t = m + s: its look-back
rows are t − m .. t − 1 and its future rows t .. t + p − 1. There is one
sample per anchor; a matrix of exactly m + p rows gives one sample (the
forecast of the rows after the last m rows), and fewer rows are refused with
a ValueError. So the forecast matrix "last m rows + p placeholder rows" gives
the single forecast sample, and a matrix of n rows preceded by m history rows
gives n − p + 1 samples whose first one forecasts its own row 0: the sliding
ground truth below lines up with them.

X row of sample s (Flatten; the other flatteners encode the same values):

    [ X[t-lw_0 .. t-1, feature_columns[0]],  (lw_0 values, oldest first)
      X[t-lw_1 .. t-1, feature_columns[1]],
      ...                                     (one block per feature column)
      X[t .. t+p-1, look_ahead_columns[0]],  (p future values per look-ahead
      ... ]                                    column, when any are given)

A feature column with lw_j = 0 contributes nothing. The feature makers
(`WaveletFeatures`, `FFTFeatures`, `SummaryStatistics`,
`AdvancedSummaryStatistics`, `HigherOrderStatistics`) replace each feature
block by features computed from it and keep the look-ahead blocks.
`TimeTensorTransformer` gives a 3-D X instead (see it).

y row of sample s: p blocks of k values, time step after time step, each
block the targets of one future row in `target_columns` order:

    y[s, i*k + j] = X[t + i, target_columns[j]]     i < p, j < k

i.e. `X[t:t+p, target_columns].reshape(-1)`. This is the layout of one row
of the sliding ground truth, and the final estimator learns and predicts
rows of this layout.

Inverse (`inverse_transform(y)`): y is a prediction of any shape whose size
is a multiple of p·k (as a rule (S, p·k) in the layout above). The result
has one row per (sample, target) pair, sample-major: row s·k + j holds the p
forecast values of target j for sample s, in time order, i.e.

    result[s*k + j, i] = y[s, i*k + j]     (after undoing the encoding)

This is the form that the pipeline regroups: for p = 1 it reshapes it to
(S, k); for p > 1 it transposes each block of k rows and flattens it, which
gives back rows of p blocks of k values, the layout of y. Encoded flatteners
(`NormalizedFlatten`, `DifferenceFlatten`, `DifferenceNormalizedFlatten`,
`LocalizedFlatten`) decode each sample with the look-back values of the
target columns seen by their most recent `transform` (or `fit_transform`);
the prediction must therefore have as many samples as that call produced.

`transform(X)` and `fit_transform(X, y)` return the pair (X windows, y);
their y argument is ignored (the targets are columns of X). X may be an
object array (time stamps or identifiers in other columns); the selected
columns are read as floats. NaN and infinite values pass through the
encodings without a warning.

Encodings of the flatteners, for each column c used by a sample (values of
its look-back rows P = X[t-m .. t-1, c], of its future rows F):

- `Flatten`: the values as they are.
- `NormalizedFlatten`: (v − mean(P)) / std(P) (std 0 counts as 1); m ≥ 1.
- `LocalizedFlatten`: v − P[-1], relative to the last look-back value; m ≥ 1.
- `DifferenceFlatten`: first differences. A feature block of lw_j rows gives
  its lw_j − 1 differences; the future values become F[0] − P[-1],
  F[1] − F[0], ...; decoding adds their running sum to P[-1]; m ≥ 1.
- `DifferenceNormalizedFlatten`: the differences of `DifferenceFlatten`,
  normalised by the mean and std of the m − 1 look-back differences of the
  column; m ≥ 2.
"""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from sklearn.base import BaseEstimator, TransformerMixin

from corvane.siblings.forecaster_base import check_pred_win
from corvane.siblings.ts_utils import as_matrix, column_values, get_max_lookback

__all__ = [
    "TargetTransformer", "Flatten", "NormalizedFlatten", "DifferenceFlatten",
    "DifferenceNormalizedFlatten", "LocalizedFlatten", "WaveletFeatures", "FFTFeatures",
    "SummaryStatistics", "AdvancedSummaryStatistics", "HigherOrderStatistics",
    "TimeTensorTransformer",
]


class TargetTransformer(TransformerMixin, BaseEstimator):
    """Base of the window transformers: builds samples and targets in the
    layout of this module's documentation and inverts predictions of the
    targets. Subclasses change the encoding of the values (`_encode_past`,
    `_encode_future`, `_decode_future`) or the features made from each
    feature block (`_window_features`)."""

    # Look-back rows that the encoding consumes (differences use one).
    _consumed_rows = 0
    # Smallest largest look-back m that the encoding needs.
    _min_lookback = 0
    # Whether decoding needs the target columns' look-back values.
    _decodes_with_history = False

    def __init__(self, feature_columns=None, target_columns=None, lookback_win=None, pred_win=1,
                 look_ahead_columns=None):
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.look_ahead_columns = look_ahead_columns

    # -- encodings: arrays of shape (samples, columns, rows) ------------------
    def _encode_past(self, past):
        return past

    def _encode_future(self, past, future):
        return future

    def _decode_future(self, past, coded):
        return coded

    def _window_features(self, window):
        return window

    # -- parameters -------------------------------------------------------------
    def _layout(self):
        """Checks the parameters; returns (feature columns, their windows,
        target columns, look-ahead columns, m, p)."""
        name = type(self).__name__
        if self.feature_columns is None or self.target_columns is None:
            raise ValueError(f"{name} needs feature_columns and target_columns")
        features = list(self.feature_columns)
        targets = list(self.target_columns)
        if not targets:
            raise ValueError(f"{name} needs at least one target column")
        if self.lookback_win is None:
            raise ValueError(f"{name} needs lookback_win")
        get_max_lookback(self.lookback_win)  # type and sign checks
        if isinstance(self.lookback_win, (list, tuple, np.ndarray)):
            windows = [int(w) for w in np.ravel(self.lookback_win)]
            if len(windows) != len(features):
                raise ValueError(f"{name}: lookback_win has {len(windows)} entries for "
                                 f"{len(features)} feature columns")
        else:
            windows = [int(self.lookback_win)] * len(features)
        m = max(windows, default=0)
        if m < self._min_lookback:
            raise ValueError(f"{name} needs a look-back window of at least {self._min_lookback} rows, got {m}")
        pred_win = check_pred_win(self.pred_win, name)
        return features, windows, targets, list(self.look_ahead_columns or []), m, pred_win

    def fit(self, X, y=None):
        """Checks the parameters against X; learns nothing else. y is ignored."""
        self._layout()
        self.n_features_in_ = as_matrix(X).shape[1]
        return self

    def fit_transform(self, X, y=None):
        return self.fit(X, y).transform(X)

    # -- windows ----------------------------------------------------------------
    def _past_and_future(self, X):
        """Returns (layout, column index map, past, future) with past of shape
        (S, C, m) and future of shape (S, C, p) over the C distinct columns used."""
        layout = features, _, targets, look_ahead, m, pred_win = self._layout()
        columns = list(dict.fromkeys(features + targets + look_ahead))
        values = column_values(X, columns)
        n = values.shape[0]
        samples = n - m - pred_win + 1
        if samples < 1:
            raise ValueError(f"{type(self).__name__}: X has {n} rows; a look-back of {m} rows and "
                             f"{pred_win} prediction rows need at least {m + pred_win}")
        windows = sliding_window_view(values, m + pred_win, axis=0)[:samples]
        index = {column: position for position, column in enumerate(columns)}
        return layout, index, windows[:, :, :m], windows[:, :, m:]

    def _targets(self, past, future, index, targets):
        rows = [index[column] for column in targets]
        if self._decodes_with_history:
            self.last_target_windows_ = past[:, rows, :].copy()
        coded = self._encode_future(past, future)[:, rows, :]
        return coded.transpose(0, 2, 1).reshape(coded.shape[0], -1)

    def transform(self, X):
        """Returns (X windows, y) in this module's layout."""
        # The placeholder rows of a forecast may hold values that an earlier
        # step mapped to NaN or infinity (the logarithm of 0): they only
        # reach y, which is unused at prediction, so they pass quietly.
        with np.errstate(all="ignore"):
            return self._windows_and_targets(X)

    def _windows_and_targets(self, X):
        (features, windows, targets, look_ahead, m, _), index, past, future = self._past_and_future(X)
        encoded = self._encode_past(past)
        kept = m - self._consumed_rows
        blocks = []
        for column, window in zip(features, windows):
            width = window - self._consumed_rows
            if width > 0:
                blocks.append(self._window_features(encoded[:, index[column], kept - width:]))
        if look_ahead:
            coded = self._encode_future(past, future)
            blocks.extend(coded[:, index[column], :] for column in look_ahead)
        Xw = np.concatenate(blocks, axis=1) if blocks else np.empty((past.shape[0], 0))
        return Xw, self._targets(past, future, index, targets)

    def inverse_transform(self, y):
        """Maps predictions of y back to values of the target columns, one
        row per (sample, target) pair (see the module documentation)."""
        _, _, targets, _, _, pred_win = self._layout()
        k = len(targets)
        y = np.asarray(y, dtype=float)
        if y.size % (pred_win * k):
            raise ValueError(f"{type(self).__name__}.inverse_transform expects rows of {pred_win * k} values "
                             f"(pred_win {pred_win} x {k} targets), got an array of shape {y.shape}")
        coded = y.reshape(-1, pred_win, k).transpose(0, 2, 1)
        if self._decodes_with_history:
            history = getattr(self, "last_target_windows_", None)
            if history is None or history.shape[0] != coded.shape[0]:
                raise ValueError(f"{type(self).__name__} decodes each sample with the look-back values of its "
                                 f"last transform; the prediction has {coded.shape[0]} samples, the last "
                                 f"transform made {0 if history is None else history.shape[0]}")
            with np.errstate(all="ignore"):
                coded = self._decode_future(history, coded)
        return coded.reshape(-1, pred_win)


class Flatten(TargetTransformer):
    """Windows of the raw values (see the module documentation)."""


def _location_scale(values):
    mean = values.mean(axis=2, keepdims=True)
    std = values.std(axis=2, keepdims=True)
    return mean, np.where(std == 0, 1.0, std)


class NormalizedFlatten(TargetTransformer):
    """Each sample's values of a column standardised by the mean and standard
    deviation of that column over the sample's m look-back rows."""

    _min_lookback = 1
    _decodes_with_history = True

    def _encode_past(self, past):
        mean, std = _location_scale(past)
        return (past - mean) / std

    def _encode_future(self, past, future):
        mean, std = _location_scale(past)
        return (future - mean) / std

    def _decode_future(self, past, coded):
        mean, std = _location_scale(past)
        return coded * std + mean


class LocalizedFlatten(TargetTransformer):
    """Each sample's values of a column taken relative to that column's last
    look-back value."""

    _min_lookback = 1
    _decodes_with_history = True

    def _encode_past(self, past):
        return past - past[:, :, -1:]

    def _encode_future(self, past, future):
        return future - past[:, :, -1:]

    def _decode_future(self, past, coded):
        return coded + past[:, :, -1:]


class DifferenceFlatten(TargetTransformer):
    """First differences of the values; targets as differences from the
    previous row, decoded by a running sum from the last look-back value."""

    _consumed_rows = 1
    _min_lookback = 1
    _decodes_with_history = True

    def _encode_past(self, past):
        return np.diff(past, axis=2)

    def _encode_future(self, past, future):
        return np.diff(np.concatenate([past[:, :, -1:], future], axis=2), axis=2)

    def _decode_future(self, past, coded):
        return past[:, :, -1:] + np.cumsum(coded, axis=2)


class DifferenceNormalizedFlatten(DifferenceFlatten):
    """The differences of `DifferenceFlatten`, standardised by the mean and
    standard deviation of each column's look-back differences."""

    _min_lookback = 2

    def _encode_past(self, past):
        differences = super()._encode_past(past)
        mean, std = _location_scale(differences)
        return (differences - mean) / std

    def _encode_future(self, past, future):
        mean, std = _location_scale(super()._encode_past(past))
        return (super()._encode_future(past, future) - mean) / std

    def _decode_future(self, past, coded):
        mean, std = _location_scale(super()._encode_past(past))
        return super()._decode_future(past, coded * std + mean)


_SQRT2 = np.sqrt(2.0)


class WaveletFeatures(TargetTransformer):
    """Haar wavelet coefficients of each feature window, as many as the
    window has values: at each level, consecutive pairs (a, b) give the
    approximation (a + b)/√2 and the detail (a − b)/√2 (an odd last value
    passes to the next level's approximation unchanged), until one
    approximation value remains; the features are that value followed by the
    details from the coarsest level to the finest."""

    def _window_features(self, window):
        approximation, details = window, []
        while approximation.shape[1] > 1:
            half = approximation.shape[1] // 2
            pairs = approximation[:, :2 * half].reshape(-1, half, 2)
            details.insert(0, (pairs[:, :, 0] - pairs[:, :, 1]) / _SQRT2)
            coarser = (pairs[:, :, 0] + pairs[:, :, 1]) / _SQRT2
            if approximation.shape[1] % 2:
                coarser = np.concatenate([coarser, approximation[:, -1:]], axis=1)
            approximation = coarser
        return np.concatenate([approximation] + details, axis=1)


class FFTFeatures(TargetTransformer):
    """Magnitudes of the real discrete Fourier transform of each feature
    window (w // 2 + 1 values for a window of w values)."""

    def _window_features(self, window):
        return np.abs(np.fft.rfft(window, axis=1))


def _summary(window):
    return [window.mean(axis=1), window.std(axis=1), window.min(axis=1), window.max(axis=1)]


class SummaryStatistics(TargetTransformer):
    """Mean, standard deviation, minimum and maximum of each feature window."""

    def _window_features(self, window):
        return np.stack(_summary(window), axis=1)


class AdvancedSummaryStatistics(TargetTransformer):
    """Mean, standard deviation, minimum, maximum, median, 25th and 75th
    percentiles, last value and least-squares slope (per row) of each
    feature window; the slope of a one-value window is 0."""

    def _window_features(self, window):
        steps = np.arange(window.shape[1], dtype=float)
        centred = steps - steps.mean()
        denominator = (centred ** 2).sum()
        slope = (window @ centred) / denominator if denominator else np.zeros(window.shape[0])
        low, median, high = np.percentile(window, [25, 50, 75], axis=1)
        return np.stack(_summary(window) + [median, low, high, window[:, -1], slope], axis=1)


class HigherOrderStatistics(TargetTransformer):
    """Skewness and excess kurtosis (population moments) of each feature
    window; both are 0 for a constant window."""

    def _window_features(self, window):
        centred = window - window.mean(axis=1, keepdims=True)
        variance = (centred ** 2).mean(axis=1)
        safe = np.where(variance == 0, 1.0, variance)
        skewness = np.where(variance == 0, 0.0, (centred ** 3).mean(axis=1) / safe ** 1.5)
        kurtosis = np.where(variance == 0, 0.0, (centred ** 4).mean(axis=1) / safe ** 2 - 3.0)
        return np.stack([skewness, kurtosis], axis=1)


class TimeTensorTransformer(TargetTransformer):
    """Samples as tensors for sequence models: X of shape (S, m, f), sample
    s holding the m look-back rows of the f feature columns (every feature
    column gives m rows: a tensor has one time axis, so per-column windows
    are not used); y of shape (S, p, k), y[s, i, j] the target j at future
    row i, which flattens row-major to this module's y layout. Look-ahead
    columns are not used."""

    _min_lookback = 1

    def _windows_and_targets(self, X):
        (features, _, targets, _, _, pred_win), index, past, future = self._past_and_future(X)
        tensor = past[:, [index[column] for column in features], :].transpose(0, 2, 1)
        y = self._targets(past, future, index, targets)
        return np.ascontiguousarray(tensor), y.reshape(-1, pred_win, len(targets))
