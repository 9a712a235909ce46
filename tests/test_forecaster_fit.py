"""Forecaster: look-back history, exogenous rows, the fit-time transformation
chain (column widening, its log record) and fit."""
import logging

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import FeatureUnion

from corvane.deps.brantu.time_series.pipeline import _forecaster as fc
from corvane.deps.brantu.time_series.pipeline._forecaster import Forecaster
from forecaster_doubles import (AppendColumns, Dense, DropColumns, Recorder, StateSpace,
                                SymmetricInterval, Windows)


def history_forecaster(lookback_win=10, look_ahead_columns=None, pred_win=3, store=True):
    extra = {} if look_ahead_columns is None else {"look_ahead_columns": look_ahead_columns}
    return Forecaster([("lr", LinearRegression())], feature_columns=[0], target_columns=[0],
                      lookback_win=lookback_win, pred_win=pred_win, store_lookback_history=store, **extra)


# ---- look-back history -----------------------------------------------------------

@pytest.mark.parametrize("rows, kept", [(50, range(40, 50)), (6, range(6))])
def test_history_keeps_a_copy_of_the_last_rows(rows, kept):
    X = np.arange(rows * 2, dtype=float).reshape(rows, 2)
    f = history_forecaster()
    assert f._store_lookback_history_X(X) is None
    np.testing.assert_array_equal(f.lookback_data_X, X[list(kept)])
    X[-1, :] = -1
    assert -1 not in f.lookback_data_X
    assert not hasattr(f, "look_ahead_mean")


def test_history_prepended_or_alone():
    X = np.arange(100, dtype=float).reshape(50, 2)
    f = history_forecaster()
    f._store_lookback_history_X(X)
    alone = f._add_lookback_history_to_X(None)
    np.testing.assert_array_equal(alone, X[40:])
    alone[:] = 0
    assert f.lookback_data_X[0, 0] == 80.0
    new = np.full((3, 2), 7.0)
    joined = f._add_lookback_history_to_X(new)
    assert joined.shape == (13, 2)
    np.testing.assert_array_equal(joined[:10], X[40:])
    np.testing.assert_array_equal(joined[10:], new)


def test_history_with_zero_lookback():
    f = history_forecaster(lookback_win=0)
    f._store_lookback_history_X(np.ones((5, 2)))
    assert f.lookback_data_X is None
    new = np.ones((2, 2))
    assert f._add_lookback_history_to_X(None) is None
    assert f._add_lookback_history_to_X(new) is new


def test_history_refused_when_not_stored():
    f = history_forecaster(store=False)
    for call in (f._store_lookback_history_X, f._add_lookback_history_to_X):
        with pytest.raises(Exception, match="^Lookback information is not stored inside model$"):
            call(None)


def test_look_ahead_means_skip_missing_values():
    X = np.zeros((5, 6))
    X[2:, 4] = [1.0, np.nan, 5.0]
    X[2:, 1] = [2.0, 4.0, 6.0]
    f = history_forecaster(lookback_win=3, look_ahead_columns=[4, 1], pred_win=3)
    f._store_lookback_history_X(X)
    np.testing.assert_array_equal(f.look_ahead_mean, [[3.0, 4.0]] * 3)


def test_exogenous_rows_are_appended():
    X = np.arange(78, dtype=float).reshape(13, 6)
    f = history_forecaster(look_ahead_columns=[4, 1], pred_win=3)
    out = f._add_exogenous_to_X(X, np.array([[7, 8], [9, 10], [11, 12]]))
    assert out.shape == (16, 6)
    np.testing.assert_array_equal(out[:13], X)
    assert (out[13, 4], out[13, 1], out[15, 4]) == (7, 8, 11)
    assert np.isnan(out[13, [0, 2, 3, 5]]).all()
    one = history_forecaster(look_ahead_columns=[2], pred_win=3)._add_exogenous_to_X(X, np.array([1., 2., 3.]))
    np.testing.assert_array_equal(one[13:, 2], [1, 2, 3])


# ---- the fit-time chain -------------------------------------------------------------

def widening_pipeline(later_lookback, final=None, appender=None):
    later = Recorder()
    final = final or Recorder()
    steps = [("cols", appender or AppendColumns(count=2)), ("later", later), ("final", final)]
    f = Forecaster(steps, feature_columns=[0, 1], target_columns=[0], lookback_win=later_lookback, pred_win=1)
    return f, later, final


