"""The packager trelling: the embedder package and its config.json, the
progress lines, the guards around removal and checkpoint matching, inputs
checked before anything changes, a package replaced whole (killed and
concurrent runs included), the command line of the installed command, and
packaging a real training run."""
import errno
import fnmatch
import inspect
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import types

import h5py

import numpy as np
import pytest

from conftest import (PIPELINE, SPECIAL_FILES, console_command, folder_state, folder_state_and_times, make_special_file,
                      pipeline_folder, write_feature_file)

sys.path.insert(0, str(pipeline_folder()))
import corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.trelling as trelling  # noqa: E402
sys.path.remove(str(pipeline_folder()))

package = trelling.assemble_config_and_package_all
DESCR = [["discrete", 12], ["discrete", 40]]
CHECKPOINT_SUFFIXES = (".index", ".meta", ".data-00000-of-00001")
# The arguments of a typical call, by position; tests vary some by keyword.
ARGS = dict(package_dir="out/emb1/", feafn="data/f.h5", modelfn="run/checkpoints-3999", num_layers=2, cell_size=64,
            l2_weight=0.0, encoder_version="3", time_resolution=60, dicts_fn="data/f.h5.dicts.json",
            timefield="updateTime")

CONFIG_TEXT = """{
    "modelfn": "./emb1/checkpoints-3999",
    "num_layers": 2,
    "cell_size": 64,
    "seq_length": 20,
    "l2_weight": 0.0,
    "fea_dim": 2,
    "encoder_version": "3",
    "timefield": "updateTime",
    "fea_descr": [
        [
            "discrete",
            12
        ],
        [
            "discrete",
            40
        ]
    ],
    "time_resolution": 60,
    "dicts_fn": "./emb1/f.h5.dicts.json",
    "origin_info": "Original model location: run/checkpoints-3999; Original dictsfn location: data/f.h5.dicts.json; \
Original feature file location: data/f.h5; "
}"""


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    """A trained run's files in a fresh working folder: the checkpoint files
    of step 3999, those of the later step 39990, a feature file and its
    Dictionaries file."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "run").mkdir()
    for step in ("3999", "39990"):
        for suffix in CHECKPOINT_SUFFIXES:
            (tmp_path / "run" / f"checkpoints-{step}{suffix}").write_text(f"step {step} {suffix}")
    (tmp_path / "data").mkdir()
    write_feature_file(tmp_path / "data" / "f.h5", {"X_train": np.zeros((500, 20, 2), dtype=np.int32)}, DESCR)
    (tmp_path / "data" / "f.h5.dicts.json").write_text('{"fields": ["severity"], "symbols": {"severity": {"high": 2}}}')
    return tmp_path


def snapshot(folder):
    """A folder's files and their contents."""
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


@pytest.fixture
def old_package(inputs, capsys):
    """out/emb1 as an earlier run left it: the package of the later step
    39990. Returns its snapshot."""
    call(modelfn="run/checkpoints-39990")
    capsys.readouterr()
    return snapshot(inputs / "out" / "emb1")


NEW_PACKAGE = sorted(["checkpoints-3999" + s for s in CHECKPOINT_SUFFIXES] + ["f.h5.dicts.json", "config.json"])
TEMPORARY = re.compile(r"\.emb1\.[1-9][0-9]*-[0-9a-f]{16}\.tmp")


def call(**changes):
    """The function with the typical arguments, some changed (force goes last)."""
    return package(*{**ARGS, **changes}.values())


def own_checkpoint_lines(output):
    return sorted(line for line in output.split("\n") if line.startswith("INFO:\t\trun/"))


# ------------------------------------------------------------------ module

def test_module_names_and_function_signature():
    names = [name for name in vars(trelling) if not name.startswith("__")]
    assert names == ["argparse", "h5", "TRAINSET_X_KEY", "TRAINSET_DESCR_KEY", "os", "shutil", "glob", "json",
                     "assemble_config_and_package_all"]
    assert trelling.h5.__name__ == "h5py" and trelling.TRAINSET_X_KEY == "X_train"
    assert str(inspect.signature(package)) == (
        "(package_dir, feafn, modelfn, num_layers, cell_size, l2_weight, encoder_version, time_resolution, "
        "dicts_fn, timefield, force=False)")
    assert package.__module__ == PIPELINE + ".trelling"


