"""Graph-mode files under hostile content, damage, kills and concurrent
saves. Probes that once crashed or hung run in a fresh interpreter with a
time limit, so a crash or a hang fails its own test and not the suite."""
import fcntl
import json
import os
import pathlib
import shutil
import textwrap

import numpy as np
import pytest

import corvane.nn as nn
from corvane.nn import layers

from conftest import dead_pid, run_python
from test_nn_graph import build_regressor

TESTS = os.path.dirname(os.path.abspath(__file__))


def op(name, type_, inputs=(), ints=None, floats=None, lists=None):
    return {"name": name, "type": type_, "inputs": [list(i) for i in inputs],
            "ints": ints or {}, "floats": floats or {}, "lists": lists or {}}


def add(*ops):
    return lambda meta: meta["operations"].extend(ops)


def lstm_block(forget_bias=1.0, kernel=(6, 16), activation=2):
    """An LSTM step on the regressor's description: inputs of width 2, four
    units (ids 9 to 13 are its own placeholders and variables)."""
    floats = {} if forget_bias is None else {"forget_bias": forget_bias}
    return add(op("lx", "Placeholder", lists={"shape": [-1, 2]}),
               op("lc", "Placeholder", lists={"shape": [-1, 4]}),
               op("lh", "Placeholder", lists={"shape": [-1, 4]}),
               op("lk", "VariableV2", ints={"trainable": 1}, lists={"shape": list(kernel)}),
               op("lb", "VariableV2", ints={"trainable": 1}, lists={"shape": [16]}),
               op("lstm", "LSTMBlock", [(9, 0), (10, 0), (11, 0), (12, 0), (13, 0)],
                  ints={"units": 4, "activation": activation}, floats=floats))


def slice_of_x(*spec):
    return add(op("s", "StridedSlice", [(0, 0)], lists={"spec": list(spec)}))


def collection(*entries):
    return lambda meta: meta["collections"].update(probe=list(entries))


def nested(depth):
    entry = {"value": 1}
    for _ in range(depth):
        entry = {"list": [entry]}
    return entry


