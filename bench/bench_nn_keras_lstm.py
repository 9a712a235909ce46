"""LSTM training throughput of corvane.nn.keras against an idiomatic
PyTorch loop (nn.LSTM + nn.Linear, Adam, mini-batches, shuffling) on the
same network and data. The ratio is PyTorch's time over ours: above 1
means corvane.nn trains faster."""
import time

import numpy as np

CASES = [
    # (samples, time steps, features, units, batch size, stacked layers)
    (1000, 20, 8, 32, 100, 1),
    (1000, 30, 4, 64, 32, 2),
]
EPOCHS = 2


def _data(samples, steps, features):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(samples, steps, features)).astype(np.float32)
    y = x[:, -3:, 0].mean(axis=1, keepdims=True).astype(np.float32)
    return x, y


def _ours(x, y, units, batch_size, stacked):
    from corvane.nn import keras
    from corvane.nn.keras import layers

    model = keras.Sequential()
    for i in range(stacked):
        model.add(layers.LSTM(units, return_sequences=i < stacked - 1))
    model.add(layers.Dense(1))
    model.compile(optimizer="adam", loss="mse")
    model.fit(x[:batch_size], y[:batch_size], batch_size=batch_size, epochs=1, verbose=0)
    start = time.perf_counter()
    model.fit(x, y, batch_size=batch_size, epochs=EPOCHS, verbose=0, shuffle=True)
    return time.perf_counter() - start


def _pytorch(x, y, units, batch_size, stacked):
    import torch

    class Network(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.lstm = torch.nn.LSTM(x.shape[2], units, num_layers=stacked, batch_first=True)
            self.head = torch.nn.Linear(units, 1)

        def forward(self, inputs):
            output, _ = self.lstm(inputs)
            return self.head(output[:, -1])

    network = Network()
    optimizer = torch.optim.Adam(network.parameters(), lr=0.001, eps=1e-7)
    loss_fn = torch.nn.MSELoss()
    xs, ys = torch.from_numpy(x), torch.from_numpy(y)

    def epoch():
        order = torch.randperm(len(xs))
        for start in range(0, len(xs), batch_size):
            index = order[start:start + batch_size]
            optimizer.zero_grad()
            loss = loss_fn(network(xs[index]), ys[index])
            loss.backward()
            optimizer.step()

    start = time.perf_counter()
    for _ in range(EPOCHS):
        epoch()
    return time.perf_counter() - start


def run():
    results = []
    for samples, steps, features, units, batch_size, stacked in CASES:
        x, y = _data(samples, steps, features)
        ours = min(_ours(x, y, units, batch_size, stacked) for _ in range(2))
        theirs = min(_pytorch(x, y, units, batch_size, stacked) for _ in range(2))
        label = (f"LSTM training x{stacked} ({samples}x{steps}x{features}, {units} units, "
                 f"batch {batch_size})")
        details = f"corvane.nn {ours:.3f}s, PyTorch {theirs:.3f}s for {EPOCHS} epochs"
        results.append((label, theirs / ours, details))
    return results


if __name__ == "__main__":
    for label, ratio, details in run():
        print(f"{label}: {ratio:.2f}  ({details})")