def test_imported_as_a_library_it_reads_no_options_and_prints_nothing(python):
    result = python(f"""
        import sys
        sys.argv = ["trelling", "--no-such-option"]
        sys.path.insert(0, {str(pipeline_folder())!r})
        import {PIPELINE}.trelling as t
        assert not hasattr(t, "args") and not hasattr(t, "parser")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""


@pytest.mark.parametrize("args, kwargs", [
    (list(ARGS.values())[:9], {}),
    (list(ARGS.values()) + [True, 1], {}),
    (list(ARGS.values()), {"colour": "red"}),
    (list(ARGS.values()), {"timefield": "t"}),
])
def test_argument_errors_are_type_errors(inputs, args, kwargs):
    with pytest.raises(TypeError):
        package(*args, **kwargs)
    assert not (inputs / "out").exists()


# ----------------------------------------------------------------- the package

def test_package_contents_config_and_progress_lines(inputs, capsys):
    for suffix in CHECKPOINT_SUFFIXES:
        source = inputs / "run" / f"checkpoints-3999{suffix}"
        source.chmod(0o640)
        os.utime(source, (1_000_000_000, 1_000_000_000))
    assert call() is None
    out = capsys.readouterr().out
    emb = inputs / "out" / "emb1"
    assert sorted(os.listdir(emb)) == sorted(["checkpoints-3999" + s for s in CHECKPOINT_SUFFIXES] +
                                             ["f.h5.dicts.json", "config.json"])
    assert (emb / "config.json").read_text() == CONFIG_TEXT
    lines = out.split("\n")
    assert lines[:4] == ["INFO: Creating target directory:  out/emb1/", "INFO: Reading feature file:  data/f.h5",
                         "INFO: Determined seq_len=20, fea_dim=2, and descr=[['discrete', 12], ['discrete', 40]]",
                         "INFO: Copying model files..."]
    assert sorted(lines[4:7]) == sorted(f"INFO:\t\trun/checkpoints-3999{s} --> out/emb1/" for s in CHECKPOINT_SUFFIXES)
    assert lines[7:] == ["INFO: Copying dict file...", "INFO:\t\tf.h5.dicts.json --> out/emb1/", ""]
    for suffix in CHECKPOINT_SUFFIXES:
        copy = emb / f"checkpoints-3999{suffix}"
        assert copy.read_text() == f"step 3999 {suffix}"
        assert copy.stat().st_mode & 0o777 == 0o640 and copy.stat().st_mtime == 1_000_000_000
    assert not [p for p in emb.iterdir() if p.name.startswith(".")]  # no temporary left behind


@pytest.mark.parametrize("changes, fragment", [
    ({"l2_weight": 1e-05}, '"l2_weight": 1e-05,'),
    ({"l2_weight": 0.001, "num_layers": 3}, '"num_layers": 3,\n    "cell_size": 64,\n    "seq_length": 20,\n'
                                            '    "l2_weight": 0.001,'),
    ({"l2_weight": float("nan")}, '"l2_weight": NaN,'),
    ({"l2_weight": float("-inf")}, '"l2_weight": -Infinity,'),
    ({"encoder_version": "v\u00e9\U0001F600"}, '"encoder_version": "v\\u00e9\\ud83d\\ude00",'),
    ({"timefield": 'a"b\\c/d\n\x01'}, '"timefield": "a\\"b\\\\c/d\\n\\u0001",'),
    ({"encoder_version": 3}, '"encoder_version": 3,'),
    ({"package_dir": "out/pkgs/./x/../emb2//"}, '"modelfn": "./emb2/checkpoints-3999",'),
    ({"dicts_fn": "data/f.h5.dicts.json", "package_dir": "emb3"}, '"dicts_fn": "./emb3/f.h5.dicts.json",'),
])
def test_config_text_form(inputs, capsys, changes, fragment):
    call(**changes)
    package_dir = changes.get("package_dir", ARGS["package_dir"])
    text = (inputs / package_dir / "config.json").read_text()
    assert fragment in text and not text.endswith("\n")
    assert list(json.loads(text)) == ["modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim",
                                      "encoder_version", "timefield", "fea_descr", "time_resolution", "dicts_fn",
                                      "origin_info"]


def test_empty_description_is_written_as_an_empty_array(inputs, capsys):
    write_feature_file(inputs / "data" / "f.h5", {"X_train": np.zeros((5, 7, 0), dtype=np.int32)}, [])
    call()
    text = (inputs / "out" / "emb1" / "config.json").read_text()
    assert '"seq_length": 7,' in text and '"fea_dim": 0,' in text and '"fea_descr": [],' in text


def test_existing_empty_and_missing_package_directories(inputs, capsys):
    (inputs / "out" / "emb1").mkdir(parents=True)
    call()
    assert "WARN" not in capsys.readouterr().out
    call(package_dir="deeper/still/emb4")
    assert (inputs / "deeper" / "still" / "emb4" / "config.json").is_file()


@pytest.mark.parametrize("modelfn", [ARGS["modelfn"], "run/no-such-checkpoint"])
def test_occupied_package_directory_without_force_is_untouched(inputs, capsys, modelfn):
    """The occupied folder is the first thing looked at, whatever the prefix."""
    (inputs / "out" / "emb1").mkdir(parents=True)
    (inputs / "out" / "emb1" / "keep.txt").write_text("mine")
    with pytest.raises(RuntimeError) as raised:
        call(modelfn=modelfn)
    assert str(raised.value) == 'ERROR: Package directory "out/emb1/" already exists and is not empty. (Use "-f" to force)'
    assert os.listdir(inputs / "out" / "emb1") == ["keep.txt"] and capsys.readouterr().out == ""


def test_occupied_package_directory_with_force_is_replaced(inputs, capsys):
    (inputs / "out" / "emb1" / "sub").mkdir(parents=True)
    (inputs / "out" / "emb1" / "sub" / "old.txt").write_text("old")
    call(force=True)
    out = capsys.readouterr().out
    assert out.startswith('WARN: Package directory "out/emb1/" already exists and is not empty. REMOVING! (-f)\n'
                          "INFO: Creating target directory:  out/emb1/\n")
    assert sorted(os.listdir(inputs / "out" / "emb1")) == sorted(
        ["checkpoints-3999" + s for s in CHECKPOINT_SUFFIXES] + ["f.h5.dicts.json", "config.json"])


# ----------------------------------------------------------- the three guards

def test_only_the_prefix_own_files_are_copied(inputs, capsys):
    """The later step 39990 shares the prefix's digits but is not its file;
    a package named after the prefix, or other files of the same stem, are
    not its files either. Every data shard is."""
    for name in ("checkpoints-3999.h5", "checkpoints-3999.h5.dicts.json", "checkpoints-3999.data-00001-of-00002"):
        (inputs / "run" / name).write_text(name)
    call(package_dir="run/checkpoints-3999_pkg")
    suffixes = CHECKPOINT_SUFFIXES + (".data-00001-of-00002",)
    assert own_checkpoint_lines(capsys.readouterr().out) == sorted(
        f"INFO:\t\trun/checkpoints-3999{s} --> run/checkpoints-3999_pkg" for s in suffixes)
    assert sorted(os.listdir(inputs / "run" / "checkpoints-3999_pkg")) == sorted(
        ["checkpoints-3999" + s for s in suffixes] + ["f.h5.dicts.json", "config.json"])


def test_wildcards_in_the_prefix_are_taken_literally(inputs, capsys):
    for name in ("ck[1].index", "ck[1].meta", "ck1.index", "ckX.meta"):
        (inputs / "run" / name).write_text(name)
    call(modelfn="run/ck[1]")
    assert sorted(os.listdir(inputs / "out" / "emb1")) == ["ck[1].index", "ck[1].meta", "config.json",
                                                           "f.h5.dicts.json"]
    with pytest.raises(RuntimeError, match="matches no checkpoint file"):
        call(modelfn="run/ck?", package_dir="other")


@pytest.mark.parametrize("modelfn", [
    "run/checkpoints-399", "run/", "run/checkpoints-3999.index", "missing/ckpt",
    "data/f",          # the feature file's stem: data/f.h5 and its Dictionaries file are no checkpoint
    "run/unindexed",   # graph and data without the index that completes a checkpoint
])
def test_prefix_without_checkpoint_index_creates_nothing(inputs, capsys, modelfn):
    for suffix in (".meta", ".data-00000-of-00001"):
        (inputs / "run" / f"unindexed{suffix}").write_text("partial")
    (inputs / "out").mkdir()
    (inputs / "out" / "emb1").mkdir()
    (inputs / "out" / "emb1" / "keep.txt").write_text("mine")
    with pytest.raises(RuntimeError) as raised:
        call(modelfn=modelfn, force=True)
    assert str(raised.value) == (f'ERROR: Checkpoint prefix "{modelfn}" matches no checkpoint file (expected its '
                                 f'index file "{modelfn}.index"). Nothing was packaged.')
    assert os.listdir(inputs / "out" / "emb1") == ["keep.txt"] and capsys.readouterr().out == ""
    with pytest.raises(RuntimeError, match="matches no checkpoint file"):
        call(modelfn=modelfn, package_dir="fresh")
    assert not (inputs / "fresh").exists()


@pytest.mark.parametrize("package_dir, changes, reason", [
    ("run", {}, 'it holds the input file "run/checkpoints-3999'),
    ("data", {}, 'it holds the input file "data/f.h5.dicts.json"'),
    ("feat", {"feafn": "feat/f.h5"}, 'it holds the input file "feat/f.h5"'),
    ("alias_parent", {"dicts_fn": "alias/f.h5.dicts.json"}, 'it holds the input file "alias/f.h5.dicts.json"'),
    ("links", {"feafn": "links/f.h5"}, 'it holds the input file "links/f.h5"'),
    # links/f.h5 points into data: removing data would lose the feature file.
    ("data", {"feafn": "links/f.h5", "dicts_fn": "alias_parent/f.h5.dicts.json"},
     'it holds the input file "links/f.h5"'),
    (".", {}, "it is the current directory, one of its ancestors or the root."),
    ("..", {}, "it is the current directory, one of its ancestors or the root."),
    ("/", {}, "it is the current directory, one of its ancestors or the root."),
    ("data/../.", {}, "it is the current directory, one of its ancestors or the root."),
])
def test_force_never_removes_inputs_or_the_working_directory(inputs, capsys, package_dir, changes, reason):
    (inputs / "feat").mkdir()
    os.link(inputs / "data" / "f.h5", inputs / "feat" / "f.h5")
    # alias_parent/alias is a link to data: the Dictionaries file seen through it lives in data.
    (inputs / "alias_parent").mkdir()
    (inputs / "alias").symlink_to(inputs / "alias_parent")
    shutil.copy(inputs / "data" / "f.h5.dicts.json", inputs / "alias_parent")
    (inputs / "links").mkdir()
    (inputs / "links" / "f.h5").symlink_to(inputs / "data" / "f.h5")
    before = sorted(str(p) for p in inputs.rglob("*"))
    with pytest.raises(RuntimeError) as raised:
        call(package_dir=package_dir, force=True, **changes)
    message = str(raised.value)
    assert message.startswith(f'ERROR: Refusing to remove package directory "{package_dir}" (-f): {reason}')
    assert message.endswith("Nothing was removed.")
    assert sorted(str(p) for p in inputs.rglob("*")) == before
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("package_dir, force, error, message", [
    # What the path resolves to is checked, never what it reads as: a ".."
    # after a missing folder steps back all the same.
    ("nothere/..", False, RuntimeError, 'ERROR: Package directory "nothere/.." already exists and is not empty.'),
    ("nothere/..", True, RuntimeError, "it is the current directory, one of its ancestors or the root."),
    ("nothere/../..", False, RuntimeError, "already exists and is not empty."),
    ("nothere/../..", True, RuntimeError, "it is the current directory, one of its ancestors or the root."),
    ("nothere/../data", True, RuntimeError, 'it holds the input file "data/f.h5.dicts.json"'),
    ("nothere/../data/", True, RuntimeError, 'it holds the input file "data/f.h5.dicts.json"'),
    # A trailing separator after a file is still the file.
    ("data/f.h5/", False, NotADirectoryError, "-packdir must be a folder or a path where one can be made, "
                                              "found 'data/f.h5/', a regular file"),
    ("data/f.h5/", True, NotADirectoryError, "found 'data/f.h5/', a regular file"),
    ("run/checkpoints-3999.index//", True, NotADirectoryError, "found 'run/checkpoints-3999.index//', a regular file"),
    ("nothere/../data/f.h5", True, NotADirectoryError, "Not a directory: 'nothere/../data/f.h5'"),
])
def test_the_path_the_package_takes_is_resolved_before_any_check(inputs, capsys, package_dir, force, error, message):
    (inputs / "notes.txt").write_text("mine")
    before = tree(inputs)
    with pytest.raises(error) as raised:
        call(package_dir=package_dir, force=force)
    assert message in str(raised.value)
    assert tree(inputs) == before and capsys.readouterr().out == ""  # no nothere/ made, nothing swapped


def test_a_package_path_through_a_missing_folder_lands_where_it_resolves(inputs, capsys):
    """Once nothing refuses it, the missing folder is made, as mkdir -p makes it."""
    call(package_dir="nothere/../emb2")
    assert sorted(os.listdir(inputs / "emb2")) == NEW_PACKAGE and os.listdir(inputs / "nothere") == []
    assert json.loads((inputs / "emb2" / "config.json").read_text())["modelfn"] == "./emb2/checkpoints-3999"


# ------------------------------------------------------------ other failures

@pytest.mark.parametrize("entry, error", [("file", NotADirectoryError), ("dangling link", FileExistsError)])
@pytest.mark.parametrize("force", [False, True])
@pytest.mark.parametrize("modelfn", [ARGS["modelfn"], "run/no-such-checkpoint"])
def test_package_path_that_is_no_folder(inputs, capsys, entry, error, force, modelfn):
    if entry == "file":
        (inputs / "out").write_text("a file")
    else:
        (inputs / "out").symlink_to(inputs / "nowhere")
    with pytest.raises(error):
        call(package_dir="out", force=force, modelfn=modelfn)
    assert sorted(os.listdir(inputs)) == ["data", "out", "run"] and capsys.readouterr().out == ""


@pytest.mark.parametrize("kind, what", SPECIAL_FILES)
@pytest.mark.parametrize("force", [False, True])
def test_package_path_that_is_a_special_file_is_never_replaced(inputs, capsys, kind, what, force):
    make_special_file(inputs / "out", kind)
    before = folder_state(inputs)
    with pytest.raises(NotADirectoryError) as raised:
        call(package_dir="out", force=force)
    assert str(raised.value) == f"ERROR: -packdir must be a folder or a path where one can be made, found 'out', {what}"
    assert folder_state(inputs) == before and capsys.readouterr().out == ""


@pytest.mark.parametrize("named_by", ["HOME", "password database"])
@pytest.mark.parametrize("package_dir", ["elsewhere/home", "elsewhere/home/", "elsewhere", "homelink"])
def test_force_never_removes_the_home_folder(inputs, capsys, monkeypatch, named_by, package_dir):
    """Run from outside it, as the current folder is protected anyway."""
    import pwd
    home = inputs / "elsewhere" / "home"
    home.mkdir(parents=True)
    (home / ".profile").write_text("mine")
    (inputs / "homelink").symlink_to(home)
    if named_by == "HOME":
        monkeypatch.setenv("HOME", str(home))
    else:
        monkeypatch.setattr(pwd, "getpwuid", lambda uid: types.SimpleNamespace(pw_dir=str(home)))
        monkeypatch.delenv("HOME")
    before = folder_state(inputs)
    with pytest.raises(RuntimeError) as raised:
        call(package_dir=package_dir, force=True)
    assert str(raised.value) == (f'ERROR: Refusing to remove package directory "{package_dir}" (-f): it is the home '
                                 "folder or one of its ancestors. Nothing was removed.")
    assert folder_state(inputs) == before and capsys.readouterr().out == ""


def write_text_file(path, text="not what it should be"):
    path.write_text(text)


def replace_description(f, text):
    with h5py.File(f, "a") as h:
        del h["input_descr"]
        h["input_descr"] = text


@pytest.mark.parametrize("problem, spoil, error", [
    ("missing feature file", lambda d: (d / "f.h5").unlink(), FileNotFoundError),
    ("feature file not HDF5", lambda d: write_text_file(d / "f.h5"), OSError),
    ("no training input", lambda d: write_feature_file(d / "f.h5", {"X_dev": np.zeros((5, 20, 2))}, DESCR),
     AssertionError),
    ("no description", lambda d: write_feature_file(d / "f.h5", {"X_train": np.zeros((5, 20, 2))}, DESCR, "other"),
     KeyError),
    ("one axis", lambda d: write_feature_file(d / "f.h5", {"X_train": np.zeros(5)}, DESCR), IndexError),
    ("description not JSON", lambda d: replace_description(d / "f.h5", "[not json"), json.JSONDecodeError),
    # The entries are counted before the step count is taken.
    ("description without entries, one axis", lambda d: write_feature_file(d / "f.h5", {"X_train": np.zeros(5)}, 5),
     TypeError),
    ("missing Dictionaries file", lambda d: (d / "f.h5.dicts.json").unlink(), FileNotFoundError),
    ("Dictionaries file a folder", lambda d: ((d / "f.h5.dicts.json").unlink(), (d / "f.h5.dicts.json").mkdir()),
     IsADirectoryError),
    ("Dictionaries file that opens but cannot be read",
     lambda d: ((d / "f.h5.dicts.json").unlink(), (d / "f.h5.dicts.json").symlink_to("/proc/self/mem")), OSError),
    pytest.param("Dictionaries file without read permission", lambda d: os.chmod(d / "f.h5.dicts.json", 0),
                 PermissionError, marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")),
])
def test_bad_inputs_are_refused_before_anything_changes(inputs, old_package, capsys, problem, spoil, error):
    """A new package is not made, and an old one is not removed, for inputs
    that cannot give a package."""
    spoil(inputs / "data")
    for changes in ({"package_dir": "fresh/emb1"}, {"force": True}):
        with pytest.raises(error) as raised:
            call(**changes)
        if error is AssertionError:
            assert str(raised.value) == ""
        assert capsys.readouterr().out == ""
    assert not (inputs / "fresh").exists()
    assert snapshot(inputs / "out" / "emb1") == old_package and os.listdir(inputs / "out") == ["emb1"]


@pytest.mark.parametrize("changes, refused", [
    ({"dicts_fn": "fifo"}, "the Dictionaries file (-dicts_fn) must be a regular file, found 'fifo', a FIFO"),
    ({"feafn": "fifo"}, "the feature file (-feafn) must be a regular file, found 'fifo', a FIFO"),
    ({"dicts_fn": "/dev/zero"}, "(-dicts_fn) must be a regular file, found '/dev/zero', a character device"),
    ({"feafn": "/dev/zero"}, "(-feafn) must be a regular file, found '/dev/zero', a character device"),
    ({"dicts_fn": "socket"}, "(-dicts_fn) must be a regular file, found 'socket', a socket"),
    ({"modelfn": "run/piped"}, "a checkpoint file (-modelfn) must be a regular file, found 'run/piped.index', a FIFO"),
])
def test_fifos_sockets_and_devices_are_refused_before_they_are_opened(inputs, old_package, capsys, changes, refused):
    """Read, a FIFO would wait for a writer and a device feed without end."""
    import socket
    os.mkfifo(inputs / "fifo")
    os.mkfifo(inputs / "run" / "piped.index")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(inputs / "socket"))
    try:
        before = tree(inputs)
        for place in ({"package_dir": "fresh/emb1"}, {"force": True}):
            with pytest.raises(ValueError) as raised:
                call(**place, **changes)
            assert str(raised.value).startswith("ERROR: ") and refused in str(raised.value)
        assert tree(inputs) == before and capsys.readouterr().out == ""
    finally:
        listener.close()


@pytest.mark.parametrize("make, error, found", [
    (lambda p: p.symlink_to("gone"), FileNotFoundError, "a link that leads nowhere"),
    (lambda p: p.symlink_to(p.name), OSError, "Too many levels of symbolic links"),
    (lambda p: p.mkdir(), IsADirectoryError, "a folder"),
    (lambda p: os.mkfifo(p), ValueError, "a FIFO"),
    (lambda p: make_special_file(p, "socket"), ValueError, "a socket"),
    (lambda p: make_special_file(p, "device"), ValueError, "a character device"),
    pytest.param(lambda p: (p.write_text("meta"), os.chmod(p, 0)), PermissionError, "Permission denied",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")),
])
def test_a_checkpoint_file_that_cannot_be_copied_is_refused_before_anything_is_made(inputs, capsys, make, error,
                                                                                    found):
    """Such a file passed the checks and failed the copy, after the
    package's parent folder was made: that folder was left behind."""
    meta = inputs / "run" / "checkpoints-3999.meta"
    meta.unlink()
    make(meta)
    before = folder_state_and_times(inputs)
    with pytest.raises(error) as raised:
        call(package_dir="pk/new")
    assert str(raised.value) == f"ERROR: a checkpoint file (-modelfn) must be " \
        f"{'a regular file' if error is ValueError else 'a readable regular file'}, found " \
        f"'run/checkpoints-3999.meta', {found}"
    assert folder_state_and_times(inputs) == before and capsys.readouterr().out == ""


def test_a_run_that_fails_while_copying_removes_the_folders_it_made(inputs, capsys, monkeypatch):
    def copy_fails(source, target):
        raise OSError(errno.EIO, os.strerror(errno.EIO))

    monkeypatch.setattr(trelling.shutil, "copyfileobj", copy_fails)
    before = folder_state_and_times(inputs)
    with pytest.raises(OSError, match="Input/output error"):
        call(package_dir="pk/deeper/new")
    assert folder_state_and_times(inputs) == before


def test_the_dictionaries_file_packaged_is_the_one_checked(inputs, capsys, monkeypatch):
    """Read once: a Dictionaries file replaced after the pair check does not
    slip into the package."""
    checked = (inputs / "data" / "f.h5.dicts.json").read_bytes()
    check = trelling_extraction().check_pair

    def check_then_replace(*args):
        check(*args)
        (inputs / "data" / "f.h5.dicts.json").write_text('{"fields": ["other"], "symbols": {"other": {}}}')

    monkeypatch.setattr(trelling_extraction(), "check_pair", check_then_replace)
    call()
    assert (inputs / "out" / "emb1" / "f.h5.dicts.json").read_bytes() == checked


def trelling_extraction():
    return sys.modules["feature_extraction"]


PAIR_IDS = ("0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210")


def mark_pair(inputs, feature_id=None, dicts_id=None):
    """Gives the feature file and our Dictionaries file these pair ids."""
    if feature_id is not None:
        with h5py.File(inputs / "data" / "f.h5", "a") as h:
            h.attrs["pair_id"] = feature_id
    if dicts_id is not None:
        dicts = inputs / "data" / "f.h5.dicts.json"
        dicts.write_text(json.dumps({**json.loads(dicts.read_text()), "pair_id": dicts_id}))


def test_feature_and_dictionaries_files_of_different_extractions_are_refused(inputs, old_package, capsys):
    mark_pair(inputs, *PAIR_IDS)
    for changes in ({"package_dir": "fresh/emb1"}, {"force": True}):
        with pytest.raises(ValueError, match=r"^data/f\.h5 and data/f\.h5\.dicts\.json are not one pair"):
            call(**changes)
    assert not (inputs / "fresh").exists()
    assert snapshot(inputs / "out" / "emb1") == old_package and capsys.readouterr().out == ""


@pytest.mark.parametrize("recorded, time_resolution, refused", [
    (300.0, 60, True),
    (np.int64(300), 60, True),
    (300.0, 300, False),
    (None, 60, False),             # an older feature file records none
    ("five minutes", 60, False),   # another tool's attribute
])
def test_a_time_resolution_other_than_the_extraction_recorded_is_refused(inputs, capsys, recorded, time_resolution,
                                                                          refused):
    if recorded is not None:
        with h5py.File(inputs / "data" / "f.h5", "a") as h:
            h.attrs["time_resolution"] = recorded
    if not refused:
        call(time_resolution=time_resolution)
        assert json.loads((inputs / "out" / "emb1" / "config.json").read_text())["time_resolution"] == time_resolution
        return
    with pytest.raises(ValueError) as raised:
        call(time_resolution=time_resolution)
    assert str(raised.value) == ('ERROR: -time_resolution 60 differs from the 300 seconds per step the feature file '
                                 '(-feafn) "data/f.h5" was extracted with. Nothing was packaged.')
    assert not (inputs / "out").exists() and capsys.readouterr().out == ""


@pytest.mark.parametrize("content", [
    b'{"fields": ["a", "b"]}',                                          # another tool's JSON object
    b"alert_type: cpu_load_high=2\n",                                   # plain text
    bytes(range(256)),                                                  # binary bytes
    b'{"fields": ["severity"], "symbols": {"severity": {"high": 2}}}',  # our form without a pair id
    b'{"pair_id": 7}',                                                  # a pair id of another form
    b"[" * 100_000,                                                     # nested past the JSON reader
    b"",
])
@pytest.mark.parametrize("feature_id", [PAIR_IDS[0], None])
def test_any_dictionaries_file_is_packaged_as_it_stands(inputs, capsys, content, feature_id):
    """The Dictionaries file is another tool's to write: whatever its form,
    the package holds it byte for byte."""
    mark_pair(inputs, feature_id)
    (inputs / "data" / "f.h5.dicts.json").write_bytes(content)
    call()
    emb = inputs / "out" / "emb1"
    assert sorted(os.listdir(emb)) == NEW_PACKAGE and (emb / "config.json").read_text() == CONFIG_TEXT
    assert (emb / "f.h5.dicts.json").read_bytes() == content


@pytest.mark.parametrize("feature_id, dicts_id", [
    (None, PAIR_IDS[1]),                 # a feature file of another tool, or from before pair ids
    ("an id of another tool", PAIR_IDS[1]),
    (PAIR_IDS[0], PAIR_IDS[0]),
])
def test_a_pair_is_refused_only_when_both_files_carry_differing_pair_ids(inputs, capsys, feature_id, dicts_id):
    mark_pair(inputs, feature_id, dicts_id)
    call()
    assert (inputs / "out" / "emb1" / "f.h5.dicts.json").read_bytes() == \
        (inputs / "data" / "f.h5.dicts.json").read_bytes()


def test_feature_extraction_module_without_the_pair_check_packages_unchecked(inputs, python):
    """The feature extraction module may be any that offers the two dataset
    keys: without the pair check, the files are packaged as they are."""
    mark_pair(inputs, *PAIR_IDS)
    (inputs / "other_extraction").mkdir()
    (inputs / "other_extraction" / "feature_extraction.py").write_text(
        'TRAINSET_X_KEY = "X_train"\nTRAINSET_DESCR_KEY = "input_descr"\n')
    result = python(f"""
        import sys
        sys.path.insert(0, "other_extraction")
        import {PIPELINE}.trelling as trelling
        assert not hasattr(sys.modules["feature_extraction"], "feature_file_pair_id")
        trelling.assemble_config_and_package_all(*{tuple(ARGS.values())!r})
        """, cwd=inputs)
    assert result.returncode == 0, result.stderr
    emb = inputs / "out" / "emb1"
    assert sorted(os.listdir(emb)) == NEW_PACKAGE and (emb / "config.json").read_text() == CONFIG_TEXT
    assert (emb / "f.h5.dicts.json").read_bytes() == (inputs / "data" / "f.h5.dicts.json").read_bytes()


def test_config_that_cannot_be_written_leaves_no_half_built_package(inputs, old_package, capsys):
    with pytest.raises(TypeError):
        call(encoder_version=object(), package_dir="fresh/emb1")
    assert not (inputs / "fresh").exists()  # the folder it made for the package is gone too
    with pytest.raises(TypeError):
        call(encoder_version=object(), force=True)
    assert snapshot(inputs / "out" / "emb1") == old_package and os.listdir(inputs / "out") == ["emb1"]


# ------------------------------------------------- replacing a package whole

@pytest.mark.parametrize("umask", [0o022, 0o027])
def test_package_folder_permissions_are_those_of_mkdir(inputs, capsys, umask):
    """A new folder, and one replacing an old package, get what mkdir gives;
    an existing empty folder keeps its own."""
    (inputs / "empty").mkdir()
    os.chmod(inputs / "empty", 0o710)
    previous = os.umask(umask)
    try:
        call(package_dir="fresh")
        call(package_dir="empty")
        (inputs / "old").mkdir(mode=0o700)
        (inputs / "old" / "file").write_text("old")
        call(package_dir="old", force=True)
    finally:
        os.umask(previous)
    modes = [(inputs / name).stat().st_mode & 0o7777 for name in ("fresh", "empty", "old")]
    assert modes == [0o777 & ~umask, 0o710, 0o777 & ~umask]


@pytest.mark.parametrize("force", [False, True])
def test_linked_package_path_is_filled_where_the_link_leads(inputs, capsys, force):
    (inputs / "real").mkdir()
    if force:
        call(package_dir="real", modelfn="run/checkpoints-39990")
    (inputs / "out").mkdir()
    (inputs / "out" / "emb1").symlink_to(inputs / "real")
    call(force=force)
    assert (inputs / "out" / "emb1").is_symlink() and sorted(os.listdir(inputs / "real")) == NEW_PACKAGE
    assert sorted(os.listdir(inputs)) == ["data", "out", "real", "run"]


def test_working_directory_is_never_swapped_for_a_package(inputs, capsys, monkeypatch):
    """An empty working folder cannot be replaced by a new folder under the
    caller's feet."""
    (inputs / "work").mkdir()
    monkeypatch.chdir(inputs / "work")
    up = {key: "../" + ARGS[key] for key in ("feafn", "modelfn", "dicts_fn")}
    for force in (False, True):
        with pytest.raises(RuntimeError) as raised:
            call(package_dir=".", force=force, **up)
        assert str(raised.value) == ('ERROR: Package directory "." is the current directory or one of its ancestors, '
                                     'which the new package folder cannot take the place of. Nothing was packaged.')
    assert os.listdir(inputs / "work") == [] and sorted(os.listdir(inputs)) == ["data", "run", "work"]


def tree(folder):
    """Every entry under `folder`, with the contents of its files."""
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else None for p in sorted(folder.rglob("*"))}


