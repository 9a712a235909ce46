"""Quellard: trains the LSTM network on windows of a time series and forecasts
the series recursively, one sampling period per step."""
import inspect

import numpy as np
import pytest
from sklearn.base import clone

import corvane.deps.kelda.ml.dl.Quellard as quellard_module
from corvane.deps.kelda.ml.dl.Quellard import Quellard
from corvane.nn.keras.utils import set_random_seed
from corvane.siblings import feature_vector
from corvane.siblings import time_series as ts_lib
from corvane.siblings.network_config import Config, LayerConfig


def series(values, start=0, period=1):
    b = ts_lib.builder()
    for k, value in enumerate(values):
        b.add((start + k * period, value))
    return b.result()


def value_config(num_features):
    return Config([LayerConfig("LSTM", 16)], prediction_type="value",
                  num_features=num_features, prediction_length=1)


class ShiftNetwork:
    """An LSTMForecasting double: forecasts the last input sample plus one and
    records what it was given."""

    instances = []

    def __init__(self, config):
        self.config = config
        self.inputs = []
        ShiftNetwork.instances.append(self)

    def train(self, x, y, **kwargs):
        self.trained = (x, y, kwargs)

    def predict(self, x):
        self.inputs.append(x.copy())
        return x[:, -1:, :] + 1


@pytest.fixture
def shift_network(monkeypatch):
    ShiftNetwork.instances = []
    monkeypatch.setattr(quellard_module, "LSTMForecasting", ShiftNetwork)
    return ShiftNetwork


def fitted(values, seq_len, sampling_rate=1, num_features=1, period=1):
    est = Quellard(num_features, sampling_rate, ts_lib.linear_interpolator, seq_len,
                   value_config(num_features))
    ts = series(values, period=period)
    est.fit(ts)
    return est, ts


# ---- construction and parameters -------------------------------------------

def test_signature_parameters_clone_and_repr():
    assert str(inspect.signature(Quellard)) == \
        "(num_features, sampling_rate, interpolator, seq_len, config)"
    config = value_config(2)
    est = Quellard(2, 3, ts_lib.previous_interpolator, 7, config)
    assert est.model is None
    assert est.get_params(deep=False) == {
        "num_features": 2, "sampling_rate": 3, "interpolator": ts_lib.previous_interpolator,
        "seq_len": 7, "config": config}
    copy_ = clone(est)
    assert copy_.get_params(deep=False)["num_features"] == 2 and copy_.config is not config
    assert "num_features=2" in repr(est)
    assert est.set_params(num_features=4).num_feats == 4


def test_num_feats_is_the_number_of_features():
    est = Quellard(3, 1, None, 4, None)
    assert est.num_feats == 3
    est.num_feats = 5
    assert est.num_features == 5


# ---- window cutting and training -------------------------------------------

def test_window_arguments_with_sampling_rate_2_and_length_3(shift_network, monkeypatch):
    calls = []
    prepare_predictions = feature_vector.prepare_predictions

    def spy(**kwargs):
        calls.append(kwargs)
        return prepare_predictions(**kwargs)

    monkeypatch.setattr(quellard_module.feature_vector, "prepare_predictions", spy)
    est, ts = fitted(np.arange(20.0), seq_len=3, sampling_rate=2)
    (call,) = calls
    assert {k: v for k, v in call.items() if k != "data_time_series"} == {
        "left_delta": 4, "right_delta": 2, "label_range": (5, 6), "feature_range": (0, 4)}
    assert call["data_time_series"].time_ticks() == list(range(0, 20, 2))
    x, y, kwargs = shift_network.instances[0].trained
    # Windows of three samples two ticks apart, each labelled by the next one.
    np.testing.assert_array_equal(x[0, :, 0], [0, 2, 4])
    np.testing.assert_array_equal(y[:, 0, 0], x[:, -1, 0] + 2)


def test_fit_trains_a_new_network_on_every_full_window(shift_network):
    values = [[float(k), -float(k)] for k in range(12)]
    est, _ = fitted(values, seq_len=4, num_features=2)
    assert est.fit(series(values)) is None
    first, second = shift_network.instances
    assert est.model is second and first is not second
    x, y, kwargs = second.trained
    assert kwargs == {"batch_size": 100, "epochs": 5, "shuffle": True}
    assert x.dtype == np.float32 and y.dtype == np.float32
    assert x.shape == (8, 4, 2) and y.shape == (8, 1, 2)
    np.testing.assert_array_equal(x[3], [[3, -3], [4, -4], [5, -5], [6, -6]])
    np.testing.assert_array_equal(y[3], [[7, -7]])


def test_short_windows_are_dropped_from_both_arrays(shift_network, monkeypatch):
    records = [(0, [[9.0]], [[1.0], [2.0]]),          # feature window one short
               (1, [[9.0], [9.5]], [[1.0], [2.0], [3.0]]),  # two label samples
               (2, [[4.0]], [[1.0], [2.0], [3.0]])]
    monkeypatch.setattr(quellard_module.feature_vector, "prepare_predictions",
                        lambda **kwargs: records)
    fitted(range(5), seq_len=3)
    x, y, _ = shift_network.instances[0].trained
    np.testing.assert_array_equal(x, [[[1.0], [2.0], [3.0]]])
    np.testing.assert_array_equal(y, [[[4.0]]])


