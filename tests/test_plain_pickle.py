"""The restricted reader of pickled plain data (the runner's Ground-truth
file): plain data loads as an ordinary unpickler would load it; NumPy layouts
that contradict their fields, object references taken from raw bytes, state
set on objects already in use and deep nesting are refused with
UnpicklingError; a damaged file fails with an exception, never a crash."""
import io
import pickle
import struct
from pathlib import Path

import numpy as np
import pytest

import corvane._testing._pyext_probe as probe

GROUND_TRUTH = Path(__file__).resolve().parent / "data" / "ground_truth"

# What the fixture files hold.
GROUND_TRUTH_FILES = {
    "plain_protocol0.pkl": [
        ("INC1", "dc1", "alert-1"), ("INC1", "dc1", "alert-7"), ["INC2", 3, 2.5], ("INC3", None, True),
        ("INC4", {"k": [1, -2]}, b"raw"), ("INC5", {7, 8}, frozenset({"x"}))],
    "numpy_protocol2.pkl": [
        ("INC1", "dc1", np.array([(0x41414141,)], dtype=[("a", "<i8")])),
        ("INC2", np.int64(7), np.array([1, "x", None], dtype=object)),
        ("INC3", 0.5, np.arange(3, dtype=np.float32))],
    "numpy_protocol5.pkl": [
        ("INC1", "dc2", np.array([[1, 2], [3, 4]], dtype=">i4")),
        ("INC2", frozenset({1}), np.zeros(2, dtype=[("t", "M8[s]"), ("s", "U2")]))],
}


def load(data):
    return probe.load_plain_data(io.BytesIO(data), "gt.pkl")


def assert_loads_as_pickle_does(data):
    """Loads `data`; its pickle must match, byte for byte, the pickle of what
    the ordinary unpickler loads (types, dtypes with their flags, elements,
    shared objects)."""
    loaded = load(data)
    assert pickle.dumps(loaded, protocol=4) == pickle.dumps(pickle.loads(data), protocol=4)
    return loaded


def ground_truth_bytes(name):
    return (GROUND_TRUTH / name).read_bytes()


# ---- plain data loads unchanged ------------------------------------------------

def void_with_objects():
    value = np.zeros(1, dtype=[("a", "O"), ("b", "i2")])[0]
    value["a"] = (1, "x")
    return value


PLAIN_DATA = [
    [("INC1", None, "a"), ["INC1", 1, 7], ("INC2", {1, 2}, b"x"), {"k": (1.5, True, -3)}, frozenset({(1, 2)})],
    [np.int64(7), np.float32(1.5), np.bool_(True), np.str_("t"), void_with_objects()],
    [np.arange(6).reshape(2, 3).T, np.array(["ab"], "U3"), np.array(["2020-01-01"], "M8[D]"), np.zeros(0, "c16")],
    [np.array([1, "x", None, (2,)], dtype=object), np.array([(1,), ("x",)], dtype=[("a", "O")])],
    [np.zeros(2, [("a", "<i8"), ("b", ">f4", (2,))]), np.zeros(1, np.dtype([("a", "i1"), ("b", "f8")], align=True)),
     np.zeros(1, {"names": ["a", "b"], "formats": ["i4", "i2"], "offsets": [0, 8], "itemsize": 16}),
     np.zeros(1, {"names": ["a"], "formats": ["i4"], "titles": ["T"]}), np.zeros(1, [("n", [("x", "u1"), ("y", "O")])]),
     np.dtype(("i4", [("r", "u1"), ("g", "u1"), ("b", "u1"), ("a", "u1")])), np.dtype("i4", metadata={"m": 1})],
]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("data", PLAIN_DATA, ids=["builtins", "scalars", "arrays", "object_arrays", "dtypes"])
def test_plain_data_loads_as_pickle_loads_it(data, protocol):
    assert repr(assert_loads_as_pickle_does(pickle.dumps(data, protocol=protocol))) == repr(data)


@pytest.mark.parametrize("name", GROUND_TRUTH_FILES)
def test_ground_truth_files_load(name):
    assert repr(assert_loads_as_pickle_does(ground_truth_bytes(name))) == repr(GROUND_TRUTH_FILES[name])


