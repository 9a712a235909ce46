"""LSTM training throughput of corvane.nn.keras's Sequential against the same
network and loop written idiomatically in PyTorch's Python API (nn.LSTM,
nn.Linear, Adam, shuffled mini-batches), for a bidirectional layer and for
a stack of wider layers in small batches. Both run on the same libtorch,
single-threaded, measured in alternating rounds."""
import sys
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).parent))
from timing import interleaved_best_times  # noqa: E402

from corvane.nn import keras  # noqa: E402
from corvane.nn.keras import layers  # noqa: E402

EPOCHS = 2
CASES = [
    # label, samples, time steps, features, units, batch size, stacked, bidirectional
    ("bidirectional LSTM", 1000, 20, 8, 32, 100, 1, True),
    ("two stacked LSTMs", 1000, 30, 4, 64, 32, 2, False),
]


def ours_network(units, stacked, bidirectional):
    model = keras.Sequential()
    for i in range(stacked):
        lstm = layers.LSTM(units, return_sequences=i < stacked - 1)
        model.add(layers.Bidirectional(lstm) if bidirectional else lstm)
    model.add(layers.Dense(1))
    model.compile(optimizer="adam", loss="mse")
    return model


class TorchNetwork(torch.nn.Module):
    def __init__(self, features, units, stacked, bidirectional):
        super().__init__()
        self.lstm = torch.nn.LSTM(features, units, num_layers=stacked, batch_first=True,
                                  bidirectional=bidirectional)
        self.head = torch.nn.Linear(units * (2 if bidirectional else 1), 1)

    def forward(self, x):
        sequence, _ = self.lstm(x)
        units = self.lstm.hidden_size
        last = sequence[:, -1, :units]
        if self.lstm.bidirectional:
            # The backward direction's final state is its output at step 0.
            last = torch.cat([last, sequence[:, 0, units:]], dim=1)
        return self.head(last)


def torch_train(network, optimizer, x, y, batch_size):
    loss_fn = torch.nn.MSELoss()
    for _ in range(EPOCHS):
        order = torch.randperm(len(x))
        for start in range(0, len(x), batch_size):
            index = order[start:start + batch_size]
            optimizer.zero_grad()
            loss_fn(network(x[index]), y[index]).backward()
            optimizer.step()


def measure(label, samples, steps, features, units, batch_size, stacked, bidirectional):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(samples, steps, features)).astype(np.float32)
    y = x[:, -3:, 0].mean(axis=1, keepdims=True).astype(np.float32)

    ours = ours_network(units, stacked, bidirectional)
    baseline = TorchNetwork(features, units, stacked, bidirectional)
    optimizer = torch.optim.Adam(baseline.parameters(), lr=0.001, eps=1e-7)
    tx, ty = torch.from_numpy(x), torch.from_numpy(y)

    def ours_train():
        ours.fit(x, y, batch_size=batch_size, epochs=EPOCHS, verbose=0, shuffle=True)

    def baseline_train():
        torch_train(baseline, optimizer, tx, ty, batch_size)

    ours_train()
    baseline_train()
    ours_time, base_time = interleaved_best_times(ours_train, baseline_train, repeat=3)
    work = samples * EPOCHS
    return (f"Sequential {label} training ({steps}x{features}, {stacked}x{units}, "
            f"batch {batch_size}) vs PyTorch",
            ours_time / base_time,
            f"ours {work / ours_time:,.0f} samples/s, PyTorch {work / base_time:,.0f} samples/s")


def run():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return [measure(*case) for case in CASES]
    finally:
        torch.set_num_threads(threads)