# name -> (edit of the description, what the refusal says). The regressor's
# description: 0 x [None, 3], 1 t [None, 1], 2 out/W, 3 out/b, 4 the dense
# step, 5 the target, 6 to 8 the loss.
CRAFTED = {
    "slice step 0": (slice_of_x(0, 0, 2, 0, 1), "slice step 0 is not positive"),
    "two ellipses": (slice_of_x(2, 0, 0, 1, 0, 2, 0, 0, 1, 0), "single ellipsis"),
    "unknown slice entry kind": (slice_of_x(7, 0, 0, 1, 0), "unknown slice entry kind 7"),
    "partial slice entry": (slice_of_x(0, 0, 1), "entries of 5"),
    "unknown slice flags": (slice_of_x(0, 0, 1, 1, 9), "bad slice flags"),
    "slice bound near the int64 limit": (slice_of_x(0, 0, 2**63 - 1, 1, 2), "slice bound 9223372036854775807 is out of range"),
    "index near the int64 limit": (slice_of_x(1, -2**63, 0, 1, 0), "slice bound -9223372036854775808 is out of range"),
    "lstm without forget_bias": (lstm_block(forget_bias=None), "forget_bias"),
    "lstm with infinite forget_bias": (lstm_block(forget_bias=float("inf")), "forget_bias"),
    "lstm kernel of another cell size": (lstm_block(kernel=(6, 12)), "the kernel has shape (6, 12)"),
    "unknown activation": (lstm_block(activation=9), "unknown activation 9"),
    "dense activation out of range": (
        lambda meta: meta["operations"][4]["ints"].update(activation=-1), "unknown activation -1"),
    "unstack into 2**40 outputs": (
        add(op("u", "Unpack", [(0, 0)], ints={"axis": 0, "num": 1 << 40})), "'num' is 1099511627776"),
    "zeros of width 2**40": (
        add(op("z", "BatchZeros", [(0, 0)], ints={"width": 1 << 40})), "'width' is 1099511627776"),
    "integer beyond 64 bits": (
        add(op("c", "ConcatV2", [(0, 0)], ints={"axis": 1 << 70})), "operation 9 (c): a value of the wrong type"),
    "missing attribute": (add(op("c", "ConcatV2", [(0, 0)])), "missing integer attribute 'axis'"),
    "reshape with two free dimensions": (
        add(op("r", "Reshape", [(0, 0)], lists={"shape": [-1, -1]})), "more than one free dimension"),
    "placeholder dimension below -1": (add(op("p", "Placeholder", lists={"shape": [-5]})), "bad dimension -5"),
    "variable of unknown size": (add(op("v", "VariableV2", lists={"shape": [-1, 3]})), "bad dimension -1"),
    "reduction naming an axis twice": (
        add(op("m", "Mean", [(0, 0)], lists={"axes": [1, -1]})), "named twice"),
    "input from a later operation": (add(op("n", "Neg", [(12, 0)])), "bad input reference"),
    "input output out of range": (add(op("n", "Neg", [(0, 3)])), "bad input reference"),
    "unknown operation type": (add(op("w", "Launch")), "unknown operation type Launch"),
    "wrong input count": (add(op("a", "Add", [(0, 0)])), "got 1 inputs"),
    "duplicate name": (add(op("x", "Neg", [(0, 0)])), "duplicate operation name x"),
    "constant size and shape disagree": (
        lambda meta: meta["operations"].append({**op("k", "Const"), "shape": [2, 2], "data": [1.0]}),
        "constant size does not match"),
    "lists nested 100000 deep": (
        lambda meta: meta["collections"].update(probe="DEEP"), "the description: RecursionError"),
    "unknown collection entry kind": (collection({"blob": 1}), "unknown collection entry kind 'blob'"),
    "plain value holding a mapping": (collection({"value": {"a": 1}}), "plain value entry holds a dict"),
    "collection entries nested 150 deep": (collection(nested(150)), "nested too deeply"),
    "tensor reference out of range": (collection({"tensor": [99, 0]}), "tensor reference out of range"),
    "state of three parts": (collection({"state": [{"value": 1}] * 3}), "a state entry holds (c, h)"),
}


@pytest.fixture(scope="module")
def crafted_outcomes(tmp_path_factory):
    """Imports every crafted description in one fresh process; returns the
    outcome per case name and the process (for its exit status and output)."""
    root = tmp_path_factory.mktemp("crafted")
    _, model, _, _ = build_regressor(tensorboard_dir=str(root) + "/")
    model.save(str(root / "base"))
    base = json.loads((root / "base.meta").read_text())
    prefixes = {}
    for name, (edit, _) in {**CRAFTED, "valid lstm step": (lstm_block(), None)}.items():
        meta = json.loads(json.dumps(base))
        edit(meta)
        folder = root / str(len(prefixes))
        folder.mkdir()
        (folder / "s.meta").write_text(json.dumps(meta).replace('"DEEP"', "[" * 100000 + "]" * 100000))
        prefixes[name] = str(folder / "s")
    process = run_python("""
        import json, sys
        import corvane.nn as nn
        for name, prefix in json.loads(sys.argv[1]).items():
            try:
                nn.import_meta_graph(prefix)
                outcome = ["", ""]
            except Exception as e:
                outcome = [type(e).__name__, str(e)]
            print(json.dumps([name, prefix] + outcome), flush=True)
        """, json.dumps(prefixes), timeout=120)
    outcomes = {}
    for line in process.stdout.splitlines():
        name, prefix, kind, message = json.loads(line)
        outcomes[name] = (prefix, kind, message)
    return outcomes, process


