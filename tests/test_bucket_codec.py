"""The label bucket-distribution codec."""
import inspect
import math

import numpy as np
import pytest

import corvane.deps.kelda.ml.dl.utils as codec


def reference_hist(feature, num_buckets):
    """The per-value algorithm, written out in plain Python as an oracle."""
    hist = [0] * num_buckets
    w = 2.0 / num_buckets
    a = math.fabs(feature)
    h = num_buckets / 2.0
    ind = math.floor(a / w + h)
    if ind >= num_buckets:
        ind = num_buckets - 1
    hist[(num_buckets - 1) - ind if feature < 0 else ind] = 1.0
    return hist


def bucket(value, num_buckets):
    return codec.__get_hist__(value, num_buckets).index(1.0)


@pytest.mark.parametrize("value, num_buckets, expected", [
    (0.0, 10, 5), (-0.0, 10, 5), (0.1, 10, 5), (-0.1, 10, 4),
    (0.2, 10, 6), (-0.2, 10, 3),            # inner edges go away from zero
    (0.6, 10, 8),                            # floor after adding h, not before
    (1.0, 10, 9), (-1.0, 10, 0), (1.5, 10, 9), (-1.5, 10, 0),
    (0.0, 5, 2), (0.1, 5, 2), (-0.1, 5, 2), (0.19999999, 5, 2), (-0.19999999, 5, 2),
    (0.2, 5, 3), (-0.2, 5, 1), (1.0, 5, 4), (-1.0, 5, 0),
    (0.7, 1, 0), (-0.7, 1, 0),
])
def test_value_goes_to_its_bucket(value, num_buckets, expected):
    assert bucket(value, num_buckets) == expected
    labels = np.array([[[value]]])
    encoded = codec.transform_labels_to_distribution(labels, num_buckets)
    assert encoded[0, 0, 0].argmax() == expected


def test_histogram_is_integer_zeros_and_one_float():
    hist = codec.__get_hist__(-0.0, 10)
    assert hist == [0] * 5 + [1.0] + [0] * 4
    assert [type(x) for x in hist] == [int] * 5 + [float] + [int] * 4


@pytest.mark.parametrize("index, num_buckets, centre", [
    (0, 10, -0.9), (5, 10, 0.1), (9, 10, 0.9),
    (4, 10, -0.09999999999999995), (6, 10, 0.30000000000000016),
    (2, 5, 5.551115123125783e-17), (0, 1, 0.0),
])
def test_decoded_centres_are_exact(index, num_buckets, centre):
    vector = np.zeros(num_buckets)
    vector[index] = 1.0
    assert codec.__hist_to_feature__(vector, num_buckets) == centre
    decoded = codec.transform_distribution_to_labels(vector.reshape(1, 1, 1, -1))
    assert decoded[0, 0, 0] == centre


def test_ties_decode_to_the_first_heaviest_bucket():
    vector = np.array([0.1, 0.4, 0.1, 0.4])
    assert codec.__hist_to_feature__(vector, 4) == -0.25
    assert codec.transform_distribution_to_labels(vector.reshape(1, 1, 1, 4))[0, 0, 0] == -0.25


def test_round_trip_gives_bucket_centre():
    assert codec.transform_distribution_to_labels(
        codec.transform_labels_to_distribution([[[0.2]]], 10))[0, 0, 0] == 0.30000000000000016


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, bool])
@pytest.mark.parametrize("num_buckets", [1, 2, 7, 10, 64])
def test_array_road_matches_the_per_value_algorithm(dtype, num_buckets):
    rng = np.random.default_rng(num_buckets)
    values = rng.uniform(-1.3, 1.3, size=(3, 4, 5))
    values[0, 0, :] = [0.0, -0.0, 0.6, -0.6, 1.0]
    labels = values.astype(dtype)
    encoded = codec.transform_labels_to_distribution(labels, num_buckets)
    expected = np.array([[[reference_hist(v, num_buckets) for v in step] for step in sample]
                         for sample in labels])
    assert encoded.dtype == np.float64 and encoded.shape == (3, 4, 5, num_buckets)
    np.testing.assert_array_equal(encoded, expected)
    # Nested lists take the general road; the result is the same.
    np.testing.assert_array_equal(codec.transform_labels_to_distribution(labels.tolist(), num_buckets),
                                  expected)


def numpy_decode(distribution):
    """The decoding written with NumPy's argmax, as an oracle."""
    w = 2.0 / distribution.shape[3]
    start = -1.0 + w * np.argmax(distribution, axis=-1)
    return (start + (start + w)) / 2


# Entries that make rows tie, hold NaNs and infinities, or differ only far down.
SPECIAL = {
    "f": [0.0, -0.0, 1.0, -1.0, 0.5, np.nan, -np.nan, np.inf, -np.inf, 1e308, -1e308, 5e-324],
    "i": [0, 1, -1, 2**62, -2**62, 2**53, 2**53 + 1, 7],
    "u": [0, 1, 7, 128, 255],
    "b": [False, True],
}


