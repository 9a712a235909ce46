"""The restricted reader of pickled plain data (the runner's Ground-truth
file): plain data loads as an ordinary unpickler would load it; NumPy layouts
that contradict their fields, object references taken from raw bytes,
offsets and strides outside an array's memory, text beyond Unicode, state set
on objects already in use, deep nesting, codecs pickles do not use and files
that would build far more than their size are refused with UnpicklingError;
a damaged file fails with an exception, never a crash or a hang."""
import io
import itertools
import math
import pickle
import random
import re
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
    [("INC1", None, "a"), ["INC1", 1, 7], ("INC2", {1, 2}, b"x"), {"k": (1.5, True, -3)}, frozenset({(1, 2)}),
     bytearray(b"ab\xff")],  # a bytearray in every protocol, by global or (protocol 5) by its own opcode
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


TERABYTE = struct.pack("<Q", 1 << 40)


@pytest.mark.parametrize("data, error, message", [
    (b"", EOFError, r"is empty \(Ran out of input\)"),
    (pickle.dumps([1, 2])[:-1], pickle.UnpicklingError, r"is cut short \(pickle data was truncated\)"),
    (b"\x80\x02\xff", pickle.UnpicklingError, r"invalid load key, '\\xff'"),
    (b"not a pickle\n", pickle.UnpicklingError, "invalid load key, 'n'"),
    # sizes stated far beyond the file: read up to its end, never allocated
    (b"\x80\x05\x96" + struct.pack("<Q", 1 << 32) + b"ab.", pickle.UnpicklingError, "pickle data was truncated"),
    (b"\x80\x04\x8e" + TERABYTE + b"ab.", pickle.UnpicklingError, "pickle data was truncated"),
    (b"\x80\x04\x95" + TERABYTE + b"ab.", pickle.UnpicklingError, "pickle data was truncated"),
    (b"\x80\x04\x95" + struct.pack("<Q", 12) + b"\x8e" + TERABYTE + b"ab.", pickle.UnpicklingError,
     "pickle exhausted before end of frame"),
    # streams the unpickler trips over
    (b"\x80\x04.", pickle.UnpicklingError, r"\(IndexError: pop from empty list\)"),
    (b"\x80\x04t.", pickle.UnpicklingError, r"\(IndexError: pop from empty list\)"),
    (b"\x80\x04h\x05.", pickle.UnpicklingError, "Memo value not found at index 5"),
    (b"\x80\x04](K\x01\x87.", pickle.UnpicklingError, "IndexError"),
    (b"\x80\x04cbuiltins\nset\nK\x01\x85R.", pickle.UnpicklingError, r"\(TypeError: 'int' object"),  # set(1)
])
def test_damaged_files_are_refused_naming_the_file(data, error, message):
    with pytest.raises(error, match=f"^ERROR: gt.pkl .*{message}.*; refusing to load it.$") as raised:
        load(data)
    assert type(raised.value) is error


def test_a_file_that_cannot_be_read_fails_as_reading_it_does():
    class Unreadable:
        def read(self, size):
            raise OSError(5, "Input/output error")

        def readline(self):
            return self.read(1)

    with pytest.raises(OSError, match="Input/output error") as raised:
        probe.load_plain_data(Unreadable(), "gt.pkl")
    assert type(raised.value) is OSError


@pytest.mark.parametrize("data, loaded", [
    (b"\x80\x03c__builtin__\nset\n(](K\x01K\x02etR.", {1, 2}),
    (b"\x80\x04c__builtin__\nfrozenset\n(](K\x01etR.", frozenset({1})),
    (b"\x80\x02c__builtin__\nset\n(](K\x01etR.", {1}),
])
def test_python2_names_of_plain_types_load_in_any_protocol(data, loaded):
    assert load(data) == loaded


# ---- hostile files, written opcode by opcode ----------------------------------

def text(value):
    encoded = value.encode()
    return b"X" + struct.pack("<I", len(encoded)) + encoded


