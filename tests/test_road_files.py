"""Files of the incident road: every file a command reads goes through the
helper layer's reader (no FIFO or device waited on, no read past the size
seen at open), and every file it writes through the one atomic writer (one
temporary naming, one lock, one clean-up, errors naming the target)."""
import fcntl
import fnmatch
import hashlib
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

import corvane._testing._pyext_probe as probe
from corvane import _paths

from conftest import PIPELINE, REPO, console_command, dead_pid, folder_state, make_special_file, run_python

PIPELINE_SOURCE = REPO / Path(*PIPELINE.split("."))


def make_unreadable(path, kind):
    """`path` made a file no reader may wait on or read without end."""
    if kind == "link to /dev/zero":
        Path(path).symlink_to("/dev/zero")
    else:
        make_special_file(path, kind)


# ---- the reader ---------------------------------------------------------------

# kind -> what the refusal finds at the end of the path
UNREADABLE = {"FIFO": "a FIFO", "link to FIFO": "a FIFO", "link to /dev/zero": "a character device",
              "socket": "a socket"}


@pytest.mark.parametrize("reader", ["read_file", "open_file"])
@pytest.mark.parametrize("kind", UNREADABLE)
def test_the_reader_refuses_what_is_no_regular_file_without_waiting(tmp_path, kind, reader):
    path = tmp_path / "input"
    make_unreadable(path, kind)
    before = folder_state(tmp_path)
    result = run_python("""
        import sys
        from corvane import _paths
        try:
            getattr(_paths, sys.argv[1])(sys.argv[2], "the test input")
        except ValueError as error:
            print(error)
    """, reader, str(path), timeout=60)
    assert result.stdout.strip() == f"ERROR: the test input must be a regular file, found {str(path)!r}, {UNREADABLE[kind]}"
    assert folder_state(tmp_path) == before


@pytest.mark.parametrize("change, expected", [
    (lambda path: path.open("ab").write(b"appended meanwhile"), b"0123456789"),  # read as it was
    (lambda path: os.truncate(path, 3), b"012"),                                 # what is left of it
])
def test_the_reader_reads_at_most_the_size_seen_at_open(tmp_path, change, expected):
    path = tmp_path / "input"
    path.write_bytes(b"0123456789")
    assert probe.read_with_change(path, lambda: change(path)) == expected


def test_a_file_hashed_for_the_cache_key_is_read_to_the_size_seen_at_open(tmp_path, monkeypatch):
    """A file that grows with every read would otherwise be hashed without end."""
    import importlib
    search_cache = importlib.import_module(PIPELINE + ".search_cache")
    path = tmp_path / "alerts.json"
    path.write_bytes(b"0123456789")
    opened = search_cache._paths.open_file

    class Growing:
        def __init__(self, stream):
            self.stream = stream

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.stream.close()

        def fileno(self):
            return self.stream.fileno()

        def read(self, size=-1):
            with open(path, "ab") as grown:
                grown.write(b"+" * 1024)
            return self.stream.read(min(size, 4) if size > 0 else 4)

    monkeypatch.setattr(search_cache._paths, "open_file", lambda *args: Growing(opened(*args)))
    digest = hashlib.sha256()
    search_cache._file_digest(path, digest)
    assert digest.digest() == hashlib.sha256(b"0123456789").digest()


def test_the_reader_reports_a_failing_open_as_open_does(tmp_path):
    with pytest.raises(FileNotFoundError) as refused:
        open(tmp_path / "missing", "rb")
    for read in (_paths.read_file, _paths.open_file):
        with pytest.raises(FileNotFoundError) as raised:
            read(tmp_path / "missing", "the test input")
        assert str(raised.value) == str(refused.value)
        with pytest.raises(IsADirectoryError):
            read(tmp_path, "the test input")


# The package's own files, named by its config.json, replaced by what the
# runner must refuse rather than wait on or read without end.
PACKAGE_FILES = [
    ("dictionaries", "FIFO"), ("dictionaries", "link to /dev/zero"), ("dictionaries", "link to FIFO"),
    (".meta", "FIFO"), (".meta", "link to /dev/zero"), (".meta", "socket"),
    (".index", "FIFO"), (".index", "link to /dev/zero"), (".index", "link to FIFO"),
    (".data-00000-of-00001", "FIFO"), (".data-00000-of-00001", "link to /dev/zero"),
    (".data-00000-of-00001", "socket"),
]


