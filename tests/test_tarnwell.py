"""The forecasting stage-graph catalogue: builders, probes and constants."""
import inspect
import json

import pytest

from catalogue_checks import assert_constructed, containers_in, estimators_in
from corvane.deps.brantu.utils import tarnwell

MODULE = "corvane.deps.brantu.utils.tarnwell"
DEEP_REGRESSORS = ("DeepCNNRegressor", "DeepDNNRegressor", "DeepLSTMRegressor", "DNNRegressor",
                   "SeriesNetRegressor", "SimpleCNNRegressor", "SimpleLSTMRegressor", "WaveNetRegressor")


def named(*classes, **kwargs):
    return [(cls, cls, kwargs) for cls in classes]


SEEDED = {"random_state": 42}
VALUE_TRANSFORMERS = named("Log", "Reciprocal", "Anscombe", "Sqrt", "Fisher", "MeanDivision",
                           "MeanSubtraction", "MeanDivisionLog", "MeanSubtractionLog")
SKIP = [("SkipTransformer", "NoOp", {})]
FEATURES = named("Flatten", "WaveletFeatures", "FFTFeatures", "SummaryStatistics",
                 "AdvancedSummaryStatistics", "HigherOrderStatistics")
FLATTENERS = named("Flatten", "NormalizedFlatten", "DifferenceFlatten", "DifferenceNormalizedFlatten",
                   "LocalizedFlatten")
GENERAL_REGRESSORS = (named("LinearRegression")
                      + named("DecisionTreeRegressor", "MLPRegressor", "LinearSVR", **SEEDED)
                      + named("HuberRegressor"))
BENCHMARKED_TRANSFORMERS = SKIP + named("Log", "Reciprocal", "Sqrt", "MeanDivision", "MeanSubtraction",
                                        "MeanDivisionLog")
BENCHMARKED_MODELS = [("LinearRegression", "LinearRegression", {}), ("LinearSVR", "LinearSVR", {"random_state": 0}),
                      ("HuberRegressor", "HuberRegressor", {}),
                      ("RandomForestRegressor", "RandomForestRegressor", {"random_state": 0})]
WRAPPED_MODELS = [(name, "MultiOutputRegressor", {"estimator": (cls, kwargs)})
                  for name, cls, kwargs in BENCHMARKED_MODELS]
DL_TRANSFORMERS = named("Log", "Reciprocal", "Sqrt", "Fisher", "MeanDivision", "MeanDivisionLog",
                        "MeanSubtractionLog") + [("MinMaxScaler", "TSMinMaxScaler", {})]
FLAT_PLACEHOLDER = {"input_dimension": (1,), "output_dimension": 1, "verbose": 0}
SEQUENCE_PLACEHOLDER = {"input_dimension": (1, 1), "output_dimension": 1, "verbose": 0}
STATS = named("ARIMAModel", "SARIMAModel", "T2RForecaster")
STATS_MULTI = named("MeanModel", "MT2RForecaster", "ZeroModel")

# This machine: XGBoost and our deep-learning layer present, LightGBM absent.
EXPECTED = {
    "get_ML_forcaster_dag": [VALUE_TRANSFORMERS, FEATURES,
                             named("LinearRegression") + named("DecisionTreeRegressor", **SEEDED)],
    "get_extended_ML_forcaster_dag": [
        SKIP + VALUE_TRANSFORMERS, FLATTENERS,
        GENERAL_REGRESSORS + named("RandomForestRegressor", "GradientBoostingRegressor", **SEEDED)
        + [("xgboost", "XGBRegressor", {})]],
    "get_benchmarked_ML_forcaster_dag": [BENCHMARKED_TRANSFORMERS, FLATTENERS, BENCHMARKED_MODELS],
    "get_fast_ML_forecaster_dag": [FLATTENERS, GENERAL_REGRESSORS + named("GradientBoostingRegressor", **SEEDED)],
    "get_DL_forcaster_dag": [DL_TRANSFORMERS, FEATURES, named("MinMaxXYScaler"),
                             named("DNNRegressor", "DeepDNNRegressor", **FLAT_PLACEHOLDER)],
    "get_timeseries_DL_forcaster_dag": [
        [("MinMaxScaler", "TSMinMaxScaler", {}), ("NoOp", "NoOp", {})], named("TimeTensorTransformer"),
        named("SimpleLSTMRegressor", "DeepLSTMRegressor", "SimpleCNNRegressor", "DeepCNNRegressor",
              "WaveNetRegressor", "SeriesNetRegressor", **SEQUENCE_PLACEHOLDER)],
    "get_stats_forcaster_dag": [STATS],
    "get_debugging_dag": [named("ZeroModel")],
}

