"""The bucket codec on a real series: yearly sunspot numbers normalised to
[-1, 1], coded as bucket distributions and decoded again."""
import numpy as np
import statsmodels.api as sm

from corvane.deps.kelda.ml.dl.utils import (transform_distribution_to_labels,
                                            transform_labels_to_distribution)

series = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy()
low, high = series.min(), series.max()
normalised = 2.0 * (series - low) / (high - low) - 1.0
labels = normalised.reshape(1, -1, 1)  # one sample, one step per year, one feature

for num_buckets in (10, 50, 200):
    distribution = transform_labels_to_distribution(labels, num_buckets)
    decoded = transform_distribution_to_labels(distribution)
    error = np.abs(decoded - labels).max()
    width = 2.0 / num_buckets
    print(f"{num_buckets:4d} buckets: distribution {distribution.shape}, "
          f"max round-trip error {error:.4f} = {error / width:.2f} x bucket width {width:.4f}")
    assert error <= width / 2 + 1e-12, "a value decoded outside its bucket"