@pytest.mark.parametrize("which, kind", PACKAGE_FILES)
def test_the_runner_refuses_a_package_file_that_is_no_regular_file(tmp_path, embedder_package, alert_history,
                                                                    which, kind):
    h = alert_history
    shutil.copytree(embedder_package.folder, tmp_path / "emb1", symlinks=True)
    name = (Path(embedder_package.config["dicts_fn"]).name if which == "dictionaries"
            else Path(embedder_package.config["modelfn"]).name + which)
    (tmp_path / "emb1" / name).unlink()
    make_unreadable(tmp_path / "emb1" / name, kind)
    before = folder_state(tmp_path)
    run = subprocess.run(
        [console_command("mossgrave"), "-taskfn", h.taskfn, "-outdir", "results", "-incfn", h.incidentfn,
         "-alertfn", h.alertfn, "-cachefn", "cache.npz", "-packdir", "emb1", "-alert_winlen", "2",
         "-incident_hr_after", "1"],
        cwd=tmp_path, env={**os.environ, "TZ": "EST5"}, capture_output=True, text=True, timeout=120)
    error = run.stderr.strip().splitlines()[-1]
    assert run.returncode == 1 and "ValueError" in error and name in error and UNREADABLE[kind] in error, run.stderr
    assert folder_state(tmp_path) == before  # no cache, no Result file, the package as it was


# ---- the writer ---------------------------------------------------------------

@pytest.fixture
def running_pid():
    process = subprocess.Popen(["sleep", "60"])
    yield process.pid
    process.kill()
    process.wait()


def hidden(name, pid, digits="0123456789abcdef"):
    return f".{name}.{pid}-{digits}.tmp"


# what a writer of out.txt finds beside it -> whether the write removes it
LEFTOVERS = {
    "a killed writer's temporary": (lambda pid: hidden("out.txt", pid), "dead", True),
    "a killed text writer's, earlier naming": (lambda pid: f"out.txt.{pid}.0a1b2c3d.tmp", "dead", True),
    "a killed model writer's, earlier naming": (lambda pid: f"out.txt.tmp-{pid}-1234567", "dead", True),
    "a killed packager's folder": (lambda pid: hidden("out.txt", pid), "dead folder", True),
    "a running writer's": (lambda pid: hidden("out.txt", pid), "running", False),
    "this process's own": (lambda pid: hidden("out.txt", os.getpid()), "dead", False),
    "one its writer locks": (lambda pid: hidden("out.txt", pid), "dead locked", False),
    "another file's": (lambda pid: hidden("out.txt.old", pid), "dead", False),
    "no temporary's name": (lambda pid: hidden("out.txt", pid, "xyz"), "dead", False),
    "a link": (lambda pid: hidden("out.txt", pid), "dead link", False),
}


@pytest.mark.parametrize("writer", ["text", "together"])
@pytest.mark.parametrize("leftover", LEFTOVERS)
def test_a_write_removes_only_what_writers_that_are_gone_left(tmp_path, running_pid, leftover, writer):
    name_of, state, removed = LEFTOVERS[leftover]
    entry = tmp_path / name_of(running_pid if state == "running" else dead_pid())
    if state == "dead folder":
        entry.mkdir()
        (entry / "config.json").write_text("{}")
    elif state == "dead link":
        (tmp_path / "mine.txt").write_text("mine")
        entry.symlink_to("mine.txt")
    else:
        entry.write_text("partial")
    locked = open(entry) if state == "dead locked" else None
    if locked:
        fcntl.flock(locked, fcntl.LOCK_EX)
    try:
        if writer == "text":
            probe.write_atomically(tmp_path / "out.txt", lambda file: file.write("new"))
        else:
            _paths.write_together([(tmp_path / "out.txt", lambda temporary: Path(temporary).write_text("new"))])
    finally:
        if locked:
            locked.close()
    assert (tmp_path / "out.txt").read_text() == "new"
    assert os.path.lexists(entry) != removed
    assert state != "dead link" or (tmp_path / "mine.txt").read_text() == "mine"


WRITERS = {
    "text": lambda path: probe.write_atomically(path, lambda file: file.write("new")),
    "together": lambda path: _paths.write_together([(path, lambda temporary: Path(temporary).write_text("new"))]),
    "model file": lambda path: small_model().save(path),
}


def small_model():
    import numpy as np
    import corvane.nn as nn
    model = nn.keras.Sequential([nn.keras.layers.Dense(2)])
    model.predict(np.zeros((1, 3), np.float32))
    return model


@pytest.mark.parametrize("writer", WRITERS)
def test_a_name_near_the_limit_is_written_with_a_shorter_temporary(tmp_path, writer):
    path = tmp_path / ("r" * 246 + ".txt")  # 250 bytes: its temporary's suffix would pass 255
    WRITERS[writer](path)
    assert os.listdir(tmp_path) == [path.name] and path.stat().st_size > 0


@pytest.mark.parametrize("writer", WRITERS)
def test_a_missing_folder_is_reported_for_the_target_not_the_temporary(tmp_path, writer):
    path = tmp_path / "nosub" / "o.txt"
    with pytest.raises(FileNotFoundError) as raised:
        WRITERS[writer](path)
    text = str(raised.value) + str(getattr(raised.value, "filename", ""))
    assert str(path) in text and ".tmp" not in text
    assert os.listdir(tmp_path) == []


