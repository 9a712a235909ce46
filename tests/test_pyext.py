"""The helper layer, through the probe module: classes made in C++ behave like
their Python twins, arguments bind by Python's rules, assertions follow -O,
and C++ failures arrive as Python exceptions."""
import argparse
import copy
import enum
import inspect
import os
import pickle
import sys

import numpy as np

import pytest
from sklearn.base import BaseEstimator, clone

import corvane._testing._pyext_probe as probe
from conftest import SPECIAL_FILES, folder_state, make_special_file


class PyEstimator(BaseEstimator):
    """The Python twin of probe.Estimator."""

    def __init__(self, alpha=1.0, *, items=[]):  # noqa: B006 - shared on purpose
        self.alpha = alpha
        self.items = items


# ---- estimator protocol ------------------------------------------------------

def test_estimator_signature_matches_python_twin():
    native = inspect.signature(probe.Estimator.__init__)
    twin = inspect.signature(PyEstimator.__init__)
    assert [(p.name, p.kind) for p in native.parameters.values()] == \
        [(p.name, p.kind) for p in twin.parameters.values()]
    assert str(inspect.signature(probe.Estimator)) == "(alpha=1.0, *, items=[])"


def test_shared_default_object_is_the_same_for_every_instance():
    a, b = probe.Estimator(), probe.Estimator()
    assert a.items is b.items
    assert probe.Estimator.__init__.__kwdefaults__["items"] is a.items
    assert probe.Estimator.__init__.__defaults__ == (1.0,)


def test_get_set_params_clone_repr_pickle():
    est = probe.Estimator(2.5, items=[1])
    assert est.get_params() == {"alpha": 2.5, "items": [1]}
    assert est.set_params(alpha=3.0) is est and est.alpha == 3.0
    copy_ = clone(est)
    assert type(copy_) is probe.Estimator and copy_.get_params() == est.get_params()
    assert repr(est) == "Estimator(alpha=3.0, items=[1])"
    fitted = est.fit([1, 2, 3])
    assert fitted is est and est.total_ == 18.0
    restored = pickle.loads(pickle.dumps(est))
    assert type(restored) is probe.Estimator and restored.total_ == 18.0


def test_methods_carry_python_function_metadata():
    fit = probe.Estimator.fit
    assert fit.__name__ == "fit"
    assert fit.__qualname__ == "Estimator.fit"
    assert fit.__module__ == "corvane._testing._pyext_probe"
    assert fit.__doc__ == "Sum X, scaled by alpha."
    assert str(inspect.signature(fit)) == "(self, X, y=None)"
    bound = probe.Estimator().fit
    assert inspect.ismethod(bound) and bound.__self__ is not None
    assert str(inspect.signature(bound)) == "(X, y=None)"
    assert copy.deepcopy(fit) is fit
    assert pickle.loads(pickle.dumps(fit)) is fit
    assert probe.Estimator.twice(4) == 8 and probe.Estimator().twice(5) == 10


def test_read_write_property():
    est = probe.Estimator(4.0)
    assert est.half_alpha == 2.0
    est.half_alpha = 5
    assert est.alpha == 10 and probe.Estimator.half_alpha.__doc__ == "alpha / 2, settable."


def test_class_is_made_like_a_class_statement():
    assert probe.Estimator.__module__ == "corvane._testing._pyext_probe"
    assert probe.Estimator.__qualname__ == "Estimator"
    assert probe.Estimator.__doc__.startswith("An estimator")
    assert issubclass(probe.Estimator, BaseEstimator)


# ---- enumerations and argparse actions ----------------------------------------

def test_enum_behaves_like_python_enum():
    Color = probe.Color
    assert issubclass(Color, enum.Enum)
    assert [m.name for m in Color] == ["RED", "GREEN", "BLUE"]
    assert Color(2) is Color.GREEN and Color["BLUE"].value == 3
    assert Color.RED.describe() == "RED=1"
    assert "describe" not in Color.__members__
    assert pickle.loads(pickle.dumps(Color.BLUE)) is Color.BLUE


@pytest.mark.parametrize("argv, expected", [(["--name", "abc"], "ABC"), ([], None)])
def test_argparse_action_parses(argv, expected):
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", action=probe.UpperAction)
    assert parser.parse_args(argv).name == expected