@pytest.mark.parametrize("lookback, widened", [(4, [4, 4, 1, 1]), ([3, 2], [3, 2, 1, 1])])
def test_column_appender_widens_later_transformers_only(lookback, widened):
    f, later, final = widening_pipeline(lookback)
    f._set_steps_for_fit()
    Xt, yt = f._forward_fit_data_transformation(np.zeros((8, 5)))
    assert Xt.shape == (8, 7) and yt is None
    assert later.feature_columns == [0, 1, 5, 6] and later.lookback_win == widened
    assert f.feature_columns == [0, 1] and f.lookback_win == lookback
    assert final.feature_columns is f.feature_columns and final.lookback_win is f.lookback_win


def test_widening_starts_afresh_at_each_fit():
    f, later, _ = widening_pipeline(4, final=LinearRegression())
    X = np.zeros((8, 5))
    for _ in range(2):
        f._set_steps_for_fit()
        f._forward_fit_data_transformation(X)
    assert later.feature_columns == [0, 1, 5, 6]


def test_feature_union_that_keeps_the_width_still_makes_per_feature_windows():
    union = FeatureUnion([("same", DropColumns(keep=5))])
    f, later, _ = widening_pipeline(4, appender=union)
    f._set_steps_for_fit()
    f._forward_fit_data_transformation(np.zeros((8, 5)))
    assert later.feature_columns == [0, 1] and later.feature_columns is not f.feature_columns
    assert later.lookback_win == [4, 4]


def test_step_without_lookback_parameter_is_not_widened():
    class OnlyColumns(Recorder):
        def __init__(self, feature_columns=None):
            self.feature_columns = feature_columns
            self.calls = []

    later = OnlyColumns()
    f = Forecaster([("cols", AppendColumns()), ("later", later), ("final", LinearRegression())],
                   feature_columns=[0], target_columns=[0], lookback_win=2, pred_win=1)
    f._set_steps_for_fit()
    f._forward_fit_data_transformation(np.zeros((4, 3)))
    assert later.feature_columns is f.feature_columns


def test_column_reduction_is_logged(caplog):
    f = Forecaster([("lag", DropColumns(keep=3)), ("lr", LinearRegression())],
                   feature_columns=[0], target_columns=[0], lookback_win=1, pred_win=1)
    with caplog.at_level(logging.INFO, logger=fc.LOGGER.name):
        f._forward_fit_data_transformation(np.zeros((4, 5)))
    [record] = caplog.records
    assert record.name == "corvane.deps.brantu.time_series.pipeline._forecaster"
    assert record.levelno == logging.INFO
    assert record.getMessage() == "Applying lag has reduced the number of columns. It may results in violation"


def test_transformer_results_and_call_forms(caplog):
    calls = []

    class Triple(Recorder):
        def fit_transform(self, X, y):
            calls.append(("fit_transform", y))
            return X + 1, "y-from-triple", "ignored"

    class Returning(DropColumns):
        def fit(self, X, y=None):
            calls.append(("fit", y))
            return DropColumns(keep=self.keep)

    class Scaler(fc.XYScaler, DropColumns):
        def fit(self, X, y=None):
            return self

        def transform(self, X, y=None):
            calls.append(("xy-transform", y))
            return X

    X = np.zeros((4, 2))
    f = Forecaster([("a", Triple()), ("b", Scaler(keep=2)), ("c", Returning(keep=2)),
                    ("lr", LinearRegression())], feature_columns=[0], target_columns=[0], lookback_win=1)
    Xt, yt = f._forward_fit_data_transformation(X)
    np.testing.assert_array_equal(Xt, np.ones((4, 2)))
    assert yt == "y-from-triple"
    # an XYScaler is given y by transform too; a plain step's transform is
    # called on what its fit returned, with X alone
    assert calls == [("fit_transform", None), ("xy-transform", "y-from-triple"), ("fit", "y-from-triple")]
    assert not caplog.records
    only_final = Forecaster([("lr", LinearRegression())])
    y = object()
    assert only_final._forward_fit_data_transformation(X, y) == (X, y)


def test_step_pairs_must_unpack_into_two():
    f = Forecaster([("a", DropColumns(), "extra"), ("lr", LinearRegression())])
    with pytest.raises(ValueError, match="too many values to unpack"):
        f._forward_fit_data_transformation(np.zeros((2, 2)))


