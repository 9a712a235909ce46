"""Forecaster: module body, constructor, parameter introspection, input check
and the push of the time-series parameters into the steps."""
import gc
import inspect
import logging
import weakref

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.linear_model import LinearRegression
from sklearn.metrics import get_scorer
from sklearn.pipeline import FeatureUnion, Pipeline

from corvane.deps.brantu.time_series.pipeline import _forecaster as fc
from corvane.deps.brantu.time_series.pipeline._forecaster import Forecaster
from forecaster_doubles import Recorder, Tagged

MODULE = "corvane.deps.brantu.time_series.pipeline._forecaster"
PARAMS = ["steps", "feature_columns", "target_columns", "time_column", "id_column", "lookback_win",
          "pred_win", "store_lookback_history", "scoring", "pred_interval_regressor",
          "look_ahead_columns"]


def test_module_namespace_in_order():
    names = [n for n in vars(fc) if not n.startswith("__")]
    assert names == ["logging", "np", "pd", "get_scorer", "FeatureUnion", "Pipeline", "DualTransformer",
                     "XYScaler", "TSColumnTransformer", "TargetTransformer", "StateSpaceEstimator",
                     "check_model_type_is_dl", "get_max_lookback", "LOGGER", "Forecaster"]
    assert fc.np is np and fc.pd is pd and fc.Pipeline is Pipeline and fc.FeatureUnion is FeatureUnion
    assert fc.LOGGER is logging.getLogger(MODULE)


def test_class_is_made_like_a_class_statement():
    assert Forecaster.__bases__ == (Pipeline,)
    assert type(Forecaster) is type(Pipeline)
    assert Forecaster.__module__ == MODULE and Forecaster.__qualname__ == "Forecaster"
    assert Forecaster.__doc__
    own = [n for n in vars(Forecaster) if not n.startswith(("__", "_abc")) or n == "__init__"]
    assert own == ["__init__", "set_scoring", "_check_X", "_add_exogenous_to_X",
                   "_store_lookback_history_X", "_add_lookback_history_to_X",
                   "_forward_fit_data_transformation", "_forward_data_transformation",
                   "_inverse_data_transformation", "_get_fit_X_y", "_set_steps_for_fit", "fit",
                   "_get_predict_X", "predict", "predict_interval", "score"]
    # inherited operations stay Pipeline's own
    assert Forecaster.named_steps is Pipeline.named_steps


def test_constructor_signature_and_shared_defaults():
    signature = inspect.signature(Forecaster.__init__)
    assert list(signature.parameters) == ["self"] + PARAMS
    kinds = {name: p.kind for name, p in signature.parameters.items()}
    assert kinds["steps"] is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(kinds[n] is inspect.Parameter.KEYWORD_ONLY for n in PARAMS[1:])
    assert Forecaster.__init__.__defaults__ is None
    kwdefaults = Forecaster.__init__.__kwdefaults__
    assert kwdefaults["store_lookback_history"] is False
    assert all(kwdefaults[n] is None for n in ["feature_columns", "target_columns", "time_column",
                                               "id_column", "lookback_win", "pred_win",
                                               "pred_interval_regressor"])
    scorer, columns = kwdefaults["scoring"], kwdefaults["look_ahead_columns"]
    assert columns == [] and type(scorer) is type(get_scorer("neg_mean_absolute_error"))
    assert signature.parameters["scoring"].default is scorer

    a, b = Forecaster([("lr", LinearRegression())]), Forecaster(steps=[])
    assert a.scoring is b.scoring is scorer
    assert a.look_ahead_columns is b.look_ahead_columns is columns
    # one shared list: a change through one instance is seen by the next
    a.look_ahead_columns.append(3)
    try:
        assert Forecaster([]).look_ahead_columns == [3]
    finally:
        columns.clear()


def test_constructor_stores_arguments_without_checks():
    steps, feature_columns = [("x", object())], [0, 1]
    f = Forecaster(steps, feature_columns=feature_columns, lookback_win="anything", pred_win=-3)
    assert f.steps is steps and f.feature_columns is feature_columns
    assert (f.lookback_win, f.pred_win) == ("anything", -3)
    assert list(vars(f)) == ["steps", "id_column", "feature_columns", "target_columns", "lookback_win",
                             "pred_win", "time_column", "store_lookback_history", "scoring",
                             "pred_interval_regressor", "look_ahead_columns"]


