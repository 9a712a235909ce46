"""Training throughput of the default autoencoder (one LSTM layer of 32
cells, two segments, 20 steps, batch 64) built by dornvale on corvane.nn,
against the same network written idiomatically in PyTorch (Python): an
LSTM encoder, an LSTM-cell decoder loop with a projection, the same loss
(softmax cross entropy over the joined one-hot width, labels divided by the
segment count, averaged over steps), Adam and gradient clipping at norm 5.

run() returns [(label, ratio, details)]; ratio = our time / PyTorch time,
as every benchmark here reports it: below 1 means faster than PyTorch-Python.
"""
import contextlib
import io
import os
import sys
import tempfile
import time

import numpy as np

CARDINALITIES = (10, 5)
STEPS = 20
CELLS = 32
BATCH = 64
SAMPLES = 640
EPOCHS = 2
ROUNDS = 3  # alternating rounds; the fastest of each side counts (the machine is shared)
LEARNING_RATE = 0.001


def _pipeline_folder():
    import corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline as pkg
    return os.path.dirname(pkg.__file__)


def _data(rng):
    symbols = np.stack([rng.integers(0, c, (SAMPLES, STEPS)) for c in CARDINALITIES], axis=-1)
    return symbols


def _ours(symbols, workdir):
    """Returns a function that times EPOCHS epochs of training."""
    sys.path.insert(0, _pipeline_folder())
    try:
        from dornvale import dornvale
    finally:
        sys.path.pop(0)
    descr = [["discrete", c] for c in CARDINALITIES]
    model_def = dornvale(STEPS, descr)
    model, _ = model_def.get_model_graph(
        "train", learning_rate=LEARNING_RATE, checkpoint_path=os.path.join(workdir, "ck"),
        tensorboard_dir=workdir + "/")
    feed = dornvale.create_input_feed_list(descr, symbols)

    def timed():
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            model.fit(feed * 3, None, n_epoch=EPOCHS, shuffle=False, batch_size=BATCH,
                      run_id="bench", snapshot_epoch=False)
        return time.perf_counter() - start
    return timed


def _torch(symbols):
    """Returns a function that times EPOCHS epochs of training."""
    import torch
    from torch import nn

    width = sum(CARDINALITIES)
    onehot = np.concatenate([np.eye(c, dtype=np.float32)[symbols[..., i]]
                             for i, c in enumerate(CARDINALITIES)], axis=-1)
    data = torch.from_numpy(onehot)

    class Autoencoder(nn.Module):
        def __init__(self):
            super().__init__()
            self.encoder = nn.LSTM(width, CELLS, batch_first=True)
            self.decoder = nn.LSTMCell(width, CELLS)
            self.projection = nn.Linear(CELLS, width)

        def forward(self, x):
            _, (h, c) = self.encoder(x)
            h, c = h[0], c[0]
            go = -torch.ones_like(x[:, 0])
            inputs = [go] + [x[:, t] for t in range(STEPS - 1)]
            outputs = []
            for inp in inputs:
                h, c = self.decoder(inp, (h, c))
                outputs.append(self.projection(h))
            return torch.stack(outputs, dim=1)

    model = Autoencoder()
    optimizer = torch.optim.Adam(model.parameters(), lr=LEARNING_RATE, eps=1e-8)
    labels = data / len(CARDINALITIES)

    def epoch():
        for b0 in range(0, SAMPLES, BATCH):
            x = data[b0:b0 + BATCH]
            logits = model(x)
            loss = -(labels[b0:b0 + BATCH] * torch.log_softmax(logits, -1)).sum(-1).mean()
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


def run():
    symbols = _data(np.random.default_rng(0))
    with tempfile.TemporaryDirectory() as workdir:
        ours_round, theirs_round = _ours(symbols, workdir), _torch(symbols)
        ours_round(), theirs_round()  # warm-up
        ours = theirs = float("inf")
        for _ in range(ROUNDS):
            ours = min(ours, ours_round())
            theirs = min(theirs, theirs_round())
    batches = EPOCHS * SAMPLES // BATCH
    details = ("%d batches: corvane.nn %.3fs (%.2f ms/batch), PyTorch-Python %.3fs (%.2f ms/batch)"
               % (batches, ours, 1000 * ours / batches, theirs, 1000 * theirs / batches))
    return [("autoencoder training throughput vs PyTorch-Python", ours / theirs, details)]


if __name__ == "__main__":
    for label, ratio, details in run():
        print("%s: ratio %.2f (%s)" % (label, ratio, details))