@pytest.mark.parametrize("case", CRAFTED)
def test_crafted_descriptions_are_refused_naming_the_file(crafted_outcomes, case):
    outcomes, process = crafted_outcomes
    assert case in outcomes, f"the probe process died before this case: {process.returncode} {process.stderr[-2000:]}"
    prefix, kind, message = outcomes[case]
    assert kind == "ValueError" and f"corrupt checkpoint file {prefix}.meta" in message
    assert CRAFTED[case][1] in message


def test_a_description_without_its_trained_values_is_refused(crafted_outcomes):
    # The well-formed LSTM step passes every check above; its checkpoint
    # files were never written, so no graph of zero weights comes back.
    prefix, kind, message = crafted_outcomes[0]["valid lstm step"]
    assert kind == "FileNotFoundError"
    assert message == f"no trained values for the graph of {prefix}.meta: {prefix}.index is missing"


# ---- checkpoints: one unit, checksummed ------------------------------------

DATA = ".data-00000-of-00001"


def probe(code, *args, timeout=120, env=None):
    """Runs `code` in a fresh interpreter that can import this folder's
    helpers; returns its standard output, failing on a crash or a hang."""
    code = "import sys; sys.path.insert(0, sys.argv[1])\n" + textwrap.dedent(code)
    process = run_python(code, TESTS, *args, timeout=timeout, env=env)
    assert process.returncode == 0, process.stderr[-3000:]
    return process.stdout


def test_every_flipped_bit_is_refused_naming_the_damaged_file(tmp_path):
    out = probe("""
        import os
        import numpy as np
        import corvane.nn as nn
        from test_nn_graph import build_regressor
        folder = sys.argv[2]
        _, model, _, _ = build_regressor(tensorboard_dir=folder + "/")
        prefix = os.path.join(folder, "s")
        model.save(prefix)
        refused = loaded = 0
        for suffix in (".index", ".data-00000-of-00001", ".meta"):
            path = prefix + suffix
            original = open(path, "rb").read()
            # Every byte of the binary files; of the longer text, every fifth.
            for position in range(0, len(original), 5 if suffix == ".meta" else 1):
                damaged = bytearray(original)
                damaged[position] ^= 1 << (position % 8)
                open(path, "wb").write(damaged)
                loads = [lambda: nn.import_meta_graph(prefix)]
                if suffix != ".meta":
                    loads.append(lambda: model.load(prefix))
                for load in loads:
                    try:
                        load()
                        loaded += 1
                        print("loaded:", suffix, position)
                    except ValueError as e:
                        assert "corrupt checkpoint file " + path in str(e), str(e)
                        refused += 1
            open(path, "wb").write(original)
        model.load(prefix)
        print("refused", refused, "loaded", loaded)
        """, str(tmp_path))
    assert out.splitlines()[-1].startswith("refused") and out.splitlines()[-1].endswith("loaded 0"), out[-2000:]


def two_saves(tmp_path, first_width=1, second_width=1):
    """Saves two regressors (output widths as given) under prefixes a and b."""
    for name, width in (("a", first_width), ("b", second_width)):
        g = nn.Graph()
        with g.as_default():
            x = nn.placeholder(nn.float32, shape=[None, 3], name="x")
            nn.add_to_collection(nn.GraphKeys.INPUTS, x)
            y = layers.fully_connected(x, width, scope="out")
            net = layers.regression(y, loss=lambda p, t: nn.reduce_mean(input_tensor=nn.square(p - t)))
            model = layers.DNN(net, tensorboard_dir=str(tmp_path) + "/")
        model.save(str(tmp_path / name))
    return model


