"""The time-series, window-cutting and network-description stand-ins that the
LSTM estimator runs on."""
import pytest
from sklearn.base import clone

from corvane.siblings import feature_vector
from corvane.siblings import time_series as ts_lib
from corvane.siblings.network_config import Config, LayerConfig


def series(pairs):
    b = ts_lib.builder()
    for pair in pairs:
        b.add(pair)
    return b.result()


def test_builder_orders_observations_and_rejects_duplicates():
    ts = series([(3, 1.0), (1, [2.0, 3.0])])
    assert ts.time_ticks() == [1, 3]
    assert ts.materialize().last() == (3, 1.0)
    assert ts.materialize().last().time_tick == 3
    with pytest.raises(ValueError, match="share the time tick 1"):
        series([(1, 0.0), (1, 2.0)])
    with pytest.raises(TypeError):
        ts_lib.builder().add(5.0)
    with pytest.raises(IndexError):
        ts_lib.builder().result().materialize().last()


@pytest.mark.parametrize("interpolator, expected", [
    (ts_lib.linear_interpolator, [0.0, 1.5, 4.0, 7.0, 8.0]),
    (ts_lib.previous_interpolator, [0.0, 0.0, 2.0, 7.0, 8.0]),
    (ts_lib.nearest_interpolator, [0.0, 2.0, 2.0, 7.0, 8.0]),
])
def test_resample_on_a_regular_grid(interpolator, expected):
    ts = series([(0, 0.0), (2, 2.0), (4.5, 7.0), (6, 8.0), (7, 9.0)])
    resampled = ts.resample(1.5, interpolator)
    assert resampled.time_ticks() == [0, 1.5, 3.0, 4.5, 6.0]  # tick 7 is off the grid
    assert resampled.values() == pytest.approx(expected)


def test_resample_interpolates_every_variable_and_checks_its_arguments():
    ts = series([(0, [0.0, 10.0]), (4, [4.0, 6.0])])
    assert ts.resample(1, ts_lib.linear_interpolator).values()[1] == [1.0, 9.0]
    with pytest.raises(ValueError):
        ts.resample(0, ts_lib.linear_interpolator)
    with pytest.raises(TypeError):
        ts.resample(1, "linear")


def test_windows_for_a_sampling_rate_of_2_and_length_3():
    ts = series([(t, float(t)) for t in range(0, 20, 2)])
    windows = feature_vector.prepare_predictions(
        data_time_series=ts, left_delta=4, right_delta=2, label_range=(5, 6),
        feature_range=(0, 4))
    assert [w.time_tick for w in windows] == list(range(0, 20, 2))
    assert windows[4] == (8, [10.0], [4.0, 6.0, 8.0])
    # Near the ends the windows are short.
    assert windows[0].features == [0.0] and windows[-1].labels == []


@pytest.mark.parametrize("period", [1, 1.5, 1.1, 1.3, 2.7])
def test_every_inner_window_is_full_on_a_float_grid(period):
    """Window bounds computed in floating point still meet the grid ticks."""
    ts = series([(k * period, float(k)) for k in range(30)]).resample(period,
                                                                     ts_lib.linear_interpolator)
    L = 3
    windows = feature_vector.prepare_predictions(
        data_time_series=ts, left_delta=period * (L - 1), right_delta=period,
        label_range=(period * (L - 1) + 1, period * L), feature_range=(0, period * (L - 1)))
    inner = windows[L - 1:-1]
    assert [len(w.features) for w in inner] == [L] * len(inner)
    assert [len(w.labels) for w in inner] == [1] * len(inner)
    assert [w.features[-1] for w in inner] == [float(k) for k in range(L - 1, 29)]


def test_network_descriptions_follow_the_estimator_protocol():
    config = Config([LayerConfig("BidirectionalLSTM", 8, dropout=0.1)],
                    prediction_type="distribution", distribution_buckets=5)
    copy_ = clone(config)
    assert copy_.get_params(deep=False)["distribution_buckets"] == 5
    assert copy_.layers[0].type == "BidirectionalLSTM" and copy_.layers[0].units == 8