CONSTANTS = [
    ("ML_FORECAST_DAG", "get_ML_forcaster_dag", {}),
    ("DL_FORECAST_DAG", "get_DL_forcaster_dag", {}),
    ("TS_DL_FORECAST_DAG", "get_timeseries_DL_forcaster_dag", {}),
    ("STATS_FORECAST_DAG", "get_stats_forcaster_dag", {}),
    ("STATS_FORECAST_DAG_Multi_Output_DAG", "get_stats_forcaster_dag", {"multi_output": True}),
    ("Extended_ML_Forecast_DAG", "get_extended_ML_forcaster_dag", {}),
    ("FAST_ML_Forecast_DAG", "get_fast_ML_forecaster_dag", {}),
    ("BENCHMARK_ML_Forecaster_DAG", "get_benchmarked_ML_forcaster_dag", {}),
    ("BENCHMARK_ML_Forecaster_Multi_Output_DAG", "get_benchmarked_ML_forcaster_dag", {"multi_output": True}),
    ("DEBUG_DAG", "get_debugging_dag", {}),
]


def assert_graph(graph, expected):
    assert type(graph) is list and len(graph) == len(expected)
    for stage, expected_stage in zip(graph, expected):
        assert type(stage) is list
        assert [name for name, _ in stage] == [name for name, _, _ in expected_stage]
        for entry, (name, cls, kwargs) in zip(stage, expected_stage):
            assert type(entry) is tuple and len(entry) == 2 and type(entry[0]) is str
            assert_constructed(entry[1], cls, kwargs)


def entry_names(graph):
    return [[name for name, _ in stage] for stage in graph]


def assert_nothing_shared(first, second):
    for kind in (containers_in, estimators_in):
        ids = {id(x) for x in kind(first)}
        assert not ids & {id(x) for x in kind(second)}


# ---- builders --------------------------------------------------------------


@pytest.mark.parametrize("builder", list(EXPECTED))
def test_builder_stages_entries_and_constructor_arguments(builder):
    assert_graph(getattr(tarnwell, builder)(), EXPECTED[builder])


@pytest.mark.parametrize("builder, args, kwargs, expected", [
    ("get_benchmarked_ML_forcaster_dag", (False,), {}, BENCHMARKED_MODELS),
    ("get_benchmarked_ML_forcaster_dag", (), {"multi_output": 0}, BENCHMARKED_MODELS),
    ("get_benchmarked_ML_forcaster_dag", ("",), {}, BENCHMARKED_MODELS),
    ("get_benchmarked_ML_forcaster_dag", (True,), {}, WRAPPED_MODELS),
    ("get_benchmarked_ML_forcaster_dag", (), {"multi_output": True}, WRAPPED_MODELS),
    ("get_benchmarked_ML_forcaster_dag", (1,), {}, WRAPPED_MODELS),
    ("get_benchmarked_ML_forcaster_dag", ("yes",), {}, WRAPPED_MODELS),
    ("get_stats_forcaster_dag", (False,), {}, STATS),
    ("get_stats_forcaster_dag", (0,), {}, STATS),
    ("get_stats_forcaster_dag", (None,), {}, STATS),
    ("get_stats_forcaster_dag", (True,), {}, STATS_MULTI),
    ("get_stats_forcaster_dag", (1,), {}, STATS_MULTI),
    ("get_stats_forcaster_dag", (), {"multi_output": 1}, STATS_MULTI),
])
def test_multi_output_is_taken_by_truth(builder, args, kwargs, expected):
    graph = getattr(tarnwell, builder)(*args, **kwargs)
    assert_graph(graph[-1:], [expected])
    assert len(graph) == len(EXPECTED[builder])


