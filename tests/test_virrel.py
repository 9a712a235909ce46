"""Virrel: one regressor per target column learns it from the other target
columns; a row scores the mean squared error of those predictions."""
import inspect
import sys
import types
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.neural_network import MLPRegressor

from corvane.deps.brantu.anomaly_detection.algorithms.Virrel import Virrel

DEEP_MODULE = "corvane.siblings.deep_regressors"


@pytest.fixture(autouse=True)
def quiet_training():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@pytest.fixture
def no_deep_regressors(monkeypatch):
    """The deep regressor module cannot be imported."""
    monkeypatch.setitem(sys.modules, DEEP_MODULE, None)


class RecordingRegressor:
    """A DNNRegressor double: predicts the mean of its sources' columns times
    `scale`, and records how it was built and trained."""

    built = []
    prediction_shape = "column"

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        RecordingRegressor.built.append(self)

    def fit(self, src, tgt):
        self.src, self.tgt = src.copy(), tgt.copy()
        return {"history": len(src)}

    def predict(self, src):
        preds = src.sum(axis=1)
        return preds.reshape(-1, 1) if self.prediction_shape == "column" else preds


@pytest.fixture
def recording(monkeypatch):
    RecordingRegressor.built = []
    RecordingRegressor.prediction_shape = "column"
    module = types.ModuleType(DEEP_MODULE)
    module.DNNRegressor = RecordingRegressor
    monkeypatch.setitem(sys.modules, DEEP_MODULE, module)
    return RecordingRegressor


def correlated(n=300, seed=0):
    """Three target columns that determine each other, and an unrelated one."""
    rng = np.random.default_rng(seed)
    t = rng.uniform(-1, 1, size=n)
    return np.c_[t, 2 * t, -t, rng.normal(size=n)]


# ---- estimator protocol ----------------------------------------------------

def test_constructor_signature_and_parameter_protocol():
    assert str(inspect.signature(Virrel)) == "(feature_columns=None, target_columns=None)"
    est = Virrel([5], [0, 1])
    assert est.get_params() == {"feature_columns": [5], "target_columns": [0, 1]}
    copy_ = clone(est)
    assert type(copy_) is Virrel and copy_.get_params() == est.get_params()
    assert repr(est) == "Virrel(feature_columns=[5], target_columns=[0, 1])"
    assert Virrel.__module__ == "corvane.deps.brantu.anomaly_detection.algorithms.Virrel"
    assert not hasattr(est, "graph")


# ---- models and scores -----------------------------------------------------

def test_each_model_learns_its_column_from_the_other_targets(recording):
    X = correlated(50)
    est = Virrel(feature_columns=[3], target_columns=[0, 1, 2])
    assert est.fit(X, y=np.ones(50)) is est
    assert list(est.graph) == [0, 1, 2]
    for column, others, regressor in zip([0, 1, 2], [[1, 2], [0, 2], [0, 1]], recording.built):
        assert regressor.kwargs == {"input_dimension": (2,), "output_dimension": 1}
        np.testing.assert_array_equal(regressor.src, X[:, others])
        np.testing.assert_array_equal(regressor.tgt, X[:, [column]])
        assert est.graph[column] == (regressor, {"history": 50})


@pytest.mark.parametrize("shape", ["column", "flat"])
def test_score_is_mean_squared_reconstruction_error(recording, shape):
    recording.prediction_shape = shape
    X = correlated(40)
    est = Virrel(target_columns=[2, 0]).fit(X)
    reconstruction = np.c_[X[:, 0], X[:, 2]]  # each model sums its one source column
    expected = np.mean((X[:, [2, 0]] - reconstruction) ** 2, axis=1)
    np.testing.assert_allclose(est.predict(X), expected, rtol=0, atol=0)
    np.testing.assert_array_equal(est.anomaly_score(X), est.predict(X))
    assert est.predict(X).shape == (40,)


def test_columns_outside_the_targets_do_not_change_scores(recording):
    X = correlated(40)
    other = X.copy()
    other[:, 3] = 1e6
    est = Virrel(target_columns=[0, 1, 2]).fit(X)
    np.testing.assert_array_equal(est.predict(X), est.predict(other))


def test_fallback_regressor_prints_once_per_column_and_finds_the_anomaly(
        no_deep_regressors, capsys):
    X = correlated(300)
    X[120, 1] += 3.0
    est = Virrel(target_columns=[0, 1, 2]).fit(X)
    printed = capsys.readouterr().out.splitlines()
    assert len(printed) == 3 and len(set(printed)) == 1
    assert DEEP_MODULE in printed[0]
    assert all(type(est.graph[c][0]) is MLPRegressor for c in [0, 1, 2])
    scores = est.predict(X)
    assert scores.argmax() == 120
    assert (scores >= 0).all()
    assert scores[120] > 20 * np.median(scores)