def test_features_are_stacked_before_labels_are_chosen(shift_network, monkeypatch):
    records = [(0, [[4.0]], [[1.0], [2.0, 2.5], [3.0]]),  # ragged features
               (1, 7, [[1.0], [2.0]])]                     # unsized labels, short features
    monkeypatch.setattr(quellard_module.feature_vector, "prepare_predictions",
                        lambda **kwargs: records)
    with pytest.raises(ValueError):
        fitted(range(5), seq_len=3)


def test_failed_training_keeps_the_former_network(shift_network, monkeypatch):
    est, ts = fitted(range(10), seq_len=3)
    former = est.model

    def fail(self, x, y, **kwargs):
        raise RuntimeError("out of memory")

    monkeypatch.setattr(ShiftNetwork, "train", fail)
    with pytest.raises(RuntimeError, match="out of memory"):
        est.fit(ts)
    assert est.model is former


def test_a_series_holding_a_nan_is_refused_and_keeps_the_former_network():
    est = Quellard(1, 1, ts_lib.linear_interpolator, 4, value_config(1))
    est.fit(series(np.sin(np.arange(30) / 3.0)))
    former = est.model
    values = np.sin(np.arange(30) / 3.0)
    values[12] = np.nan
    with pytest.raises(ValueError, match="NaN or infinite value"):
        est.fit(series(values))
    assert est.model is former


def test_a_fitted_estimator_copies_and_pickles(duplicate):
    est = Quellard(1, 1, ts_lib.linear_interpolator, 4, value_config(1))
    ts = series(np.sin(np.arange(30) / 3.0))
    est.fit(ts)
    twin = duplicate(est)
    assert twin.get_params()["seq_len"] == 4
    assert twin.predict(ts, 3).values() == est.predict(ts, 3).values()


# ---- recursive forecast ----------------------------------------------------

def test_forecast_starts_from_the_last_observed_window(shift_network):
    est, ts = fitted(np.arange(10.0) * 10, seq_len=5, period=3, sampling_rate=3)
    forecast = est.predict(ts, 3)
    assert forecast.time_ticks() == [30, 33, 36]
    assert forecast.values() == [[91.0], [92.0], [93.0]]
    first, second, third = (x[0, :, 0].tolist() for x in est.model.inputs)
    assert first == [50, 60, 70, 80, 90]
    assert second == [60, 70, 80, 90, 91]   # four observed samples, one forecast
    assert third == [70, 80, 90, 91, 92]


def test_long_forecasts_keep_the_window_length(shift_network):
    est, ts = fitted(np.arange(8.0), seq_len=3)
    forecast = est.predict(ts, 3 + 2)
    assert [len(v) for v in forecast.values()] == [1] * 5
    assert all(x.shape == (1, 3, 1) for x in est.model.inputs)
    # The last input holds forecasts only: the three newest.
    assert est.model.inputs[-1][0, :, 0].tolist() == [9, 10, 11]


@pytest.mark.parametrize("num_predictions", [1, 0, -4])
def test_at_least_one_forecast(shift_network, num_predictions):
    est, ts = fitted(np.arange(8.0), seq_len=3)
    forecast = est.predict(ts, num_predictions)
    assert forecast.time_ticks() == [8]


def test_ticks_start_after_the_callers_last_tick_when_resampling_drops_it(shift_network):
    est = Quellard(1, 2, ts_lib.linear_interpolator, 3, value_config(1))
    ts = series(np.arange(11.0))  # ticks 0..10; resampled every 2 ticks to 0..10
    odd = series(np.arange(10.0))  # ticks 0..9; resampling drops tick 9
    est.fit(ts)
    forecast = est.predict(odd, 2)
    assert forecast.time_ticks() == [11, 13]
    assert est.model.inputs[0][0, :, 0].tolist() == [4, 6, 8]


def test_predict_failures(shift_network):
    est = Quellard(1, 1, ts_lib.linear_interpolator, 3, value_config(1))
    with pytest.raises(AttributeError):
        est.predict(series(range(6)), 2)
    est.fit(series(range(6)))
    with pytest.raises(IndexError):
        est.predict(series(range(2)), 2)  # no full window
    with pytest.raises(TypeError):
        est.predict(series(range(6)), 2.5)


# ---- real network ----------------------------------------------------------

def test_forecasts_sunspots(monkeypatch):
    """A real network trains on the yearly sunspot series (its loss falls) and
    forecasts the following years."""
    sm = pytest.importorskip("statsmodels.api")
    LSTMForecasting = quellard_module.LSTMForecasting
    losses = []

    class Watched(LSTMForecasting):
        def train(self, x, y, **kwargs):
            losses.append(self.eval(x, y, 100))
            super().train(x, y, **kwargs)
            losses.append(self.eval(x, y, 100))

    monkeypatch.setattr(quellard_module, "LSTMForecasting", Watched)
    set_random_seed(12)  # a fixed start: the loss must fall within five short epochs
    data = sm.datasets.sunspots.load_pandas().data
    values = data["SUNACTIVITY"].to_numpy()
    values = (values - values.mean()) / values.std()
    first_year = int(data["YEAR"].iloc[0])
    ts = series(values, start=first_year)
    config = Config([LayerConfig("LSTM", 32)], prediction_type="value",
                    num_features=1, prediction_length=1)
    est = Quellard(1, 1, ts_lib.linear_interpolator, 12, config)
    assert est.fit(ts) is None
    assert losses[1] < losses[0]
    forecast = est.predict(ts, 6)
    last_year = first_year + len(values) - 1
    assert forecast.time_ticks() == list(range(last_year + 1, last_year + 7))
    predicted = np.array(forecast.values())
    assert predicted.shape == (6, 1) and np.isfinite(predicted).all()