@pytest.mark.parametrize("suffix, other_width", [
    (DATA, 1),  # the same shapes, another save
    (DATA, 24),  # another model's data
    (".meta", 24),
])
def test_a_file_of_another_save_is_refused(tmp_path, suffix, other_width):
    model = two_saves(tmp_path, first_width=other_width)
    shutil.copy(tmp_path / ("a" + suffix), tmp_path / ("b" + suffix))
    loads = [lambda: nn.import_meta_graph(str(tmp_path / "b"))]
    if suffix == DATA:
        loads.append(lambda: model.load(str(tmp_path / "b")))
    for load in loads:
        with pytest.raises(ValueError, match=f"corrupt checkpoint file {tmp_path / 'b'}{suffix}: it belongs to another save than its index"):
            load()


def test_checkpoints_of_the_first_format_are_refused_with_advice(tmp_path):
    model = two_saves(tmp_path)
    index = tmp_path / "b.index"
    index.write_bytes(b"CVNNIDX1" + index.read_bytes()[8:])
    with pytest.raises(ValueError, match="older format without checksums; save the model again"):
        model.load(str(tmp_path / "b"))


# Savers and readers run side by side: threads of their own would only
# contend for the cores.
FEW_THREADS = {"OMP_NUM_THREADS": "2"}

# A regressor large enough that a save takes a while (about 1 MB of data),
# for the probes that kill or race savers; `python -P -c` runs it as code.
WIDE_REGRESSOR = """
import json, os, signal, subprocess, sys, time
import numpy as np
import corvane.nn as nn
sys.path.insert(0, TESTS_FOLDER)
from test_nn_graph import build_regressor

def build(folder):
    return build_regressor(tensorboard_dir=folder + "/tb/", width=300, hidden=300)

X = np.linspace(-1, 1, 40 * 300, dtype=np.float32).reshape(40, 300)
T = np.sin(X.sum(axis=1, keepdims=True)).astype(np.float32)

def outputs(g, x, y):
    return nn.Session(g).run(y, {x: X}).ravel().tolist()

def train_and_save(folder, prefix, log, stop=None):
    # Logs the outputs of each step before saving it, so any checkpoint
    # that loads can be compared with the weights of its own step. Ends
    # once the file `stop` exists, or when killed.
    g, model, x, y = build(folder)
    with open(log, "a") as out:
        while stop is None or not os.path.exists(stop):
            model.fit([X, T], None, n_epoch=1, batch_size=40, snapshot_epoch=False, run_id="r")
            out.write(json.dumps([model.training_step, outputs(g, x, y)]) + "\\n")
            out.flush()
            model.save(prefix)

def logged(logs):
    steps = {}
    for log in filter(os.path.exists, logs):
        for line in open(log).read().splitlines():
            step, values = json.loads(line)
            steps.setdefault(step, []).append(values)
    return steps

def check(folder, prefix, logs, racing=False):
    '''"refused", or "loaded" when the checkpoint loads with the weights of
    its own step, both through the model and as an imported graph (which a
    racing saver may have replaced since by another whole save).'''
    g, model, x, y = build(folder)
    try:
        model.load(prefix)
    except (ValueError, FileNotFoundError):
        return "refused"
    expected = logged(logs)[model.training_step]
    assert outputs(g, x, y) in expected, model.training_step
    rebuilt = nn.import_meta_graph(prefix)  # never between two renames of a racing save
    [x_again, _] = rebuilt.get_collection(nn.GraphKeys.INPUTS)
    y_again = rebuilt.get_tensor_by_name(y.name)
    imported = outputs(rebuilt, x_again, y_again)
    assert imported in expected or racing and any(imported in values for values in logged(logs).values())
    return "loaded"
""".replace("TESTS_FOLDER", repr(TESTS))


