"""Window transformers: the sample and target layout, the encodings and the
inversion that a forecasting pipeline regroups."""
import numpy as np
import pytest
import pywt

from corvane.siblings import window_transformers as wt

ENCODED = [wt.NormalizedFlatten, wt.DifferenceFlatten, wt.DifferenceNormalizedFlatten, wt.LocalizedFlatten]
FEATURE_MAKERS = [wt.WaveletFeatures, wt.FFTFeatures, wt.SummaryStatistics, wt.AdvancedSummaryStatistics,
                  wt.HigherOrderStatistics]
ALL = [wt.Flatten] + ENCODED + FEATURE_MAKERS + [wt.TimeTensorTransformer]


@pytest.fixture
def matrix():
    """10 rows, 4 columns; column 3 is a text label, as in a raw object matrix."""
    rng = np.random.default_rng(0)
    X = np.empty((10, 4), dtype=object)
    X[:, :3] = rng.normal(10, 3, size=(10, 3))
    X[:, 3] = [f"id{i}" for i in range(10)]
    return X


def regroup(inverted, n_targets, pred_win):
    """The pipeline's regrouping of an inverted prediction."""
    if pred_win == 1:
        return inverted.reshape(-1, n_targets)
    blocks = [inverted[k * n_targets:(k + 1) * n_targets].T.flatten()
              for k in range(len(inverted) // n_targets)]
    return np.array(blocks)


def sliding_ground_truth(X, target_columns, pred_win):
    """The pipeline's sliding ground truth: row r = targets of rows r .. r+p-1."""
    values = X[:, target_columns].astype(float)
    n = len(values)
    return np.hstack([values[i:n + 1 + i - pred_win] for i in range(pred_win)])


def test_flatten_layout_by_hand():
    X = np.arange(1.0, 31.0).reshape(10, 3)
    flatten = wt.Flatten(feature_columns=[0, 1], target_columns=[1, 2], lookback_win=[2, 3], pred_win=2,
                         look_ahead_columns=[2])
    Xw, y = flatten.fit_transform(X)
    # m = 3, so the first sample is anchored at row 3; 10 - 3 - 2 + 1 = 6 samples.
    assert Xw.shape == (6, 2 + 3 + 2) and y.shape == (6, 4)
    np.testing.assert_array_equal(Xw[0], [X[1, 0], X[2, 0], X[0, 1], X[1, 1], X[2, 1], X[3, 2], X[4, 2]])
    np.testing.assert_array_equal(y[0], [X[3, 1], X[3, 2], X[4, 1], X[4, 2]])
    np.testing.assert_array_equal(y[5], [X[8, 1], X[8, 2], X[9, 1], X[9, 2]])
    np.testing.assert_array_equal(flatten.inverse_transform(y[:1]), [[X[3, 1], X[4, 1]], [X[3, 2], X[4, 2]]])


@pytest.mark.parametrize("pred_win", [1, 3])
@pytest.mark.parametrize("cls", ALL)
def test_targets_match_sliding_ground_truth_after_inversion(cls, pred_win, matrix):
    """Targets taken back through inverse_transform and the pipeline's
    regrouping are the sliding ground truth without its first m rows."""
    transformer = cls(feature_columns=[0, 1], target_columns=[2, 0], lookback_win=3, pred_win=pred_win)
    Xw, y = transformer.fit_transform(matrix)
    truth = sliding_ground_truth(matrix, [2, 0], pred_win)[3:]
    assert len(Xw) == len(y) == len(truth)
    np.testing.assert_allclose(regroup(transformer.inverse_transform(y), 2, pred_win), truth)


@pytest.mark.parametrize("cls", ALL)
def test_forecast_matrix_gives_one_sample(cls, matrix):
    transformer = cls(feature_columns=[0], target_columns=[1], lookback_win=4, pred_win=2).fit(matrix)
    Xw, y = transformer.transform(matrix[-6:])
    assert len(Xw) == len(y) == 1
    with pytest.raises(ValueError, match="at least 6"):
        transformer.transform(matrix[-5:])


def test_encodings_by_hand():
    X = np.array([[1.0], [2.0], [4.0], [7.0], [11.0]])
    params = dict(feature_columns=[0], target_columns=[0], lookback_win=3, pred_win=2)
    Xw, y = wt.DifferenceFlatten(**params).fit_transform(X)
    np.testing.assert_allclose(Xw, [[1.0, 2.0]])
    np.testing.assert_allclose(y, [[3.0, 4.0]])
    Xw, y = wt.LocalizedFlatten(**params).fit_transform(X)
    np.testing.assert_allclose(Xw, [[-3.0, -2.0, 0.0]])
    np.testing.assert_allclose(y, [[3.0, 7.0]])
    past = np.array([1.0, 2.0, 4.0])
    Xw, y = wt.NormalizedFlatten(**params).fit_transform(X)
    np.testing.assert_allclose(Xw, [(past - past.mean()) / past.std()])
    np.testing.assert_allclose(y, [(np.array([7.0, 11.0]) - past.mean()) / past.std()])
    Xw, y = wt.DifferenceNormalizedFlatten(**params).fit_transform(X)
    np.testing.assert_allclose(Xw, [[-1.0, 1.0]])  # differences 1, 2: mean 1.5, std 0.5
    np.testing.assert_allclose(y, [[3.0, 5.0]])


def test_constant_window_normalises_without_dividing_by_zero():
    X = np.array([[5.0], [5.0], [5.0], [6.0]])
    t = wt.NormalizedFlatten(feature_columns=[0], target_columns=[0], lookback_win=3, pred_win=1)
    Xw, y = t.fit_transform(X)
    np.testing.assert_allclose(Xw, [[0.0, 0.0, 0.0]])
    np.testing.assert_allclose(y, [[1.0]])
    np.testing.assert_allclose(t.inverse_transform(y), [[6.0]])


def test_encoded_inverse_needs_the_samples_of_the_last_transform(matrix):
    t = wt.NormalizedFlatten(feature_columns=[0], target_columns=[1], lookback_win=3, pred_win=1)
    _, y = t.fit_transform(matrix)
    with pytest.raises(ValueError, match="samples"):
        t.inverse_transform(y[:2])


@pytest.mark.parametrize("lookback", [1, 2, 5, 8])
def test_feature_makers_against_numpy(lookback):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(20, 1))
    params = dict(feature_columns=[0], target_columns=[0], lookback_win=lookback, pred_win=1)
    windows = np.lib.stride_tricks.sliding_window_view(X[:, 0], lookback)[:20 - lookback]
    np.testing.assert_allclose(wt.FFTFeatures(**params).fit_transform(X)[0], np.abs(np.fft.rfft(windows)))
    summary = wt.SummaryStatistics(**params).fit_transform(X)[0]
    np.testing.assert_allclose(summary, np.c_[windows.mean(1), windows.std(1), windows.min(1), windows.max(1)])
    advanced = wt.AdvancedSummaryStatistics(**params).fit_transform(X)[0]
    slopes = [np.polyfit(np.arange(lookback), w, 1)[0] if lookback > 1 else 0.0 for w in windows]
    np.testing.assert_allclose(advanced[:, 4:], np.c_[np.median(windows, 1), np.percentile(windows, 25, 1),
                                                     np.percentile(windows, 75, 1), windows[:, -1], slopes],
                               atol=1e-12)
    higher = wt.HigherOrderStatistics(**params).fit_transform(X)[0]
    if lookback > 2:
        from scipy.stats import kurtosis, skew
        np.testing.assert_allclose(higher, np.c_[skew(windows, axis=1), kurtosis(windows, axis=1)])


@pytest.mark.parametrize("lookback", [1, 2, 8])
def test_wavelet_features_match_haar_decomposition(lookback):
    X = np.arange(12.0).reshape(-1, 1) ** 2
    Xw, _ = wt.WaveletFeatures(feature_columns=[0], target_columns=[0], lookback_win=lookback,
                               pred_win=1).fit_transform(X)
    expected = np.concatenate(pywt.wavedec(X[:lookback, 0], "haar")) if lookback > 1 else X[:1, 0]
    np.testing.assert_allclose(Xw[0], expected)


def test_wavelet_features_of_odd_window_keep_the_energy():
    X = np.arange(1.0, 10.0).reshape(-1, 1)
    Xw, _ = wt.WaveletFeatures(feature_columns=[0], target_columns=[0], lookback_win=5,
                               pred_win=1).fit_transform(X)
    assert Xw.shape[1] == 5
    np.testing.assert_allclose((Xw ** 2).sum(1)[0], (X[:5, 0] ** 2).sum())


def test_time_tensor_layout(matrix):
    t = wt.TimeTensorTransformer(feature_columns=[0, 2], target_columns=[1], lookback_win=[2, 3], pred_win=2)
    tensor, y = t.fit_transform(matrix)
    assert tensor.shape == (6, 3, 2) and y.shape == (6, 2, 1)
    np.testing.assert_allclose(tensor[0], matrix[0:3, [0, 2]].astype(float))
    np.testing.assert_allclose(y[0, :, 0], matrix[3:5, 1].astype(float))


def test_zero_window_column_contributes_nothing():
    X = np.arange(12.0).reshape(6, 2)
    Xw, _ = wt.Flatten(feature_columns=[0, 1], target_columns=[1], lookback_win=[0, 2],
                       pred_win=1).fit_transform(X)
    np.testing.assert_array_equal(Xw[0], X[0:2, 1])


@pytest.mark.parametrize("params, message", [
    (dict(target_columns=[0], lookback_win=2), "feature_columns"),
    (dict(feature_columns=[0], target_columns=[0]), "lookback_win"),
    (dict(feature_columns=[0, 1], target_columns=[0], lookback_win=[2]), "entries"),
    (dict(feature_columns=[0], target_columns=[0], lookback_win=2, pred_win=0), "pred_win"),
    (dict(feature_columns=[0], target_columns=[], lookback_win=2), "target column"),
])
def test_bad_parameters_are_refused(params, message):
    with pytest.raises(ValueError, match=message):
        wt.Flatten(**params).fit(np.zeros((10, 2)))


@pytest.mark.parametrize("cls, lookback", [(wt.DifferenceNormalizedFlatten, 1), (wt.NormalizedFlatten, 0)])
def test_encodings_refuse_too_short_windows(cls, lookback):
    with pytest.raises(ValueError, match="look-back window of at least"):
        cls(feature_columns=[0], target_columns=[0], lookback_win=lookback).fit(np.zeros((10, 1)))


def test_chain_forecasts_through_the_inverse_pass():
    """Value transformer, flattener and X/y scaler chained as a pipeline
    chains them: fitted forward, the forecast matrix (last m rows and p
    placeholder rows) transformed, the prediction inverted last step first.
    On an exponential series every step is exact, so the forecast is too."""
    from sklearn.linear_model import LinearRegression

    from corvane.siblings.value_transformers import Log, MinMaxXYScaler

    rows = np.arange(30.0)
    X = np.column_stack([np.exp(0.1 * rows), 2 * np.exp(0.1 * rows)])
    log = Log(feature_columns=[0, 1], target_columns=[1, 0])
    flatten = wt.DifferenceFlatten(feature_columns=[0, 1], target_columns=[1, 0], lookback_win=3, pred_win=2)
    scaler, model = MinMaxXYScaler(), LinearRegression()
    Xw, y = flatten.fit_transform(log.fit_transform(X))
    model.fit(*scaler.fit(Xw, y).transform(Xw, y))

    forecast_input = np.vstack([X[-3:], np.zeros((2, 2))])
    Xw, _ = flatten.transform(log.transform(forecast_input))
    prediction = scaler.inverse_transform(model.predict(scaler.transform(Xw)).reshape(1, -1))
    prediction = log.inverse_transform(regroup(flatten.inverse_transform(prediction), 2, 2))
    future = np.arange(30.0, 32.0)
    expected = np.column_stack([2 * np.exp(0.1 * future), np.exp(0.1 * future)]).reshape(1, -1)
    np.testing.assert_allclose(prediction, expected)
