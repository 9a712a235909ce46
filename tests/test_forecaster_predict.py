"""Forecaster: prediction rows per prediction type, the predict-time chain and
its inversion, predict, predict_interval and score."""
import numpy as np
import pytest
from sklearn.base import BaseEstimator
from sklearn.linear_model import LinearRegression
from sklearn.metrics import get_scorer, make_scorer, mean_absolute_error

from corvane.deps.brantu.time_series.pipeline import _forecaster as fc
from corvane.deps.brantu.time_series.pipeline._forecaster import Forecaster
from forecaster_doubles import Last, Scale, StateSpace, SymmetricInterval, Windows


class CountingTransformer(BaseEstimator):
    def __init__(self):
        self.transforms = 0

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        self.transforms += 1
        return X


def rows_forecaster(lookback_win=5, pred_win=2, store=True, **extra):
    """Only a final estimator: _get_predict_X shows the prepared rows themselves."""
    f = Forecaster([("last", Last())], feature_columns=[0], target_columns=[1], lookback_win=lookback_win,
                   pred_win=pred_win, store_lookback_history=store, **extra)
    return f


TRAIN = np.column_stack([np.arange(20.0), np.arange(20.0) * 10])
NEW = np.column_stack([np.arange(20.0, 23.0), np.arange(20.0, 23.0) * 10])


@pytest.mark.parametrize("X, prediction_type, expected_rows, zero_rows", [
    (None, "forecast", TRAIN[-5:], 2),
    (NEW, "forecast", np.vstack([TRAIN, NEW])[-5:], 2),
    (NEW, "rolling", np.vstack([TRAIN[-5:], NEW]), 2),
    (NEW, "sliding", np.vstack([TRAIN[-5:], NEW]), 0),
    (NEW, "any other", np.vstack([TRAIN[-5:], NEW]), 0),
    (NEW, "training", NEW, 0),
])
def test_prediction_rows_by_type(X, prediction_type, expected_rows, zero_rows):
    f = rows_forecaster().fit(TRAIN)
    rows = f._get_predict_X(X, prediction_type)
    assert rows.shape == (len(expected_rows) + zero_rows, 2)
    np.testing.assert_array_equal(rows[:len(expected_rows)].astype(float), expected_rows)
    assert (rows[len(expected_rows):] == 0.0).all()


def test_forecast_rows_need_the_whole_lookback():
    f = rows_forecaster(store=False).fit(TRAIN)
    assert f._get_predict_X(TRAIN[:5]).shape == (7, 2)
    for call in (lambda: f._get_predict_X(TRAIN[:4]), lambda: f.predict(TRAIN[:4])):
        with pytest.raises(Exception, match="^lookback window cannot be greater than the data-set size.$"):
            call()


@pytest.mark.parametrize("lookback_win, pred_win, prediction_type, rows", [
    (0, 2, "forecast", 2), (5, 0, "forecast", 5), (5, -1, "rolling", 8), (5, 0, "rolling", 8)])
def test_prediction_window_edges(lookback_win, pred_win, prediction_type, rows):
    f = rows_forecaster(lookback_win=lookback_win, pred_win=pred_win, store=False).fit(TRAIN)
    assert f._get_predict_X(TRAIN[:8], prediction_type).shape == (rows, 2)


@pytest.mark.parametrize("call", ["predict", "_get_predict_X", "predict_interval"])
@pytest.mark.parametrize("other_type", ["slidng", "Sliding", None, 3])
def test_any_other_prediction_type_is_taken_as_sliding(call, other_type):
    f = windows_forecaster(pred_interval_regressor=SymmetricInterval()).fit(SERIES)
    np.testing.assert_array_equal(getattr(f, call)(SERIES[:6], prediction_type=other_type),
                                  getattr(f, call)(SERIES[:6], prediction_type="sliding"))


# ---- exogenous values --------------------------------------------------------------

def exogenous_forecaster():
    X = np.column_stack([np.arange(10.0), np.arange(10.0) * 2, np.r_[np.ones(8), np.nan, 5.0]])
    X[7, 1] = np.nan
    f = rows_forecaster(lookback_win=3, pred_win=2, look_ahead_columns=[2])
    f.steps = [("last", Last())]
    return f.fit(X), X