def raw(value):
    return b"B" + struct.pack("<I", len(value)) + value


def number(value):
    return b"J" + struct.pack("<i", value)


def integer(value):
    """Any int: BININT when it fits 32 bits, else LONG1."""
    if -2**31 <= value < 2**31:
        return number(value)
    encoded = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8a" + bytes([len(encoded)]) + encoded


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


def array_state(shape, dtype, data, fortran=False):
    return items(number(1), items(*map(integer, shape)), dtype, TRUE if fortran else FALSE, data)


def from_buffer(buffer, spec, length):
    return call(named("numpy.core.numeric", "_frombuffer"), buffer, text(spec), items(number(length)), text("C"))


def object_list(count):
    return b"](" + number(7) * count + b"e"


def new_ndarray(shape, spec, *rest):
    """numpy.ndarray(shape, spec, *rest): rest is buffer, offset, strides, order."""
    return call(named("numpy", "ndarray"), items(*map(integer, shape)), text(spec), *rest)


def new_scalar(dtype, data):
    return call(named("numpy.core.multiarray", "scalar"), dtype, data)


OBJECT_DTYPE = scalar_dtype("O8", "|", flags=63)
INT64 = scalar_dtype("i8")
BEYOND_UNICODE = struct.pack("<I", 0x110000)  # one past the last code point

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
    "field name that is not text": (
        pickled(build(new_dtype("V8"), items(number(3), text("|"), NONE, items(raw(b"a")),
                                             b"}" + raw(b"a") + items(INT64, number(0)) + b"s",
                                             number(8), number(1), number(16)))),
        "field name that is not text: b'a'"),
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
    # offsets and strides that leave the memory an array is given
    "array 2**40 bytes before its buffer": (
        pickled(new_ndarray([1], "i8", raw(b"A" * 8), integer(-2**40))),
        r"elements \(shape \(1,\), 8-byte items, offset -1099511627776, strides \(8,\)\) "
        r"do not lie inside its 8 bytes of memory"),
    "array 8 bytes before its buffer": (
        pickled(new_ndarray([1], "i8", raw(b"A" * 8), integer(-8))), "offset -8, strides"),
    "object references at overlapping strides": (
        pickled(new_ndarray([2], "O", NONE, number(0), items(number(4)))),
        r"object references at strides \(4,\) other than contiguous ones"),
    "object references shared by elements": (
        pickled(new_ndarray([2], "O", NONE, number(0), items(number(0)))), r"at strides \(0,\)"),
    # text NumPy would fail on when it is read
    "text scalar beyond U+10FFFF": (
        pickled(new_scalar(new_dtype("U1"), raw(BEYOND_UNICODE))), r"character beyond U\+10FFFF"),
    "big-endian text scalar": (
        pickled(new_scalar(new_dtype(">U1"), raw(BEYOND_UNICODE[::-1]))), r"character beyond U\+10FFFF"),
    "text array state": (
        pickled(build(new_array(), array_state([1], new_dtype("U1"), raw(BEYOND_UNICODE)))),
        r"character beyond U\+10FFFF"),
    "text array over a buffer": (
        pickled(from_buffer(raw(b"abcd" + BEYOND_UNICODE), "<U1", 2)), r"character beyond U\+10FFFF"),
    "text field of a structured array": (
        pickled(call(named("numpy.core.numeric", "_frombuffer"), raw(b"A" + BEYOND_UNICODE),
                     call(named("numpy", "dtype"), b"](" + items(text("a"), text("u1")) + items(text("b"), text("U1"))
                          + b"e"), items(number(1)), text("C"))),
        r"character beyond U\+10FFFF"),
    "text changed through another view of its memory": (
        pickled(b"\x96" + struct.pack("<Q", 4) + bytes(4), put(0),
                new_ndarray([1], "<U1", get(0), number(0)), put(1), POP,
                named("builtins", "set") + items(get(1)) + b"\x81", POP,  # walks the text array
                new_ndarray([1], "<u4", get(0), number(0)), number(0), integer(0x110000), b"s", POP,
                items(get(1))),
        r"character beyond U\+10FFFF"),
    # codecs other than the one pickles use
    "_codecs.encode with punycode": (
        pickled(call(named("_codecs", "encode"), text("\u00e9" * 8), text("punycode"))),
        "encodes text with the codec 'punycode', where pickles use only 'latin1'"),
    "_codecs.encode with its default codec": (
        pickled(call(named("_codecs", "encode"), text("x"))), "encodes text without naming a codec"),
    "_codecs.encode with an error handler": (
        pickled(call(named("_codecs", "encode"), text("x"), text("latin1"), text("xmlcharrefreplace"))),
        "encodes text with arguments other than the text and the codec"),
    "bytes() with punycode": (
        pickled(call(named("builtins", "bytes"), text("x"), text("punycode"))), "with the codec 'punycode'"),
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


