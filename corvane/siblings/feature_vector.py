"""Cuts a time series into feature and label windows for forecasting.

Every observation of the series anchors one window: with anchor tick t the
window spans [t - left_delta, t + right_delta], and the ranges are offsets
from the window's start, both ends included. So with a regular series of
period sr, `left_delta` sr * (L - 1), `right_delta` sr, `feature_range`
(0, sr * (L - 1)) and `label_range` (sr * (L - 1) + 1, sr * L), the features
of anchor t are the L samples ending at t and the label is the sample at
t + sr. Windows near the ends of the series hold fewer samples; callers keep
the ones of the lengths they need.
"""
import bisect
import math
from collections import namedtuple


class Window(namedtuple("Window", ["time_tick", "labels", "features"])):
    """One window: its anchor tick, the label values and the feature values,
    each a list of observation values in time order."""

    __slots__ = ()


def _check_range(name, value_range):
    try:
        low, high = value_range
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a (low, high) pair, not {value_range!r}") from None
    if low > high:
        raise ValueError(f"{name} must not run backwards: {value_range!r}")
    return low, high


def prepare_predictions(data_time_series, left_delta, right_delta, label_range, feature_range):
    """The list of windows of `data_time_series` (a time series with
    `materialize()`), one per observation, in time order."""
    if left_delta < 0 or right_delta < 0:
        raise ValueError(
            f"left_delta and right_delta must not be negative: {left_delta!r}, {right_delta!r}")
    label_low, label_high = _check_range("label_range", label_range)
    feature_low, feature_high = _check_range("feature_range", feature_range)

    observations = list(data_time_series.materialize())
    ticks = [o.time_tick for o in observations]

    def values_between(start, end):
        # Observations are in time order: slice by binary search. Bounds
        # computed in floating point (t - sr * (L - 1), ...) can miss a grid
        # tick by a rounding error; a few units in the last place absorb that.
        slack = 0
        if isinstance(start, float) or isinstance(end, float):
            slack = 16 * math.ulp(max(abs(start), abs(end)))
        lo = bisect.bisect_left(ticks, start - slack)
        hi = bisect.bisect_right(ticks, end + slack)
        return [observations[i].value for i in range(lo, hi)]

    windows = []
    for anchor in ticks:
        start = anchor - left_delta
        end = anchor + right_delta
        labels = values_between(max(start + label_low, start), min(start + label_high, end))
        features = values_between(max(start + feature_low, start), min(start + feature_high, end))
        windows.append(Window(anchor, labels, features))
    return windows