def special_distribution(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    values = np.array(SPECIAL[dtype.kind], dtype=object)
    picked = values[rng.integers(len(values), size=shape)]
    if dtype.kind == "f":  # and as many entries that tie with nothing
        picked = np.where(rng.random(shape) < 0.5, rng.normal(size=shape), picked)
    if dtype.kind in "iu":
        picked = np.clip(picked.astype(np.int64), np.iinfo(dtype).min, np.iinfo(dtype).max)
    with np.errstate(over="ignore"):
        return picked.astype(dtype)


LAYOUTS = {
    "contiguous": lambda d: d,
    "sliced": lambda d: d[:, ::2, :, ::-1],
    "fortran": np.asfortranarray,
    "swapped": lambda d: d.astype(d.dtype.newbyteorder()),
}


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, bool, np.float16, np.uint8])
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("rows, num_buckets", [(1, 1), (1, 7), (3, 2), (5, 10), (9, 3), (13, 64), (2, 1000)])
def test_decoding_matches_argmax_of_numpy(dtype, layout, rows, num_buckets):
    """Every row count (full and partial blocks of rows), element type and
    memory layout, with ties, NaNs, infinities and signed zeros."""
    distribution = LAYOUTS[layout](special_distribution(dtype, (rows, 3, 1, num_buckets), rows * num_buckets))
    np.testing.assert_array_equal(codec.transform_distribution_to_labels(distribution),
                                  numpy_decode(distribution), strict=True)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, bool])
def test_object_arrays_decode_by_numpys_argmax_of_objects(dtype):
    """Objects compare as Python compares them: a NaN is not the largest there."""
    nested = np.array(special_distribution(dtype, (2, 3, 4, 6), 3).tolist(), dtype=object)
    np.testing.assert_array_equal(codec.transform_distribution_to_labels(nested), numpy_decode(nested))


def test_nan_in_distribution_is_the_heaviest_like_numpy():
    distribution = np.array([0.2, np.nan, 0.9, np.nan]).reshape(1, 1, 1, 4)
    assert codec.transform_distribution_to_labels(distribution)[0, 0, 0] == \
        codec.__hist_to_feature__(distribution[0, 0, 0], 4) == -0.25


@pytest.mark.parametrize("labels, shape", [
    (np.zeros((2, 3, 4)), (2, 3, 4, 10)),
    ([], (0,)),
    ([[], []], (2, 0)),
    (np.zeros((0, 3, 4)), (0,)),
    (np.zeros((2, 3, 0)), (2, 3, 0)),
])
def test_shapes(labels, shape):
    encoded = codec.transform_labels_to_distribution(labels, 10)
    assert encoded.shape == shape
    if encoded.ndim == 4:
        assert codec.transform_distribution_to_labels(encoded).shape == shape[:3]


@pytest.mark.parametrize("call, error, message", [
    (lambda: codec.transform_labels_to_distribution([[[0.5]]], 0), ZeroDivisionError, "float division by zero"),
    (lambda: codec.transform_labels_to_distribution(np.zeros((1, 1, 1)), 0), ZeroDivisionError, "division by zero"),
    (lambda: codec.transform_labels_to_distribution([[[0.5]]], 10.0), TypeError, "can't multiply sequence by non-int of type 'float'"),
    (lambda: codec.transform_labels_to_distribution(np.array([[[np.nan]]]), 10), ValueError, "cannot convert float NaN to integer"),
    (lambda: codec.transform_labels_to_distribution([[[float("nan")]]], 10), ValueError, "cannot convert float NaN to integer"),
    (lambda: codec.transform_labels_to_distribution(np.array([[[0.1, -np.inf]]]), 10), OverflowError, "cannot convert float infinity to integer"),
    (lambda: codec.transform_labels_to_distribution([[["x"]]], 10), TypeError, "must be real number, not str"),
    (lambda: codec.transform_distribution_to_labels(np.zeros((2, 3, 4))), IndexError, "tuple index out of range"),
    (lambda: codec.transform_distribution_to_labels(np.zeros((1, 1, 1, 0))), ZeroDivisionError, "float division by zero"),
    (lambda: codec.__get_hist__(0.5, -2), IndexError, "list assignment index out of range"),
])
def test_errors_reach_the_caller(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_workers_are_looked_up_at_each_call(monkeypatch):
    seen = []

    def spy(feature, num_buckets):
        seen.append(feature)
        return [0.0, 1.0]

    monkeypatch.setattr(codec, "__get_hist__", spy)
    encoded = codec.transform_labels_to_distribution(np.array([[[0.5, -0.5]]]), 2)
    assert seen == [0.5, -0.5] and encoded.tolist() == [[[[0.0, 1.0], [0.0, 1.0]]]]
    monkeypatch.setattr(codec, "__hist_to_feature__", lambda feat, nb: nb * 10.0)
    assert codec.transform_distribution_to_labels(np.ones((1, 1, 2, 3))).tolist() == [[[30.0, 30.0]]]


def test_signatures():
    assert str(inspect.signature(codec.transform_labels_to_distribution)) == "(labels, num_buckets)"
    assert str(inspect.signature(codec.transform_distribution_to_labels)) == "(distribution)"
    assert str(inspect.signature(codec.__get_hist__)) == "(feature, num_buckets)"
    assert str(inspect.signature(codec.__hist_to_feature__)) == "(feat, num_buckets)"
    assert codec.np is np and codec.math is math