@pytest.mark.parametrize("call, message", [
    (lambda: Forecaster([], [0, 1]), "takes 2 positional arguments but 3 were given"),
    (lambda: Forecaster(), "missing 1 required positional argument: 'steps'"),
    (lambda: Forecaster([], window=3), "unexpected keyword argument 'window'"),
])
def test_constructor_rejects_bad_calls(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_get_params_clone_and_set_scoring():
    regressor = LinearRegression(fit_intercept=False)
    f = Forecaster([("lr", regressor)], feature_columns=[0], target_columns=[1], lookback_win=[3, 2],
                   pred_win=2, store_lookback_history=True, time_column=4)
    params = f.get_params(deep=False)
    assert sorted(params) == sorted(PARAMS)
    assert params["steps"][0][1] is regressor
    assert f.get_params()["lr__fit_intercept"] is False

    copy = clone(f)
    assert type(copy) is Forecaster and copy is not f
    assert copy.steps[0][1] is not regressor
    assert copy.get_params()["lr__fit_intercept"] is False
    assert (copy.lookback_win, copy.pred_win, copy.time_column) == ([3, 2], 2, 4)
    assert not hasattr(copy, "lookback_data_X")

    f.set_params(pred_win=5)
    assert f.pred_win == 5
    scorer = get_scorer("neg_mean_squared_error")
    assert f.set_scoring(scorer) is None and f.scoring is scorer


# ---- _check_X -------------------------------------------------------------------

def _forecaster(feature_columns=(0,), target_columns=(2,)):
    return Forecaster([], feature_columns=list(feature_columns), target_columns=list(target_columns))


def test_check_X_converts_a_copy_of_the_feature_and_target_columns():
    X = np.arange(12).reshape(4, 3)
    before = X.copy()
    out = _forecaster()._check_X(X)
    assert out.dtype == object and out is not X
    assert all(type(v) is float for v in out[:, 0]) and all(type(v) is float for v in out[:, 2])
    assert all(type(v) is int for v in out[:, 1]) and list(out[:, 1]) == [1, 4, 7, 10]
    np.testing.assert_array_equal(X, before)


def test_check_X_on_object_array_and_overlapping_columns():
    X = np.array([[pd.Timestamp("2020-01-01"), "3", 4], [pd.Timestamp("2020-01-02"), "5", 6]],
                 dtype=object)
    out = _forecaster(feature_columns=[1, 2], target_columns=[2])._check_X(X)
    assert out is not X and out.dtype == object
    assert out[0, 0] == pd.Timestamp("2020-01-01")
    assert list(out[:, 1]) == [3.0, 5.0] and type(out[0, 1]) is float
    assert X[0, 1] == "3"


@pytest.mark.parametrize("X", [[[1, 2, 3]], None, "text"])
def test_check_X_returns_other_inputs_themselves(X):
    assert _forecaster()._check_X(X) is X


def test_check_X_works_on_a_data_frame_as_its_array():
    frame = pd.DataFrame({"when": pd.date_range("2020", periods=3), "a": [1, 2, 3], "b": [4, 5, 6]})
    out = _forecaster(feature_columns=[1], target_columns=[2])._check_X(frame)
    assert isinstance(out, np.ndarray) and out.dtype == object and out.shape == (3, 3)
    assert list(out[:, 2]) == [4.0, 5.0, 6.0]
    assert frame["b"].dtype == np.int64


@pytest.mark.parametrize("feature_columns, target_columns, error", [
    (None, [0], TypeError), ([0], [7], IndexError)])
def test_check_X_errors(feature_columns, target_columns, error):
    f = Forecaster([], feature_columns=feature_columns, target_columns=target_columns)
    X = np.ones((3, 2))
    with pytest.raises(error):
        f._check_X(X)
    with pytest.raises(ValueError):
        Forecaster([], feature_columns=[0], target_columns=[0])._check_X(np.array([["x"]], dtype=object))


# ---- _set_steps_for_fit ------------------------------------------------------------

def test_parameter_push_gives_the_forecasters_own_objects():
    recorder, tagged = Recorder(), Tagged()
    regressor = Recorder()
    f = Forecaster([("r", recorder), ("t", tagged), ("final", regressor)], feature_columns=[0, 1],
                   target_columns=[1], lookback_win=[3, 4], pred_win=2)
    assert f._set_steps_for_fit() is None
    # seven look-ups, then one set_params (which itself reads get_params)
    assert [c[0] for c in recorder.calls[:8]] == ["get_params"] * 7 + ["set_params"]
    assert [c[0] for c in recorder.calls].count("set_params") == 1
    params = recorder.calls[7][1]
    assert list(params) == ["feature_columns", "lookback_win", "pred_win"]
    assert params["feature_columns"] is f.feature_columns and params["lookback_win"] is f.lookback_win
    assert tagged.get_params_calls == 7 and tagged.set_params_calls == 0
    assert regressor.pred_win == 2  # the final estimator too
    f.feature_columns.append(5)
    assert recorder.feature_columns == [0, 1, 5] and regressor.feature_columns == [0, 1, 5]


@pytest.mark.parametrize("step, error", [(("only-name",), IndexError), (("x", object()), AttributeError)])
def test_parameter_push_errors(step, error):
    with pytest.raises(error):
        Forecaster([step], feature_columns=[0])._set_steps_for_fit()


def test_parameter_push_asks_a_get_params_replaced_on_the_instance():
    step = LinearRegression()
    pushed = []
    step.get_params = lambda deep=True: {"pred_win": None}
    step.set_params = lambda **params: pushed.append(params)
    Forecaster([("lr", step)], pred_win=4)._set_steps_for_fit()
    assert pushed == [{"pred_win": 4}]


def test_parameter_push_follows_a_replaced_constructor():
    class Step(BaseEstimator):
        def __init__(self, pred_win=None):
            self.pred_win = pred_win

    f = Forecaster([("s", Step())], pred_win=3, lookback_win=5)
    f._set_steps_for_fit()
    assert f.steps[0][1].pred_win == 3

    def __init__(self, lookback_win=None):
        self.lookback_win = lookback_win

    Step.__init__ = __init__
    f.steps = [("s", Step())]
    f._set_steps_for_fit()
    assert f.steps[0][1].lookback_win == 5


def test_parameter_push_keeps_no_step_class_alive():
    class Local(BaseEstimator):
        def __init__(self, pred_win=None):
            self.pred_win = pred_win

    Forecaster([("local", Local())], pred_win=2)._set_steps_for_fit()
    local = weakref.ref(Local)
    del Local
    gc.collect()
    assert local() is None
