"""Fixtures shared by the whole test suite."""
import copy
import os
import pickle
import socket
import stat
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


def dead_pid():
    """The id of a process that has ended (and been reaped)."""
    finished = subprocess.Popen(["true"])
    finished.wait()
    return finished.pid


@pytest.fixture
def python():
    """The `run_python` helper, for tests that need a fresh process."""
    return run_python


@pytest.fixture(params=["deepcopy", "pickle"])
def duplicate(request):
    """Copies an object in the two ways estimators get copied: copy.deepcopy,
    and a pickle round trip (as joblib and worker processes do)."""
    if request.param == "deepcopy":
        return copy.deepcopy
    return lambda obj: pickle.loads(pickle.dumps(obj))


@pytest.fixture(scope="session")
def alert_history(tmp_path_factory):
    """A small synthetic alert history with planted incident causes
    (alerts.json, incidents.xlsx, tasks.txt, ground_truth.pkl)."""
    from corvane._testing.alert_history import generate
    return generate(tmp_path_factory.mktemp("alert_history"))


# ---- the incident road: the trainer and packager modules and their files ----

PIPELINE = "corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline"
DATA = Path(__file__).resolve().parent / "data"


def folder_state(root):
    """Every entry under `root` (links not followed): a file's bytes, a
    link's target, or its kind."""
    state = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            mode = os.lstat(path).st_mode
            state[os.path.relpath(path, root)] = (
                os.readlink(path) if stat.S_ISLNK(mode) else open(path, "rb").read() if stat.S_ISREG(mode)
                else stat.S_IFMT(mode))
    return state


def folder_state_and_times(root):
    """folder_state, and each entry's modification time (links not followed):
    what a refusal must leave as it was."""
    return folder_state(root), {path.relative_to(root): os.lstat(path).st_mtime_ns for path in Path(root).rglob("*")}


# The ways an output may name a file that is an input of the same run.
SAME_FILE_SPELLINGS = ["same path", "link", "dot-dot path", "hard link"]


def same_file_as(folder, target, spelling, name):
    """A path (relative to `folder`) that names the existing file `target`
    (relative to `folder`) by `spelling`, one of SAME_FILE_SPELLINGS: the
    path itself, a symbolic link `name`, a path through a folder "up" and
    "..", or a hard link `name`."""
    folder = Path(folder)
    if spelling == "same path":
        return target
    if spelling == "link":
        (folder / name).symlink_to(os.path.relpath(folder / target, (folder / name).parent))
        return name
    if spelling == "dot-dot path":
        (folder / "up").mkdir(exist_ok=True)
        return f"up/../{target}"
    if spelling == "hard link":
        os.link(folder / target, folder / name)
        return name
    raise ValueError(spelling)


# What no command may replace as an output: (kind, what its refusal calls it).
SPECIAL_FILES = [("FIFO", "a FIFO"), ("socket", "a socket"), ("device", "a link to a character device"),
                 ("link to FIFO", "a link to a FIFO")]


def make_special_file(path, kind):
    """Makes `path` one of SPECIAL_FILES: a FIFO, a Unix socket's entry, a
    link to /dev/null or a link to a FIFO beside it."""
    path = Path(path)
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "socket":
        # Bound by its name in its own folder: a socket's full path may be at most 107 bytes.
        previous = os.getcwd()
        os.chdir(path.parent)
        try:
            with socket.socket(socket.AF_UNIX) as server:
                server.bind(path.name)  # the entry stays once the socket is closed
        finally:
            os.chdir(previous)
    elif kind == "device":
        path.symlink_to(os.devnull)
    elif kind == "link to FIFO":
        os.mkfifo(path.with_name(path.name + ".fifo"))
        path.symlink_to(path.name + ".fifo")
    else:
        raise ValueError(kind)


def pipeline_folder():
    """The installed package folder of the road's modules; the commands put it
    first on sys.path so they import their siblings by bare name."""
    import importlib
    return Path(importlib.import_module(PIPELINE).__file__).parent


def console_command(name):
    """An installed console command of this environment (its scripts folder)."""
    return str(Path(sys.executable).parent / name)


def write_feature_file(path, partitions, descr, descr_key="input_descr"):
    """Writes an HDF5 feature file: `partitions` maps dataset keys to symbol
    arrays (any shape), `descr` goes in as JSON text under `descr_key`."""
    import json
    import h5py
    with h5py.File(path, "w") as f:
        for key, array in partitions.items():
            f[key] = array
        f[descr_key] = json.dumps(descr)
    return path


@pytest.fixture(scope="session")
def road_features(alert_history, tmp_path_factory):
    """The generated alert history's HDF5 feature file and its Dictionaries
    file (an Extraction: paths, sample counts, input description)."""
    from corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_extraction \
        import extract_features
    h = alert_history
    return extract_features(h.alertfn, tmp_path_factory.mktemp("features") / "features.h5", fields=h.fields,
                            seq_length=h.seq_length, time_resolution=h.time_resolution, timefield=h.timefield)