def test_multi_output_truth_errors_propagate():
    class Undecided:
        def __bool__(self):
            raise RuntimeError("no truth")

    for builder in ("get_benchmarked_ML_forcaster_dag", "get_stats_forcaster_dag"):
        with pytest.raises(RuntimeError, match="no truth"):
            getattr(tarnwell, builder)(Undecided())


@pytest.mark.parametrize("builder", list(EXPECTED))
def test_each_call_builds_new_objects(builder):
    first, second = getattr(tarnwell, builder)(), getattr(tarnwell, builder)()
    assert entry_names(first) == entry_names(second)
    assert_nothing_shared(first, second)
    first[-1].clear()
    assert second[-1]


@pytest.mark.parametrize("builder, args, kwargs", [
    ("get_ML_forcaster_dag", (1,), {}),
    ("get_extended_ML_forcaster_dag", (), {"multi_output": True}),
    ("get_fast_ML_forecaster_dag", (None,), {}),
    ("get_DL_forcaster_dag", (1,), {}),
    ("get_timeseries_DL_forcaster_dag", (), {"x": 1}),
    ("get_debugging_dag", (), {"multi_output": True}),
    ("get_benchmarked_ML_forcaster_dag", (True, True), {}),
    ("get_benchmarked_ML_forcaster_dag", (True,), {"multi_output": True}),
    ("get_stats_forcaster_dag", (), {"multioutput": True}),
])
def test_builders_refuse_other_arguments(builder, args, kwargs):
    with pytest.raises(TypeError):
        getattr(tarnwell, builder)(*args, **kwargs)


def test_builder_signatures_and_docstrings():
    for builder in EXPECTED:
        params = list(inspect.signature(getattr(tarnwell, builder)).parameters.values())
        if builder in ("get_benchmarked_ML_forcaster_dag", "get_stats_forcaster_dag"):
            assert [(p.name, p.kind, p.default) for p in params] == [
                ("multi_output", inspect.Parameter.POSITIONAL_OR_KEYWORD, False)]
        else:
            assert params == []
    as_ml = ("\n    This Dag is used for a) Timeseries Prediction Pipeline (Regression)\n"
             "    as non-timeseries models\n    ")
    as_ts = as_ml.replace("non-timeseries", "timeseries")
    assert tarnwell.get_ML_forcaster_dag.__doc__ == as_ml
    assert tarnwell.get_extended_ML_forcaster_dag.__doc__ == as_ml
    assert tarnwell.get_DL_forcaster_dag.__doc__ == as_ml
    assert tarnwell.get_benchmarked_ML_forcaster_dag.__doc__ == as_ml[:-4] + (
        "\n    Parameters\n    ----------\n    multi_output : boolean\n"
        "        True if more than 1 target columns are present, otherwise False. Default is set to False.\n    ")
    assert tarnwell.get_fast_ML_forecaster_dag.__doc__ == (
        "\n    This Dag is used for Timeseries Prediction Pipeline (Regression)\n"
        "    as non-timeseries models.\n    ")
    for builder in ("get_timeseries_DL_forcaster_dag", "get_stats_forcaster_dag", "get_debugging_dag"):
        assert getattr(tarnwell, builder).__doc__ == as_ts


# ---- names looked up at call time --------------------------------------------


def test_random_state_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(tarnwell, "RANDOM_STATE", 7)
    for builder in ("get_ML_forcaster_dag", "get_extended_ML_forcaster_dag", "get_fast_ML_forecaster_dag"):
        models = getattr(tarnwell, builder)()[-1]
        seeds = {name: est.random_state for name, est in models if "random_state" in est.get_params()
                 and name != "xgboost"}
        assert seeds and set(seeds.values()) == {7}, (builder, seeds)
    benchmarked = tarnwell.get_benchmarked_ML_forcaster_dag()[-1]
    assert [est.random_state for name, est in benchmarked if name in ("LinearSVR", "RandomForestRegressor")] == [0, 0]
    # The constants keep what they received at load.
    assert tarnwell.ML_FORECAST_DAG[-1][1][1].random_state == 42


