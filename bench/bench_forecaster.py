"""Forecaster.fit and predict on a 300-row series with Flatten and
LinearRegression, against the same steps run by hand (the transformer's
fit_transform/transform and the regressor's fit/predict): the ratio is the
pipeline's own overhead."""
import sys
from pathlib import Path

import numpy as np
from sklearn.linear_model import LinearRegression

sys.path.insert(0, str(Path(__file__).parent))
from timing import interleaved_best_times  # noqa: E402

from corvane.deps.brantu.time_series.pipeline._forecaster import Forecaster  # noqa: E402
from corvane.siblings.window_transformers import Flatten  # noqa: E402

ROWS, LOOKBACK, PRED_WIN = 300, 12, 3


def series():
    rng = np.random.default_rng(0)
    t = np.arange(ROWS)
    return np.column_stack([np.sin(t / 6.0) + 0.1 * rng.standard_normal(ROWS),
                            np.cos(t / 9.0) + 0.1 * rng.standard_normal(ROWS)])


def run():
    X = series()
    params = dict(feature_columns=[0, 1], target_columns=[0], lookback_win=LOOKBACK, pred_win=PRED_WIN)
    forecaster = Forecaster([("flatten", Flatten()), ("lr", LinearRegression())],
                            store_lookback_history=True, **params)
    flatten, regressor = Flatten(**params), LinearRegression()

    def by_hand_fit():
        Xt, yt = flatten.fit_transform(X)
        regressor.fit(Xt, yt)

    def by_hand_predict():
        Xt, _ = flatten.transform(np.vstack([X[-LOOKBACK:], np.zeros((PRED_WIN, X.shape[1]))]))
        return flatten.inverse_transform(regressor.predict(Xt)).reshape(-1, 1)

    forecaster.fit(X)
    by_hand_fit()
    np.testing.assert_allclose(forecaster.predict(), by_hand_predict())

    results = []
    ours, base = interleaved_best_times(lambda: forecaster.fit(X), by_hand_fit, repeat=20, number=10)
    results.append((f"Forecaster.fit, {ROWS} rows, Flatten + LinearRegression (vs by hand)", ours / base,
                    f"ours {ours * 1e6:.0f} us, by hand {base * 1e6:.0f} us"))
    ours, base = interleaved_best_times(forecaster.predict, by_hand_predict, repeat=30, number=20)
    results.append((f"Forecaster.predict, {ROWS} rows, Flatten + LinearRegression (vs by hand)", ours / base,
                    f"ours {ours * 1e6:.0f} us, by hand {base * 1e6:.0f} us"))
    return results