def test_argparse_action_reports_parser_errors(capsys):
    parser = argparse.ArgumentParser(prog="prog")
    parser.add_argument("--name", action=probe.UpperAction)
    with pytest.raises(SystemExit) as exit_info:
        parser.parse_args(["--name=-x"])
    assert exit_info.value.code == 2
    assert "argument --name: bad value '-x'" in capsys.readouterr().err


# ---- argument binding ----------------------------------------------------------

def py_bind(a, b=2, *args, c, d=4, **kwargs):
    return a, b, args, c, d, kwargs


BINDING_CASES = [
    ((1,), {"c": 3}),
    ((1, 5, 6, 7), {"c": 3, "z": 9}),
    ((), {"a": 1, "b": 2, "c": 3, "d": 5}),
    ((1,), {}),
    ((), {"c": 3}),
    ((1,), {"a": 2, "c": 3}),
]


@pytest.mark.parametrize("args, kwargs", BINDING_CASES)
def test_binding_matches_python(args, kwargs):
    try:
        expected = py_bind(*args, **kwargs)
    except TypeError as error:
        message = str(error).replace("py_bind", "bind")
        with pytest.raises(TypeError) as raised:
            probe.bind(*args, **kwargs)
        assert str(raised.value) == message
    else:
        assert probe.bind(*args, **kwargs) == expected


class Twin:
    def __init__(self, alpha=1.0, *, items=None):
        pass

    def fit(self, X, y=None):
        pass


@pytest.mark.parametrize("call", [
    lambda cls: cls(1, 2),
    lambda cls: cls(beta=1),
    lambda cls: cls(1, alpha=2),
    lambda cls: cls(1, 2, items=3),
    lambda cls: cls().fit(),
    lambda cls: cls().fit(1, 2, 3),
])
def test_method_type_errors_match_python(call):
    with pytest.raises(TypeError) as python_error:
        call(Twin)
    with pytest.raises(TypeError) as native_error:
        call(probe.Estimator)
    assert str(native_error.value) == str(python_error.value).replace("Twin", "Estimator")


# ---- look-ups, assertions, errors -----------------------------------------------

def test_module_names_are_looked_up_at_call_time(monkeypatch):
    with pytest.raises(NameError, match="name 'LATE' is not defined"):
        probe.late_name()
    monkeypatch.setattr(probe, "LATE", 42, raising=False)
    assert probe.late_name() == 42


def test_builtins_are_found_and_patchable(monkeypatch):
    monkeypatch.setattr(probe, "sum", lambda values: 100, raising=False)
    assert probe.Estimator(alpha=2).fit([1]).total_ == 200


@pytest.mark.parametrize("optimize", [False, True])
def test_assertions_follow_the_interpreter_switch(python, optimize):
    result = python("""
        import corvane._testing._pyext_probe as probe
        for f in (probe.checked, probe.checked_bare):
            try:
                f(-1)
                print("passed")
            except AssertionError as e:
                print("AssertionError", repr(str(e)))
    """, optimize=optimize)
    assert result.returncode == 0, result.stderr
    if optimize:
        assert result.stdout.split("\n")[:2] == ["passed", "passed"]
    else:
        assert result.stdout.split("\n")[:2] == ["AssertionError 'x must be positive'",
                                                 "AssertionError ''"]


def test_cpp_exceptions_become_python_exceptions():
    with pytest.raises(RuntimeError, match="^boom$"):
        probe.fail_in_cpp("boom")
    with pytest.raises(RuntimeError):
        probe.fail_in_cpp(12)  # a failed conversion inside C++ is an exception too


# ---- Python idioms of the helper layer --------------------------------------------

def test_from_import_follows_the_statement():
    import os.path
    assert probe.from_import("os", "path") is os.path
    assert probe.from_import("xml.etree", "ElementTree").__name__ == "xml.etree.ElementTree"
    with pytest.raises(ImportError, match="cannot import name 'nope' from 'os'"):
        probe.from_import("os", "nope")
    with pytest.raises(ModuleNotFoundError, match="No module named 'no_such_module'"):
        probe.from_import("no_such_module", "x")