def test_get_fit_X_y_prepares_without_fitting_the_final_estimator():
    final = LinearRegression()
    f = Forecaster([("w", Windows()), ("lr", final)], feature_columns=[0], target_columns=[0],
                   lookback_win=3, pred_win=1, store_lookback_history=True)
    X = np.arange(10, dtype=float).reshape(-1, 1)
    Xt, yt = f._get_fit_X_y(X)
    assert Xt.shape == (7, 3) and yt.shape == (7, 1)
    np.testing.assert_array_equal(f.lookback_data_X, X[-3:])
    assert not hasattr(final, "coef_")
    with pytest.raises(Exception, match="^Set the lookback window$"):
        Forecaster([("lr", LinearRegression())])._get_fit_X_y(X)
    state_space = StateSpace()
    Forecaster([("s", state_space)], target_columns=[0])._get_fit_X_y(X)


# ---- fit -------------------------------------------------------------------------------

def test_fit_refuses_a_missing_lookback_window_before_touching_steps():
    recorder = Recorder()
    f = Forecaster([("r", recorder), ("lr", LinearRegression())], feature_columns=[0], target_columns=[0])
    with pytest.raises(Exception, match="^Set the lookback window to integer value$"):
        f.fit(np.ones((5, 1)))
    assert recorder.calls == []


def test_fit_with_state_space_final_step_stores_no_history():
    model = StateSpace()
    f = Forecaster([("s", model)], target_columns=[0], feature_columns=[0], pred_win=2,
                   store_lookback_history=True)
    assert f.fit(np.arange(6.0).reshape(-1, 1)) is f
    assert model.pred_win == 2 and model.mean_ == [2.5]
    assert not hasattr(f, "lookback_data_X")


@pytest.fixture
def deep_learning(monkeypatch):
    """check_model_type_is_dl, looked up at call time, reads the double's flag."""
    monkeypatch.setattr(fc, "check_model_type_is_dl", lambda estimator: estimator.is_dl)


def dense_forecaster(dense, pred_win=3, targets=(0, 1)):
    return Forecaster([("w", Windows()), ("dl", dense)], feature_columns=[0, 1], target_columns=list(targets),
                      lookback_win=2, pred_win=pred_win)


@pytest.mark.parametrize("output_type, in_dim, out_dim, y_shape", [
    ("absent", (1,), 6, (8, 6)),
    ("flatten", (1,), 6, (8, 6)),
    ("structured", (1, 1), (3, 2), None),
])
def test_fit_adapts_a_deep_learning_estimator(deep_learning, output_type, in_dim, out_dim, y_shape):
    dense = Dense(input_dimension=in_dim, output_type=output_type)
    f = dense_forecaster(dense)
    X = np.arange(24, dtype=float).reshape(12, 2)
    if len(in_dim) == 2:
        # a 3-D input for a two-size input dimension
        with pytest.raises(IndexError):
            f.fit(X)
        return
    f.fit(X)
    assert dense.input_dimension == (4,) and dense.output_dimension == out_dim
    assert dense.fit_shapes_ == ((8, 4), y_shape)


def test_fit_takes_two_sizes_from_a_3d_matrix(deep_learning):
    class Cube(Windows):
        def fit_transform(self, X, y=None):
            return np.zeros((100, 10, 3)), np.zeros((100, 3, 2))

    dense = Dense(input_dimension=(1, 1), output_type="structured")
    f = Forecaster([("c", Cube()), ("dl", dense)], feature_columns=[0], target_columns=[0, 1],
                   lookback_win=2, pred_win=3)
    f.fit(np.zeros((5, 2)))
    assert dense.input_dimension == (10, 3) and dense.output_dimension == (3, 2)


@pytest.mark.parametrize("output_type", ["Flatten", None])
def test_fit_refuses_an_unknown_output_type(deep_learning, output_type):
    dense = Dense(output_type=output_type)
    with pytest.raises(Exception, match="^Output Dimension is not set properly$"):
        dense_forecaster(dense).fit(np.zeros((12, 2)))
    assert dense.input_dimension == (1,) and not hasattr(dense, "fit_shapes_")