@pytest.mark.parametrize("force", [False, True])
def test_empty_package_path_is_refused_as_mkdir_refuses_it(inputs, capsys, force):
    """The empty path names no folder (resolved, it would be the current one,
    which the package would replace): the run ends as creating it would, and
    the folder's files, subfolders and packages stay."""
    (inputs / "notes.txt").write_text("mine")
    call(modelfn="run/checkpoints-39990", package_dir="pkgs/old")
    capsys.readouterr()
    before = tree(inputs)
    with pytest.raises(FileNotFoundError) as raised:
        call(package_dir="", force=force)
    with pytest.raises(FileNotFoundError) as made:
        os.makedirs("")
    assert (raised.value.errno, raised.value.filename, str(raised.value)) == \
        (made.value.errno, made.value.filename, str(made.value))
    assert tree(inputs) == before and capsys.readouterr().out == ""


KILLED_RUN = """
import os, shutil, json, signal, sys, types
sys.path.insert(0, {folder!r})
import {pipeline}.trelling as trelling
module, function = {where!r}
real = getattr(trelling, module)

def kill(*args, **kwargs):
    os.kill(os.getpid(), signal.SIGKILL)

setattr(trelling, module, types.SimpleNamespace(**{{**vars(real), function: kill}}))
trelling.assemble_config_and_package_all(*{args!r}, force={force!r})
"""


