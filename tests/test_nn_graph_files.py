"""Graph-mode files under hostile content, damage, kills and concurrent
saves. Probes that once crashed or hung run in a fresh interpreter with a
time limit, so a crash or a hang fails its own test and not the suite."""
import json
import os
import shutil

import pytest

from conftest import run_python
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
