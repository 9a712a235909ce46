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
