"""Option enumerations, argument actions and the look-back converter."""
import argparse
import enum
import inspect
import json
import sys

import pytest

from corvane.deps.brantu.time_series.utils import types
from corvane.deps.brantu.utils import tarnwell

MODULE = "corvane.deps.brantu.time_series.utils.types"

GRAPH_MEMBERS = [
    ("STATS", "STATS_FORECAST_DAG"),
    ("STATS_MULTI_OUTPUT", "STATS_FORECAST_DAG_Multi_Output_DAG"),
    ("EXT_ML", "Extended_ML_Forecast_DAG"),
    ("BENCHMARK_ML", "BENCHMARK_ML_Forecaster_DAG"),
    ("BENCHMARK_ML_MULTI_OUTPUT", "BENCHMARK_ML_Forecaster_Multi_Output_DAG"),
    ("DL", "DL_FORECAST_DAG"),
    ("TS_DL", "TS_DL_FORECAST_DAG"),
    ("ML", "ML_FORECAST_DAG"),
]

TEXT_ENUMERATIONS = {
    "AnomalyAlgorithmType": [("DEEPAD", "DeepAD"), ("WINDOWAD", "WindowAD"), ("PREDAD", "PredAD"),
                             ("RELATIONSHIPAD", "RelationshipAD"), ("RECONSTRUCTAD", "ReconstructAD")],
    "AnomalyScoringAlgorithmType": [("IID", "iid"), ("CHISQUARE", "Chi-Square"), ("QSCORE", "Q-Score"),
                                    ("SLIDING_WINDOW", "Sliding-Window"),
                                    ("ADAPTIVE_SLIDING_WINDOW", "Adaptive-Sliding-Window"),
                                    ("CONTEXTUAL_ANOMALY", "Contextual-Anomaly")],
    "AnomalyScoringPredictionType": [("RECENT", "recent"), ("BATCH", "batch"), ("SLIDING", "sliding")],
    "AnomalyExecutionModeType": [("STREAM", "Stream"), ("BATCH", "Batch")],
    "WindowADAlgorithmType": [("ISOLATION_FOREST", "IsolationForest"), ("NEAREST_NEIGHBOR", "NearestNeighbor"),
                              ("NSA", "SyntheticRandomForestTrainer"), ("MIN_COV_DET", "MinCovDet"),
                              ("ANOMALY_ENSEMBLER", "AnomalyEnsembler")],
    "ReconstructADAlgorithmType": [("DNN_AE", "DNN_AutoEncoder"), ("SEQ2SEQ", "Seq2seq_AutoEncoder"),
                                   ("CNN", "CNN_AutoEncoder"), ("DNN_VAE", "DNN_VariationalAutoEncoder")],
    "RelationshipADAlgorithmType": [("COVARIANCE", "Covariance"), ("GMM_L0", "GMM_L0"), ("GMM_L1", "GMM_L1"),
                                    ("MACHINE_TRANSLATION", "MachineTranslation")],
}

ACTIONS = [
    ("AnomalyExecutionModeAction", "AnomalyExecutionModeType"),
    ("AnomalyAlgoAction", "AnomalyAlgorithmType"),
    ("DagAction", "TarnwellType"),
    ("AnomalyScoringAlgoAction", "AnomalyScoringAlgorithmType"),
    ("PredTypeAction", "AnomalyScoringPredictionType"),
    ("AnomalyEstimatorAction", "WindowADAlgorithmType"),
]
ENUMERATIONS = ["TarnwellType", *TEXT_ENUMERATIONS]


# ---- enumerations --------------------------------------------------------------


def test_graph_members_hold_the_very_tarnwell_constants():
    assert [member.name for member in types.TarnwellType] == [name for name, _ in GRAPH_MEMBERS]
    for name, constant in GRAPH_MEMBERS:
        value = types.TarnwellType[name].value
        assert value is getattr(tarnwell, constant) is getattr(types, constant)
        assert types.TarnwellType(value) is types.TarnwellType[name]


def test_graph_members_share_changes_with_tarnwell():
    tarnwell.Extended_ML_Forecast_DAG.append([])
    try:
        assert types.TarnwellType.EXT_ML.value[-1] == [] and len(types.TarnwellType.EXT_ML.value) == 4
    finally:
        tarnwell.Extended_ML_Forecast_DAG.pop()


