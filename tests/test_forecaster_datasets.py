"""Forecaster on real series (statsmodels' bundled datasets) with the package's
window and column transformers, checked against forecasts and scores worked
out by hand from the same windows and estimators."""
import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from sklearn.base import clone
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.preprocessing import FunctionTransformer

from corvane.deps.brantu.time_series.pipeline._forecaster import Forecaster
from corvane.siblings.column_transformer import TSColumnTransformer
from corvane.siblings.window_transformers import Flatten
from forecaster_doubles import SymmetricInterval


@pytest.fixture(scope="module")
def sunspots():
    """(year, activity) rows, 309 years."""
    return sm.datasets.sunspots.load_pandas().data.to_numpy()


@pytest.fixture(scope="module")
def macro():
    """Quarterly realgdp, realcons, realinv, tbilrate, unemp (203 rows)."""
    data = sm.datasets.macrodata.load_pandas().data
    return data[["realgdp", "realcons", "realinv", "tbilrate", "unemp"]].to_numpy()


def hand_windows(X, feature_blocks, targets, m, p, look_ahead=()):
    """Samples of the window layout, built directly: feature_blocks is a list
    of (column, window) pairs; returns (windows, targets)."""
    rows, truth = [], []
    for t in range(m, len(X) - p + 1):
        parts = [X[t - w:t, c] for c, w in feature_blocks] + [X[t:t + p, c] for c in look_ahead]
        rows.append(np.concatenate(parts))
        truth.append(X[t:t + p][:, targets].reshape(-1))
    return np.array(rows, dtype=float), np.array(truth, dtype=float)


def sunspot_forecaster(**extra):
    return Forecaster([("flatten", Flatten()), ("lr", LinearRegression())], feature_columns=[1],
                      target_columns=[1], lookback_win=12, pred_win=3, store_lookback_history=True, **extra)


def test_sunspot_forecast_and_score_match_the_hand_computation(sunspots):
    train, test = sunspots[:250], sunspots[250:]
    f = sunspot_forecaster().fit(train)

    windows, truth = hand_windows(train, [(1, 12)], [1], 12, 3)
    by_hand = LinearRegression().fit(windows, truth)
    np.testing.assert_allclose(f.steps[-1][1].coef_, by_hand.coef_)
    Xt, yt = clone(f)._get_fit_X_y(train)
    np.testing.assert_allclose(Xt, windows)
    np.testing.assert_allclose(yt, truth)

    forecast = f.predict()
    assert forecast.shape == (3, 1)
    np.testing.assert_allclose(forecast[:, 0], by_hand.predict(train[-12:, 1][None, :])[0])
    # new rows: the window moves to their end
    np.testing.assert_allclose(f.predict(test[:20])[:, 0], by_hand.predict(test[8:20, 1][None, :])[0])

    # sliding over the test rows, the stored history in front
    joined = np.vstack([train[-12:], test])
    test_windows, test_truth = hand_windows(joined, [(1, 12)], [1], 12, 3)
    sliding = f.predict(test, prediction_type="sliding")
    np.testing.assert_allclose(sliding, by_hand.predict(test_windows))
    assert f.score(test) == pytest.approx(-np.mean(np.abs(test_truth - by_hand.predict(test_windows))))


def test_sunspot_score_without_history_drops_the_lookback_rows(sunspots):
    f = sunspot_forecaster()
    f.store_lookback_history = False
    f.fit(sunspots[:250])
    test = sunspots[230:]
    windows, truth = hand_windows(test, [(1, 12)], [1], 12, 3)
    prediction = f.steps[-1][1].predict(windows)
    assert f.score(test) == pytest.approx(-np.mean(np.abs(truth - prediction)))


def test_sunspot_interval_layout(sunspots):
    f = sunspot_forecaster(pred_interval_regressor=SymmetricInterval()).fit(sunspots)
    interval = f.pred_interval_regressor
    assert f.steps[-1][1] is not interval.estimator and not hasattr(f.steps[-1][1], "coef_")
    out = f.predict_interval(None)
    point = interval.estimator_.predict(sunspots[-12:, 1][None, :])[0]
    assert out.shape == (3, 3)
    np.testing.assert_allclose(out[:, 1], point)
    np.testing.assert_allclose(out[:, 0], point - interval.width_)
    np.testing.assert_allclose(out[:, 2], point + interval.width_)