# ---- what a file may build: a budget per byte of it --------------------------

def shared_pairs(levels):
    """[L, L] with L the same list, nested `levels` deep: a few bytes a level,
    2**levels leaves for whatever prints or copies it."""
    value = []
    for _ in range(levels):
        value = [value, value]
    return value


def shared_tuple_pairs(levels):
    """The tuple version, written opcode by opcode (pickling it would hash it):
    hashing it takes 2**levels steps."""
    return b")" + b"".join(put(level) + get(level) + b"\x86" for level in range(levels))


OVERSIZED = {
    # memory taken from a few bytes
    "bytes(3000000000)": (pickled(call(named("builtins", "bytes"), integer(3_000_000_000))), "bytes of data"),
    "ndarray((10**8,), 'O')": (pickled(new_ndarray([10**8], "O")), "elements"),
    "_reconstruct of a gigabyte": (
        pickled(call(named("numpy.core.multiarray", "_reconstruct"), named("numpy", "ndarray"),
                     items(integer(10**5)), text("S10000"))),
        "bytes of data"),
    "state of 10**15 items of no size": (
        pickled(build(new_array(), array_state([10**15], new_dtype("V0"), raw(b"")))), "elements"),
    "state of an empty shape of 2**63 lists": (
        pickled(build(new_array(), array_state([2, 2**62, 0], INT64, raw(b"")))), "elements"),
    # shared objects reachable exponentially often
    "90 levels of shared lists": (pickle.dumps(shared_pairs(90), protocol=2), "elements"),
    "90 levels of shared tuples as a dict key": (pickled(b"}", shared_tuple_pairs(90), NONE, b"s"), "elements"),
}

# Loads each input of the pickled list in argv[1] with the process's address
# space kept to 256 MB beyond what it holds after its imports, and prints each
# outcome on a line of its own.
LIMITED_WORKER = """
import io, pickle, resource, sys
import corvane._testing._pyext_probe as probe
inputs = pickle.loads(open(sys.argv[1], "rb").read())
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
for data in inputs:
    try:
        probe.load_plain_data(io.BytesIO(data), "gt.pkl")
        print("loaded")
    except Exception as error:
        print(type(error).__name__, error)
"""


def test_files_that_would_build_far_more_than_their_size_are_refused_before_building_it(tmp_path, python):
    path = tmp_path / "inputs.pkl"
    path.write_bytes(pickle.dumps([data for data, _ in OVERSIZED.values()]))
    result = python(LIMITED_WORKER, str(path), timeout=120)
    assert result.returncode == 0, result.stderr
    refusal = re.compile(r"UnpicklingError ERROR: gt.pkl would build more than \d+ (.*) from its first \d+ bytes "
                         r"\(a shared object counts each time it is reachable\); refusing to load it.")
    refused = [refusal.fullmatch(line) for line in result.stdout.splitlines()]
    assert dict(zip(OVERSIZED, [match and match[1] for match in refused])) == {
        name: what for name, (_, what) in OVERSIZED.items()}, result.stdout


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_records_sharing_big_objects_load(protocol):
    """Records that all refer to one description and one table, as a writer's
    loop makes them, reach a hundred times the file's bytes."""
    description = {"text": "disk latency on the storage tier " * 60, "hosts": [f"db{i:02}.r1.fra01" for i in range(60)]}
    records = [(f"INC{i % 40:07}", description, f"alert-{i}") for i in range(4000)]
    data = pickle.dumps(records, protocol=protocol)
    loaded = assert_loads_as_pickle_does(data)
    assert loaded[0][1] is loaded[-1][1] and loaded == records


