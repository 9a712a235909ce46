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


PIPELINE = "corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline"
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


def run_as_main(dotted, argv, *, path_first=None, after="", cwd=None, optimize=False):
    """Runs module `dotted` as the main program with command line `argv` in a
    fresh interpreter; `after` is code run once the module has loaded (the
    module is bound as `module`). Returns the CompletedProcess."""
    code = _RUN_AS_MAIN + textwrap.dedent(after)
    return run_python(code, dotted, str(path_first or ""), *[str(a) for a in argv], cwd=cwd, optimize=optimize)