def test_macro_forecast_with_several_targets_and_look_ahead_columns(macro):
    f = Forecaster([("flatten", Flatten()), ("ridge", Ridge(alpha=1.0))], feature_columns=[0, 1, 3],
                   target_columns=[0, 1], lookback_win=4, pred_win=2, look_ahead_columns=[3],
                   store_lookback_history=True)
    train = macro[:180]
    f.fit(train)
    blocks = [(0, 4), (1, 4), (3, 4)]
    windows, truth = hand_windows(train, blocks, [0, 1], 4, 2, look_ahead=[3])
    ridge = Ridge(alpha=1.0).fit(windows, truth)

    planned = np.array([5.0, 5.5])
    row = np.concatenate([train[-4:, 0], train[-4:, 1], train[-4:, 3], planned])
    expected = ridge.predict(row[None, :]).reshape(2, 2)  # one row per future quarter
    np.testing.assert_allclose(f.predict(supporting_features=planned), expected, rtol=1e-9)

    # no plan given: the mean rate of the history rows stands in for it
    np.testing.assert_allclose(f.look_ahead_mean.astype(float), [[train[-4:, 3].mean()]] * 2)
    row[-2:] = train[-4:, 3].mean()
    np.testing.assert_allclose(f.predict(), ridge.predict(row[None, :]).reshape(2, 2), rtol=1e-9)

    test = macro[180:]
    joined = np.vstack([train[-4:], test])
    test_windows, test_truth = hand_windows(joined, blocks, [0, 1], 4, 2, look_ahead=[3])
    assert f.score(test) == pytest.approx(-np.mean(np.abs(test_truth - ridge.predict(test_windows))))


def test_macro_appended_columns_widen_the_flattener(macro):
    squares = TSColumnTransformer([("squares", FunctionTransformer(np.square), [3, 4])])
    flatten = Flatten()
    f = Forecaster([("squares", squares), ("flatten", flatten), ("lr", LinearRegression())],
                   feature_columns=[0, 1], target_columns=[0], lookback_win=4, pred_win=1,
                   store_lookback_history=True)
    f.fit(macro)
    assert flatten.feature_columns == [0, 1, 5, 6] and flatten.lookback_win == [4, 4, 1, 1]
    assert f.feature_columns == [0, 1] and f.lookback_win == 4

    wide = np.hstack([macro, macro[:, 3:5] ** 2])
    windows, truth = hand_windows(wide, [(0, 4), (1, 4), (5, 1), (6, 1)], [0], 4, 1)
    by_hand = LinearRegression().fit(windows, truth)
    last = np.concatenate([wide[-4:, 0], wide[-4:, 1], wide[-1:, 5], wide[-1:, 6]])
    np.testing.assert_allclose(f.predict(), by_hand.predict(last[None, :]), rtol=1e-6)


@pytest.fixture(scope="module")
def co2():
    """Weekly CO2 with missing weeks: rows of (time stamp, ppm, week of year)."""
    data = sm.datasets.co2.load_pandas().data
    stamps = data.index.to_pydatetime()
    X = np.empty((len(data), 3), dtype=object)
    X[:, 0] = [pd.Timestamp(s) for s in stamps]
    X[:, 1] = data["co2"].to_numpy()
    X[:, 2] = data.index.isocalendar().week.to_numpy().astype(float)
    return X


def test_co2_missing_weeks(co2):
    train, new = co2[462:952], co2[952:956]  # no gap in training; row 952 is missing
    assert not np.isnan(train[:, 1].astype(float)).any() and np.isnan(float(new[0, 1]))
    f = Forecaster([("flatten", Flatten()), ("lr", LinearRegression())], feature_columns=[1],
                   target_columns=[1], lookback_win=8, pred_win=4, look_ahead_columns=[2],
                   store_lookback_history=True).fit(train)
    # time stamps ride along untouched in the stored history
    assert list(f.lookback_data_X[:, 0]) == list(train[-8:, 0])

    weeks = co2[956:960, 2].astype(float)
    recent = np.concatenate([train[-4:, 1], new[:, 1]]).astype(float)
    row = np.concatenate([np.nan_to_num(recent, nan=0.0), weeks])  # the missing week reads as 0.0
    windows, truth = hand_windows(train[:, 1:].astype(float), [(0, 8)], [0], 8, 4, look_ahead=[1])
    expected = LinearRegression().fit(windows, truth).predict(row[None, :]).reshape(4, 1)
    np.testing.assert_allclose(f.predict(new, supporting_features=weeks), expected, rtol=1e-6)

    # without look-ahead columns a missing value is left as it is
    plain = Forecaster([("flatten", Flatten()), ("lr", LinearRegression())], feature_columns=[1],
                       target_columns=[1], lookback_win=8, pred_win=4, store_lookback_history=True).fit(train)
    with pytest.raises(ValueError, match="NaN"):
        plain.predict(new)
