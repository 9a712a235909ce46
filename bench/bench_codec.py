"""The bucket codec on 1e6 labels against a straightforward NumPy
implementation of the same algorithm."""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from timing import interleaved_best_times  # noqa: E402

import corvane.deps.kelda.ml.dl.utils as codec  # noqa: E402


def numpy_encode(labels, num_buckets):
    w = 2.0 / num_buckets
    h = num_buckets / 2.0
    ind = np.floor(np.abs(labels) / w + h).astype(np.int64)
    ind = np.minimum(ind, num_buckets - 1)
    position = np.where(labels < 0, (num_buckets - 1) - ind, ind)
    out = np.zeros((labels.size, num_buckets))
    out[np.arange(labels.size), position.ravel()] = 1.0
    return out.reshape(labels.shape + (num_buckets,))


def numpy_decode(distribution):
    num_buckets = distribution.shape[3]
    w = 2.0 / num_buckets
    start = -1.0 + w * np.argmax(distribution, axis=-1)
    return (start + (start + w)) / 2


def run():
    rng = np.random.default_rng(0)
    labels = rng.uniform(-1, 1, size=(1000, 100, 10))  # 1e6 labels
    num_buckets = 10
    encoded = codec.transform_labels_to_distribution(labels, num_buckets)
    assert np.array_equal(encoded, numpy_encode(labels, num_buckets))
    assert np.array_equal(codec.transform_distribution_to_labels(encoded), numpy_decode(encoded))

    results = []
    ours, base = interleaved_best_times(
        lambda: codec.transform_labels_to_distribution(labels, num_buckets),
        lambda: numpy_encode(labels, num_buckets))
    results.append(("codec encode 1e6 labels, 10 buckets (vs NumPy)", ours / base,
                    f"ours {ours * 1e3:.1f} ms, NumPy {base * 1e3:.1f} ms"))
    ours, base = interleaved_best_times(
        lambda: codec.transform_distribution_to_labels(encoded),
        lambda: numpy_decode(encoded))
    results.append(("codec decode 1e6 labels, 10 buckets (vs NumPy)", ours / base,
                    f"ours {ours * 1e3:.1f} ms, NumPy {base * 1e3:.1f} ms"))
    return results
