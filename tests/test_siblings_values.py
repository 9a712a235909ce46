"""Value transformers and X/y scalers: forward transforms against NumPy,
inversion of predictions, columns left alone."""
import numpy as np
import pytest

from corvane.siblings import value_transformers as vt


@pytest.fixture
def matrix():
    """Positive values below 1 in columns 0 to 2, a text label in column 3."""
    rng = np.random.default_rng(3)
    X = np.empty((12, 4), dtype=object)
    X[:, :3] = rng.uniform(0.05, 0.95, size=(12, 3))
    X[:, 3] = "label"
    return X


def by_hand(cls, column, train):
    """Expected transform of one column, computed directly."""
    mean = train.mean()
    return {
        vt.Log: lambda v: np.log(v),
        vt.Reciprocal: lambda v: 1 / v,
        vt.Anscombe: lambda v: 2 * np.sqrt(v + 3 / 8),
        vt.Sqrt: lambda v: np.sqrt(v),
        vt.Fisher: lambda v: np.arctanh(v),
        vt.MeanDivision: lambda v: v / mean,
        vt.MeanSubtraction: lambda v: v - mean,
        vt.MeanDivisionLog: lambda v: np.log(v / mean),
        vt.MeanSubtractionLog: lambda v: np.log(v) - np.log(train).mean(),
        vt.TSMinMaxScaler: lambda v: (v - train.min()) / (train.max() - train.min()),
    }[cls](column)


COLUMN_TRANSFORMERS = [vt.Log, vt.Reciprocal, vt.Anscombe, vt.Sqrt, vt.Fisher, vt.MeanDivision,
                       vt.MeanSubtraction, vt.MeanDivisionLog, vt.MeanSubtractionLog, vt.TSMinMaxScaler]


@pytest.mark.parametrize("cls", COLUMN_TRANSFORMERS)
def test_column_transform_and_inverse(cls, matrix):
    original = matrix.copy()
    transformer = cls(feature_columns=[0], target_columns=[2, 0]).fit(matrix)
    Xt = transformer.transform(matrix)
    np.testing.assert_array_equal(matrix, original)  # the argument is left alone
    for column in (0, 2):
        train = matrix[:, column].astype(float)
        np.testing.assert_allclose(Xt[:, column].astype(float), by_hand(cls, train, train))
    np.testing.assert_array_equal(Xt[:, [1, 3]], matrix[:, [1, 3]])
    # Predictions laid out as pred_win blocks of the targets (2, 0) invert per target.
    prediction = Xt[:6][:, [2, 0, 2, 0]].astype(float)
    np.testing.assert_allclose(transformer.inverse_transform(prediction),
                               matrix[:6][:, [2, 0, 2, 0]].astype(float))


@pytest.mark.parametrize("cls", COLUMN_TRANSFORMERS)
def test_fit_transform_returns_the_matrix_alone(cls, matrix):
    result = cls(target_columns=[1]).fit_transform(matrix, None)
    assert isinstance(result, np.ndarray) and result.shape == matrix.shape


def test_all_columns_when_none_are_named():
    X = np.array([[1.0, 4.0], [9.0, 16.0]])
    np.testing.assert_allclose(vt.Sqrt().fit_transform(X), [[1.0, 2.0], [3.0, 4.0]])


def test_integer_matrix_is_transformed_in_floats():
    X = np.array([[1, 10], [3, 20]])
    np.testing.assert_allclose(vt.MeanDivision().fit_transform(X), [[0.5, 2 / 3], [1.5, 4 / 3]])


def test_out_of_domain_values_become_nan_quietly():
    with np.errstate(all="raise"):
        result = vt.Log(target_columns=[0]).fit_transform(np.array([[-1.0], [np.e]]))
    assert np.isnan(result[0, 0]) and result[1, 0] == pytest.approx(1.0)


def test_inverse_refuses_partial_target_blocks():
    transformer = vt.MeanSubtraction(target_columns=[0, 1]).fit(np.ones((3, 2)))
    with pytest.raises(ValueError, match="blocks of 2"):
        transformer.inverse_transform(np.ones((2, 3)))


def test_no_new_rows_pass_through():
    assert vt.Log().fit(np.ones((2, 2))).transform(None) is None


def test_unfitted_transform_is_refused():
    with pytest.raises(ValueError, match="not fitted"):
        vt.Log().transform(np.ones((2, 2)))


def test_minmax_xy_scaler_round_trip():
    rng = np.random.default_rng(4)
    X, y = rng.normal(size=(20, 5)), rng.normal(5, 2, size=(20, 6))
    scaler = vt.MinMaxXYScaler()
    assert not hasattr(scaler, "fit_transform")  # the pipeline fits, then transforms X and y
    Xs, ys = scaler.fit(X, y).transform(X, y)
    np.testing.assert_allclose(Xs, (X - X.min(0)) / (X.max(0) - X.min(0)))
    np.testing.assert_allclose(ys.min(0), 0)
    np.testing.assert_allclose(ys.max(0), 1)
    np.testing.assert_allclose(scaler.transform(X), Xs)
    np.testing.assert_allclose(scaler.inverse_transform(ys), y)
    np.testing.assert_allclose(scaler.inverse_transform(ys[:3].reshape(-1)), y[:3].reshape(-1))


def test_minmax_xy_scaler_scales_tensors_per_feature():
    tensor = np.arange(24.0).reshape(4, 3, 2)
    scaled = vt.MinMaxXYScaler().fit(tensor).transform(tensor)
    np.testing.assert_allclose(scaled[..., 0], np.arange(0, 24, 2).reshape(4, 3) / 22)
    np.testing.assert_allclose(scaled[..., 1], (np.arange(1, 24, 2).reshape(4, 3) - 1) / 22)


def test_xy_scaler_without_targets_cannot_invert():
    scaler = vt.MinMaxXYScaler().fit(np.ones((3, 2)))
    with pytest.raises(ValueError, match="targets"):
        scaler.inverse_transform(np.ones((3, 1)))


def test_class_kinds():
    assert issubclass(vt.XYScaler, vt.DualTransformer)
    assert all(issubclass(cls, vt.DualTransformer) for cls in COLUMN_TRANSFORMERS)