def test_errors_name_the_option_the_caller_gives(tmp_path):
    path = tmp_path / "nosub" / "o.txt"
    with pytest.raises(FileNotFoundError) as raised:
        _paths.write_together([(path, lambda temporary: None)], "-infofn_exploc")
    assert str(raised.value) == f"ERROR: -infofn_exploc: cannot write {str(path)!r}: No such file or directory"
    assert raised.value.errno == 2


def test_a_rename_that_fails_names_the_target(tmp_path):
    (tmp_path / "out").mkdir()
    with pytest.raises(IsADirectoryError) as raised:
        _paths.write_together([(tmp_path / "out", lambda temporary: Path(temporary).write_text("new"))], "-x")
    assert str(raised.value) == f"ERROR: -x: cannot write {str(tmp_path / 'out')!r}: Is a directory"
    assert os.listdir(tmp_path) == ["out"]


KILLED_WRITE = """
import os, signal, sys
from pathlib import Path
import corvane._testing._pyext_probe as probe
from corvane import _paths
target, writer = sys.argv[1], sys.argv[2]

def half_then_killed(write):
    write("half of it")
    os.kill(os.getpid(), signal.SIGKILL)
if writer == "text":
    probe.write_atomically(target, lambda file: half_then_killed(file.write))
else:
    _paths.write_together([(target, lambda temporary: half_then_killed(Path(temporary).write_text))])
"""


@pytest.mark.parametrize("name", ["results_INC1_abc01.json", "info.txt"])
@pytest.mark.parametrize("writer", ["text", "together"])
def test_a_killed_write_leaves_the_old_file_and_a_hidden_temporary_the_next_removes(tmp_path, writer, name):
    """The Result files, the trainer's info file and config.json are written
    by the text writer; the features, the Dictionaries file and the search
    cache by the writer of several files."""
    target = tmp_path / name
    target.write_text("old")
    result = run_python(KILLED_WRITE, str(target), writer, timeout=60)
    assert result.returncode == -signal.SIGKILL, result.stderr
    [left] = [entry for entry in os.listdir(tmp_path) if entry != name]
    assert target.read_text() == "old"
    assert left.startswith("." + name + ".") and not fnmatch.fnmatch(left, "results_*")
    WRITERS[writer](target)
    assert os.listdir(tmp_path) == [name] and target.read_text() == "new"


# ---- no file of the road is opened past the reader and the writer ------------

# The road's modules: the pipeline's (commands, extraction, search) and the
# deep-learning layer that reads and writes their models.
ROAD_SOURCES = sorted([*PIPELINE_SOURCE.glob("*.py"), *PIPELINE_SOURCE.glob("*.cpp"),
                       *(REPO / "src" / "nn").rglob("*.cpp"), *(REPO / "src" / "nn").rglob("*.h")])

DIRECT_OPENS = {
    ".py": re.compile(r"(?<![\w])open\(|h5py\.File\(|read_excel\(|ExcelFile\(|np\.load\(|\.read_(?:text|bytes)\(|"
                      r"shutil\.copy"),
    # pandas and h5py calls pass unless they are handed the path itself
    ".cpp": re.compile(r"::open(?:at)?\(|\bfopen\(|fstream\b|builtin\(\"open\"\)|attr\(\"(?:open|copy2|copyfile)\"\)|"
                       r"attr\(\"(?:File|read_excel|ExcelFile)\"\)\((?!spreadsheet\(|pyext::open_file\()"),
}
DIRECT_OPENS[".h"] = DIRECT_OPENS[".cpp"]

# (file, the line, stripped) -> why it may open by itself
ALLOWED_OPENS = {
    ("feature_extraction.py", 'with h5py.File(path, "w", locking=False) as features:'):
        "writes the atomic writer's own temporary, which h5py takes by its path",
    ("feature_extraction.py", 'with open(path, "wb") as stream:'): "writes the atomic writer's own temporary",
    ("search_cache.py", 'with open(temporary, "wb") as stream:'): "writes the atomic writer's own temporary",
    ("trelling.cpp", 'pyext::with_context(builtin("open")(target, "xb"), [&](py::handle file) {'):
        "writes a new file into the package folder being built, the writer's own temporary folder",
    ("files.cpp", "file_ = pyext::Descriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));"):
        "appends to the trainer's event log, which grows in place and is never replaced",
}


def direct_opens():
    found = set()
    for source in ROAD_SOURCES:
        comment = "#" if source.suffix == ".py" else "//"
        for line in source.read_text().splitlines():
            code = line.split(comment, 1)[0] if comment + " " in line else line
            if DIRECT_OPENS[source.suffix].search(code):
                found.add((source.name, line.strip()))
    return found


def test_the_road_opens_files_only_through_the_reader_and_the_writer():
    assert ROAD_SOURCES and len({source.suffix for source in ROAD_SOURCES}) == 3
    found = direct_opens()
    assert found - set(ALLOWED_OPENS) == set(), "opened past the helper layer's reader and writer"
    assert set(ALLOWED_OPENS) - found == set(), "allowed, but no longer there"
