"""The deep regressors on corvane.nn: estimator protocol, training and
prediction shapes, the parameter-only convolutional regressors."""
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import cross_validate

from corvane.nn.keras.models import History
from corvane.siblings import deep_regressors as dr

TRAINED = [dr.DNNRegressor, dr.DeepDNNRegressor, dr.SimpleLSTMRegressor, dr.DeepLSTMRegressor]
PARAMETERS_ONLY = [dr.SimpleCNNRegressor, dr.DeepCNNRegressor, dr.WaveNetRegressor,
                   dr.SeriesNetRegressor]


@pytest.mark.parametrize("cls", TRAINED + PARAMETERS_ONLY)
def test_catalogue_arguments_are_stored_and_cloned(cls):
    regressor = cls(input_dimension=(1, 1), output_dimension=1, verbose=0)
    params = regressor.get_params()
    assert params["input_dimension"] == (1, 1)
    assert params["output_dimension"] == 1 and params["verbose"] == 0
    regressor.set_params(input_dimension=(10, 3), output_dimension=6)
    copy = clone(regressor)
    assert copy is not regressor
    assert copy.get_params() == regressor.get_params()


@pytest.mark.parametrize("cls", PARAMETERS_ONLY)
def test_convolutional_regressors_refuse_to_train(cls):
    with pytest.raises(NotImplementedError, match=cls.__name__):
        cls().fit(np.zeros((4, 3, 1)), np.zeros(4))
    with pytest.raises(NotImplementedError, match=cls.__name__):
        cls().predict(np.zeros((4, 3, 1)))


def windows(samples=256, steps=6, seed=0):
    """Sliding windows of a noisy sine and the value after each window."""
    rng = np.random.default_rng(seed)
    series = np.sin(np.arange(samples + steps + 1) * 0.3) + 0.05 * rng.normal(size=samples + steps + 1)
    x = np.stack([series[i:i + steps] for i in range(samples)])
    y = series[steps:steps + samples]
    return x, y


@pytest.mark.parametrize("cls, input_dimension", [
    (dr.DNNRegressor, (6,)),
    (dr.DeepDNNRegressor, (6,)),
    (dr.SimpleLSTMRegressor, (6, 1)),
    (dr.DeepLSTMRegressor, (6, 1)),
])
def test_regressors_learn_a_sine(cls, input_dimension):
    x, y = windows()
    regressor = cls(input_dimension=input_dimension, output_dimension=1, epochs=30, verbose=0)
    history = regressor.fit(x, y)
    assert isinstance(history, History)
    losses = history.history["loss"]
    assert len(losses) == 30 and losses[-1] < 0.5 * losses[0]
    prediction = regressor.predict(x)
    assert prediction.shape == (len(x), 1)
    assert np.mean((prediction[:, 0] - y) ** 2) < 0.1


@pytest.mark.parametrize("output_dimension, y_shape, expected", [
    (3, (40, 3), (40, 3)),
    (3, (120,), (40, 3)),          # one flat target vector, three per sample
    ((3, 2), (40, 3, 2), (40, 3, 2)),
])
def test_output_dimension_shapes_predictions(output_dimension, y_shape, expected):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(40, 4, 2))
    regressor = dr.SimpleLSTMRegressor(input_dimension=(4, 2), output_dimension=output_dimension,
                                       units=4, epochs=1)
    regressor.fit(x, rng.normal(size=y_shape))
    assert regressor.predict(x).shape == expected


def test_flat_samples_are_reshaped_to_the_input_dimension():
    rng = np.random.default_rng(2)
    regressor = dr.SimpleLSTMRegressor(input_dimension=(4, 2), units=4, epochs=1)
    regressor.fit(rng.normal(size=(10, 8)), rng.normal(size=10))
    assert regressor.predict(rng.normal(size=(3, 4, 2))).shape == (3, 1)


