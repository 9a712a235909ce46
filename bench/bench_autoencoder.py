"""Training throughput of the autoencoder built by dornvale on corvane.nn,
against the same network written idiomatically in PyTorch (Python): an
LSTM encoder, an LSTM-cell decoder loop with a projection, the same loss
(softmax cross entropy over the joined one-hot width, labels divided by the
segment count, averaged over steps), Adam and gradient clipping at norm 5.
Several sizes: the default network (two segments, 20 steps, 32 cells), the
incident road's (three segments, 6 steps, 16 cells), wider cells, and two
layers in large batches.

run() returns [(label, ratio, details)]; ratio = our time / PyTorch time,
as every benchmark here reports it: below 1 means faster than PyTorch-Python.
Both sides run with the thread settings they choose by default.
"""
import contextlib
import io
import os
import statistics
import sys
import tempfile
import time

import numpy as np

EPOCHS = 2
ROUNDS = 5  # alternating rounds; the median of each side counts (the machine is shared)
LEARNING_RATE = 0.001
CONFIGURATIONS = [
    # cardinalities, steps, cells, layers, batch, samples
    ((10, 5), 20, 32, 1, 64, 640),
    ((12, 6, 4), 6, 16, 1, 64, 640),
    ((10, 5), 20, 128, 1, 64, 640),
    ((10, 5), 20, 64, 2, 256, 1024),
]


def _pipeline_folder():
    import corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline as pkg
    return os.path.dirname(pkg.__file__)


def _ours(cardinalities, symbols, cells, layers, batch, workdir):
    """Returns a function that times EPOCHS epochs of training."""
    sys.path.insert(0, _pipeline_folder())
    try:
        from dornvale import dornvale
    finally:
        sys.path.pop(0)
    descr = [["discrete", c] for c in cardinalities]
    model_def = dornvale(symbols.shape[1], descr)
    model, _ = model_def.get_model_graph(
        "train", num_layers=layers, cell_size=cells, learning_rate=LEARNING_RATE,
        checkpoint_path=os.path.join(workdir, "ck"), tensorboard_dir=workdir + "/")
    feed = dornvale.create_input_feed_list(descr, symbols)

    def timed():
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            model.fit(feed * 3, None, n_epoch=EPOCHS, shuffle=False, batch_size=batch,
                      run_id="bench", snapshot_epoch=False)
        return time.perf_counter() - start
    return timed


def _torch(cardinalities, symbols, cells, layers, batch):
    """Returns a function that times EPOCHS epochs of training."""
    import torch
    from torch import nn

    samples, steps = symbols.shape[:2]
    width = sum(cardinalities)
    onehot = np.concatenate([np.eye(c, dtype=np.float32)[symbols[..., i]]
                             for i, c in enumerate(cardinalities)], axis=-1)
    data = torch.from_numpy(onehot)

    class Autoencoder(nn.Module):
        def __init__(self):
            super().__init__()
            self.encoder = nn.LSTM(width, cells, num_layers=layers, batch_first=True)
            self.decoder = nn.ModuleList(
                [nn.LSTMCell(width if i == 0 else cells, cells) for i in range(layers)])
            self.projection = nn.Linear(cells, width)

        def forward(self, x):
            _, (h, c) = self.encoder(x)
            state = [(h[i], c[i]) for i in range(layers)]
            go = -torch.ones_like(x[:, 0])
            inputs = [go] + [x[:, t] for t in range(steps - 1)]
            outputs = []
            for inp in inputs:
                for i, cell in enumerate(self.decoder):
                    state[i] = cell(inp, state[i])
                    inp = state[i][0]
                outputs.append(self.projection(inp))
            return torch.stack(outputs, dim=1)

    model = Autoencoder()
    optimizer = torch.optim.Adam(model.parameters(), lr=LEARNING_RATE, eps=1e-8)
    labels = data / len(cardinalities)

    def epoch():
        for b0 in range(0, samples, batch):
            x = data[b0:b0 + batch]
            logits = model(x)
            loss = -(labels[b0:b0 + batch] * torch.log_softmax(logits, -1)).sum(-1).mean()
            optimizer.zero_grad()
            loss.backward()
            nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            optimizer.step()

    def timed():
        start = time.perf_counter()
        for _ in range(EPOCHS):
            epoch()
        return time.perf_counter() - start
    return timed


def measure(cardinalities, steps, cells, layers, batch, samples):
    rng = np.random.default_rng(0)
    symbols = np.stack([rng.integers(0, c, (samples, steps)) for c in cardinalities], axis=-1)
    with tempfile.TemporaryDirectory() as workdir:
        ours_round = _ours(cardinalities, symbols, cells, layers, batch, workdir)
        theirs_round = _torch(cardinalities, symbols, cells, layers, batch)
        ours_round(), theirs_round()  # warm-up
        ours, theirs = [], []
        for _ in range(ROUNDS):
            ours.append(ours_round())
            theirs.append(theirs_round())
    ours, theirs = statistics.median(ours), statistics.median(theirs)
    batches = EPOCHS * -(-samples // batch)
    label = ("autoencoder training, %d fields, %d steps, %dx%d cells, batch %d, vs PyTorch-Python"
             % (len(cardinalities), steps, layers, cells, batch))
    details = ("%d batches: corvane.nn %.3fs (%.2f ms/batch), PyTorch-Python %.3fs (%.2f ms/batch)"
               % (batches, ours, 1000 * ours / batches, theirs, 1000 * theirs / batches))
    return label, ours / theirs, details


def run():
    return [measure(*configuration) for configuration in CONFIGURATIONS]


if __name__ == "__main__":
    for label, ratio, details in run():
        print("%s: ratio %.2f (%s)" % (label, ratio, details))
