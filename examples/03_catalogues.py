"""The forecasting pipeline catalogues: every graph with its stage sizes, the
anomaly catalogue's size, and one pipeline picked from the machine-learning
graph (one entry per stage) forecasting a real series."""
import numpy as np
import statsmodels.api as sm
from sklearn.base import clone

from corvane.deps.brantu.time_series.pipeline._forecaster import Forecaster
from corvane.deps.brantu.time_series.utils.types import TarnwellType
from corvane.deps.brantu.utils import ostrand

for member in TarnwellType:
    sizes = " x ".join(str(len(stage)) for stage in member.value)
    print(f"{member.name:<28} stages {sizes}")
print(f"anomaly catalogue: {len(ostrand.ostrand)} entries, extended {len(ostrand.extended_ostrand)}")

# Log -> Flatten -> LinearRegression, picked from the ML graph. The graph's
# objects are shared by the whole process, so the pipeline gets clones.
picks = ["Log", "Flatten", "LinearRegression"]
steps = [next((name, clone(obj)) for name, obj in stage if name == pick)
         for stage, pick in zip(TarnwellType.ML.value, picks)]

series = sm.datasets.co2.load_pandas().data["co2"].interpolate().to_numpy()
X = series.reshape(-1, 1)
train, test = X[:-52], X[-52:]
forecaster = Forecaster(steps, feature_columns=[0], target_columns=[0], lookback_win=52,
                        pred_win=4, store_lookback_history=True).fit(train)
forecast = forecaster.predict().ravel()
print("pipeline:", " -> ".join(name for name, _ in steps))
print("weekly CO2, next 4 weeks forecast:", np.round(forecast, 2), " actual:", test[:4].ravel())
print(f"score on the last year (neg. MAE, 4-week sliding forecasts): {forecaster.score(test):.3f} ppm")