def test_flags_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(tarnwell, "tf_installed", False)
    monkeypatch.setattr(tarnwell, "xgboost_installed", 0)
    assert [len(stage) for stage in tarnwell.get_DL_forcaster_dag()] == [8, 6, 1, 0]
    assert [len(stage) for stage in tarnwell.get_timeseries_DL_forcaster_dag()] == [2, 1, 0]
    assert entry_names(tarnwell.get_extended_ML_forcaster_dag())[-1][-1] == "GradientBoostingRegressor"
    assert entry_names(tarnwell.DL_FORECAST_DAG)[-1] == ["DNNRegressor", "DeepDNNRegressor"]
    assert entry_names(tarnwell.Extended_ML_Forecast_DAG)[-1][-1] == "xgboost"
    # The fast graph never reads the flags.
    monkeypatch.setattr(tarnwell, "xgboost_installed", True)
    monkeypatch.setattr(tarnwell, "lgbm_installed", True)
    assert len(tarnwell.get_fast_ML_forecaster_dag()[-1]) == 6


def test_classes_are_read_at_each_call(monkeypatch):
    class Replacement:
        pass

    monkeypatch.setattr(tarnwell, "ZeroModel", Replacement)
    (((name, estimator),),) = tarnwell.get_debugging_dag()
    assert name == "ZeroModel" and type(estimator) is Replacement


def test_unbound_class_fails_with_name_error(monkeypatch):
    monkeypatch.delattr(tarnwell, "DNNRegressor")
    with pytest.raises(NameError, match="DNNRegressor"):
        tarnwell.get_DL_forcaster_dag()
    monkeypatch.setattr(tarnwell, "lgbm_installed", True)
    with pytest.raises(NameError, match="lgb"):
        tarnwell.get_extended_ML_forcaster_dag()


def test_constructor_failure_propagates(monkeypatch):
    def refuse(*args, **kwargs):
        raise ValueError("cannot build")

    monkeypatch.setattr(tarnwell, "Flatten", refuse)
    with pytest.raises(ValueError, match="cannot build"):
        tarnwell.get_fast_ML_forecaster_dag()


# ---- module namespace --------------------------------------------------------


def test_namespace_order_and_logger(python):
    import logging

    # In a fresh process: tests here rebind module attributes, which reorders them.
    result = python("from corvane.deps.brantu.utils import tarnwell\n"
                    "print(*[n for n in vars(tarnwell) if not n.startswith('__')])")
    assert result.returncode == 0, result.stderr
    expected = ["DecisionTreeRegressor", "RandomForestRegressor", "GradientBoostingRegressor",
                "LinearRegression", "HuberRegressor", "LinearSVR", "MLPRegressor", "MultiOutputRegressor",
                "logging", "NoOp", "LOGGER", "xgboost_installed", "XGBRegressor", "lgbm_installed",
                "tf_installed", "tf", *DEEP_REGRESSORS,
                "Anscombe", "Fisher", "Log", "MeanDivision", "MeanDivisionLog", "MeanSubtraction",
                "MeanSubtractionLog", "Reciprocal", "Sqrt", "TSMinMaxScaler", "MinMaxXYScaler",
                "AdvancedSummaryStatistics", "FFTFeatures", "Flatten", "HigherOrderStatistics",
                "SummaryStatistics", "TimeTensorTransformer", "WaveletFeatures", "NormalizedFlatten",
                "DifferenceFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten",
                "ARIMAModel", "MeanModel", "MT2RForecaster", "SARIMAModel", "T2RForecaster", "ZeroModel",
                "RANDOM_STATE", *EXPECTED, *(constant for constant, _, _ in CONSTANTS)]
    assert result.stdout.split() == expected
    assert tarnwell.RANDOM_STATE == 42
    assert (tarnwell.xgboost_installed, tarnwell.lgbm_installed, tarnwell.tf_installed) == (True, False, True)
    import corvane.nn
    import xgboost
    assert tarnwell.tf is corvane.nn and tarnwell.XGBRegressor is xgboost.XGBRegressor
    assert tarnwell.logging is logging
    assert tarnwell.LOGGER is logging.getLogger(MODULE)
    assert tarnwell.LOGGER.handlers == [] and tarnwell.LOGGER.level == logging.NOTSET