@pytest.mark.parametrize("missing", ["ML_FORECAST_DAG", "FAST_ML_Forecast_DAG", "DEBUG_DAG", "FAST_ML", "DEBUG"])
def test_graph_lookup_knows_member_names_only(missing):
    with pytest.raises(KeyError):
        types.TarnwellType[missing]


@pytest.mark.parametrize("enumeration", TEXT_ENUMERATIONS)
def test_text_enumerations(enumeration):
    cls = getattr(types, enumeration)
    assert [(member.name, member.value) for member in cls] == TEXT_ENUMERATIONS[enumeration]
    for name, value in TEXT_ENUMERATIONS[enumeration]:
        assert cls(value) is cls[name] and type(cls[name].value) is str


@pytest.mark.parametrize("enumeration, text", [
    ("AnomalyScoringAlgorithmType", "chi-square"),
    ("AnomalyScoringAlgorithmType", "CHISQUARE"),
    ("AnomalyExecutionModeType", "batch"),
    ("AnomalyScoringPredictionType", "Batch"),
    ("WindowADAlgorithmType", "NSA"),
])
def test_lookup_by_value_is_exact(enumeration, text):
    with pytest.raises(ValueError):
        getattr(types, enumeration)(text)


@pytest.mark.parametrize("enumeration", ENUMERATIONS)
def test_enumerations_are_plain_top_level_enum_classes(enumeration):
    cls = getattr(types, enumeration)
    assert cls.__bases__ == (enum.Enum,) and type(cls) is type(enum.Enum)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == (MODULE, enumeration, enumeration)
    assert cls.__doc__ is None
    own = {k for k in vars(cls) if not k.startswith("_")}
    assert own == set(cls.__members__)
    assert len(cls.__members__) == len(list(cls))  # no aliases


def test_namespace_order(python):
    result = python(f"import {MODULE} as t\nprint(*[n for n in vars(t) if not n.startswith('__')])")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [
        "Enum", "ArgumentTypeError", "Action",
        "ML_FORECAST_DAG", "DL_FORECAST_DAG", "TS_DL_FORECAST_DAG", "STATS_FORECAST_DAG",
        "STATS_FORECAST_DAG_Multi_Output_DAG", "Extended_ML_Forecast_DAG", "BENCHMARK_ML_Forecaster_DAG",
        "BENCHMARK_ML_Forecaster_Multi_Output_DAG", *ENUMERATIONS, "lookback_win_type",
        *(action for action, _ in ACTIONS)]
    assert types.Enum is enum.Enum
    assert (types.ArgumentTypeError, types.Action) == (argparse.ArgumentTypeError, argparse.Action)


COUNT_GRAPH_BUILDS = """
import json, sys
from corvane.siblings.zero_model import ZeroModel
built = []
original = ZeroModel.__init__
def counting(self, *args, **kwargs):
    built.append(1)
    original(self, *args, **kwargs)
ZeroModel.__init__ = counting
import corvane.deps.brantu.utils.tarnwell
first_tarnwell = {first_tarnwell}
if first_tarnwell:
    from corvane.deps.brantu.utils import tarnwell
after_tarnwell = len(built)
from corvane.deps.brantu.time_series.utils import types
from corvane.deps.brantu.time_series.utils import types as again
print(json.dumps([after_tarnwell, len(built), types is again,
                  types.TarnwellType.ML.value is sys.modules["corvane.deps.brantu.utils.tarnwell"].ML_FORECAST_DAG]))
"""


def test_importing_types_builds_every_tarnwell_graph_once(python):
    # ZeroModel stands in two graphs (multi-output statistics, debugging): two
    # constructions mean all ten graphs were built once, none twice.
    result = python(COUNT_GRAPH_BUILDS.format(first_tarnwell=False).replace(
        "import corvane.deps.brantu.utils.tarnwell\n", ""))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [0, 2, True, True]
    result = python(COUNT_GRAPH_BUILDS.format(first_tarnwell=True))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [2, 2, True, True]