def test_a_checkpoint_killed_mid_save_loads_its_own_step_or_is_refused(tmp_path):
    out = probe(WIDE_REGRESSOR + """
import random
folder = sys.argv[2]
prefix, log = folder + "/ck", folder + "/log"
outcomes = []
for kill in range(5):
    worker = subprocess.Popen([sys.executable, "-P", "-c", sys.argv[3] + "train_and_save(*sys.argv[1:])",
                               folder, prefix, log], stdout=subprocess.DEVNULL)
    start = len(open(log).read().splitlines()) if os.path.exists(log) else 0
    while not os.path.exists(log) or len(open(log).read().splitlines()) < start + 2:
        assert worker.poll() is None and time.sleep(0.005) is None
    time.sleep(random.uniform(0, 0.2))
    worker.send_signal(signal.SIGKILL)
    worker.wait()
    outcomes.append(check(folder, prefix, [log]))
# The next save removes what killed savers left behind, and loads.
g, model, x, y = build(folder)
model.fit([X, T], None, n_epoch=1, batch_size=40, snapshot_epoch=False, run_id="r")
with open(log, "a") as out:
    out.write(json.dumps([model.training_step, outputs(g, x, y)]) + "\\n")
model.save(prefix)
print(sorted(os.listdir(folder)))
print(outcomes + [check(folder, prefix, [log])])
""", str(tmp_path), WIDE_REGRESSOR, timeout=300, env=FEW_THREADS)
    listing, outcomes = out.splitlines()[-2:]
    assert listing == str(["ck.data-00000-of-00001", "ck.index", "ck.meta", "log", "tb"])
    assert outcomes.endswith("'loaded']"), outcomes


def test_two_processes_saving_one_prefix_neither_fail_nor_tear_it(tmp_path):
    """Saves of one prefix publish their three files under one lock on the
    folder, which loads share: every load during the race finds one whole
    save, and so does the load after it."""
    out = probe(WIDE_REGRESSOR + """
folder = sys.argv[2]
prefix = folder + "/ck"
logs = [folder + "/log0", folder + "/log1"]
workers = [subprocess.Popen([sys.executable, "-P", "-c", sys.argv[3] + "train_and_save(*sys.argv[1:])",
                             folder, prefix, log, folder + "/stop"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
           for log in logs]
outcomes = []
deadline = time.monotonic() + 30
while time.monotonic() < deadline and sum(len(values) for values in logged(logs).values()) < 20:
    if os.path.exists(prefix + ".index"):
        outcomes.append(check(folder, prefix, logs, racing=True))
for worker in workers:
    assert worker.poll() is None, worker.communicate()[1]
open(folder + "/stop", "w").close()
for worker in workers:
    assert worker.wait(timeout=60) == 0, worker.communicate()[1]
outcomes.append(check(folder, prefix, logs))
print(outcomes.count("loaded"), outcomes.count("refused"))
""", str(tmp_path), WIDE_REGRESSOR, timeout=120, env=FEW_THREADS)
    loaded, refused = map(int, out.split())
    assert loaded > 1 and refused == 0


# ---- paths and temporaries (graph mode and the model interface alike) -------

def small_keras_model():
    model = nn.keras.Sequential([nn.keras.layers.Dense(2)])
    model.predict(np.zeros((1, 3), np.float32))
    return model


@pytest.fixture
def regressor(tmp_path):
    _, model, _, _ = build_regressor(tensorboard_dir=str(tmp_path) + "/")
    return model


NUL_CALLS = {
    "DNN.save": lambda model, path: model.save(path),
    "DNN.load": lambda model, path: model.load(path),
    "import_meta_graph": lambda model, path: nn.import_meta_graph(path),
    "DNN checkpoint_path": lambda model, path: layers.DNN(model.graph.get_collection("trainops")[0].loss,
                                                          checkpoint_path=path),
    "DNN tensorboard_dir": lambda model, path: layers.DNN(model.graph.get_collection("trainops")[0].loss,
                                                          tensorboard_dir=path),
    "keras save": lambda model, path: small_keras_model().save(path),
    "keras load_model": lambda model, path: nn.keras.models.load_model(path),
}


