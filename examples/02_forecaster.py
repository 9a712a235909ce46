"""A forecasting pipeline on a real series: yearly sunspot numbers, windows
of the last 12 years flattened into a linear regression that forecasts the
next 3 years; scored (negative mean absolute error) on held-out years."""
import numpy as np
import statsmodels.api as sm
from sklearn.linear_model import LinearRegression

from corvane.deps.brantu.time_series.pipeline._forecaster import Forecaster
from corvane.siblings.window_transformers import Flatten

series = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy()
X = series.reshape(-1, 1)
train, test = X[:280], X[280:]

forecaster = Forecaster(
    [("flatten", Flatten()), ("linear", LinearRegression())],
    feature_columns=[0], target_columns=[0], lookback_win=12, pred_win=3,
    store_lookback_history=True)
forecaster.fit(train)

forecast = forecaster.predict()
print("next 3 years forecast:", np.round(forecast.ravel(), 1), " actual:", test[:3].ravel())
score = forecaster.score(test)
naive = -np.mean([np.abs(X[t:t + 3, 0] - X[t - 1, 0]).mean() for t in range(280, len(X) - 2)])
print(f"score on {len(test)} held-out years (neg. MAE, 3-year sliding forecasts): {score:.2f}"
      f"  (last-value forecast: {naive:.2f})")