class TrainedRun:
    """Two tiny runs of the installed trainer command on the road's feature
    file, in `workdir`: the second continues from the first's last checkpoint."""
    OPTIONS = ["-H", "8", "-nl", "1", "-e", "2", "-B", "600", "-lr", "0.01"]
    EXP_ID = "exp_lr0.0100_LS8x1noL2B600"

    def __init__(self, workdir, features):
        self.workdir, self.features = workdir, features
        self.prefix = f"runs/{self.EXP_ID}/checkpoints"   # the checkpoint prefix, relative to workdir
        self.steps_per_epoch = -(-features.train_samples // 600)
        base = [console_command("halverin"), "-i", features.feature_file, "-rd", "runs", "-ld", "logs", *self.OPTIONS]
        self.first = subprocess.run([*base, "-infofn_exploc", "info.txt"], cwd=workdir, capture_output=True,
                                    text=True, timeout=600)
        self.second = subprocess.run([*base, "-m", self.checkpoint(2)], cwd=workdir, capture_output=True,
                                     text=True, timeout=600)

    def checkpoint(self, epoch):
        """The checkpoint prefix written after `epoch` epochs (counted over both runs)."""
        return f"{self.prefix}-{epoch * self.steps_per_epoch}"


@pytest.fixture(scope="session")
def trained_run(road_features, tmp_path_factory):
    return TrainedRun(tmp_path_factory.mktemp("trained"), road_features)


class EmbedderPackage:
    """An embedder package made by the road's own commands in `root`: the
    installed halverin trains briefly on the road's feature file, and
    trelling's assemble_config_and_package_all packages its last checkpoint
    as `root`/emb1 (config.json paths relative to `root`)."""
    OPTIONS = ["-H", "16", "-nl", "1", "-e", "3", "-B", "64", "-lr", "0.01"]
    CELL_SIZE = 16

    def __init__(self, root, features, history):
        import contextlib
        import glob
        import io
        import json
        import re
        self.root, self.features, self.history = root, features, history
        self.input_descr = features.input_descr
        trained = subprocess.run([console_command("halverin"), "-i", features.feature_file, "-rd", "runs",
                                  "-ld", "logs", *self.OPTIONS], cwd=root, capture_output=True, text=True,
                                 timeout=600)
        assert trained.returncode == 0, trained.stderr
        indexes = glob.glob(str(root / "runs" / "*" / "checkpoints-*.index"))
        self.checkpoint = max(indexes, key=lambda p: int(re.search(r"-(\d+)\.index$", p).group(1)))[:-len(".index")]
        import importlib
        sys.path.insert(0, str(pipeline_folder()))  # trelling imports its siblings by bare name
        try:
            trelling = importlib.import_module(PIPELINE + ".trelling")
        finally:
            sys.path.remove(str(pipeline_folder()))
        self.folder = root / "emb1"
        with contextlib.redirect_stdout(io.StringIO()):
            trelling.assemble_config_and_package_all(
                str(self.folder), features.feature_file, self.checkpoint, 1, self.CELL_SIZE, 0.0, "1",
                history.time_resolution, features.dictionaries_file, history.timefield)
        self.config = json.loads((self.folder / "config.json").read_text())


@pytest.fixture(scope="session")
def embedder_package(alert_history, road_features, tmp_path_factory):
    return EmbedderPackage(tmp_path_factory.mktemp("embedder"), road_features, alert_history)


# Stand-ins for modules that a command imports by bare name (tests/standins).
STANDINS = REPO / "tests" / "standins"

# Runs an extension module as the main program in this interpreter: sets its
# `<name>_is_main` flag through the loader (the import opens the same shared
# object again and sees the flag), with `path_first` put first on sys.path.
_RUN_AS_MAIN = """
import ctypes, importlib, importlib.util, sys
_name, _path_first = sys.argv[1], sys.argv[2]
sys.argv = [_name.rsplit(".", 1)[1]] + sys.argv[3:]
if _path_first:
    sys.path.insert(0, _path_first)
_origin = importlib.util.find_spec(_name).origin
ctypes.c_int.in_dll(ctypes.CDLL(_origin), _name.rsplit(".", 1)[1] + "_is_main").value = 1
module = importlib.import_module(_name)
"""


def run_as_main(dotted, argv, *, path_first=None, after="", cwd=None, optimize=False, env=None):
    """Runs module `dotted` as the main program with command line `argv` in a
    fresh interpreter; `after` is code run once the module has loaded (the
    module is bound as `module`); `env` adds to the environment. Returns the
    CompletedProcess."""
    code = _RUN_AS_MAIN + textwrap.dedent(after)
    return run_python(code, dotted, str(path_first or ""), *[str(a) for a in argv], cwd=cwd, optimize=optimize,
                      env=env)