def test_shared_and_self_containing_objects_keep_their_shape():
    shared = [1, 2]
    looped = [shared, shared]
    looped.append(looped)
    cell = np.empty(1, dtype=object)
    cell[0] = [cell]
    loaded = load(pickle.dumps({"looped": looped, "cell": cell}, protocol=2))
    assert loaded["looped"][0] is loaded["looped"][1] and loaded["looped"][2] is loaded["looped"]
    assert loaded["cell"][0][0] is loaded["cell"]


@pytest.mark.parametrize("data, error, message", [
    (b"", EOFError, "Ran out of input"),
    (pickle.dumps([1, 2])[:-1], pickle.UnpicklingError, "pickle data was truncated"),
    (b"\x80\x02\xff", pickle.UnpicklingError, r"invalid load key, '\\xff'"),
    (b"\x80\x05\x96" + struct.pack("<Q", 1 << 32) + b"ab.", pickle.UnpicklingError, "pickle data was truncated"),
])
def test_damaged_files_raise_the_unpicklers_errors(data, error, message):
    with pytest.raises(error, match=message):
        load(data)


# ---- hostile files, written opcode by opcode ----------------------------------

def text(value):
    encoded = value.encode()
    return b"X" + struct.pack("<I", len(encoded)) + encoded


def raw(value):
    return b"B" + struct.pack("<I", len(value)) + value


def number(value):
    return b"J" + struct.pack("<i", value)


def named(module, name):
    return b"c" + f"{module}\n{name}\n".encode()


def items(*parts):
    return b"(" + b"".join(parts) + b"t"


def call(function, *args):
    return function + items(*args) + b"R"


def mapping(**entries):
    return b"}" + b"".join(text(key) + value + b"s" for key, value in entries.items())


def build(target, state):
    return target + state + b"b"


def put(index):
    return b"q" + bytes([index])


def get(index):
    return b"h" + bytes([index])


def pickled(*parts):
    return b"\x80\x04" + b"".join(parts) + b"."


NONE, FALSE, TRUE, POP, READ_ONLY = b"N", b"\x89", b"\x88", b"0", b"\x98"


def new_dtype(spec, copy=True):
    return call(named("numpy", "dtype"), text(spec), FALSE, TRUE if copy else FALSE)


def scalar_dtype(spec, endian="<", flags=0, version=3):
    return build(new_dtype(spec), items(number(version), text(endian), NONE, NONE, NONE, number(-1), number(-1),
                                        number(flags)))


def struct_dtype(itemsize, flags=16, names=("a",), **fields):
    state = items(number(3), text("|"), NONE, items(*map(text, names)), mapping(**fields), number(itemsize),
                  number(1), number(flags))
    return build(new_dtype(f"V{itemsize}"), state)


def new_array(length=0):
    return call(named("numpy.core.multiarray", "_reconstruct"), named("numpy", "ndarray"), items(number(length)),
                raw(b"b"))


def array_state(shape, dtype, data):
    return items(number(1), items(*map(number, shape)), dtype, FALSE, data)


def from_buffer(buffer, spec, length):
    return call(named("numpy.core.numeric", "_frombuffer"), buffer, text(spec), items(number(length)), text("C"))


def object_list(count):
    return b"](" + number(7) * count + b"e"


OBJECT_DTYPE = scalar_dtype("O8", "|", flags=63)
INT64 = scalar_dtype("i8")

