"""Module lifecycle: one initialisation per process, main interpreter only,
and running a module as the main program through the launcher."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD

LAUNCHER = BUILD / "src" / "launcher" / "corvane-run"
PROBE = "corvane._testing._pyext_probe"


@pytest.mark.parametrize("second_load, refused", [
    ("del sys.modules[NAME]; importlib.import_module(NAME)", True),
    # The interpreter never runs an extension module's body twice on reload.
    ("assert importlib.reload(module) is module", False),
])
def test_second_initialisation_is_refused(python, second_load, refused):
    result = python(f"""
        import importlib, sys
        NAME = {PROBE!r}
        module = importlib.import_module(NAME)
        try:
            {second_load}
        except ImportError as e:
            print("refused:", e)
        print("still works:", module.Estimator(3).alpha)
    """)
    assert result.returncode == 0, result.stderr
    message = "already initialised in this process and cannot be initialised again"
    assert (message in result.stdout) == refused
    assert "still works: 3" in result.stdout


def test_loading_into_a_subinterpreter_is_refused(python):
    result = python(f"""
        import _testcapi
        status = _testcapi.run_in_subinterp('import {PROBE}')
        print("status", status)
    """)
    assert result.returncode == 0
    assert "status -1" in result.stdout
    assert "can only be loaded into the main interpreter" in result.stderr


def test_imported_module_keeps_its_dotted_name():
    import corvane._testing._pyext_probe as probe
    assert probe.__name__ == PROBE
    assert probe.Estimator.__module__ == PROBE


def site_packages_env():
    """The launcher in the build tree finds the virtual environment's
    packages through PYTHONPATH (an installed command finds them itself)."""
    paths = [p for p in sys.path if p.endswith("site-packages")]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}


def test_launcher_runs_module_as_main_with_argv():
    assert LAUNCHER.exists(), "build the package first (scripts/bootstrap)"
    result = subprocess.run([str(LAUNCHER), PROBE, "-x", "--flag", "value with space"],
                            capture_output=True, text=True, env=site_packages_env(), timeout=120)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["name"] == "__main__"
    assert report["argv"] == [str(LAUNCHER), "-x", "--flag", "value with space"]
    # The module's own folder comes first, so it can import siblings by bare name.
    assert report["path0"] == str(Path(__import__(PROBE, fromlist=["_"]).__file__).parent)


@pytest.mark.parametrize("argv, message", [
    ([], "usage: corvane-run MODULE"),
    (["corvane.no_such_module"], "No module named 'corvane.no_such_module'"),
    (["json.tool"], "cannot load"),  # not an extension module
])
def test_launcher_reports_bad_command_lines(argv, message):
    result = subprocess.run([str(LAUNCHER), *argv], capture_output=True, text=True,
                            env=site_packages_env(), timeout=120)
    assert result.returncode != 0
    assert message in result.stderr