def test_forecast_fills_the_window_with_look_ahead_means():
    f, X = exogenous_forecaster()
    np.testing.assert_array_equal(f.look_ahead_mean, [[3.0], [3.0]])
    f.predict()
    seen = f.steps[-1][1].seen_
    assert seen.shape == (5, 3)
    # NaNs anywhere in the kept rows become 0, the history rows included
    np.testing.assert_array_equal(seen.astype(float), [[7, 0, 1], [8, 16, 0], [9, 18, 5],
                                                        [0, 0, 3], [0, 0, 3]])


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("supporting", [np.array([4.0, 6.0]), "matrix"])
def test_forecast_uses_supporting_features(supporting):
    f, _ = exogenous_forecaster()
    if isinstance(supporting, str):
        supporting = np.matrix([[4.0], [6.0]])
    prediction = f.predict(supporting_features=supporting)
    # the double predicts the look-ahead column itself, for all five rows
    np.testing.assert_array_equal(prediction[-2:], [[4.0], [6.0]])


def test_get_predict_X_ignores_exogenous_values():
    f, _ = exogenous_forecaster()
    rows = f._get_predict_X(None)
    assert (rows[-2:] == 0).all() and np.isnan(float(rows[0, 1]))


# ---- the predict-time chain and its inversion --------------------------------------------

def test_forward_pass_takes_pairs_and_tuples():
    class Pair(CountingTransformer):
        def transform(self, X):
            return X + 1, "y", "more"

    X = np.zeros(2)
    f = Forecaster([("p", Pair()), ("c", CountingTransformer()), ("last", Last())])
    Xt, yt = f._forward_data_transformation(X, "ignored")
    np.testing.assert_array_equal(Xt, [1, 1])
    assert yt == "y"
    y = object()
    assert Forecaster([("last", Last())])._forward_data_transformation(X, y) == (X, y)
    assert Forecaster([("last", Last())])._inverse_data_transformation(y) is y


@pytest.mark.parametrize("method, call", [
    ("_forward_data_transformation", lambda f: f.predict()),
    ("_forward_data_transformation", lambda f: f._get_predict_X(None)),
    ("_forward_fit_data_transformation", lambda f: f.fit(TRAIN)),
    ("_forward_fit_data_transformation", lambda f: f._get_fit_X_y(TRAIN)),
])
def test_the_chains_are_unpacked_into_two(method, call):
    # a subclass whose chain hands back more than (Xt, yt) is refused as unpacking refuses it
    f = rows_forecaster().fit(TRAIN)
    chain = getattr(f, method)
    setattr(f, method, lambda X, y=None: (*chain(X, y), "extra"))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        call(f)


class Inverts(fc.TargetTransformer):
    def __init__(self, name="t", log=None):
        self.name = name
        self.log = log

    def inverse_transform(self, y):
        self.log.append(self.name)
        return np.asarray(y)


@pytest.mark.parametrize("pred_win, rows, expected", [
    (1.0, np.arange(6.0).reshape(3, 2), "same"),
    (3, np.arange(18.0).reshape(6, 3), None),
    (3, np.arange(15.0).reshape(5, 3), "two rows"),
    (3, np.arange(3.0).reshape(1, 3), "empty"),
])
def test_inverse_regroups_blocks_of_targets(pred_win, rows, expected):
    f = Forecaster([("t", Inverts(log=[])), ("last", Last())], target_columns=[0, 1], pred_win=pred_win)
    out = f._inverse_data_transformation(rows)
    if expected is None:
        # inverted rows r0..r5 of three columns: row 0 is (r0c0, r1c0, r0c1, r1c1, r0c2, r1c2)
        assert out.shape == (3, 6)
        np.testing.assert_array_equal(out[0], [0, 3, 1, 4, 2, 5])
    elif expected == "two rows":
        assert out.shape[0] == 2
    elif expected == "empty":
        assert out.size == 0
    else:
        np.testing.assert_array_equal(out, rows)


def regrouped_block_by_block(y, n):
    return np.array([np.transpose(y[k * n:k * n + n]).flatten() for k in range(int(len(y) / n))])