@pytest.mark.parametrize("where, earlier, left", [
    (("shutil", "copyfileobj"), "old package", "old package"),    # killed while the model files are copied
    (("json", "dump"), "old package", "old package"),       # ... while config.json is written
    (("shutil", "rmtree"), "old package", "new package"),   # ... once the old package is swapped out
    (("shutil", "copyfileobj"), "nothing", "nothing"),
    (("json", "dump"), "nothing", "nothing"),
])
def test_killed_run_leaves_a_whole_package(inputs, capsys, python, where, earlier, left):
    emb = inputs / "out" / "emb1"
    if earlier == "old package":
        call(modelfn="run/checkpoints-39990")
        before = snapshot(emb)
    result = python(KILLED_RUN.format(folder=str(pipeline_folder()), pipeline=PIPELINE, where=where,
                                      args=tuple(ARGS.values()), force=earlier == "old package"), cwd=inputs)
    assert result.returncode == -signal.SIGKILL, result.stderr
    if left == "new package":
        assert sorted(os.listdir(emb)) == NEW_PACKAGE and (emb / "config.json").read_text() == CONFIG_TEXT
    elif left == "old package":
        assert snapshot(emb) == before
    else:
        assert not emb.exists()
    # What the killed run leaves beside the package is marked as temporary,
    # and a repeat is not misled by it.
    leftovers = [name for name in os.listdir(inputs / "out") if name != "emb1"]
    assert len(leftovers) == 1 and TEMPORARY.fullmatch(leftovers[0])
    call(force=emb.exists())
    assert sorted(os.listdir(emb)) == NEW_PACKAGE and (emb / "config.json").read_text() == CONFIG_TEXT


