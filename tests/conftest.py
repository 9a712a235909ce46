"""Fixtures shared by the whole test suite."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
BUILD = REPO / "build"


def run_python(code, *args, optimize=False, cwd=None, env=None, timeout=600):
    """Runs `code` in a fresh interpreter of this environment (with -P, so
    only the installed package is importable); returns the CompletedProcess.
    A run longer than `timeout` seconds raises subprocess.TimeoutExpired."""
    command = [sys.executable, "-P"]
    if optimize:
        command.append("-O")
    command += ["-c", textwrap.dedent(code), *args]
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd,
                          env={**os.environ, **(env or {})}, timeout=timeout)


@pytest.fixture
def python():
    """The `run_python` helper, for tests that need a fresh process."""
    return run_python


@pytest.fixture(scope="session")
def alert_history(tmp_path_factory):
    """A small synthetic alert history with planted incident causes
    (alerts.json, incidents.xlsx, tasks.txt, ground_truth.pkl)."""
    from corvane._testing.alert_history import generate
    return generate(tmp_path_factory.mktemp("alert_history"))


PIPELINE = ("corvane", "deps", "kelda", "ml", "causal_modeling", "examples", "public_cloud_IA_pipeline")


def pipeline_folder():
    """The folder of the bare-name modules of the incident road (installed)."""
    import importlib
    return os.path.dirname(importlib.import_module(".".join(PIPELINE)).__file__)


@pytest.fixture(scope="session")
def embedder_package(tmp_path_factory):
    """An embedder package trained briefly on a generated history of light
    background and three incidents per cause kind and datacenter: the
    autoencoder fitted on the extracted features, its checkpoint, the
    Dictionaries file and config.json in <root>/emb1 (config paths relative
    to <root>). Also holds the history and the trained model's graph."""
    import contextlib
    import io
    import json
    import shutil
    import types

    import h5py
    import corvane.nn as nn

    sys.path.insert(0, pipeline_folder())
    try:
        import feature_extraction
        from dornvale import dornvale
    finally:
        sys.path.remove(pipeline_folder())
    from corvane._testing.alert_history import generate
    root = tmp_path_factory.mktemp("package")
    h = generate(root / "history", seed=0, background_per_hour=1.0, incidents_per_kind=3)
    extraction = feature_extraction.extract_features(
        h.alertfn, root / "features.h5", fields=list(h.fields), seq_length=h.seq_length,
        time_resolution=h.time_resolution, timefield=h.timefield)
    with h5py.File(extraction.feature_file) as features:
        X = features["X_train"][()]
    nn.set_random_seed(1)
    model, graph = dornvale(h.seq_length, extraction.input_descr).get_model_graph(
        "train", cell_size=16, learning_rate=0.01, checkpoint_path=str(root / "run" / "ckpt"),
        tensorboard_dir=str(root / "logs") + "/", max_checkpoints=1)
    feed = dornvale.create_input_feed_list(extraction.input_descr, X)
    with contextlib.redirect_stdout(io.StringIO()):
        model.fit(feed * 3, None, n_epoch=3, shuffle=True, batch_size=64, run_id="r", snapshot_epoch=False)
    package = root / "emb1"
    package.mkdir()
    model.save(str(package / "ckpt-1"))
    shutil.copy(extraction.dictionaries_file, package)
    config = {"modelfn": "./emb1/ckpt-1", "num_layers": 1, "cell_size": 16, "seq_length": h.seq_length,
              "l2_weight": 0.0, "fea_dim": len(h.fields), "encoder_version": "v1", "timefield": h.timefield,
              "fea_descr": extraction.input_descr, "time_resolution": h.time_resolution,
              "dicts_fn": "./emb1/features.h5.dicts.json", "origin_info": ""}
    (package / "config.json").write_text(json.dumps(config, indent=4))
    return types.SimpleNamespace(root=root, folder=package, config=config, graph=graph, model=model,
                                 history=h, input_descr=extraction.input_descr)
