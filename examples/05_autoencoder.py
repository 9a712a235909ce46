"""The sequence autoencoder over alert-like symbol sequences: each sequence
is a burst of alerts (an alert type out of 8 and a severity out of 3) that
follows one of a few incident patterns. Trained for a few epochs; prints the
reconstruction accuracy and where the checkpoints and event logs went."""
import contextlib
import io
import os
import shutil
import sys
from pathlib import Path

import numpy as np

import corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline as pipeline

# The trainer imports the autoencoder by its bare module name.
sys.path.insert(0, os.path.dirname(pipeline.__file__))
from dornvale import dornvale  # noqa: E402

output = Path(__file__).resolve().parent / "output" / "autoencoder"
shutil.rmtree(output, ignore_errors=True)  # each demo run starts afresh
output.mkdir(parents=True, exist_ok=True)

rng = np.random.default_rng(7)
patterns = rng.integers(0, 8, size=(6, 8))             # six incident shapes of 8 alerts
types = patterns[rng.integers(0, 6, size=512)]
severity = np.minimum(types // 3, 2)                    # severity follows the alert type
X = np.stack([types, severity], axis=-1)                # (sequences, steps, segments)
descr = [["discrete", 8], ["discrete", 3]]

autoencoder = dornvale(X.shape[1], descr)
with contextlib.redirect_stdout(io.StringIO()):         # the build prints its progress
    model, graph = autoencoder.get_model_graph(
        cell_size=32, learning_rate=0.01, checkpoint_path=str(output / "checkpoints" / "ae"),
        tensorboard_dir=str(output / "logs") + "/", max_checkpoints=2)
feed = dornvale.create_input_feed_list(descr, X)
model.fit(feed + feed + feed, None, n_epoch=12, shuffle=True, batch_size=64, run_id="demo")

reconstructed = model.predict(feed * 3)
accuracy = np.mean(np.concatenate([reconstructed[..., :8].argmax(-1) == X[..., 0],
                                   reconstructed[..., 8:].argmax(-1) == X[..., 1]]))
print(f"reconstruction accuracy (argmax, both segments): {accuracy:.3f}")
print("checkpoints:", sorted(p.name for p in (output / "checkpoints").iterdir()))
print("event logs:", sorted(str(p.relative_to(output)) for p in (output / "logs").rglob("*") if p.is_file()))