def test_calls_repeated_on_a_big_list_end_quickly(tmp_path, python):
    """One list of 200,000 lists, then 20,000 calls set.__new__(set, list):
    the list is walked once and each call is charged what its arguments
    reach, so the file is refused in about the time it takes to read it
    (re-walking the list on every call took hours)."""
    calls = (get(0) + get(1) + b"\x85\x81" + POP) * 20_000
    path = tmp_path / "calls.pkl"
    path.write_bytes(b"\x80\x02" + named("builtins", "set") + put(0) + b"](" + b"]" * 200_000 + b"e" + put(1)
                     + calls + NONE + b".")
    result = python("""
        import pickle, sys
        import corvane._testing._pyext_probe as probe
        try:
            probe.load_plain_data(open(sys.argv[1], "rb"), "gt.pkl")
        except pickle.UnpicklingError as error:
            print(error)
        """, str(path), timeout=60)
    assert result.stdout.startswith("ERROR: gt.pkl would build more than "), result.stderr


# ---- damaged files, each loaded where a crash shows as one ---------------------

# Loads the pickled list of inputs from argv[1] one by one, starting at
# argv[2], and reports each outcome on its own line before the next begins;
# with a third argument, a loaded NumPy value's outcome carries the hex of
# the pickled (type name, dtype, shape, strides, bytes or objects) of it
# (a pickled array would have lost its strides and byte order).
FUZZ_WORKER = """
import io, pickle, sys
import corvane._testing._pyext_probe as probe
inputs = pickle.loads(open(sys.argv[1], "rb").read())
for index in range(int(sys.argv[2]), len(inputs)):
    try:
        loaded = probe.load_plain_data(io.BytesIO(inputs[index]), "gt.pkl")
    except Exception as error:
        outcome = type(error).__name__ + ("" if str(error).startswith("ERROR: gt.pkl ") else " (naming no file)")
    else:
        outcome = "loaded"
        try:  # reads every element back; only a crash matters here
            repr(loaded), pickle.dumps(loaded)
            described = (type(loaded).__name__, loaded.dtype, loaded.shape, getattr(loaded, "strides", None),
                         loaded.tolist() if loaded.dtype.hasobject else loaded.tobytes())
        except Exception:
            described = None
        if len(sys.argv) > 3:
            outcome += " " + pickle.dumps(described).hex()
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


def fuzz_outcomes(inputs, tmp_path, python, described=False):
    """Each input's outcome: "loaded" (followed, when `described`, by the hex
    of the worker's pickled description of the value), an exception's class
    name, or "crash (exit status)"; after a crash a new worker goes on with
    the next input."""
    path = tmp_path / "inputs.pkl"
    path.write_bytes(pickle.dumps([data for _, data in inputs]))
    outcomes, start = {}, 0
    while start < len(inputs):
        result = python(FUZZ_WORKER, str(path), str(start), *["described"] * described, timeout=120)
        for line in result.stdout.splitlines():
            index, outcome = line.split(" ", 1)
            outcomes[int(index)] = outcome
        if result.returncode == 0:
            break
        crashed = max((i for i in outcomes if i >= start), default=start - 1) + 1
        outcomes[crashed] = f"crash ({result.returncode})"
        start = crashed + 1
    return outcomes


def test_damaged_files_fail_cleanly(tmp_path, python):
    """Loaded, or refused with an UnpicklingError naming the file (an empty
    one with an EOFError): never a crash, nor a stock error."""
    inputs = damaged_inputs()
    outcomes = fuzz_outcomes(inputs, tmp_path, python)
    assert sorted(outcomes) == list(range(len(inputs)))
    unclean = {label: outcomes[i] for i, (label, data) in enumerate(inputs)
               if outcomes[i] not in ("loaded", "EOFError" if data == b"" else "UnpicklingError")}
    assert unclean == {}
    loaded_prefixes = [label for i, (label, _) in enumerate(inputs) if " cut to " in label and outcomes[i] == "loaded"]
    assert loaded_prefixes == []
    assert [outcomes[i] for i in range(len(inputs) - 2, len(inputs))] == ["UnpicklingError"] * 2


# ---- raw memory: the layouts a file states, fuzzed ------------------------------

# Text and numbers, one structured dtype and one with a subarray; items of no
# size where they can be made.
LAYOUT_DTYPES = ["i1", "<i2", ">i4", "<f8", "|S3", "|V2", "|V0", "<U1", ">U2",
                 [("a", "<i2"), ("b", "u1")], ("u1", (2,))]
TOO_MANY = 2**20  # more elements than a file of these few bytes may build


def dtype_argument(spec):
    """A dtype as a file names it: a text, a list of fields or (base, shape)."""
    if isinstance(spec, str):
        return text(spec)
    if isinstance(spec, list):
        return b"](" + b"".join(items(text(name), text(field)) for name, field in spec) + b"e"
    return items(text(spec[0]), items(*map(integer, spec[1])))


def optional(value, write):
    return NONE if value is None else write(value)


def random_bytes(rng, length):
    """Mostly zero bytes, so that text is often text."""
    return bytes(0 if rng.random() < 0.7 else rng.randrange(256) for _ in range(length))


def random_shape(rng):
    return [rng.choice([0, 1, 2, 2, 3, 4, 2**40, -1] if rng.random() < 0.1 else [0, 1, 2, 2, 3, 4])
            for _ in range(rng.choice([0, 1, 1, 2, 2, 3]))]


def random_strides(rng, axes):
    if rng.random() < 0.3:
        return None
    count = axes if rng.random() < 0.9 else axes + 1
    return [rng.choice([rng.randrange(-20, 21), 2**40, -2**40] if rng.random() < 0.1 else range(-20, 21))
            for _ in range(count)]


def contiguous_strides(shape, itemsize, fortran):
    strides, step = [0] * len(shape), itemsize
    for axis in (range(len(shape)) if fortran else reversed(range(len(shape)))):
        strides[axis], step = step, step * max(shape[axis], 1)
    return strides


def element_offsets(shape, strides, offset):
    """Where each element starts, in C order."""
    return [offset + sum(i * s for i, s in zip(index, strides)) for index in itertools.product(*map(range, shape))]


def text_is_unicode(dtype, data):
    """Whether every 32-bit unit of text in items of `dtype` laid out in `data`
    is a code point (only plain text dtypes hold text here)."""
    if dtype.kind != "U":
        return True
    return all(unit <= 0x10FFFF for unit in np.frombuffer(data, dtype.byteorder.replace("=", "") + "u4"))


def too_many(shape):
    """Whether an array of `shape` is more elements than these files may
    build, counting the lists its leading axes become."""
    lists = sum(math.prod(shape[:axis]) for axis in range(1, len(shape)))
    return min(shape, default=0) < 0 or math.prod(shape) + lists > TOO_MANY


def expected_view(dtype, shape, buffer, offset, strides, order):
    """What numpy.ndarray(shape, dtype, buffer, offset, strides, order) must
    give, worked out from the layout alone: nothing where an element would
    lie outside the buffer; else NumPy's own array, whose bytes are checked
    against the buffer's bytes at each element's place."""
    if too_many(shape):
        return None
    count = math.prod(shape)
    if not 0 <= offset <= len(buffer) or offset + count * dtype.itemsize > len(buffer):
        return None
    layout = contiguous_strides(shape, dtype.itemsize, order == "F") if strides is None else strides
    if len(layout) != len(shape):
        return None
    starts = element_offsets(shape, layout, offset) if count else []
    if any(start < 0 or start + dtype.itemsize > len(buffer) for start in starts):
        return None
    elements = b"".join(buffer[start:start + dtype.itemsize] for start in starts)
    if not text_is_unicode(dtype, elements):
        return None
    view = np.ndarray(shape, dtype, buffer, offset, strides, order)
    assert view.tobytes() == elements
    return view


def expected_fresh(dtype, shape, offset, strides):
    """numpy.ndarray(shape, dtype, None, offset, strides): memory of the
    array's own size, which the strides must keep to; object references
    neither overlap nor are shared."""
    if too_many(shape) or offset != 0:
        return None
    count = math.prod(shape)
    if strides is not None:
        if len(strides) != len(shape):
            return None
        if any(start < 0 or start + dtype.itemsize > count * dtype.itemsize
               for start in (element_offsets(shape, strides, 0) if count else [])):
            return None
        long_axes = [axis for axis, extent in enumerate(shape) if extent > 1]
        if dtype.hasobject and all([strides[a] for a in long_axes] != [contiguous[a] for a in long_axes]
                                   for contiguous in (contiguous_strides(shape, dtype.itemsize, fortran)
                                                      for fortran in (False, True))):
            return None
    return np.ndarray(shape, dtype, None, 0, strides)


def raw_layouts(rng):
    """(label, pickle, expected, whether the elements' bytes are known) for
    every reconstruction that takes raw memory: ndarray over a buffer or of
    its own memory, _frombuffer, an array's state, a scalar, and
    _reconstruct."""
    spec = rng.choice(LAYOUT_DTYPES)
    dtype = np.dtype(spec)
    shape = random_shape(rng)
    kind = rng.choice(["view", "fresh", "frombuffer", "state", "scalar", "reconstruct"])
    label = f"{kind} {spec} {shape}"
    if kind == "view":
        buffer = random_bytes(rng, rng.randrange(49))
        offset = rng.choice([0, 0, 1, 3, 4, 8, len(buffer), len(buffer) + 1, -1, -8, -2**40, 2**40])
        strides, order = random_strides(rng, len(shape)), rng.choice([None, "C", "F"])
        data = pickled(call(named("numpy", "ndarray"), items(*map(integer, shape)), dtype_argument(spec), raw(buffer),
                            integer(offset), optional(strides, lambda s: items(*map(integer, s))),
                            optional(order, text)))
        return f"{label} {len(buffer)} bytes at {offset} by {strides}", data, \
            expected_view(dtype, shape, buffer, offset, strides, order), True
    if kind in ("fresh", "reconstruct"):
        # Memory no one wrote: no text, whose bytes would be read as such.
        spec = rng.choice(["i1", "<f8", "|V2", "O", ("u1", (2,))])
        dtype = np.dtype(spec)
        if kind == "reconstruct":
            data = pickled(call(named("numpy.core.multiarray", "_reconstruct"), named("numpy", "ndarray"),
                                items(*map(integer, shape)), dtype_argument(spec)))
            return label, data, expected_fresh(dtype, shape, 0, None), dtype.hasobject
        offset, strides = rng.choice([0] * 9 + [8]), random_strides(rng, len(shape))
        data = pickled(call(named("numpy", "ndarray"), items(*map(integer, shape)), dtype_argument(spec), NONE,
                            integer(offset), optional(strides, lambda s: items(*map(integer, s)))))
        return f"{label} at {offset} by {strides}", data, expected_fresh(dtype, shape, offset, strides), dtype.hasobject
    if kind == "frombuffer":
        items_in_buffer = rng.randrange(7)
        buffer = random_bytes(rng, dtype.itemsize * items_in_buffer if rng.random() < 0.8 else rng.randrange(30))
        elements = items_in_buffer * math.prod(dtype.shape)
        shape = rng.choice([[elements], [elements // 2, 2], shape])
        order = rng.choice(["C", "F"])
        data = pickled(call(named("numpy.core.numeric", "_frombuffer"), raw(buffer), dtype_argument(spec),
                            items(*map(integer, shape)), text(order)))
        fits = (dtype.itemsize and len(buffer) % dtype.itemsize == 0 and not too_many(shape)
                and math.prod(shape) == len(buffer) // dtype.itemsize * math.prod(dtype.shape))
        expected = (np.frombuffer(buffer, dtype).reshape(shape, order=order)
                    if fits and text_is_unicode(dtype, buffer) else None)
        return f"{label} {len(buffer)} bytes {order}", data, expected, True
    if kind == "state":
        count = math.prod(shape)
        exact = rng.random() < 0.8 and not too_many(shape)
        buffer = random_bytes(rng, count * dtype.itemsize if exact else rng.randrange(30))
        fortran = rng.random() < 0.5
        data = pickled(build(new_array(), array_state(shape, call(named("numpy", "dtype"), dtype_argument(spec)),
                                                      raw(buffer), fortran)))
        expected = None
        if not too_many(shape) and len(buffer) == count * dtype.itemsize \
                and text_is_unicode(dtype, buffer):
            expected = np.core.multiarray._reconstruct(np.ndarray, (0,), b"b")
            expected.__setstate__((1, tuple(shape), dtype, fortran, buffer))
        return f"{label} {len(buffer)} bytes fortran={fortran}", data, expected, True
    buffer = random_bytes(rng, rng.randrange(2 * dtype.itemsize + 2))
    data = pickled(new_scalar(call(named("numpy", "dtype"), dtype_argument(spec)), raw(buffer)))
    # NumPy reads a scalar of a subarray dtype back from the wrong place.
    fits = len(buffer) >= dtype.itemsize and text_is_unicode(dtype, buffer[:dtype.itemsize]) and not dtype.subdtype
    expected = np.core.multiarray.scalar(dtype, buffer) if fits else None
    return f"scalar {spec} of {len(buffer)} bytes", data, expected, True


def same_value(described, expected, bytes_known):
    """Whether a worker's description of a loaded value fits `expected`."""
    kind, dtype, shape, strides, elements = described
    if kind != type(expected).__name__ or dtype != expected.dtype or shape != expected.shape:
        return False
    if isinstance(expected, np.ndarray) and strides != expected.strides:
        return False
    return not bytes_known or elements == (expected.tolist() if dtype.hasobject else expected.tobytes())


def test_raw_memory_layouts_load_as_numpy_gives_them_or_are_refused(tmp_path, python):
    """Shapes, offsets, strides, buffer sizes and text of every reconstruction
    from raw memory, seeded: a layout whose elements all lie inside the
    memory (and whose text is Unicode) loads as NumPy builds it; any other
    is refused."""
    rng = random.Random(22)
    cases = [raw_layouts(rng) for _ in range(3000)]
    outcomes = fuzz_outcomes([(label, data) for label, data, _, _ in cases], tmp_path, python, described=True)
    wrong = {}
    for index, (label, _, expected, bytes_known) in enumerate(cases):
        outcome = outcomes.get(index, "missing")
        if expected is None:
            right = outcome == "UnpicklingError"
        else:
            right = outcome.startswith("loaded ") and same_value(
                pickle.loads(bytes.fromhex(outcome.split()[1])), expected, bytes_known)
        if not right:
            wrong[label] = outcome[:80]
    assert wrong == {}
    refused = sum(expected is None for _, _, expected, _ in cases)
    assert 600 < refused < 2400  # both sides of the line are well covered