# ---- constants ---------------------------------------------------------------


@pytest.mark.parametrize("constant, builder, kwargs", CONSTANTS)
def test_constant_matches_a_fresh_builder_call(constant, builder, kwargs):
    value = getattr(tarnwell, constant)
    fresh = getattr(tarnwell, builder)(**kwargs)
    expected = EXPECTED[builder][:-1] + [
        WRAPPED_MODELS if builder == "get_benchmarked_ML_forcaster_dag" and kwargs else
        STATS_MULTI if builder == "get_stats_forcaster_dag" and kwargs else EXPECTED[builder][-1]]
    assert_graph(value, expected)
    assert_graph(fresh, expected)
    assert_nothing_shared(value, fresh)
    names = [name for stage in value for name, _ in stage]
    assert len(names) == len(set(names))


def test_constants_share_no_objects():
    constants = [getattr(tarnwell, constant) for constant, _, _ in CONSTANTS]
    for i, first in enumerate(constants):
        for second in constants[i + 1:]:
            assert_nothing_shared(first, second)


# ---- optional packages, in fresh interpreters ---------------------------------

PROBE = """
import json, logging, sys
records = []
class Collect(logging.Handler):
    def emit(self, record):
        records.append(record)
logging.getLogger("{module}").addHandler(Collect())
{setup}
from corvane.deps.brantu.utils import tarnwell as t
names = lambda graph: [[name for name, _ in stage] for stage in graph]
lightgbm = [e for e in t.get_extended_ML_forcaster_dag()[-1] if e[0] == "lightGBM"]
print(json.dumps({{
    "flags": [t.xgboost_installed, t.lgbm_installed, t.tf_installed],
    "bound": [n for n in ("XGBRegressor", "lgb", "tf") + {deep} if hasattr(t, n)],
    "logs": [[r.levelname, r.msg, list(r.args), r.exc_info] for r in records],
    "extended_models": names(t.get_extended_ML_forcaster_dag())[-1],
    "extended_constant": names(t.Extended_ML_Forecast_DAG)[-1],
    "fast_models": names(t.get_fast_ML_forecaster_dag())[-1],
    "dl": [len(s) for s in t.get_DL_forcaster_dag()] + [len(s) for s in t.DL_FORECAST_DAG],
    "ts_dl": [len(s) for s in t.get_timeseries_DL_forcaster_dag()] + [len(s) for s in t.TS_DL_FORECAST_DAG],
    "lightgbm_seed": lightgbm[0][1].random_state if lightgbm else None,
}}))
"""

FAKE_LIGHTGBM = """
import types, sklearn.base
class LGBMRegressor(sklearn.base.BaseEstimator):
    def __init__(self, random_state=None):
        self.random_state = random_state
sys.modules["lightgbm"] = types.SimpleNamespace(LGBMRegressor=LGBMRegressor)
"""
HIDE_XGBOOST = "sys.modules['xgboost'] = None\n"
HIDE_NN = "sys.modules['corvane.nn'] = None\n"
FAILING_XGBOOST = """
import pathlib, tempfile
package = pathlib.Path(tempfile.mkdtemp()) / "xgboost"
package.mkdir()
(package / "__init__.py").write_text("raise RuntimeError('broken while initialising')")
sys.path.insert(0, str(package.parent))
"""


def message(package):
    return ["ERROR", f"ImportError in tarnwell : {package} is not installed ", [], None]


GBR_TAIL = ["RandomForestRegressor", "GradientBoostingRegressor"]