@pytest.mark.parametrize("output_type, out_dim", [("structured", (None, 2)), ("Flatten", None)])
def test_fit_without_pred_win_sizes_only_what_the_output_type_needs(deep_learning, output_type, out_dim):
    # pred_win is multiplied only for a flattened output, so the type is judged first
    dense = Dense(output_type=output_type)
    f = dense_forecaster(dense, pred_win=None)
    f.steps[0] = ("c", AppendColumns(count=0))
    if out_dim is None:
        with pytest.raises(Exception, match="^Output Dimension is not set properly$"):
            f.fit(np.zeros((6, 2)))
    else:
        f.fit(np.zeros((6, 2)))
        assert dense.output_dimension == out_dim and dense.input_dimension == (2,)


def test_fit_leaves_dimensions_alone_for_other_estimators(monkeypatch):
    asked = []
    monkeypatch.setattr(fc, "check_model_type_is_dl", lambda e: asked.append(e) or False)
    dense = Dense()
    dense_forecaster(dense).fit(np.zeros((12, 2)))
    assert dense.input_dimension == (1,) and asked == [dense]

    class NoOutputDimension(LinearRegression):
        def get_params(self, deep=True):
            return {"input_dimension": (1,)}

    asked.clear()
    dense_forecaster(NoOutputDimension()).fit(np.ones((12, 2)) + np.arange(12)[:, None])
    assert asked == []


def test_fit_with_interval_regressor_fits_a_clone(deep_learning):
    dense = Dense()
    interval = SymmetricInterval()
    f = dense_forecaster(dense)
    f.pred_interval_regressor = interval
    f.fit(np.arange(24, dtype=float).reshape(12, 2))
    assert not hasattr(dense, "fit_shapes_")
    assert interval.estimator is not dense and type(interval.estimator) is Dense
    assert interval.estimator.input_dimension == (4,) and interval.estimator.output_dimension == 6
    assert interval.fits_ == 1


def test_fit_works_on_the_checked_copy_of_a_data_frame():
    import pandas as pd
    frame = pd.DataFrame({"y": np.sin(np.arange(40) / 3.0)})
    f = Forecaster([("w", Windows()), ("lr", LinearRegression())], feature_columns=[0], target_columns=[0],
                   lookback_win=4, pred_win=1, store_lookback_history=True)
    f.fit(frame)
    assert f.lookback_data_X.shape == (4, 1)
    np.testing.assert_allclose(f.lookback_data_X[:, 0].astype(float), frame["y"].to_numpy()[-4:])


def test_module_names_are_looked_up_when_methods_run(monkeypatch, caplog):
    monkeypatch.setattr(fc, "get_max_lookback", lambda lookback_win: 2)
    f = history_forecaster(lookback_win=10)
    f._store_lookback_history_X(np.arange(10.0).reshape(5, 2))
    assert f.lookback_data_X.shape == (2, 2)

    class Quiet:
        def __init__(self):
            self.records = []

        def info(self, message, *args):
            self.records.append(message % args)

    quiet = Quiet()
    monkeypatch.setattr(fc, "LOGGER", quiet)
    Forecaster([("cut", DropColumns(keep=1)), ("lr", LinearRegression())])._forward_fit_data_transformation(
        np.zeros((3, 2)))
    assert quiet.records == ["Applying cut has reduced the number of columns. It may results in violation"]


@pytest.mark.parametrize("failure, falls_back", [(RuntimeError, True), (KeyboardInterrupt, False)])
def test_failing_fit_transform_lookup(failure, falls_back):
    # A lookup that fails counts as "no fit_transform"; an interrupt stops the fit.
    class Unlucky(DropColumns):
        @property
        def fit_transform(self):
            raise failure("lookup")

    f = Forecaster([("u", Unlucky(keep=1)), ("lr", LinearRegression())])
    if falls_back:
        Xt, _ = f._forward_fit_data_transformation(np.zeros((3, 2)))
        assert Xt.shape == (3, 1)
    else:
        with pytest.raises(failure):
            f._forward_fit_data_transformation(np.zeros((3, 2)))


def test_widening_by_a_non_integer_column_count_is_a_type_error():
    class OddShape(AppendColumns):
        def transform(self, X, y=None):
            class Matrix:
                shape = (len(X), X.shape[1] + 1.0)
            return Matrix()

    f, _, _ = widening_pipeline(4, appender=OddShape())
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        f._forward_fit_data_transformation(np.zeros((8, 5)))