@pytest.mark.parametrize("call", NUL_CALLS)
@pytest.mark.parametrize("kind", [str, os.fsencode])
def test_a_nul_byte_in_a_path_is_refused_as_open_refuses_it(tmp_path, regressor, call, kind):
    regressor.save(str(tmp_path / "m"))
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match="embedded null byte"):
        NUL_CALLS[call](regressor, kind(str(tmp_path / "m\0.cut")))
    assert sorted(os.listdir(tmp_path)) == before


def test_paths_may_be_bytes_path_like_or_undecodable(tmp_path, regressor):
    odd = os.fsencode(str(tmp_path)) + b"/r\xff\xfe"  # not UTF-8
    regressor.save(odd + b"/m")
    regressor.load(pathlib.Path(os.fsdecode(odd)) / "m")
    assert nn.import_meta_graph(os.fsdecode(odd + b"/m")).variables
    small_keras_model().save(odd + b"/k")
    nn.keras.models.load_model(pathlib.Path(os.fsdecode(odd + b"/k")))
    model = layers.DNN(regressor.graph.get_collection("trainops")[0].loss, checkpoint_path=odd + b"/c",
                       tensorboard_dir=pathlib.Path(os.fsdecode(odd)))
    assert model.checkpoint_path == os.fsdecode(odd + b"/c")
    assert model.tensorboard_dir == os.fsdecode(odd)
    # Messages show such paths escaped; OSError keeps the file name as given.
    (pathlib.Path(os.fsdecode(odd)) / "m.index").write_bytes(b"junk")
    with pytest.raises(ValueError, match=r"r\\xff\\xfe/m.index: not an index file"):
        regressor.load(odd + b"/m")
    with pytest.raises(FileNotFoundError) as missing:
        nn.keras.models.load_model(odd + b"/absent")
    assert missing.value.filename == os.fsdecode(odd + b"/absent")


@pytest.mark.parametrize("call, argument", [
    (lambda model: model.save(3), "model_file"),
    (lambda model: nn.import_meta_graph(None), "prefix"),
    (lambda model: small_keras_model().save(2.5), "filepath"),
])
def test_what_is_not_a_path_is_a_type_error_naming_the_argument(regressor, call, argument):
    with pytest.raises(TypeError, match=f"{argument} must be a path"):
        call(regressor)


SAVERS = {
    "graph checkpoint": (lambda model, path: model.save(path), ".index"),
    "model interface": (lambda model, path: small_keras_model().save(path), ""),
}


@pytest.mark.parametrize("saver", SAVERS)
def test_a_save_removes_the_temporaries_killed_saves_left_of_its_files_only(tmp_path, regressor, saver):
    save, suffix = SAVERS[saver]
    target = f"m{suffix}"
    stale = f"{target}.tmp-{dead_pid()}-1"
    kept = [f"{target}.tmp-{os.getpid()}-2",  # its writer still runs
            f"{target}.tmp-{dead_pid()}-3",  # locked: a writer whose process is not visible here
            f"other{suffix}.tmp-{dead_pid()}-4",  # another file's
            f"{target}.tmp-{dead_pid()}-x"]  # not our name
    for name in [stale] + kept:
        (tmp_path / name).write_bytes(b"partial")
    with open(tmp_path / kept[1]) as locked:
        fcntl.flock(locked, fcntl.LOCK_EX)
        save(regressor, str(tmp_path / "m"))
    names = os.listdir(tmp_path)
    assert stale not in names and all(name in names for name in kept)


def test_save_errors_name_the_target_and_leave_no_temporary(tmp_path, regressor):
    (tmp_path / "m.index").mkdir()
    with pytest.raises(IsADirectoryError) as error:
        regressor.save(str(tmp_path / "m"))
    assert error.value.filename == str(tmp_path / "m.index")
    (tmp_path / "a_file").write_text("")
    with pytest.raises(NotADirectoryError) as error:
        small_keras_model().save(tmp_path / "a_file" / "k")
    assert error.value.filename == str(tmp_path / "a_file" / "k")
    assert not [name for name in os.listdir(tmp_path) if ".tmp-" in name]