@pytest.mark.parametrize("setup, flags, bound, logged, extended_tail, with_dl", [
    ("", [True, False, True], ["XGBRegressor", "tf"], ["lightgbm"], GBR_TAIL + ["xgboost"], True),
    (HIDE_XGBOOST, [False, False, True], ["tf"], ["xgboost", "lightgbm"], GBR_TAIL, True),
    (FAILING_XGBOOST, [False, False, True], ["tf"], ["xgboost", "lightgbm"], GBR_TAIL, True),
    (HIDE_XGBOOST + HIDE_NN, [False, False, False], [], ["xgboost", "lightgbm", "tensorflow"], GBR_TAIL, False),
    (FAKE_LIGHTGBM, [True, True, True], ["XGBRegressor", "lgb", "tf"], [],
     GBR_TAIL + ["xgboost", "lightGBM"], True),
    (FAKE_LIGHTGBM + HIDE_XGBOOST, [False, True, True], ["lgb", "tf"], ["xgboost"],
     GBR_TAIL + ["lightGBM"], True),
], ids=["this-machine", "no-xgboost", "xgboost-fails-to-initialise", "none", "all", "lightgbm-only"])
def test_optional_package_probes(python, setup, flags, bound, logged, extended_tail, with_dl):
    result = python(PROBE.format(module=MODULE, setup=setup, deep=DEEP_REGRESSORS))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["flags"] == flags
    assert report["bound"] == bound + (list(DEEP_REGRESSORS) if with_dl else [])
    assert report["logs"] == [message(package) for package in logged]
    assert report["extended_models"][-len(extended_tail):] == extended_tail
    assert report["extended_models"] == report["extended_constant"]
    assert len(report["extended_models"]) == 5 + len(extended_tail)
    assert len(report["fast_models"]) == 6
    model_stages = ([2, 6] if with_dl else [0, 0])
    assert report["dl"] == [8, 6, 1, model_stages[0]] * 2
    assert report["ts_dl"] == [2, 1, model_stages[1]] * 2
    assert report["lightgbm_seed"] == (42 if "lightGBM" in extended_tail else None)


@pytest.mark.parametrize("setup, error", [
    ("sys.modules['corvane.siblings.deep_regressors'] = None",
     "ModuleNotFoundError | import of corvane.siblings.deep_regressors halted"),
    ("sys.modules['corvane.siblings.zero_model'] = None",
     "ModuleNotFoundError | import of corvane.siblings.zero_model halted"),
    ("import sklearn.tree; del sklearn.tree.DecisionTreeRegressor",
     "ImportError | cannot import name 'DecisionTreeRegressor' from 'sklearn.tree'"),
    ("import corvane.siblings.window_transformers as w\n"
     "def refuse(self):\n    raise OSError('no flatten')\n"
     "w.Flatten.__init__ = refuse",
     "OSError | no flatten"),
], ids=["deep-regressors-missing", "sibling-missing", "class-missing", "constructor-fails"])
def test_required_imports_and_constructors_fail_the_load(python, setup, error):
    result = python("import sys\n" + setup + """
try:
    import corvane.deps.brantu.utils.tarnwell
except Exception as e:
    print(type(e).__name__, "|", e)
    print("corvane.deps.brantu.utils.tarnwell" in sys.modules)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(error) and result.stdout.endswith("False\n")


def test_probe_lets_interrupts_through(python):
    # Ctrl-C while a package loads stops the import instead of being logged as "not installed".
    result = python(FAILING_XGBOOST.replace("RuntimeError('broken while initialising')", "KeyboardInterrupt")
                    .replace("import pathlib", "import sys, pathlib") + """
try:
    import corvane.deps.brantu.utils.tarnwell
except KeyboardInterrupt:
    print("interrupted")
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "interrupted\n"


def test_probe_log_reaches_the_default_handler(python):
    # No handler of its own: the error goes to logging's last resort, on stderr.
    result = python("import corvane.deps.brantu.utils.tarnwell")
    assert result.returncode == 0, result.stderr
    assert result.stderr == "ImportError in tarnwell : lightgbm is not installed \n"