@pytest.mark.parametrize("y", [
    np.arange(7.0),
    np.arange(21).reshape(7, 3),
    np.arange(20.0).reshape(10, 2)[:, ::-1],
    np.arange(48.0).reshape(8, 2, 3),
    np.array([[1, 2], [3, 4], [5, 6]], dtype=np.float32),
    np.array([[1, None], [3, 4], [5, 6], [7, 8]], dtype=object),
    np.empty((6, 0)),
])
@pytest.mark.parametrize("target_columns", [[0], [0, 1]])
def test_inverse_regroups_any_array_as_block_by_block(y, target_columns):
    # whatever the shape, dtype or memory layout, the regrouped rows are the
    # transposed and flattened blocks, in a new array of the same dtype
    f = Forecaster([("t", Inverts(log=[])), ("last", Last())], target_columns=target_columns, pred_win=3)
    out = f._inverse_data_transformation(y)
    expected = regrouped_block_by_block(y, len(target_columns))
    assert out.shape == expected.shape and out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)
    assert not np.shares_memory(out, y)


@pytest.mark.parametrize("target_columns, pred_win, error, message", [
    ([], 3, ZeroDivisionError, "^float division$"),
    (None, 3, TypeError, "has no len"),
    (None, 1, TypeError, "has no len"),
])
def test_inverse_counts_the_targets_after_inverting(target_columns, pred_win, error, message):
    log = []
    f = Forecaster([("t", Inverts(log=log)), ("last", Last())], target_columns=target_columns,
                   pred_win=pred_win)
    with pytest.raises(error, match=message):
        f._inverse_data_transformation(np.ones((4, 2)))
    assert log == ["t"]


def test_inverse_runs_last_step_first_and_each_regroups():
    log = []
    f = Forecaster([("a", Inverts("a", log)), ("b", Inverts("b", log)), ("last", Last())],
                   target_columns=[0, 1], pred_win=3)
    out = f._inverse_data_transformation(np.arange(24.0).reshape(8, 3))
    assert log == ["b", "a"]
    assert out.shape == (2, 12)  # (8, 3) -> (4, 6) -> (2, 12)


def test_inverse_applies_dual_transformers_once():
    class Both(fc.TargetTransformer, fc.DualTransformer):
        def inverse_transform(self, y):
            return np.asarray(y) * 10

    f = Forecaster([("s", Scale(2.0)), ("b", Both()), ("last", Last())], target_columns=[0], pred_win=1)
    np.testing.assert_array_equal(f._inverse_data_transformation(np.array([[4.0]])), [[20.0]])


def test_output_type_switches_the_inversion_off():
    X = np.column_stack([np.arange(10.0), np.arange(10.0)])
    plain = Forecaster([("s", Scale(2.0)), ("last", Last())], feature_columns=[0], target_columns=[1],
                       lookback_win=1, pred_win=1, store_lookback_history=True).fit(X)
    typed = Forecaster([("s", Scale(2.0)), ("last", Last(output_type="anything"))], feature_columns=[0],
                       target_columns=[1], lookback_win=1, pred_win=1, store_lookback_history=True).fit(X)
    np.testing.assert_array_equal(plain.predict(prediction_type="sliding"), [[9.0]])
    np.testing.assert_array_equal(typed.predict(prediction_type="sliding"), [[18.0]])


# ---- predict ----------------------------------------------------------------------------

SERIES = np.column_stack([np.sin(np.arange(60) / 4.0), np.cos(np.arange(60) / 7.0)])


def windows_forecaster(pred_win=3, targets=(0, 1), **extra):
    return Forecaster([("w", Windows()), ("lr", LinearRegression())], feature_columns=[0, 1],
                      target_columns=list(targets), lookback_win=4, pred_win=pred_win,
                      store_lookback_history=True, **extra)


def test_forecast_matches_the_estimator_on_the_last_window():
    f = windows_forecaster().fit(SERIES)
    regressor = f.steps[-1][1]
    by_hand = regressor.predict(SERIES[-4:].ravel()[None, :])  # one window, time-major
    # y rows are 3 blocks of 2 targets: one row per future step
    np.testing.assert_allclose(f.predict(), by_hand.reshape(3, 2))
    # new rows move the window on
    more = SERIES[:5] + 1
    np.testing.assert_allclose(f.predict(more), regressor.predict(more[-4:].ravel()[None, :]).reshape(3, 2))


def test_predict_uses_the_interval_regressor_point_forecast():
    f = windows_forecaster(pred_interval_regressor=SymmetricInterval()).fit(SERIES)
    interval = f.pred_interval_regressor
    expected = interval.estimator_.predict(SERIES[-4:].ravel()[None, :]).reshape(3, 2)
    np.testing.assert_allclose(f.predict(), expected)
    assert interval.alpha_ == 0.05 and not hasattr(f.steps[-1][1], "coef_")