@pytest.mark.parametrize("x, y, message", [
    (np.zeros((10, 5)), np.zeros(10), "X has samples of shape"),
    (np.zeros((10, 6)), np.zeros(9), "same number of samples"),
    (np.zeros((10, 6)), np.zeros((10, 2)), "y has samples of shape"),
])
def test_bad_data_raises_value_error(x, y, message):
    with pytest.raises(ValueError, match=message):
        dr.DNNRegressor(input_dimension=(6,), epochs=1).fit(x, y)


def test_bad_dimensions_raise_value_error():
    with pytest.raises(ValueError, match="input_dimension"):
        dr.SimpleLSTMRegressor(input_dimension=(6,), epochs=1).fit(np.zeros((4, 6)), np.zeros(4))
    with pytest.raises(ValueError, match="hidden_units"):
        dr.DNNRegressor(input_dimension=(6,), hidden_units=(0,), epochs=1).fit(
            np.zeros((4, 6)), np.zeros(4))


def test_predict_before_fit_raises_not_fitted():
    with pytest.raises(NotFittedError):
        dr.DNNRegressor(input_dimension=(2,)).predict(np.zeros((3, 2)))


def test_verbose_prints_one_line_per_epoch(capsys):
    x, y = windows(samples=20)
    dr.DNNRegressor(input_dimension=(6,), epochs=3, verbose=1).fit(x, y)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(" - ")[0] for line in lines] == ["Epoch 1/3", "Epoch 2/3", "Epoch 3/3"]
    dr.DNNRegressor(input_dimension=(6,), epochs=3, verbose=0).fit(x, y)
    assert capsys.readouterr().out == ""


# ---- non-finite training data ----------------------------------------------

def test_one_nan_in_X_is_refused_and_nothing_is_fitted():
    x, y = windows(samples=200)
    x[17, 2] = np.nan
    regressor = dr.DNNRegressor(input_dimension=(6,), epochs=2)
    with pytest.raises(ValueError, match="^x holds 1 NaN or infinite value"):
        regressor.fit(x, y)
    assert not hasattr(regressor, "model_")


def test_log_of_a_zero_before_a_deep_regressor_fails_the_forecaster_fit():
    from corvane.deps.brantu.time_series.pipeline._forecaster import Forecaster
    from corvane.siblings.value_transformers import Log
    from corvane.siblings.window_transformers import Flatten

    values = 2.0 + np.sin(np.arange(80) / 5.0)
    values[30] = 0.0
    regressor = dr.DNNRegressor(epochs=2)
    forecaster = Forecaster([("log", Log()), ("flatten", Flatten()), ("dnn", regressor)],
                            feature_columns=[0], target_columns=[0], lookback_win=5, pred_win=1)
    # The forecaster catches nothing: the log's -inf reaches the network's fit.
    with pytest.raises(ValueError, match="NaN or infinite value"):
        forecaster.fit(values.reshape(-1, 1))
    assert not hasattr(regressor, "model_")


# ---- copies and pickles ----------------------------------------------------

@pytest.mark.parametrize("cls, input_dimension", [(dr.DNNRegressor, (6,)), (dr.SimpleLSTMRegressor, (6, 1))])
def test_fitted_regressors_copy_and_pickle(cls, input_dimension, duplicate):
    x, y = windows(samples=40)
    regressor = cls(input_dimension=input_dimension, epochs=2)
    regressor.fit(x, y)
    twin = duplicate(regressor)
    assert twin.get_params() == regressor.get_params()
    np.testing.assert_array_equal(twin.predict(x), regressor.predict(x))


def test_cross_validation_in_worker_processes_returns_fitted_regressors():
    x, y = windows(samples=60)
    result = cross_validate(dr.DNNRegressor(input_dimension=(6,), epochs=2), x, y, cv=2, n_jobs=2,
                            return_estimator=True)
    assert [regressor.predict(x).shape for regressor in result["estimator"]] == [(60, 1), (60, 1)]
