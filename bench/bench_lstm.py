"""Training throughput and one-window predict latency of an LSTMForecasting
"value" network (two LSTM layers of 32 units, 20 steps, 4 features, batch 100)
against the same network and training loop written idiomatically in
PyTorch's Python API, measured in one run.

Both run on the same libtorch, single-threaded: at this network's size
threads buy little, and on a shared machine idle spinning worker threads make
multi-threaded timings swing by an order of magnitude."""
import contextlib
import io
import sys
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).parent))
from timing import interleaved_best_times  # noqa: E402

from corvane.deps.kelda.ml.dl.pellomar import LSTMForecasting  # noqa: E402
from corvane.siblings.network_config import Config, LayerConfig  # noqa: E402

SAMPLES, STEPS, FEATURES, UNITS, BATCH, EPOCHS = 2000, 20, 4, 32, 100, 2


class TorchForecaster(torch.nn.Module):
    """Two stacked LSTMs, the last step's output through a linear layer,
    reshaped to (1 step, features)."""

    def __init__(self):
        super().__init__()
        self.first = torch.nn.LSTM(FEATURES, UNITS, batch_first=True)
        self.second = torch.nn.LSTM(UNITS, UNITS, batch_first=True)
        self.dense = torch.nn.Linear(UNITS, FEATURES)

    def forward(self, x):
        sequence, _ = self.first(x)
        _, (h, _) = self.second(sequence)
        return self.dense(h[-1]).reshape(-1, 1, FEATURES)


def torch_train(model, optimizer, x, y):
    loss_fn = torch.nn.MSELoss()
    for _ in range(EPOCHS):
        order = torch.randperm(len(x))
        for start in range(0, len(x), BATCH):
            index = order[start:start + BATCH]
            optimizer.zero_grad()
            loss = loss_fn(model(x[index]), y[index])
            loss.backward()
            optimizer.step()


def run():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return measure()
    finally:
        torch.set_num_threads(threads)


def measure():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(SAMPLES, STEPS, FEATURES)).astype(np.float32)
    y = rng.normal(size=(SAMPLES, 1, FEATURES)).astype(np.float32)
    window = x[:1]

    config = Config([LayerConfig("LSTM", UNITS), LayerConfig("LSTM", UNITS)],
                    prediction_type="value", num_features=FEATURES, prediction_length=1)
    ours = LSTMForecasting(config)

    baseline = TorchForecaster()
    optimizer = torch.optim.Adam(baseline.parameters(), lr=1e-3)
    tx, ty, twindow = torch.from_numpy(x), torch.from_numpy(y), torch.from_numpy(window)

    def ours_train():
        # The network prints a progress line per epoch; keep the report clean.
        with contextlib.redirect_stdout(io.StringIO()):
            ours.train(x, y, BATCH, EPOCHS, shuffle=True)

    def baseline_predict():
        with torch.no_grad():
            baseline(twindow).numpy()

    ours_train()
    torch_train(baseline, optimizer, tx, ty)
    results = []
    ours_time, base_time = interleaved_best_times(
        ours_train, lambda: torch_train(baseline, optimizer, tx, ty), repeat=5)
    work = SAMPLES * EPOCHS
    results.append((
        f"LSTM value net training ({STEPS}x{FEATURES}, 2x{UNITS}, batch {BATCH}) vs PyTorch",
        ours_time / base_time,
        f"ours {work / ours_time:,.0f} samples/s, PyTorch {work / base_time:,.0f} samples/s"))

    ours_time, base_time = interleaved_best_times(
        lambda: ours.predict(window), baseline_predict, repeat=5, number=200)
    results.append(("LSTM value net predict, one window vs PyTorch", ours_time / base_time,
                    f"ours {ours_time * 1e6:.0f} us, PyTorch {base_time * 1e6:.0f} us"))
    return results