@pytest.mark.parametrize("earlier, force, moment", [
    ("nothing", False, ("shutil", "copyfileobj")),       # while this run copies its model files
    ("empty folder", False, ("shutil", "copyfileobj")),
    ("empty folder", False, ("os", "rmdir")),      # the instant the empty folder has made way
    ("nothing", True, ("shutil", "copyfileobj")),
    ("old package", True, ("shutil", "copyfileobj")),
])
def test_concurrent_runs_never_mix(inputs, capsys, monkeypatch, earlier, force, moment):
    """A second run that packages the later step 39990 completes while this
    run is under way: one of the two packages is there whole. With -f the
    last to finish wins; without it the first."""
    if earlier == "empty folder":
        (inputs / "out" / "emb1").mkdir(parents=True)
    elif earlier == "old package":
        call(modelfn="run/checkpoints-39990")
    module, function = moment
    real = getattr(trelling, module)
    other_run = [lambda: call(modelfn="run/checkpoints-39990", force=force)]

    def then_the_other_run(*args, **kwargs):
        result = getattr(real, function)(*args, **kwargs)
        while other_run:
            other_run.pop()()
        return result

    monkeypatch.setattr(trelling, module, types.SimpleNamespace(**{**vars(real), function: then_the_other_run}))
    emb = inputs / "out" / "emb1"
    if force:
        call(force=True)
        assert sorted(os.listdir(emb)) == NEW_PACKAGE and (emb / "config.json").read_text() == CONFIG_TEXT
    else:
        with pytest.raises(RuntimeError, match="already exists and is not empty"):
            call()
        assert sorted(os.listdir(emb)) == sorted(["checkpoints-39990" + s for s in CHECKPOINT_SUFFIXES] +
                                                 ["config.json", "f.h5.dicts.json"])
    assert not other_run and os.listdir(inputs / "out") == ["emb1"]