@pytest.mark.parametrize("setup, error", [
    ("sys.modules['corvane.siblings.deep_regressors'] = None", "ModuleNotFoundError"),
    ("import corvane.deps.brantu.utils.tarnwell as t; del t.DL_FORECAST_DAG",
     "ImportError | cannot import name 'DL_FORECAST_DAG' from 'corvane.deps.brantu.utils.tarnwell'"),
], ids=["tarnwell-fails", "constant-missing"])
def test_types_fails_when_tarnwell_cannot_provide_the_graphs(python, setup, error):
    result = python("import sys\n" + setup + f"""
try:
    import {MODULE}
except Exception as e:
    print(type(e).__name__, "|", e)
    print("{MODULE}" in sys.modules)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(error) and result.stdout.endswith("False\n")


def test_missing_optional_packages_leave_every_graph_member(python):
    result = python(f"""
import sys
sys.modules["corvane.nn"] = None
sys.modules["xgboost"] = None
from {MODULE} import TarnwellType
print([m.name for m in TarnwellType], [len(s) for s in TarnwellType.DL.value], [len(s) for s in TarnwellType.TS_DL.value])
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        str([name for name, _ in GRAPH_MEMBERS]) + " [8, 6, 1, 0] [2, 1, 0]")


# ---- argument actions ------------------------------------------------------------


def parser_with(action, **kwargs):
    parser = argparse.ArgumentParser()
    parser.add_argument("-o", "--option", action=getattr(types, action), **kwargs)
    return parser


@pytest.mark.parametrize("action, enumeration", ACTIONS)
def test_actions_store_the_member_named_by_each_accepted_text(action, enumeration):
    cls = getattr(types, enumeration)
    for member in cls:
        assert parser_with(action).parse_args(["--option", member.name]).option is member
    assert parser_with(action).parse_args([]).option is None


@pytest.mark.parametrize("action, text", [
    ("DagAction", "ext_ml"),
    ("DagAction", "Extended_ML_Forecast_DAG"),
    ("AnomalyExecutionModeAction", "Batch"),
    ("AnomalyExecutionModeAction", "batch"),
    ("PredTypeAction", "Batch"),
    ("PredTypeAction", "batch"),
    ("AnomalyEstimatorAction", "SyntheticRandomForestTrainer"),
    ("AnomalyScoringAlgoAction", "Chi-Square"),
    ("AnomalyAlgoAction", " DEEPAD"),
    ("AnomalyAlgoAction", ""),
])
def test_actions_refuse_values_and_other_texts(action, text):
    with pytest.raises(argparse.ArgumentTypeError) as error:
        parser_with(action).parse_args(["--option", text])
    assert error.value.args == (f"{text} is not allowed.",)


def test_shared_member_name_resolves_per_enumeration():
    assert parser_with("AnomalyExecutionModeAction").parse_args(["-o", "BATCH"]).option.value == "Batch"
    assert parser_with("PredTypeAction").parse_args(["-o", "BATCH"]).option.value == "batch"
    assert parser_with("AnomalyEstimatorAction").parse_args(["-o", "NSA"]).option is types.WindowADAlgorithmType.NSA
    dag = parser_with("DagAction").parse_args(["-o", "EXT_ML"]).option
    assert dag is types.TarnwellType.EXT_ML and dag.value is tarnwell.Extended_ML_Forecast_DAG


def test_several_values_are_refused_by_their_list_text():
    with pytest.raises(argparse.ArgumentTypeError, match=r"^\['ML', 'DL'\] is not allowed\.$"):
        parser_with("DagAction", nargs="+").parse_args(["-o", "ML", "DL"])


@pytest.mark.parametrize("values", [None, 3, ["STREAM"]])
def test_non_text_values_are_refused(values):
    action = types.AnomalyExecutionModeAction(["-o"], "option")
    args = argparse.Namespace(option="before")
    with pytest.raises(argparse.ArgumentTypeError) as error:
        action(None, args, values)
    assert error.value.args == (f"{values} is not allowed.",)
    assert args.option == "before"


def test_last_occurrence_wins_and_a_refusal_keeps_the_earlier_member():
    assert parser_with("DagAction").parse_args(["-o", "ML", "-o", "DL"]).option is types.TarnwellType.DL
    action = types.DagAction(["-o"], "option")
    args = argparse.Namespace(option=None)
    assert action(object(), args, "ML", option_string="--whatever") is None
    with pytest.raises(argparse.ArgumentTypeError):
        action(object(), args, "dl")
    assert args.option is types.TarnwellType.ML


def test_action_reads_its_enumeration_at_call_time(monkeypatch):
    Replacement = enum.Enum("Replacement", {"ONLY": "x"})
    monkeypatch.setattr(types, "AnomalyExecutionModeType", Replacement)
    assert parser_with("AnomalyExecutionModeAction").parse_args(["-o", "ONLY"]).option is Replacement.ONLY