HOSTILE = {
    # object references forged from raw bytes
    "int64 field edited to O8": (
        ground_truth_bytes("numpy_protocol2.pkl").replace(b"i8", b"O8"), "layout is inconsistent"),
    "object field whose flags deny it": (
        pickled(build(new_array(), array_state(
            [1], struct_dtype(8, a=items(scalar_dtype("O8", "|"), number(0))), raw(b"A" * 8)))),
        "flags 0 where 63 belongs"),
    "object array from bytes": (
        pickled(build(new_array(), array_state([1], OBJECT_DTYPE, raw(b"A" * 8)))),
        "1 elements holding object references from something other than a list of 1"),
    "object array from a short list": (
        pickled(build(new_array(), array_state([3], OBJECT_DTYPE, object_list(2)))),
        "3 elements holding object references from something other than a list of 3"),
    "ndarray over a buffer with objects": (
        pickled(call(named("numpy", "ndarray"), items(number(1)), text("O"), raw(b"A" * 8))),
        "array holding object references from raw memory"),
    "frombuffer with objects": (
        pickled(from_buffer(raw(b"A" * 8), "O", 1)), "array holding object references from raw memory"),
    "structured scalar with objects from an int array": (
        pickled(call(named("numpy.core.multiarray", "scalar"),
                     call(named("numpy", "dtype"), b"](" + items(text("a"), text("O")) + b"e"),
                     from_buffer(raw(b"A" * 8), "<i8", 1))),
        "scalar holding object references from something other than an array of its own dtype"),
    # layouts that reach outside the item
    "field offset beyond the item": (
        pickled(build(new_array(), array_state([1], struct_dtype(8, a=items(INT64, number(1 << 30))),
                                               raw(b"A" * 8)))),
        "layout is inconsistent"),
    "name without a field": (
        pickled(struct_dtype(8, names=("zz",), a=items(INT64, number(0)))), "'zz' has no \\(dtype, offset\\) entry"),
    "field that is not a dtype": (
        pickled(struct_dtype(8, a=items(text("O"), number(0)))), "'a' has no \\(dtype, offset\\) entry"),
    "dtype that contains itself": (
        pickled(new_dtype("V8"), put(0), items(number(3), text("|"), NONE, items(text("a")),
                                                mapping(a=items(get(0), number(0))), number(8), number(1),
                                                number(16)), b"b"),
        "dtype that contains itself"),
    "dtype state of an old layout": (
        pickled(scalar_dtype("O8", "|", flags=0, version=2)), "dtype state of an unknown layout"),
    "array bytes too few": (
        pickled(build(new_array(), array_state([2], INT64, raw(b"A" * 8)))),
        "from 8 bytes where its shape and dtype take 16"),
    "array bytes too many": (
        pickled(build(new_array(), array_state([1], INT64, raw(b"A" * 16)))),
        "from 16 bytes where its shape and dtype take 8"),
    # state set on something already in use
    "dtype changed under an array": (
        pickled(new_dtype("V8"), put(0), build(new_array(), array_state([1], get(0), raw(b"A" * 8))), POP, get(0),
                items(number(3), text("|"), NONE, items(text("a")), mapping(a=items(INT64, number(1 << 20))),
                      number(8), number(1), number(16)), b"b"),
        "sets the state of a dtype\\[void\\] that is not a NumPy array or dtype it has just made"),
    "the process's own int64 dtype": (
        pickled(build(new_dtype("i8", copy=False),
                      items(number(3), text("<"), NONE, NONE, NONE, number(-1), number(-1), number(63)))),
        "sets the state of a dtype\\[int64\\]"),
    "array state set twice": (
        pickled(new_array(), put(0), array_state([1], INT64, raw(b"A" * 8)), b"b", POP,
                build(get(0), array_state([1], INT64, raw(b"B" * 8)))),
        "sets the state of a ndarray"),
    "array viewed before its state": (
        pickled(new_array(4096), put(0), READ_ONLY, POP, build(get(0), array_state([1], INT64, raw(b"A" * 8)))),
        "sets the state of a ndarray"),
    "array read before its state": (
        pickled(new_array(4096), put(0), call(named("numpy.core.numeric", "_frombuffer"), get(0), text("u1"),
                                              items(number(4096)), text("C")), POP,
                build(get(0), array_state([1], INT64, raw(b"A" * 8)))),
        "sets the state of a ndarray"),
    "state of a list": (pickled(b"]", mapping(), b"b"), "sets the state of a list"),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_numpy_state_is_refused(name):
    data, message = HOSTILE[name]
    with pytest.raises(pickle.UnpicklingError, match=f"^ERROR: gt.pkl .*{message}.*; refusing to load it.$"):
        load(data)


def nested(depth, wrap):
    value = "leaf"
    for _ in range(depth):
        value = wrap(value)
    return value


TOO_DEEP = b")" + b"\x85" * 101  # () inside 101 tuples
INVALID = b"\xff"  # reached only if the step before it let the nesting through

NESTING = {
    # hashed while loading: refused at the step that hashes
    "dict key (SETITEM)": pickled(b"}", TOO_DEEP, NONE, b"s", INVALID),
    "dict key (SETITEMS)": pickled(b"}(", TOO_DEEP, NONE, b"u", INVALID),
    "dict key (DICT)": pickled(b"(", TOO_DEEP, NONE, b"d", INVALID),
    "set member (ADDITEMS)": pickled(b"\x8f(", TOO_DEEP, b"\x90", INVALID),
    "frozenset member": pickled(b"(", TOO_DEEP, b"\x91", INVALID),
    "set() argument": pickled(call(named("builtins", "set"), b"]" + TOO_DEEP + b"a"), INVALID),
    "a million levels as a dict key": pickled(b"})", b"\x85" * 1_000_000, NONE, b"s"),
    # hashed by the caller (a record's incident id) or merely deep
    "record id": pickled(b"]", TOO_DEEP, number(0), text("a"), b"\x87a"),
    "lists": pickle.dumps(nested(101, lambda value: [value])),
    "dicts": pickle.dumps(nested(101, lambda value: {"k": value})),
}


@pytest.mark.parametrize("name", NESTING)
def test_deep_nesting_is_refused(name):
    with pytest.raises(pickle.UnpicklingError, match="^ERROR: gt.pkl nests containers more than 100 levels deep"):
        load(NESTING[name])


@pytest.mark.parametrize("wrap", [lambda value: [value], lambda value: (value,), lambda value: frozenset({value})],
                         ids=["list", "tuple", "frozenset"])
def test_nesting_up_to_the_bound_loads(wrap):
    data = nested(100, wrap)
    assert load(pickle.dumps(data)) == data


# ---- damaged files, each loaded where a crash shows as one ---------------------

# Loads the pickled list of inputs from argv[1] one by one, starting at
# argv[2], and reports each outcome on its own line before the next begins.
FUZZ_WORKER = """
import io, pickle, sys
import corvane._testing._pyext_probe as probe
inputs = pickle.loads(open(sys.argv[1], "rb").read())
for index in range(int(sys.argv[2]), len(inputs)):
    try:
        loaded = probe.load_plain_data(io.BytesIO(inputs[index]), "gt.pkl")
    except Exception as error:
        outcome = type(error).__name__
    else:
        outcome = "loaded"
        try:  # reads every element back; only a crash matters here
            repr(loaded), pickle.dumps(loaded)
        except Exception:
            pass
    print(index, outcome, flush=True)
"""


def damaged_inputs():
    """(label, bytes) pairs: every byte of each Ground-truth file inverted and
    with each of its bits flipped, every strict prefix, and the two crafted
    inputs that once crashed the reader."""
    inputs = []
    for name in GROUND_TRUTH_FILES:
        data = ground_truth_bytes(name)
        for at in range(len(data)):
            for mask in (0xFF, *(1 << bit for bit in range(8))):
                inputs.append((f"{name} byte {at} ^ {mask:#04x}",
                               data[:at] + bytes([data[at] ^ mask]) + data[at + 1:]))
        inputs += [(f"{name} cut to {length} bytes", data[:length]) for length in range(len(data))]
    inputs += [(name, HOSTILE[name][0]) for name in ("int64 field edited to O8",)]
    inputs += [(name, NESTING[name]) for name in ("a million levels as a dict key",)]
    return inputs


def fuzz_outcomes(inputs, tmp_path, python):
    """Each input's outcome: "loaded", an exception's class name, or "crash
    (exit status)"; after a crash a new worker goes on with the next input."""
    path = tmp_path / "inputs.pkl"
    path.write_bytes(pickle.dumps([data for _, data in inputs]))
    outcomes, start = {}, 0
    while start < len(inputs):
        result = python(FUZZ_WORKER, str(path), str(start), timeout=120)
        for line in result.stdout.splitlines():
            index, outcome = line.split()
            outcomes[int(index)] = outcome
        if result.returncode == 0:
            break
        crashed = max((i for i in outcomes if i >= start), default=start - 1) + 1
        outcomes[crashed] = f"crash ({result.returncode})"
        start = crashed + 1
    return outcomes


def test_damaged_files_fail_cleanly(tmp_path, python):
    inputs = damaged_inputs()
    outcomes = fuzz_outcomes(inputs, tmp_path, python)
    assert sorted(outcomes) == list(range(len(inputs)))
    unclean = {label: outcomes[i] for i, (label, _) in enumerate(inputs)
               if outcomes[i].startswith("crash") or outcomes[i] == "SystemError"}
    assert unclean == {}
    loaded_prefixes = [label for i, (label, _) in enumerate(inputs) if " cut to " in label and outcomes[i] == "loaded"]
    assert loaded_prefixes == []
    assert [outcomes[i] for i in range(len(inputs) - 2, len(inputs))] == ["UnpicklingError"] * 2