def test_an_old_package_that_cannot_be_removed_is_named_with_the_new_one_in_place(inputs, old_package, capsys,
                                                                                 monkeypatch):
    real = trelling.shutil

    def rmtree(folder, ignore_errors=False):
        if not ignore_errors:
            real.rmtree(os.path.join(folder, "config.json"))  # fails on a file, as on a folder it may not empty
        return real.rmtree(folder, ignore_errors=ignore_errors)

    monkeypatch.setattr(trelling, "shutil", types.SimpleNamespace(**{**vars(real), "rmtree": rmtree}))
    with pytest.raises(NotADirectoryError) as raised:
        call(force=True)
    [left] = [name for name in os.listdir(inputs / "out") if name != "emb1"]
    assert TEMPORARY.fullmatch(left) and snapshot(inputs / "out" / left) == old_package
    message = str(raised.value)
    assert message.startswith('ERROR: The new package is in place at "out/emb1/", but the old package it replaced '
                              f'could not be removed: what is left of it is at "{inputs / "out" / left}" '
                              "(delete it by hand).")
    assert raised.value.errno == errno.ENOTDIR and isinstance(raised.value.__cause__, NotADirectoryError)
    emb = inputs / "out" / "emb1"
    assert sorted(os.listdir(emb)) == NEW_PACKAGE and (emb / "config.json").read_text() == CONFIG_TEXT


