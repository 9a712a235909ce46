"""Helpers the catalogue tests share: how an estimator was constructed."""
import inspect
import json
import os
import textwrap
import types


def is_estimator(value):
    return hasattr(value, "get_params") and not isinstance(value, type)


def _default_params(cls):
    try:
        return cls().get_params(deep=False)
    except TypeError:  # a wrapper whose inner estimator is required
        return {name: p.default for name, p in inspect.signature(cls).parameters.items()
                if p.default is not p.empty}


def assert_constructed(estimator, class_name, kwargs):
    """`estimator` is a `class_name` built with exactly `kwargs`: every other
    parameter holds the class default. A kwargs value that is a
    (class name, kwargs) pair describes an inner estimator."""
    assert type(estimator).__name__ == class_name
    params = estimator.get_params(deep=False)
    defaults = _default_params(type(estimator))
    assert set(kwargs) <= set(params), (class_name, set(kwargs) - set(params))
    for key, value in params.items():
        if key in kwargs:
            expected = kwargs[key]
            if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[1], dict):
                assert is_estimator(value), (class_name, key, value)
                assert_constructed(value, *expected)
            else:
                assert type(value) is type(expected) and value == expected, (class_name, key, value)
        else:
            # repr: some defaults (NaN) are not equal to themselves.
            assert repr(value) == repr(defaults[key]), (class_name, key, value)


def estimators_in(value):
    """Every estimator object reachable through lists, tuples and the
    parameters of estimators."""
    found = []

    def walk(v):
        if isinstance(v, (list, tuple)):
            for item in v:
                walk(item)
        elif is_estimator(v):
            found.append(v)
            for inner in v.get_params(deep=False).values():
                if is_estimator(inner):
                    walk(inner)

    walk(value)
    return found


def containers_in(graph):
    """The graph list, its stage lists and its entry tuples."""
    return [graph] + [stage for stage in graph] + [entry for stage in graph for entry in stage]


# ---- module loads in fresh processes, several per interpreter start ----------

# Third-party packages the catalogues import; loading them once before forking
# makes each scenario cheap. None of the project's own modules is preloaded,
# so every scenario loads the catalogues (and their sibling modules) afresh.
PRELOADED = ("numpy", "scipy", "pandas", "statsmodels.tsa.arima.model", "sklearn.tree", "sklearn.ensemble",
             "sklearn.linear_model", "sklearn.svm", "sklearn.neural_network", "sklearn.multioutput",
             "sklearn.covariance", "sklearn.neighbors", "corvane.nn.keras")

_FORKING_RUNNER = r"""
import importlib, json, os, sys, tempfile, traceback
for name in json.loads(sys.argv[1]):
    importlib.import_module(name)
scenarios = json.loads(sys.argv[2])
at_once = int(sys.argv[3])
outputs, running, results = {}, {}, {}

def collect_one():
    pid, status = os.wait()
    key = running.pop(pid)
    out, err = outputs.pop(key)
    out.seek(0)
    err.seek(0)
    results[key] = [os.waitstatus_to_exitcode(status), out.read().decode(), err.read().decode()]

for key, code in scenarios.items():
    if len(running) >= at_once:
        collect_one()
    out, err = outputs[key] = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.dup2(out.fileno(), 1)
        os.dup2(err.fileno(), 2)
        status = 0
        try:
            exec(compile(code, "<scenario>", "exec"), {"__name__": "__main__"})
        except SystemExit as exit:
            status = exit.code if isinstance(exit.code, int) else 1
        except BaseException:
            traceback.print_exc()
            status = 1
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    running[pid] = key
while running:
    collect_one()
sys.stdout.write(json.dumps(results))
"""


def run_scenarios(scenarios):
    """Runs each scenario's code (a dict: key -> code) in a process of its own
    in which no module of the project has been loaded yet, as a fresh
    interpreter would, but forked from one interpreter that has loaded the
    heavy third-party packages once; a few run at a time. Returns key -> an
    object with `returncode`, `stdout` and `stderr`."""
    from conftest import run_python

    at_once = max(1, min(4, (os.cpu_count() or 1) // 2))
    runner = run_python(_FORKING_RUNNER, json.dumps(PRELOADED),
                        json.dumps({key: textwrap.dedent(code) for key, code in scenarios.items()}),
                        str(at_once))
    assert runner.returncode == 0, runner.stderr
    return {key: types.SimpleNamespace(returncode=code, stdout=out, stderr=err)
            for key, (code, out, err) in json.loads(runner.stdout).items()}
