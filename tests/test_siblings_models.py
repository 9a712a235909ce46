"""ARIMA and SARIMA forecasters against statsmodels called directly."""
import numpy as np
import pytest
import statsmodels.api as sm
from statsmodels.tsa.arima.model import ARIMA

from corvane.siblings.arima_model import ARIMAModel
from corvane.siblings.forecaster_base import StateSpaceEstimator
from corvane.siblings.sarima_model import SARIMAModel

ORDER = (2, 0, 1)


@pytest.fixture(scope="module")
def sunspots():
    values = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy()
    return values[:250], values[250:262]


@pytest.fixture(scope="module")
def fitted(sunspots):
    train, _ = sunspots
    model = ARIMAModel(order=ORDER, pred_win=3).fit(train.reshape(-1, 1))
    return model, ARIMA(train, order=ORDER).fit()


def test_is_a_state_space_estimator():
    assert isinstance(ARIMAModel(), StateSpaceEstimator) and isinstance(SARIMAModel(), StateSpaceEstimator)


def test_forecast_after_training(fitted):
    model, direct = fitted
    np.testing.assert_allclose(model.results_[0].params, direct.params)
    np.testing.assert_allclose(model.predict(), [direct.forecast(3)])


def test_forecast_after_new_rows(fitted, sunspots):
    model, direct = fitted
    _, test = sunspots
    np.testing.assert_allclose(model.predict(test.reshape(-1, 1)), [direct.append(test).forecast(3)])


@pytest.mark.parametrize("prediction_type", ["sliding", "rolling"])
def test_forecasts_from_every_origin_of_new_rows(fitted, sunspots, prediction_type):
    model, direct = fitted
    _, test = sunspots
    result = model.predict(test.reshape(-1, 1), prediction_type=prediction_type)
    origins = range(len(test) - 2) if prediction_type == "sliding" else range(len(test) + 1)
    expected = [direct.append(test[:r]).forecast(3) if r else direct.forecast(3) for r in origins]
    np.testing.assert_allclose(result, expected)


def test_training_forecasts_are_in_sample(fitted, sunspots):
    model, direct = fitted
    train, _ = sunspots
    result = model.predict(train.reshape(-1, 1), prediction_type="training")
    assert result.shape == (248, 3)
    for origin in (1, 100, 247):
        np.testing.assert_allclose(result[origin], direct.apply(train[:origin]).forecast(3))


def test_one_model_per_target_column(sunspots):
    train, _ = sunspots
    X = np.column_stack([np.arange(100.0), train[:100], np.sqrt(train[:100])])
    model = ARIMAModel(order=(1, 0, 0), target_columns=[2, 1], pred_win=2).fit(X)
    expected = [ARIMA(X[:, column], order=(1, 0, 0)).fit().forecast(2) for column in (2, 1)]
    np.testing.assert_allclose(model.predict(), [np.column_stack(expected).reshape(-1)])


def test_sarima_against_statsmodels(sunspots):
    train, _ = sunspots
    model = SARIMAModel(order=(1, 0, 0), seasonal_order=(1, 0, 0, 11), pred_win=4).fit(train.reshape(-1, 1))
    direct = ARIMA(train, order=(1, 0, 0), seasonal_order=(1, 0, 0, 11)).fit()
    np.testing.assert_allclose(model.predict(), [direct.forecast(4)])