def test_action_errors_while_storing_propagate():
    class Frozen:
        def __setattr__(self, name, value):
            raise AttributeError("frozen")

    with pytest.raises(AttributeError, match="frozen"):
        types.PredTypeAction(["-o"], "option")(None, Frozen(), "RECENT")


@pytest.mark.parametrize("action", [action for action, _ in ACTIONS])
def test_action_classes(action):
    cls = getattr(types, action)
    assert cls.__bases__ == (argparse.Action,)
    assert (cls.__module__, cls.__qualname__) == (MODULE, action)
    assert cls.__doc__ is None
    assert {k for k in vars(cls) if not k.startswith("__")} == set()
    assert "__init__" not in vars(cls)
    call = cls.__call__
    assert call.__qualname__ == f"{action}.__call__"
    assert str(inspect.signature(call)) == "(self, parser, args, values, option_string=None)"


@pytest.mark.parametrize("args, kwargs", [
    ((None, None), {}),
    ((None, None, None, None, None), {}),
    ((None, None, "STREAM"), {"option_strings": "-o"}),
])
def test_action_call_argument_errors(args, kwargs):
    action = types.AnomalyExecutionModeAction(["-o"], "option")
    with pytest.raises(TypeError):
        action(*args, **kwargs)


def test_action_call_by_keywords():
    action = types.AnomalyExecutionModeAction(["-o"], "option")
    args = argparse.Namespace()
    assert action(parser=None, args=args, values="STREAM", option_string="-o") is None
    assert args.option is types.AnomalyExecutionModeType.STREAM


# ---- look-back converter ----------------------------------------------------------


class Indexable:
    def __index__(self):
        return 5


@pytest.mark.parametrize("text, expected", [
    ("12", 12), ("-3", -3), ("0", 0), (" 7 ", 7), ("+4", 4), (7.9, 7), (-2.5, -2), (True, 1), (Indexable(), 5),
])
def test_lookback_converts_to_int(text, expected):
    result = types.lookback_win_type(text)
    assert type(result) is int and result == expected


def test_lookback_keeps_ints_and_auto_as_the_very_objects():
    big = 10 ** 30
    assert types.lookback_win_type(big) is big
    auto = "".join(["au", "to"])
    assert types.lookback_win_type(auto) is auto
    assert types.lookback_win_type(x="auto") == "auto"


@pytest.mark.parametrize("value, cause", [
    ("AUTO", ValueError), ("Auto", ValueError), (" auto", ValueError), ("auto ", ValueError),
    ("3.5", ValueError), ("", ValueError), (None, TypeError), (float("inf"), OverflowError),
    (float("nan"), ValueError), ([], TypeError),
])
def test_lookback_refusals(value, cause):
    with pytest.raises(argparse.ArgumentTypeError) as error:
        types.lookback_win_type(value)
    assert error.value.args == ("Lookback window should either be 'auto' or an integer.",)
    assert type(error.value.__context__) is cause


def test_lookback_restores_the_callers_handled_exception():
    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert types.lookback_win_type("auto") == "auto"
        assert sys.exc_info()[1] is outer
        with pytest.raises(argparse.ArgumentTypeError) as error:
            types.lookback_win_type("x")
        assert type(error.value.__context__) is ValueError
        assert sys.exc_info()[1] is outer


def test_lookback_equality_errors_propagate():
    class Strange:
        def __int__(self):
            raise ValueError("no int")

        def __eq__(self, other):
            raise RuntimeError("no comparison")

    with pytest.raises(RuntimeError, match="no comparison"):
        types.lookback_win_type(Strange())


def test_lookback_lets_interrupts_through():
    # An interrupt is no failed conversion: it must not turn into a usage error.
    class Interrupted:
        def __int__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        types.lookback_win_type(Interrupted())


def test_lookback_as_an_argparse_type():
    parser = argparse.ArgumentParser(exit_on_error=False)
    parser.add_argument("--lookback", type=types.lookback_win_type)
    assert parser.parse_args(["--lookback", "24"]).lookback == 24
    assert parser.parse_args(["--lookback", "auto"]).lookback == "auto"
    with pytest.raises(argparse.ArgumentError, match="Lookback window should either be 'auto' or an integer."):
        parser.parse_args(["--lookback", "soon"])


def test_lookback_signature():
    params = list(inspect.signature(types.lookback_win_type).parameters.values())
    assert [(p.name, p.kind, p.default) for p in params] == [
        ("x", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)]
    with pytest.raises(TypeError):
        types.lookback_win_type()