# ---------------------------------------------------------------- the command

def packager(*args, cwd):
    return subprocess.run([console_command("trelling"), *args], cwd=cwd, capture_output=True, text=True, timeout=120)


COMMAND = ["-packdir", "out/emb1/", "-feafn", "data/f.h5", "-modelfn", "run/checkpoints-3999", "-num_layers", "2",
           "-cell_size", "64", "-l2_weight", "0", "-encoder_version", "3", "-time_resolution", "60",
           "-dicts_fn", "data/f.h5.dicts.json", "-timefield", "updateTime"]


def test_command_converts_values_and_closes_with_the_package_path(inputs):
    result = packager(*COMMAND, cwd=inputs)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("\nINFO: Packaging completed successfully. Package directory: out/emb1/\n")
    assert (inputs / "out" / "emb1" / "config.json").read_text() == CONFIG_TEXT
    long_form = [("--" + a[1:] if a.startswith("-") else a) for a in COMMAND]
    long_form[long_form.index("0")] = "1e-4"
    result = packager(*long_form, "--force", cwd=inputs)
    assert result.returncode == 0, result.stderr
    assert "REMOVING! (-f)" in result.stdout
    config = json.loads((inputs / "out" / "emb1" / "config.json").read_text())
    assert config["l2_weight"] == 0.0001 and config["encoder_version"] == "3"
    assert (config["num_layers"], config["cell_size"], config["time_resolution"]) == (2, 64, 60)


@pytest.mark.parametrize("changes, status, error", [
    ({"-num_layers": "2.5"}, 1, "ValueError: ERROR: -num_layers: expected a whole number, found '2.5'"),
    ({"-cell_size": "wide"}, 1, "ValueError: ERROR: -cell_size: expected a whole number, found 'wide'"),
    ({"-num_layers": "0"}, 1, "ValueError: ERROR: -num_layers: expected a whole number, at least 1, found '0'"),
    ({"-cell_size": "-8"}, 1, "ValueError: ERROR: -cell_size: expected a whole number, at least 1, found '-8'"),
    ({"-l2_weight": "none"}, 1, "ValueError: ERROR: -l2_weight: expected a finite number, found 'none'"),
    # config.json would hold NaN or Infinity, which JSON has not.
    ({"-l2_weight": "nan"}, 1, "ValueError: ERROR: -l2_weight: expected a finite number, found 'nan'"),
    ({"-l2_weight": "inf"}, 1, "ValueError: ERROR: -l2_weight: expected a finite number, found 'inf'"),
    # Steps are whole seconds here, at least one: no search takes a package of shorter ones.
    ({"-time_resolution": "0.5"}, 1,
     "ValueError: ERROR: -time_resolution: expected a whole number of seconds, at least 1, found '0.5'"),
    ({"-time_resolution": "5m"}, 1,
     "ValueError: ERROR: -time_resolution: expected a whole number of seconds, at least 1, found '5m'"),
    ({"-time_resolution": "0"}, 1,
     "ValueError: ERROR: -time_resolution: expected a whole number of seconds, at least 1, found '0'"),
    ({"-time_resolution": "-300"}, 1,
     "ValueError: ERROR: -time_resolution: expected a whole number of seconds, at least 1, found '-300'"),
    ({"-feafn": "data/f.h5.dicts.json"}, 1,
     "OSError: ERROR: the feature file (-feafn) 'data/f.h5.dicts.json' cannot be read as an HDF5 file: "
     "Unable to * file (file signature not found)"),
    ({"-dicts_fn": "/dev/zero"}, 1, "ValueError: ERROR: the Dictionaries file (-dicts_fn) must be a regular file, "
                                    "found '/dev/zero', a character device"),
    ({"-packdir": "nothere/.."}, 1, "RuntimeError: ERROR: Package directory \"nothere/..\" already exists and is "
                                    "not empty. (Use \"-f\" to force)"),
    ({"-packdir": "nothere/..", "-f": True}, 1, "RuntimeError: ERROR: Refusing to remove package directory "
     "\"nothere/..\" (-f): it is the current directory, one of its ancestors or the root. Nothing was removed."),
    ({"-packdir": None}, 2, "trelling: error: the following arguments are required: -packdir/--packdir"),
])
def test_command_refuses_bad_values_before_touching_anything(inputs, changes, status, error):
    args = []
    for i in range(0, len(COMMAND), 2):
        flag, value = COMMAND[i], changes.get(COMMAND[i], COMMAND[i + 1])
        if value is not None:
            args += [flag, value]
    before = tree(inputs)
    result = packager(*args, *(["-f"] if changes.get("-f") else []), cwd=inputs)
    assert result.returncode == status
    assert fnmatch.fnmatchcase(result.stderr.strip().split("\n")[-1], error)  # h5py words its own part in its way
    if ": expected " in error:  # an option's refusal alone, no conversion error chained before it
        assert "above exception" not in result.stderr
    assert tree(inputs) == before and result.stdout == ""


