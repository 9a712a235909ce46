"""Pipelines chosen from the catalogue graphs, one entry per stage, fitted and
forecast with a Forecaster on a real series (US quarterly unemployment rate,
statsmodels' macrodata, as a fraction so every value transformer applies)."""
import numpy as np
import pytest
import statsmodels.api as sm
from sklearn.base import clone

from corvane.deps.brantu.time_series.pipeline._forecaster import Forecaster
from corvane.deps.brantu.utils import tarnwell

LOOKBACK, PRED_WIN = 8, 2


@pytest.fixture(scope="module")
def unemployment():
    rate = sm.datasets.macrodata.load_pandas().data[["unemp"]].to_numpy() / 100
    return rate[:180], rate[180:]


def forecaster(entries, lookback_win=LOOKBACK):
    # Clones: the graph constants are shared by every user of the process.
    steps = [(name, clone(estimator)) for name, estimator in entries]
    return Forecaster(steps, feature_columns=[0], target_columns=[0], lookback_win=lookback_win,
                      pred_win=PRED_WIN, store_lookback_history=True)


def ml_pipelines():
    """Every entry of every stage, each at least once: the i-th pipeline
    takes entry i of each stage (wrapping round the shorter stages)."""
    graph = tarnwell.ML_FORECAST_DAG
    return [[stage[i % len(stage)] for stage in graph] for i in range(max(len(s) for s in graph))]


@pytest.mark.parametrize("entries", ml_pipelines(), ids=lambda e: "-".join(name for name, _ in e))
def test_machine_learning_graph_pipelines_forecast(unemployment, entries):
    train, test = unemployment
    f = forecaster(entries).fit(train)
    forecast = f.predict()
    assert forecast.shape == (PRED_WIN, 1) and np.isfinite(forecast).all()
    assert f.steps[1][1].lookback_win == LOOKBACK
    model_name, model = f.steps[-1]
    if model_name == "DecisionTreeRegressor":
        # A tree predicts training targets: inverted, they are rates seen in training.
        np.testing.assert_array_less(train.min() - 1e-12, forecast)
        np.testing.assert_array_less(forecast, train.max() + 1e-12)
    else:
        np.testing.assert_allclose(forecast, test[:PRED_WIN], atol=0.006)
    assert entries[-1][1] is not model and not hasattr(entries[-1][1], "n_features_in_")


@pytest.mark.parametrize("position", [0, 1], ids=["ARIMAModel", "SARIMAModel"])
def test_statistical_graph_models_forecast(unemployment, position):
    train, test = unemployment
    f = forecaster([tarnwell.STATS_FORECAST_DAG[0][position]], lookback_win=None).fit(train)
    forecast = f.predict()
    assert forecast.shape == (PRED_WIN, 1)
    np.testing.assert_allclose(forecast, test[:PRED_WIN], atol=0.006)


@pytest.mark.parametrize("graph, picks, fitted_dimension", [
    ("DL_FORECAST_DAG", (0, 0, 0, 0), (LOOKBACK,)),
    ("TS_DL_FORECAST_DAG", (0, 0, 0), (LOOKBACK, 1)),
], ids=["DL", "TS_DL"])
def test_deep_learning_placeholders_are_replaced_at_fit(unemployment, graph, picks, fitted_dimension):
    train, _ = unemployment
    entries = [stage[pick] for stage, pick in zip(getattr(tarnwell, graph), picks)]
    f = forecaster(entries)
    f.steps[-1][1].set_params(epochs=5)
    f.fit(train)
    assert f.steps[-1][1].input_dimension == fitted_dimension
    forecast = f.predict()
    assert forecast.shape == (PRED_WIN, 1) and np.isfinite(forecast).all()
    # The catalogue's own regressor keeps its placeholder.
    assert entries[-1][1].input_dimension == (1,) * len(fitted_dimension)