def test_state_space_final_step_sees_only_the_given_rows():
    model = StateSpace()
    f = Forecaster([("s", Scale(1.0)), ("m", model)], feature_columns=[0], target_columns=[0, 1],
                   pred_win=2, store_lookback_history=True, lookback_win=3).fit(SERIES)
    out = f.predict(SERIES[:4], prediction_type="rolling")
    assert model.seen_ == ((4, 2), "rolling")
    np.testing.assert_allclose(out, np.tile(SERIES.mean(axis=0), (4, 1)))
    assert f.predict(SERIES[:4], prediction_type="training").shape == (4, 2)


# ---- predict_interval ------------------------------------------------------------------------

def test_interval_layout_lower_forecast_upper():
    f = windows_forecaster(pred_interval_regressor=SymmetricInterval()).fit(SERIES)
    width = f.pred_interval_regressor.width_
    out = f.predict_interval(None)
    point = f.predict()
    assert out.shape == (3, 6)
    np.testing.assert_allclose(out[:, 2:4], point)
    np.testing.assert_allclose(out[:, 0:2], point - width)
    np.testing.assert_allclose(out[:, 4:6], point + width)


def test_interval_rolling_keeps_one_row_per_sample():
    f = windows_forecaster(pred_interval_regressor=SymmetricInterval()).fit(SERIES)
    out = f.predict_interval(SERIES[:6], prediction_type="rolling")
    # 4 history + 6 new + 3 zero rows give 7 samples, each 3 steps of 2 targets
    assert out.shape == (7, 18)
    np.testing.assert_allclose(out[:, 6:12], f.predict(SERIES[:6], prediction_type="rolling").reshape(7, 6))


def test_interval_reads_both_bounds_before_reshaping():
    class OneBound(SymmetricInterval):
        def predict(self, X, alpha=None):
            return np.zeros(len(X) * 2 + 1), np.zeros((len(X), 1))

    f = windows_forecaster(pred_interval_regressor=OneBound()).fit(SERIES)
    # an interval array without upper bounds is the first fault met, not the odd point forecast
    with pytest.raises(IndexError):
        f.predict_interval(SERIES[:10], "sliding")


def test_interval_without_regressor_is_refused_before_any_transform():
    counting = CountingTransformer()
    f = Forecaster([("c", counting), ("last", Last())], feature_columns=[0], target_columns=[1],
                   lookback_win=2, pred_win=1, store_lookback_history=True).fit(TRAIN)
    counting.transforms = 0
    with pytest.raises(AttributeError, match="needs a pred_interval_regressor"):
        f.predict_interval(TRAIN)
    assert counting.transforms == 0


def test_interval_is_refused_for_a_state_space_final_step():
    f = Forecaster([("m", StateSpace())], feature_columns=[0], target_columns=[0], pred_win=1,
                   pred_interval_regressor=SymmetricInterval(estimator=None))
    f.steps[-1][1].mean_ = np.zeros(1)
    with pytest.raises(NotImplementedError, match="StateSpaceEstimator"):
        f.predict_interval(SERIES)


# ---- score --------------------------------------------------------------------------------------

class Capture:
    """A scorer-shaped object that records what score hands it."""

    def __init__(self, **kwargs):
        self._sign = -2
        self._kwargs = kwargs
        self.calls = []

    def _score_func(self, truth, prediction, **kwargs):
        self.calls.append((truth, prediction, kwargs))
        return 1.5


def test_score_is_negated_mae_of_the_sliding_forecasts():
    f = windows_forecaster().fit(SERIES)
    test = np.column_stack([np.sin(np.arange(60, 80) / 4.0), np.cos(np.arange(60, 80) / 7.0)])
    prediction = f.predict(test, prediction_type="sliding")
    truth = np.array([test[r:r + 3].ravel() for r in range(18)])
    assert prediction.shape == truth.shape == (18, 6)
    assert f.score(test, y="ignored") == pytest.approx(-np.mean(np.abs(truth - prediction)))