def test_command_without_force_keeps_an_occupied_package(inputs):
    (inputs / "out" / "emb1").mkdir(parents=True)
    (inputs / "out" / "emb1" / "keep.txt").write_text("mine")
    result = packager(*COMMAND, cwd=inputs)
    assert result.returncode == 1 and "Packaging completed" not in result.stdout
    assert result.stderr.strip().split("\n")[-1] == (
        'RuntimeError: ERROR: Package directory "out/emb1/" already exists and is not empty. (Use "-f" to force)')


@pytest.mark.parametrize("force", [[], ["-f"]])
def test_command_with_an_empty_package_path_changes_nothing(inputs, force):
    (inputs / "notes.txt").write_text("mine")
    before = tree(inputs)
    args = list(COMMAND)
    args[args.index("-packdir") + 1] = ""
    result = packager(*args, *force, cwd=inputs)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.strip().split("\n")[-1] == "FileNotFoundError: [Errno 2] No such file or directory: ''"
    assert tree(inputs) == before


# ------------------------------------------------------ packaging a real run

REAL_RUN_OPTIONS = ["-num_layers", "1", "-cell_size", "8", "-l2_weight", "0", "-encoder_version", "1",
                    "-time_resolution", "300", "-timefield", "timestamp"]


@pytest.mark.parametrize("option, value, error", [
    ("-num_layers", "3", 'ERROR: -num_layers 3 differs from the 1 layer(s) of the checkpoint (-modelfn) "{modelfn}".'),
    ("-cell_size", "32", 'ERROR: -cell_size 32 differs from the 8 cell size of the checkpoint (-modelfn) "{modelfn}".'),
    ("-time_resolution", "60", "ERROR: -time_resolution 60 differs from the 300 seconds per step the feature file "
                               '(-feafn) "{feafn}" was extracted with.'),
])
def test_settings_that_contradict_the_real_run_are_refused(trained_run, tmp_path, option, value, error):
    assert trained_run.second.returncode == 0, trained_run.second.stderr
    features, modelfn = trained_run.features, str(trained_run.workdir / trained_run.checkpoint(4))
    options = list(REAL_RUN_OPTIONS)
    options[options.index(option) + 1] = value
    result = packager("-packdir", "pkgs/emb1", "-feafn", features.feature_file, "-modelfn", modelfn,
                      "-dicts_fn", features.dictionaries_file, *options, cwd=tmp_path)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.strip().split("\n")[-1] == (
        "ValueError: " + error.format(modelfn=modelfn, feafn=features.feature_file) + " Nothing was packaged.")
    assert list(tmp_path.iterdir()) == []

def test_packaging_a_real_training_run(trained_run, tmp_path):
    assert trained_run.second.returncode == 0, trained_run.second.stderr
    features = trained_run.features
    # The trainer names the checkpoint to give here.
    [named] = re.findall(r"^INFO: Checkpoint prefix to package \(trelling -modelfn\): (.*)$", trained_run.second.stdout,
                         re.M)
    assert named == trained_run.checkpoint(4)
    modelfn = str(trained_run.workdir / named)
    result = packager("-packdir", "pkgs/emb1", "-feafn", features.feature_file, "-modelfn", modelfn,
                      "-dicts_fn", features.dictionaries_file, *REAL_RUN_OPTIONS, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    step = os.path.basename(modelfn)
    descr = "".join(f'\n        [\n            "discrete",\n            {c}\n        ],' for _, c in features.input_descr)
    expected = (
        "{\n"
        f'    "modelfn": "./emb1/{step}",\n'
        '    "num_layers": 1,\n    "cell_size": 8,\n    "seq_length": 6,\n    "l2_weight": 0.0,\n'
        f'    "fea_dim": {len(features.input_descr)},\n'
        '    "encoder_version": "1",\n    "timefield": "timestamp",\n'
        f'    "fea_descr": [{descr[:-1]}\n    ],\n'
        '    "time_resolution": 300,\n    "dicts_fn": "./emb1/features.h5.dicts.json",\n'
        f'    "origin_info": "Original model location: {modelfn}; Original dictsfn location: '
        f'{features.dictionaries_file}; Original feature file location: {features.feature_file}; "\n'
        "}")
    emb = tmp_path / "pkgs" / "emb1"
    assert (emb / "config.json").read_text() == expected
    lines = result.stdout.split("\n")
    assert lines[2] == f"INFO: Determined seq_len=6, fea_dim=3, and descr={features.input_descr}"
    assert sorted(lines[4:7]) == sorted(f"INFO:\t\t{modelfn}{s} --> pkgs/emb1" for s in CHECKPOINT_SUFFIXES)
    # The package restores without the code that built the model, its paths
    # read from the package's parent folder.
    import corvane.nn as nn
    config = json.loads((emb / "config.json").read_text())
    graph = nn.import_meta_graph(str(tmp_path / "pkgs" / config["modelfn"]))
    assert graph.get_collection("hidden_state")
    assert json.loads((tmp_path / "pkgs" / config["dicts_fn"]).read_text()) == \
        json.loads(open(features.dictionaries_file).read())
