"""The time-series services a forecasting pipeline drives: look-back size,
deep-model test, the state-space base with the mean and zero models, the
pass-through and the column-appending transformer."""
import sys
import types

import numpy as np
import pytest
from sklearn.preprocessing import FunctionTransformer, StandardScaler

from corvane.siblings.column_transformer import TSColumnTransformer
from corvane.siblings.estimator_utils import DEEP_REGRESSOR_MODULE, DEEP_REGRESSOR_NAMES, check_model_type_is_dl
from corvane.siblings.forecaster_base import StateSpaceEstimator
from corvane.siblings.mean_model import MeanModel
from corvane.siblings.noop import NoOp
from corvane.siblings.ts_utils import get_max_lookback
from corvane.siblings.zero_model import ZeroModel


@pytest.mark.parametrize("lookback, expected", [
    (None, 0), (0, 0), (7, 7), (np.int64(4), 4), ([3, 5, 2], 5), ((1,), 1), ([], 0), (np.array([2, 9]), 9),
])
def test_get_max_lookback(lookback, expected):
    assert get_max_lookback(lookback) == expected
    assert type(get_max_lookback(lookback)) is int


@pytest.mark.parametrize("lookback, error", [
    (2.5, TypeError), ("3", TypeError), (True, TypeError), ([2, 1.5], TypeError), ([2, None], TypeError),
    (-1, ValueError), ([3, -2], ValueError),
])
def test_get_max_lookback_refuses(lookback, error):
    with pytest.raises(error, match="lookback_win"):
        get_max_lookback(lookback)


def test_get_max_lookback_leaves_its_argument_alone():
    windows = [4, 1]
    get_max_lookback(windows)
    assert windows == [4, 1]


@pytest.fixture
def fake_deep_module(monkeypatch):
    module = types.ModuleType(DEEP_REGRESSOR_MODULE)
    for name in DEEP_REGRESSOR_NAMES:
        setattr(module, name, type(name, (), {}))
    monkeypatch.setitem(sys.modules, DEEP_REGRESSOR_MODULE, module)
    return module


@pytest.mark.parametrize("name", DEEP_REGRESSOR_NAMES)
def test_deep_regressors_are_recognised(fake_deep_module, name):
    cls = getattr(fake_deep_module, name)
    assert check_model_type_is_dl(cls()) is True
    assert check_model_type_is_dl(type("Sub", (cls,), {})()) is True


def test_other_models_are_not_deep(fake_deep_module):
    lookalike = type("DNNRegressor", (), {})()  # same name, another module
    assert check_model_type_is_dl(lookalike) is False
    assert check_model_type_is_dl(MeanModel()) is False
    assert check_model_type_is_dl(None) is False


def test_no_deep_module_means_no_deep_model(monkeypatch):
    monkeypatch.delitem(sys.modules, DEEP_REGRESSOR_MODULE, raising=False)
    assert check_model_type_is_dl(type("DNNRegressor", (), {})()) is False
    assert DEEP_REGRESSOR_MODULE not in sys.modules


@pytest.fixture
def series():
    X = np.empty((8, 3), dtype=object)
    X[:, 0] = np.arange(8)
    X[:, 1] = np.arange(8) * 2.0
    X[:, 2] = [1.0, np.nan, 3.0, 5.0, 7.0, 9.0, 11.0, 13.0]
    return X


@pytest.mark.parametrize("prediction_type, rows", [("forecast", 1), ("rolling", 5), ("sliding", 3),
                                                   ("training", 3), ("anything", 3)])
def test_mean_model_origins_and_layout(series, prediction_type, rows):
    model = MeanModel(target_columns=[1, 2], pred_win=2).fit(series)
    assert isinstance(model, StateSpaceEstimator)
    result = model.predict(series[:4], prediction_type=prediction_type)
    means = [series[:, 1].astype(float).mean(), np.nanmean(series[:, 2].astype(float))]
    np.testing.assert_allclose(result, np.tile(means * 2, (rows, 1)))


def test_forecast_without_X_starts_after_training(series):
    np.testing.assert_allclose(ZeroModel(target_columns=[2], pred_win=3).fit(series).predict(), [[0, 0, 0]])


def test_state_space_refusals(series):
    with pytest.raises(ValueError, match="not fitted"):
        ZeroModel().predict(series)
    model = ZeroModel(target_columns=[1]).fit(series)
    with pytest.raises(ValueError, match="needs X"):
        model.predict(None, prediction_type="sliding")
    with pytest.raises(ValueError, match="pred_win"):
        model.set_params(pred_win=0).predict()
    with pytest.raises(ValueError, match="without rows"):
        ZeroModel().fit(np.empty((0, 2)))


def test_short_sliding_input_gives_no_rows(series):
    model = ZeroModel(target_columns=[1], pred_win=3).fit(series)
    assert model.predict(series[:2], prediction_type="sliding").shape == (0, 3)


def test_noop_returns_its_input():
    X = np.ones((2, 2))
    assert NoOp().fit(X).transform(X) is X
    assert NoOp().fit_transform(X) is X


def test_column_transformer_appends_after_the_input_columns(series):
    appender = TSColumnTransformer([("scaled", StandardScaler(), [1]),
                                    ("square", FunctionTransformer(np.square), [0, 1])])
    result = appender.fit_transform(series)
    assert result.shape == (8, 6)
    np.testing.assert_allclose(result[:, :3].astype(float), series.astype(float))
    column = series[:, 1].astype(float)
    np.testing.assert_allclose(result[:, 3].astype(float), (column - column.mean()) / column.std())
    np.testing.assert_allclose(result[:, 4:].astype(float), series[:, :2].astype(float) ** 2)
    assert appender.transformers[0][1] is not appender.transformers_[0][1]
    assert appender.transform(None) is None


@pytest.mark.parametrize("transformers, message", [
    ([("bad", StandardScaler())], "triples"),
    ([("rows", FunctionTransformer(lambda v: v[:2]), [0])], "one row per row"),
])
def test_column_transformer_refusals(series, transformers, message):
    with pytest.raises(ValueError, match=message):
        TSColumnTransformer(transformers).fit_transform(series)