@pytest.mark.parametrize("value, error", [
    ((1, 2), None), ([3, 4], None), (iter("ab"), None),
    ((1,), "not enough values to unpack (expected 2, got 1)"),
    ((1, 2, 3), "too many values to unpack (expected 2)"),
    (5, "cannot unpack non-iterable int object"),
])
def test_pair_unpacking_matches_python(value, error):
    # Python's own texts, from the statement itself.
    if error is not None:
        with pytest.raises((ValueError, TypeError)) as python_error:
            first, second = value
        assert str(python_error.value) == error
    if error is None:
        expected = tuple(value) if not hasattr(value, "__next__") else ("a", "b")
        assert probe.pair(value) == expected
    else:
        with pytest.raises((ValueError, TypeError)) as raised:
            probe.pair(value)
        assert str(raised.value) == error


@pytest.mark.parametrize("value, expected", [
    (3, 3), (True, 1), (np.int64(7), 7),
    (2.0, TypeError("'float' object cannot be interpreted as an integer")),
    (2 ** 70, OverflowError),
])
def test_index_value_matches_operator_index(value, expected):
    if isinstance(expected, int):
        assert probe.as_index(value) == expected
    else:
        with pytest.raises(type(expected) if isinstance(expected, Exception) else expected) as raised:
            probe.as_index(value)
        if isinstance(expected, Exception):
            assert str(raised.value) == str(expected)


def test_keyword_merge_gives_call_errors():
    def f(**kwargs):
        return kwargs

    assert probe.call_with(f, {"a": 1}) == {"a": 1}
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        probe.call_with(f, None)


def test_exception_being_handled_becomes_the_context():
    cause = KeyError("original")

    def fail():
        raise ValueError("later")

    with pytest.raises(ValueError) as raised:
        probe.while_handling(cause, fail)
    assert raised.value.__context__ is cause
    assert sys.exc_info() == (None, None, None)  # restored afterwards


@pytest.mark.parametrize("exception, passes", [
    (ValueError("x"), False), (GeneratorExit(), False),
    (KeyboardInterrupt(), True), (SystemExit(3), True),
])
def test_only_interrupts_and_exits_pass_a_catch_all(exception, passes):
    def fail():
        raise exception

    if passes:
        with pytest.raises(type(exception)):
            probe.absorb_errors(fail)
    else:
        assert probe.absorb_errors(fail) is exception


class RecordingContext:
    """A context manager that records its calls and may suppress or fail."""

    def __init__(self, suppress=False, exit_error=None):
        self.calls, self.suppress, self.exit_error = [], suppress, exit_error

    def __enter__(self):
        self.calls.append("enter")
        return "value"

    def __exit__(self, kind, value, trace):
        self.calls.append(("exit", kind, value))
        if self.exit_error is not None:
            raise self.exit_error
        return self.suppress


def test_with_block_follows_the_statement():
    manager = RecordingContext()
    assert probe.with_block(manager, lambda v: v * 2) == "valuevalue"
    assert manager.calls == ["enter", ("exit", None, None)]


@pytest.mark.parametrize("suppress", [False, True])
def test_with_block_hands_the_exception_to_exit(suppress):
    manager, error = RecordingContext(suppress=suppress), KeyError("inner")

    def fail(value):
        raise error

    if suppress:
        assert probe.with_block(manager, fail) is None
    else:
        with pytest.raises(KeyError) as raised:
            probe.with_block(manager, fail)
        assert raised.value is error
    assert manager.calls == ["enter", ("exit", KeyError, error)]


def test_with_block_exit_error_takes_the_body_error_as_context():
    manager = RecordingContext(exit_error=OSError("close failed"))

    def fail(value):
        raise ValueError("body")

    with pytest.raises(OSError) as raised:
        probe.with_block(manager, fail)
    assert isinstance(raised.value.__context__, ValueError)
    # A C++ failure inside the block reaches __exit__ as its Python exception.
    manager = RecordingContext()
    with pytest.raises(RuntimeError, match="boom"):
        probe.with_block(manager, lambda v: probe.fail_in_cpp("boom"))
    assert manager.calls[-1][1] is RuntimeError


@pytest.mark.parametrize("fmt, args, expected", [
    ("%f", (0.5,), "0.500000"), ("%.4f", (1e-5,), "0.0000"), ("%s", ((100, 20),), "(100, 20)"),
    ("%d to %d", (3, 4), "3 to 4"),
])
def test_percent_formats_like_the_operator(fmt, args, expected):
    assert probe.percent(fmt, args) == expected == fmt % args