def test_deep_regressor_finds_the_anomaly():
    deep = pytest.importorskip(DEEP_MODULE)
    X = correlated(300)
    X[77, 0] -= 3.0
    est = Virrel(target_columns=[0, 1, 2]).fit(X)
    assert all(isinstance(est.graph[c][0], deep.DNNRegressor) for c in [0, 1, 2])
    assert est.predict(X).argmax() == 77


def test_a_fitted_estimator_with_deep_regressors_copies_and_pickles(duplicate):
    pytest.importorskip(DEEP_MODULE)
    X = correlated(80)
    est = Virrel(target_columns=[0, 1, 2]).fit(X)
    twin = duplicate(est)
    assert list(twin.graph) == [0, 1, 2]
    np.testing.assert_array_equal(twin.predict(X), est.predict(X))


def test_missing_regressor_name_and_failing_construction_fall_back(monkeypatch, capsys):
    module = types.ModuleType(DEEP_MODULE)
    monkeypatch.setitem(sys.modules, DEEP_MODULE, module)
    est = Virrel(target_columns=[0, 1]).fit(correlated(60))
    assert "cannot import name 'DNNRegressor'" in capsys.readouterr().out

    def broken(**kwargs):
        raise RuntimeError("no device")

    module.DNNRegressor = broken
    est.fit(correlated(60))
    assert capsys.readouterr().out == "no device\nno device\n"
    assert type(est.graph[0][0]) is MLPRegressor


class Stop(BaseException):
    pass


def stop(*args, **kwargs):
    raise Stop()


@pytest.mark.parametrize("where", ["construction", "name lookup"])
def test_base_exceptions_in_the_guard_propagate(monkeypatch, where):
    module = types.ModuleType(DEEP_MODULE)
    if where == "construction":
        module.DNNRegressor = stop
    else:
        module.__getattr__ = stop
    monkeypatch.setitem(sys.modules, DEEP_MODULE, module)
    with pytest.raises(Stop):
        Virrel(target_columns=[0, 1]).fit(correlated(20))


def test_failing_print_chains_onto_the_absorbed_error(no_deep_regressors, monkeypatch):
    import corvane.deps.brantu.anomaly_detection.algorithms.Virrel as virrel_module

    def broken_print(*args):
        raise OSError("stdout closed")

    monkeypatch.setattr(virrel_module, "print", broken_print, raising=False)
    with pytest.raises(OSError) as error:
        Virrel(target_columns=[0, 1]).fit(correlated(20))
    assert isinstance(error.value.__context__, ImportError)


# ---- failures --------------------------------------------------------------

def test_training_failure_keeps_the_former_models(recording, monkeypatch):
    X = correlated(30)
    est = Virrel(target_columns=[0, 1]).fit(X)
    former = est.graph

    def fail(self, src, tgt):
        raise ValueError("diverged")

    monkeypatch.setattr(RecordingRegressor, "fit", fail)
    with pytest.raises(ValueError, match="diverged"):
        est.fit(X)
    assert est.graph is former


def test_non_finite_rows_fail_the_deep_regressors_training(capsys):
    pytest.importorskip(DEEP_MODULE)
    X = correlated(60)
    X[5, 1] = np.inf
    # Only the regressor's import and construction fall back; its training
    # error reaches the caller, and nothing is printed.
    with pytest.raises(ValueError, match="NaN or infinite value"):
        Virrel(target_columns=[0, 1, 2]).fit(X)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("call, X, error", [
    (lambda est, X: est.fit(X), correlated(10), TypeError),
    (lambda est, X: est.predict(X), correlated(10), TypeError),
    # The row count is read before the number of targets.
    (lambda est, X: est.predict(X), [[1.0, 2.0]], AttributeError),
])
def test_target_columns_none(call, X, error):
    with pytest.raises(error):
        call(Virrel(), X)


def test_predict_errors(recording):
    X = correlated(30)
    with pytest.raises(AttributeError):
        Virrel(target_columns=[0, 1]).predict(X)
    est = Virrel(target_columns=[0, 1]).fit(X)
    est.target_columns = [0, 2]
    with pytest.raises(KeyError):
        est.predict(X)
    est.target_columns = [0, 1]
    est.graph[0][0].predict = lambda src: np.zeros((len(src), 2))
    with pytest.raises(ValueError):
        est.predict(X)


def test_single_target_column_has_no_sources(no_deep_regressors):
    with pytest.raises(ValueError):
        Virrel(target_columns=[0]).fit(correlated(20))