@pytest.mark.parametrize("store, rows", [(False, 4), (True, 8)])
def test_score_ground_truth_layout(store, rows):
    X = np.arange(30.0).reshape(10, 3)
    capture = Capture()
    f = Forecaster([("w", Windows()), ("lr", LinearRegression())], feature_columns=[0], target_columns=[2, 0],
                   lookback_win=4, pred_win=3, store_lookback_history=store, scoring=capture).fit(X)
    assert f.score(X) == -3.0
    [(truth, prediction, kwargs)] = capture.calls
    assert kwargs == {} and truth.shape == (rows, 6) and prediction.shape == (rows, 6)
    first = 4 if not store else 0
    np.testing.assert_array_equal(truth[0], [X[first, 2], X[first, 0], X[first + 1, 2], X[first + 1, 0],
                                             X[first + 2, 2], X[first + 2, 0]])


def test_score_hands_on_weights_and_scorer_arguments():
    capture = Capture(extra=1)
    f = windows_forecaster(scoring=capture).fit(SERIES)
    weights = np.ones(57 - 4 + 1 - 3 + 3 - 3)
    f.score(SERIES, sample_weight=weights)
    assert capture.calls[0][2] == {"sample_weight": weights, "extra": 1}
    # the interpreter's own texts for a bad **_kwargs, naming the scoring function
    f.scoring = Capture(sample_weight=1)
    with pytest.raises(TypeError) as error:
        f.score(SERIES, sample_weight=weights)
    assert str(error.value) == (f"{__name__}.Capture._score_func() got multiple values for keyword "
                                "argument 'sample_weight'")
    f.scoring._kwargs = None
    with pytest.raises(TypeError) as error:
        f.score(SERIES)
    assert str(error.value) == f"{__name__}.Capture._score_func() argument after ** must be a mapping, not NoneType"
    f.scoring = "neg_mean_absolute_error"
    with pytest.raises(AttributeError, match="_sign"):
        f.score(SERIES)


def test_score_with_scikit_scorers_and_weights():
    f = windows_forecaster(pred_win=1, targets=(0,)).fit(SERIES)
    f.set_scoring(get_scorer("neg_mean_squared_error"))
    prediction = f.predict(SERIES, prediction_type="sliding")
    truth = SERIES[:, :1]
    assert f.score(SERIES) == pytest.approx(-np.mean((truth - prediction) ** 2))
    f.set_scoring(make_scorer(mean_absolute_error))
    weights = np.linspace(1, 2, 60)
    assert f.score(SERIES, sample_weight=weights) == pytest.approx(
        np.average(np.abs(truth - prediction)[:, 0], weights=weights))


@pytest.mark.parametrize("pred_win, rows, error, message", [
    (0, 10, ValueError, "pred_win of at least 1"), (None, 10, ValueError, "pred_win of at least 1"),
    (3, 2, ValueError, r"at least pred_win \(3\) rows"),
    (2.0, 10, TypeError, "'float' object cannot be interpreted as an integer")])
def test_score_refuses_windows_it_cannot_build(pred_win, rows, error, message):
    f = Forecaster([("last", Last())], feature_columns=[0], target_columns=[0], lookback_win=1,
                   pred_win=pred_win)
    with pytest.raises(error, match=message):
        f.score(np.ones((rows, 1)))


# ---- assertions follow the interpreter's switch -------------------------------------------------

ASSERTION_SCRIPT = """
import numpy as np
from corvane.deps.brantu.time_series.pipeline._forecaster import Forecaster
from sklearn.linear_model import LinearRegression
f = Forecaster([("lr", LinearRegression())], pred_win=3, look_ahead_columns=[4, 1])
for shape in [(2, 2), (3, 1)]:
    try:
        f._add_exogenous_to_X(np.zeros((4, 5)), np.ones(shape))
        print("no error")
    except Exception as error:
        print(type(error).__name__, error)
"""


def test_exogenous_checks_are_assertions(python):
    checked = python(ASSERTION_SCRIPT)
    assert checked.stdout.splitlines() == [
        "AssertionError number of rows in exogenous cols should match with pred win.",
        "AssertionError exogenous cols not in proper format.",
    ], checked.stderr
    # under -O the checks are skipped and NumPy meets the bad shapes itself
    skipped = python(ASSERTION_SCRIPT, optimize=True)
    assert [line.split()[0] for line in skipped.stdout.splitlines()] == ["ValueError", "IndexError"], \
        skipped.stderr