def test_atomic_write_replaces_the_file_whole(tmp_path):
    target = tmp_path / "info.txt"
    target.write_text("old\n")
    probe.write_atomically(str(target), lambda f: f.write("new\ntext\n"))
    assert target.read_text() == "new\ntext\n" and os.listdir(tmp_path) == ["info.txt"]

    def fail_halfway(f):
        f.write("partial")
        raise KeyError("interrupted")

    with pytest.raises(KeyError):
        probe.write_atomically(target, fail_halfway)
    assert target.read_text() == "new\ntext\n" and os.listdir(tmp_path) == ["info.txt"]
    with pytest.raises(FileNotFoundError):
        probe.write_atomically(tmp_path / "missing" / "x.txt", lambda f: f.write("x"))


def test_renames_that_never_replace_and_that_swap(tmp_path):
    old, new = tmp_path / "pkg", tmp_path / ".pkg.new"
    for folder, text in ((old, "old"), (new, "new")):
        folder.mkdir()
        (folder / "file").write_text(text)
    with pytest.raises(FileExistsError) as raised:
        probe.rename_path(new, old, False)
    assert (raised.value.filename, raised.value.filename2) == (new, old)
    assert (old / "file").read_text() == "old" and (new / "file").read_text() == "new"
    assert probe.rename_path(str(new), str(old), True)
    assert (old / "file").read_text() == "new" and (new / "file").read_text() == "old"
    assert probe.rename_path(os.fsencode(new), tmp_path / "moved", False)
    assert sorted(os.listdir(tmp_path)) == ["moved", "pkg"]
    with pytest.raises(FileNotFoundError):
        probe.rename_path(new, old, True)
    with pytest.raises(ValueError, match="null"):
        probe.rename_path("a\0b", old, False)


# (make the entry at `path`, what it is read as, what it is when a rename would replace it)
PATH_KINDS = {
    "missing": (lambda path: None, None, None),
    "regular file": (lambda path: path.write_text("x"), None, None),
    "folder": (lambda path: path.mkdir(), None, "a folder"),
    "link to a folder": (lambda path: (path.with_name("d").mkdir(), path.symlink_to("d")), None, None),
    "link that leads nowhere": (lambda path: path.symlink_to("nowhere"), None, None),
    **{kind: (lambda path, kind=kind: make_special_file(path, kind), what.replace("a link to ", ""), what)
       for kind, what in SPECIAL_FILES},
}


@pytest.mark.parametrize("case", PATH_KINDS)
def test_the_path_policy_tells_what_may_be_read_or_replaced(tmp_path, case):
    from corvane import _paths
    make, read_as, replaced_as = PATH_KINDS[case]
    make(tmp_path / "entry")
    before = folder_state(tmp_path)
    assert _paths.special_file_kind(tmp_path / "entry") == read_as
    assert _paths.unreplaceable_kind(str(tmp_path / "entry")) == replaced_as
    assert folder_state(tmp_path) == before  # looked at, never opened


def test_the_path_policy_looks_at_an_open_descriptor_as_it_is(tmp_path):
    from corvane import _paths
    os.mkfifo(tmp_path / "fifo")
    descriptor = os.open(tmp_path / "fifo", os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert _paths.special_file_kind(descriptor) == "a FIFO"
    finally:
        os.close(descriptor)


def test_a_folder_made_again_only_when_it_is_gone(tmp_path):
    from corvane import _paths
    _paths.remake_folder(tmp_path / "a" / "b")
    (tmp_path / "a" / "b" / "kept").write_text("x")
    _paths.remake_folder(str(tmp_path / "a" / "b"))
    assert os.listdir(tmp_path / "a" / "b") == ["kept"]
    with pytest.raises(FileExistsError):
        _paths.remake_folder(tmp_path / "a" / "b" / "kept")


@pytest.mark.parametrize("kind, what", SPECIAL_FILES)
def test_a_whole_write_never_replaces_a_special_file(tmp_path, kind, what):
    make_special_file(tmp_path / "info.txt", kind)
    before = folder_state(tmp_path)
    with pytest.raises(ValueError) as raised:
        probe.write_atomically(tmp_path / "info.txt", lambda f: f.write("x"))
    assert str(raised.value) == (f"ERROR: the file to write must be a regular file or a path where none exists, "
                                 f"found {str(tmp_path / 'info.txt')!r}, {what}")
    assert folder_state(tmp_path) == before
