"""The incident runner mossgrave: module body, Task and Ground-truth files,
the Incident table, the similarity and scoring functions, and the command
(option table, set-up, task loop, Result files, profiler) on a recording
stand-in search engine (tests/standins/window_search.py)."""
import contextlib
import datetime as dt
import fnmatch
import importlib
import io
import json
import os
import pickle
import stat
import sys
import time
import warnings

import numpy as np
import pandas as pd
import pytest
from nltk.translate.bleu_score import sentence_bleu

from conftest import (PIPELINE, SAME_FILE_SPELLINGS, SPECIAL_FILES, STANDINS, folder_state, folder_state_and_times,
                      make_special_file, run_as_main, same_file_as)

# NLTK's BLEU warns of missing higher-order overlaps; the runner silences it.
pytestmark = pytest.mark.filterwarnings("ignore::UserWarning:nltk.translate.bleu_score")

NAME = PIPELINE + ".mossgrave"
FUNCTIONS = ["sub_select", "incident_desconly_pairwise_bleu", "listify_hostname", "distance_hostnames",
             "incident_descandhostnames_pairwise_bleu", "find_incident_indices", "return_similarity_scores",
             "obtain_datacenter", "compute_dropped_score", "read_task_file"]
COLUMNS = ["Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe", "Incident Status",
           "Incident Short Description", "Incident Number"]


def import_with_standin_engine():
    """Imports mossgrave with the stand-in engine, leaving sys.modules, sys.path
    and the warning filters as they were (the module installs "ignore")."""
    saved = sys.modules.pop("window_search", None)
    sys.path.insert(0, str(STANDINS))
    try:
        with warnings.catch_warnings():
            return importlib.import_module(NAME)
    finally:
        sys.path.remove(str(STANDINS))
        sys.modules.pop("window_search", None)
        if saved is not None:
            sys.modules["window_search"] = saved


mossgrave = import_with_standin_engine()


def quiet(f, *args, **kwargs):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = f(*args, **kwargs)
    return result, out.getvalue().splitlines()


def bleu(references, hypothesis):
    return sentence_bleu(references, hypothesis, weights=(1, 0, 0, 0))


# ----------------------------------------------------------------- module body

def test_library_import_binds_names_in_order_prints_nothing_and_ignores_warnings(python):
    result = python(f"""
        import sys, warnings
        sys.path.insert(0, {str(STANDINS)!r})
        import {NAME} as m
        print(list(vars(m))[list(vars(m)).index("os"):])
        print(warnings.filters[0][0], warnings.filters[0][2].__name__, m.__name__)
        warnings.warn("should be silenced", RuntimeWarning)
    """)
    assert result.returncode == 0, result.stderr
    names, filters = result.stdout.splitlines()
    assert eval(names) == ["os", "pd", "argparse", "tm", "SearchAndRankWindowedEmbeddings", "EXP_STATIC_EMBEDDINGS",
                           "EXP_ONE_HOT_ENCODINGS", "json", "np", "nltk", "sentence_bleu", "PorterStemmer", "re",
                           "pickle", "warnings", "cProfile", "pstats", *FUNCTIONS]
    assert filters == f"ignore Warning {NAME}"
    assert result.stderr == ""


def test_functions_take_their_parameters_by_position_or_keyword():
    import inspect
    signature = inspect.signature(mossgrave.compute_dropped_score)
    assert list(signature.parameters) == ["r", "incident_index_of_interest", "interval_before", "interval_after",
                                          "df_select", "verbose"]
    assert signature.parameters["verbose"].default is True
    assert list(inspect.signature(mossgrave.return_similarity_scores).parameters)[-1] == "verbose"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'dataseries'"):
        mossgrave.sub_select("NaT")


# ----------------------------------------------------------------- Task file

@pytest.mark.parametrize("content, tasks", [
    ("", []),
    ("\n   \n\t\n", []),
    ("INC1 dc1\n", [["INC1", "dc1"]]),
    ("  INC1\t\t dc1  \r\nINC2   dc2", [["INC1", "dc1"], ["INC2", "dc2"]]),
    ("INC1 dc1\nINC1 dc1\n", [["INC1", "dc1"], ["INC1", "dc1"]]),
])
def test_read_task_file(tmp_path, content, tasks):
    fn = tmp_path / "tasks.txt"
    fn.write_bytes(content.encode())
    result, lines = quiet(mossgrave.read_task_file, str(fn))
    assert result == tasks
    assert lines == [f"INFO: Read {len(tasks)} tasks from file {fn}"]


@pytest.mark.parametrize("content, line, found", [
    ("INC1 dc1\nINC2 dc2\nINC3 dc3 extra\n", 3, 3),
    ("\nlonely\n", 2, 1),
])
def test_read_task_file_refuses_lines_without_two_fields(tmp_path, content, line, found):
    fn = tmp_path / "tasks.txt"
    fn.write_text(content)
    with pytest.raises(RuntimeError) as error:
        quiet(mossgrave.read_task_file, str(fn))
    assert str(error.value) == f"ERROR: expecting 2 entries on line {line} of file {fn} (but found {found})"


def test_read_task_file_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        mossgrave.read_task_file(str(tmp_path / "absent.txt"))


# ----------------------------------------------------------------- similarity

DESCRIPTIONS = ["Disk full on servers", "disk is full", "Network down!", "", "Server01 crashed 3 times"]
HOSTNAMES = [["srv-xyz07.ab12.local"], ["web1.ab12.abc01"], [], [], ["h1.site1", "h2.abc12x", "h3.abc12x", "nodot"]]


@pytest.mark.parametrize("index, tokens", [
    (0, ["xyz", "07", "ab", "12"]),
    (1, ["we", "b1", "ab", "12", "abc", "01"]),
    (2, []),
    (4, ["abc", "12", "abc", "12"]),
])
def test_listify_hostname(index, tokens):
    assert mossgrave.listify_hostname(index, HOSTNAMES) == tokens


@pytest.mark.parametrize("hostname, tokens", [
    ("abc12def34", ["abc", "12"]),          # only the first match of a part
    ("ABC12.éabc12", ["ABC", "12", "abc", "12"]),  # either case; non-ASCII letters are not letters
    ("a..bcde", ["bc", "de"]),              # empty parts count as parts and yield nothing
])
def test_listify_hostname_pattern(hostname, tokens):
    assert mossgrave.listify_hostname(0, [[hostname]]) == tokens


def test_descandhostnames_bleu_matches_nltk():
    # Stemmed alphabetic words, then host-name tokens; words with digits and punctuation are dropped.
    expected_refs = [["disk", "full", "on", "server", "xyz", "07", "ab", "12"], ["disk", "is", "full", "we", "b1", "ab", "12", "abc", "01"]]
    expected_hyp = ["crash", "time", "abc", "12", "abc", "12"]
    score, lines = quiet(mossgrave.incident_descandhostnames_pairwise_bleu, [0, 1], 4, DESCRIPTIONS, HOSTNAMES)
    assert lines == [str(expected_refs), str(expected_hyp)]
    assert score == pytest.approx(bleu(expected_refs, expected_hyp), abs=0) and isinstance(score, float)
    assert score > 0  # the shared datacenter code counts although no word is shared


@pytest.mark.parametrize("verbose, prints", [(True, True), (1, True), (2, False), ("yes", False), (False, False)])
def test_descandhostnames_bleu_verbose_is_compared_with_true(verbose, prints):
    score, lines = quiet(mossgrave.incident_descandhostnames_pairwise_bleu, [1], 0, DESCRIPTIONS, HOSTNAMES, verbose)
    assert bool(lines) == prints
    assert score == bleu([["disk", "is", "full", "we", "b1", "ab", "12", "abc", "01"]],
                         ["disk", "full", "on", "server", "xyz", "07", "ab", "12"])


def test_descandhostnames_bleu_without_references_is_integer_zero():
    score, lines = quiet(mossgrave.incident_descandhostnames_pairwise_bleu, [], 0, DESCRIPTIONS, HOSTNAMES)
    assert score == 0 and type(score) is int
    assert lines == ["[]", "['disk', 'full', 'on', 'server', 'xyz', '07', 'ab', '12']"]


def test_empty_descriptions_go_to_bleu_empty():
    score, _ = quiet(mossgrave.incident_descandhostnames_pairwise_bleu, [0], 3, DESCRIPTIONS, HOSTNAMES)
    assert score == bleu([["disk", "full", "on", "server", "xyz", "07", "ab", "12"]], []) == 0
    score, _ = quiet(mossgrave.incident_descandhostnames_pairwise_bleu, [3, 1], 0, DESCRIPTIONS, HOSTNAMES)
    assert score == bleu([[], ["disk", "is", "full", "we", "b1", "ab", "12", "abc", "01"]],
                         ["disk", "full", "on", "server", "xyz", "07", "ab", "12"])


def test_desconly_bleu_prints_last_reference_and_hypothesis():
    score, lines = quiet(mossgrave.incident_desconly_pairwise_bleu, [2, 1], 0, DESCRIPTIONS)
    assert lines == ["['disk', 'is', 'full']", "['disk', 'full', 'on', 'server']"]
    assert score == bleu([["network", "down"], ["disk", "is", "full"]], ["disk", "full", "on", "server"])


def test_desconly_bleu_without_references_is_zero():
    score, lines = quiet(mossgrave.incident_desconly_pairwise_bleu, [], 0, DESCRIPTIONS)
    assert score == 0
    assert lines == ["[]", "['disk', 'full', 'on', 'server']"]


class CountingTokenizer:
    def __init__(self, tokenize):
        self.tokenize, self.texts = tokenize, []

    def __call__(self, text):
        self.texts.append(text)
        return self.tokenize(text)


def test_scoring_tokenizes_each_description_once(monkeypatch):
    import nltk
    counting = CountingTokenizer(nltk.word_tokenize)
    monkeypatch.setattr(nltk, "word_tokenize", counting)
    starts = [pd.Timestamp("2026-03-01 12:00"), pd.Timestamp("2026-03-01 12:30"), pd.Timestamp("2026-03-01 13:00")]
    table = incident_table(starts, ["Disk full on servers", "disks are full", "power cut"], [["a.abc01"], [], []])
    windows = [[0.05 * i, 0, converted(starts[0])] for i in range(10)]
    expected = bleu([["disk", "are", "full"], ["power", "cut"]], ["disk", "full", "on", "server", "abc", "01"])
    for _ in range(2):
        score, _ = quiet(mossgrave.compute_dropped_score, windows, 0, 3600.0, 3600.0, table, verbose=False)
        assert score == pytest.approx(expected)
    assert sorted(counting.texts) == sorted(table["Description w/o hostnames"])


@pytest.mark.parametrize("replace, tokens", [
    ("tokenizer", ["full", "disk"]),
    ("stemmer class", ["disks!", "full!"]),
    ("stem method", ["di", "fu"]),
])
def test_a_replaced_tokenizer_or_stemmer_takes_effect_at_the_next_call(monkeypatch, replace, tokens):
    import types
    import nltk
    from nltk.stem import PorterStemmer
    descriptions = ["Disks full"]
    assert quiet(mossgrave.incident_desconly_pairwise_bleu, [0], 0, descriptions)[1] == [str(["disk", "full"])] * 2
    if replace == "tokenizer":
        monkeypatch.setattr(nltk, "word_tokenize", lambda text: text.split()[::-1])
    elif replace == "stemmer class":
        monkeypatch.setattr(mossgrave, "PorterStemmer", lambda: types.SimpleNamespace(stem=lambda word: word + "!"))
    else:
        monkeypatch.setattr(PorterStemmer, "stem", lambda self, word: word[:2])
    assert quiet(mossgrave.incident_desconly_pairwise_bleu, [0], 0, descriptions)[1] == [str(tokens)] * 2


def test_another_text_at_a_known_position_is_worked_out_anew():
    for descriptions, tokens in [(["disks full"], ["disk", "full"]), (["power cut"], ["power", "cut"]),
                                 (["disks full"], ["disk", "full"])]:
        for index1_list, index2 in [([0], 0), ([-1], np.int64(0))]:
            _, lines = quiet(mossgrave.incident_desconly_pairwise_bleu, index1_list, index2, descriptions)
            assert lines == [str(tokens)] * 2


@pytest.mark.parametrize("i, j, expected", [
    (0, 0, 1.0),
    (0, 1, 2 / 8),  # {xyz, 07, ab, 12} and {we, b1, ab, 12, abc, 01}
    (4, 1, 2 / 6),  # repeated tokens count once
    (0, 2, 0.0),
    (2, 3, 0.0),    # no tokens on either side: nothing shared
])
def test_distance_hostnames(i, j, expected):
    value, lines = quiet(mossgrave.distance_hostnames, i, j, HOSTNAMES)
    assert value == expected and isinstance(value, float)
    assert lines == [str(mossgrave.listify_hostname(i, HOSTNAMES)), str(mossgrave.listify_hostname(j, HOSTNAMES))]


def test_obtain_datacenter():
    table = pd.DataFrame({"hostnames": [[], ["h1.site1", "h2.abc12x", "h3.abc12x", "nodot", "x.ABC34"]]})
    codes, lines = quiet(mossgrave.obtain_datacenter, 1, table)
    assert codes == ["abc12", "ABC34"]
    assert lines == [str(table["hostnames"][1]), "['abc12', 'ABC34']"]
    codes, lines = quiet(mossgrave.obtain_datacenter, 1, table, verbose=False)
    assert lines == [str(table["hostnames"][1])]


# ----------------------------------------------------------------- time filter and scoring

def converted(ts):
    return time.mktime(ts.timetuple()) - 18000


def test_sub_select():
    values = pd.Series([pd.Timestamp("2026-01-01"), pd.NaT, pd.Timestamp("2026-01-02")])
    assert mossgrave.sub_select("NaT", values) == [0, 2]
    assert mossgrave.sub_select("x", ["x", "y", 3]) == [1, 2]


def test_find_incident_indices_bounds_missing_and_fractions():
    starts = pd.Series([pd.Timestamp("2026-03-01 12:00:00.700"), pd.NaT, pd.Timestamp("2026-03-01 14:00"),
                        pd.Timestamp("2026-03-01 10:00")])
    t0, t2 = converted(starts[0]), converted(starts[2])
    assert mossgrave.find_incident_indices(starts, t0, t2) == [0, 2]      # both bounds inclusive, fraction dropped
    assert mossgrave.find_incident_indices(starts, t0 + 0.5, t2 - 1) == []
    assert mossgrave.find_incident_indices(starts, -1e12, 1e12) == [0, 2, 3]  # no outage start: near no window


@pytest.mark.parametrize("tz", ["UTC", "EST5EDT", "Asia/Kolkata"])
def test_find_incident_indices_reads_a_datetime_column_like_its_values(python, tz):
    # Across a daylight-saving change, before the epoch, with fractions and a missing value.
    result = python(f"""
        import os, sys, time
        os.environ["TZ"] = {tz!r}; time.tzset()
        import numpy as np, pandas as pd
        sys.path.insert(0, {str(STANDINS)!r})
        import {NAME} as m
        starts = pd.Series(pd.to_datetime(["2026-03-08 01:59:59.9", "2026-03-08 02:30", "2026-03-08 03:00", None,
                                           "1969-12-31 23:59:58.5", "2026-11-01 01:30"]))
        for t in starts.dropna():
            t0 = time.mktime(t.timetuple()) - 18000
            on_column = m.find_incident_indices(starts, t0, t0)
            on_values = m.find_incident_indices(list(starts), t0, t0)
            on_array = m.find_incident_indices(starts.to_numpy(), t0, t0)
            assert on_column == on_values == on_array and on_column, (t, on_column, on_values, on_array)
        print("ok")
    """)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr


def incident_table(starts, descriptions, hostnames):
    return pd.DataFrame({"Outage Start": starts, "hostnames": pd.Series(hostnames, dtype=object),
                         "Description w/o hostnames": descriptions})


def test_return_similarity_scores_leaves_out_the_incident_itself():
    starts = [pd.Timestamp("2026-03-01 12:00"), pd.Timestamp("2026-03-01 12:30"), pd.Timestamp("2026-03-02 12:00")]
    table = incident_table(starts, ["disk full", "disk full", "power cut"], [["a.abc01"], ["a.abc01"], []])
    t = converted(starts[0])
    args = (table["Outage Start"], table["hostnames"], table["Description w/o hostnames"])
    scores, lines = quiet(mossgrave.return_similarity_scores, 0, [t, t, t + 86400], 3600.0, 3600.0, *args, verbose=False)
    # The twin incident 1 is near the first two windows; incident 2 only near the third.
    assert scores == [1.0, 1.0, bleu([["power", "cut"]], ["disk", "full", "abc", "01"])] and lines == []
    alone = incident_table(starts[:1], ["disk full"], [["a.abc01"]])
    scores, _ = quiet(mossgrave.return_similarity_scores, 0, [t], 3600, 3600, alone["Outage Start"], alone["hostnames"],
                      alone["Description w/o hostnames"], verbose=False)
    assert scores == [0] and type(scores[0]) is int


def test_return_similarity_scores_calls_a_replaced_time_filter_for_each_end_time(monkeypatch):
    calls = []

    def only_incident_1(series, start, end):
        calls.append((series.name, start, end))
        return [1]

    monkeypatch.setattr(mossgrave, "find_incident_indices", only_incident_1)
    table = incident_table([pd.NaT] * 3, ["disk full", "disk full", "power cut"], [[], [], []])
    scores, _ = quiet(mossgrave.return_similarity_scores, 0, [100.0, 200.0], 10.0, 20.0, table["Outage Start"],
                      table["hostnames"], table["Description w/o hostnames"], verbose=False)
    assert scores == [1.0, 1.0]
    assert calls == [("Outage Start", 90.0, 120.0), ("Outage Start", 190.0, 220.0)]


@pytest.mark.parametrize("distances, scores, expected", [
    ([0.2, 0.6], [0.5, 0.5], 0.5),
    ([0.2, 0.6], [1, 0], 0.8 / 1.2),
    ([0.0], [0.25], 0.25),
    ([1.0, 0.5], [0.9, 0.3], 0.3),          # weight 0 leaves the numerator alone
    ([1.5, 0.0], [1.0, 0.5], (-0.5 + 0.5) / 0.5),  # weights are not clipped
    ([1.0, -1.0], [0.2, 0.6], 0.4),         # weights summing to zero: the plain mean
    ([1.5, 0.5], [0.2, 0.6], 0.4),
])
def test_compute_dropped_score_worked_examples(monkeypatch, distances, scores, expected):
    calls = []

    def fake_scores(*args, verbose):
        calls.append((args, verbose))
        return scores

    monkeypatch.setattr(mossgrave, "return_similarity_scores", fake_scores)
    table = incident_table([pd.NaT], ["x"], [[]])
    r = [[d, 0, 1000.0 + i] for i, d in enumerate(distances)]
    value, lines = quiet(mossgrave.compute_dropped_score, r, 0, 10.0, 20.0, table, verbose=False)
    assert value == pytest.approx(expected) and np.isfinite(value) and lines == []
    (index, end_times, before, after, *columns), verbose = calls[0]
    assert (index, end_times, before, after, verbose) == (0, [1000.0 + i for i in range(len(r))], 10.0, 20.0, False)
    assert [c.name for c in columns] == ["Outage Start", "hostnames", "Description w/o hostnames"]


def test_compute_dropped_score_verbose_lines(monkeypatch):
    monkeypatch.setattr(mossgrave, "return_similarity_scores", lambda *a, verbose: [1, 0])
    value, lines = quiet(mossgrave.compute_dropped_score, [[0.2, 0, 0], [-0.6, 0, 0]], 0, 1, 1, incident_table([pd.NaT], ["x"], [[]]))
    assert lines == ["Scores of various intervals", "[1, 0]", "Distances of corresponding intervals in the embedding space",
                     str([1 - 0.2, 1 - 0.6]), "Weighted Similarity score after dropping", str(value)]


def test_compute_dropped_score_refuses_an_empty_window_list():
    with pytest.raises(ValueError, match="at least one window"):
        mossgrave.compute_dropped_score([], 0, 1, 1, incident_table([pd.NaT], ["x"], [[]]))


# ----------------------------------------------------------------- Ground-truth file

class Gadget:
    def __reduce__(self):
        return (os.system, ("echo owned",))


@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_ground_truth_plain_data_loads(tmp_path, protocol):
    records = [("INC1", None, "a"), ["INC1", 1, np.int64(7)], ("INC2", {1, 2}, b"x"), ("INC1", 0.5, np.arange(3))]
    fn = tmp_path / "gt.pkl"
    fn.write_bytes(pickle.dumps(records, protocol=protocol))
    result = run_standin_command(tmp_path, [], tasks="", extra=["-gt_file", fn],
                                 after="print(repr(module.gt_dict['INC1'][:2]), sorted(module.gt_dict))")
    assert result.returncode == 0, result.stderr
    assert f"INFO: Loaded 4 entries from ground-truth file {fn}" in result.stdout
    assert "INFO: Early-stopping due to no hits ACTIVE!" in result.stdout
    assert "['a', 7] ['INC1', 'INC2']" in result.stdout


RECORD_REFUSED = "TypeError: ERROR: record {} of ground-truth file {{fn}} must be a sequence " \
                 "(incident id, anything, hit alert), not a {}"


@pytest.mark.parametrize("payload, refused", [
    (Gadget(), "posix.system"),
    ([("INC1", 0, dt.date(2026, 1, 1))], "datetime.date"),
])
def test_ground_truth_refuses_other_globals(tmp_path, payload, refused):
    fn = tmp_path / "gt.pkl"
    fn.write_bytes(pickle.dumps(payload))
    result = run_standin_command(tmp_path, [], extra=["-gt_file", fn])
    assert result.returncode != 0
    assert "owned" not in result.stdout
    assert f"UnpicklingError: ERROR: ground-truth file {fn} refers to {refused}, which is not plain data" in result.stderr
    assert "INFO: Loaded" not in result.stdout


@pytest.mark.parametrize("payload, protocol, error", [
    # Text, bytes and mappings would be read as records of single characters or keys.
    ({"INC1000001": 1}, 4, "TypeError: ERROR: ground-truth file {fn} must hold a list of records, not a dict"),
    ("INC1 0 a", 4, "TypeError: ERROR: ground-truth file {fn} must hold a list of records, not a str"),
    (b"INC1 0 a", 4, "TypeError: ERROR: ground-truth file {fn} must hold a list of records, not a bytes"),
    (bytearray(b"INC1 0 a"), 5, "TypeError: ERROR: ground-truth file {fn} must hold a list of records, not a bytearray"),
    (bytearray(b"INC1 0 a"), 2, "TypeError: ERROR: ground-truth file {fn} must hold a list of records, not a bytearray"),
    (["INC1 0 a"], 4, RECORD_REFUSED.format(0, "str")),
    ([("INC1", 0, "a"), b"INC1 0 a"], 4, RECORD_REFUSED.format(1, "bytes")),
    ([{0: "INC1", 2: "a"}], 4, RECORD_REFUSED.format(0, "dict")),
    ([np.str_("INC1 0 a")], 4, RECORD_REFUSED.format(0, "numpy.str_")),
    # Objects without a length hold no records, and objects that cannot be indexed are none.
    (5, 4, "TypeError: ERROR: ground-truth file {fn} must hold a list of records, not a int (it has no length)"),
    (1.5, 4, "TypeError: ERROR: ground-truth file {fn} must hold a list of records, not a float (it has no length)"),
    (True, 2, "TypeError: ERROR: ground-truth file {fn} must hold a list of records, not a bool (it has no length)"),
    (None, 4, "TypeError: ERROR: ground-truth file {fn} must hold a list of records, not a NoneType (it has no length)"),
    (np.array(3), 4, "TypeError: ERROR: ground-truth file {fn} must hold a list of records, not a numpy.ndarray "
                     "(it has no length)"),
    ([("INC1", 0, "a"), 7], 4, RECORD_REFUSED.format(1, "int")),
    ([None], 2, RECORD_REFUSED.format(0, "NoneType")),
    ([{"INC1", 0, "a"}], 4, RECORD_REFUSED.format(0, "set")),
    # ... while a record too short keeps failing as it did
    ([("INC1", 0)], 4, "IndexError: tuple index out of range"),
    # Records the search could not use, refused as the file is read.
    ([("INC1", 0, "a"), (["INC1"], 0, "a")], 4, "TypeError: ERROR: record 1 of ground-truth file {fn} has an incident id "
                                                "that cannot be a key (TypeError: unhashable type: 'list')"),
    ([("INC1", 0, 10**6000)], 4, "ValueError: ERROR: record 0 of ground-truth file {fn} has a hit alert without a text "
                                 "form, which the search compares (ValueError: Exceeds the limit (4300 digits) for "
                                 "integer string conversion; use sys.set_int_max_str_digits() to increase the limit)"),
    ([("INC1", 0, "a"), ("INC1", 0, {"id": 10**6000})], 2, "ValueError: ERROR: record 1 of ground-truth file {fn} has a "
                                                          "hit alert without a text form, which the search compares "
                                                          "(ValueError: Exceeds the limit"),
    ([("INC1", 0, np.zeros(1, "i8").view("M8"))], 4, "ValueError: ERROR: record 0 of ground-truth file {fn} has a hit "
                                                     "alert without a text form, which the search compares (ValueError: "
                                                     "Cannot convert a NumPy datetime value other than NaT with generic "
                                                     "units)"),
])
def test_ground_truth_of_another_form_is_refused(tmp_path, payload, protocol, error):
    fn = tmp_path / "gt.pkl"
    fn.write_bytes(pickle.dumps(payload, protocol=protocol))
    result = run_standin_command(tmp_path, [], extra=["-gt_file", fn])
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1].startswith(error.format(fn=fn))
    assert ("INFO: Loaded" in result.stdout) == isinstance(payload, list)
    assert engine_calls(tmp_path) == []
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("data, error", [
    (b"not a pickle\n", "_pickle.UnpicklingError: ERROR: ground-truth file {fn} could not be unpickled "
                        "(UnpicklingError: invalid load key, 'n'.); refusing to load it."),
    (pickle.dumps([("INC1", 0, "a")])[:-3], "_pickle.UnpicklingError: ERROR: ground-truth file {fn} is cut short "
                                            "(pickle data was truncated); refusing to load it."),
    (b"", "EOFError: ERROR: ground-truth file {fn} is empty (Ran out of input); refusing to load it."),
])
def test_ground_truth_file_that_is_no_pickle_is_refused_naming_it(tmp_path, data, error):
    fn = tmp_path / "gt.pkl"
    fn.write_bytes(data)
    result = run_standin_command(tmp_path, [], extra=["-gt_file", fn])
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == error.format(fn=fn)
    assert "INFO: Loaded" not in result.stdout and not (tmp_path / "out").exists()


@pytest.mark.parametrize("payload", [
    (("INC1", 0, "a"), ("INC2", 0, "b"), ["INC1", 0, "c"]),
    {("INC1", 0, "a"), ("INC2", 0, "b"), ("INC1", 1, "c")},
    np.array([["INC1", "0", "a"], ["INC2", "0", "b"], ["INC1", "0", "c"]]),
    [np.array(["INC1", "0", "a"]), np.array(["INC2", "0", "b"]), np.array(["INC1", "0", "c"])],
])
def test_ground_truth_records_may_be_any_indexable_sequences(tmp_path, payload):
    fn = tmp_path / "gt.pkl"
    fn.write_bytes(pickle.dumps(payload))
    result = run_standin_command(tmp_path, [], tasks="", extra=["-gt_file", fn],
                                 after="print(sorted(map(str, module.gt_dict)), sorted(map(str, module.gt_dict['INC1'])))")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "['INC1', 'INC2'] ['a', 'c']"


# ----------------------------------------------------------------- the command, on the stand-in engine

def write_incidents(path, rows, dtype=None):
    """Writes an incident spreadsheet; each row is a dict over COLUMNS (missing keys are empty).
    With dtype=object, every value is written as it is given (text that reads as a date stays text)."""
    table = pd.DataFrame([{c: row.get(c) for c in COLUMNS} for row in rows], columns=COLUMNS, dtype=dtype)
    table.to_excel(path, index=False, engine="openpyxl")
    return path


T0 = dt.datetime(2026, 3, 1, 12, 0)
INCIDENTS = [
    {"Outage Start": T0, "Opened Date": T0 + dt.timedelta(minutes=5), "Incident Number": "INC1",
     "Incident Short Description": "srv01.abc01.net disk full on servers"},
    {"Outage Start": T0, "Opened Date": None, "Incident Number": "INC0",
     "Incident Short Description": "dropped: never opened"},
    {"Outage Start": T0 + dt.timedelta(hours=30), "Opened Date": T0 + dt.timedelta(hours=30), "Incident Number": "INC2",
     "Incident Short Description": "db02.abc01.net disk full again"},
    {"Outage Start": None, "Opened Date": T0 + dt.timedelta(hours=40), "Incident Number": "INC3",
     "Incident Short Description": None},
]


def end_time_near(hours_after_t0):
    """A window end time at which the converted outage time of an incident
    starting `hours_after_t0` after T0 lies."""
    return converted(T0 + dt.timedelta(hours=hours_after_t0))


# Stand-in engines that change one thing of the plain one (each formatted
# with the plain one's path).
PLAIN_ENGINE = """
import importlib.util
_spec = importlib.util.spec_from_file_location("plain_standin", {standin!r})
_plain = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_plain)
EXP_ONE_HOT_ENCODINGS, EXP_STATIC_EMBEDDINGS = _plain.EXP_ONE_HOT_ENCODINGS, _plain.EXP_STATIC_EMBEDDINGS
"""

# Its own error for a window without alerts: a scripted error whose text
# starts with "empty:" is raised as that error.
ENGINE_WITH_EMPTY_WINDOW_ERROR = PLAIN_ENGINE + """


class EmptyWindowError(ValueError):
    pass


class SearchAndRankWindowedEmbeddings(_plain.SearchAndRankWindowedEmbeddings):
    def search_drop_each(self, t, **options):
        try:
            return super().search_drop_each(t, **options)
        except ValueError as error:
            if str(error).startswith("empty:"):
                raise EmptyWindowError(str(error)) from None
            raise
"""


def run_standin_command(tmp_path, results, *, tasks="INC1 abc01\n", extra=(), after="", incidents=INCIDENTS,
                        optimize=False, reject=(), empty_window_error=False, engine_source=None, tz="EST5"):
    """Runs mossgrave as the main program on the stand-in engine, scripted
    with `results`; the engine's calls go to tmp_path/calls.jsonl. With
    `empty_window_error`, the engine has its own error for an empty window;
    `engine_source` replaces the engine (see PLAIN_ENGINE). Runs under the
    time zone `tz` (the one a spreadsheet in UTC needs)."""
    engine = STANDINS
    if empty_window_error:
        engine_source = ENGINE_WITH_EMPTY_WINDOW_ERROR
    if engine_source is not None:
        engine = tmp_path / "engine"
        engine.mkdir(exist_ok=True)
        (engine / "window_search.py").write_text(engine_source.format(standin=str(STANDINS / "window_search.py")))
    (tmp_path / "tasks.txt").write_text(tasks)
    if not (tmp_path / "incidents.xlsx").exists():
        write_incidents(tmp_path / "incidents.xlsx", incidents)
    (tmp_path / "pack").mkdir(exist_ok=True)
    script = {"standin": {"log": str(tmp_path / "calls.jsonl"), "results": results, "reject_constraints": list(reject)}}
    (tmp_path / "pack" / "config.json").write_text(json.dumps(script))
    argv = ["-taskfn", "tasks.txt", "-outdir", "out", "-incfn", "incidents.xlsx", "-alertfn", "alerts.json",
            "-cachefn", "cache.npz", "-packdir", "pack", "-alert_winlen", "2.5", *extra]
    return run_as_main(NAME, argv, path_first=engine, after=after, cwd=tmp_path, optimize=optimize, env={"TZ": tz})


def engine_calls(tmp_path):
    path = tmp_path / "calls.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


ZONE_LINE = 'INFO: "Outage Start" is read as local time less five hours; local time (TZ=EST5) is UTC-05:00 at the ' \
            'outage starts'
SETUP_LINES = ["INFO: Using speedy version of mmd (corvane._mmd)...", "INFO: Read 1 tasks from file tasks.txt",
               'INFO: Creating folder "out"', 'INFO: All results will be dumped in directory "out"',
               "INFO: Using MMD alphas = [0.1, 0.5]", "INFO: Reading incident file incidents.xlsx", "3", "3", ZONE_LINE]


def test_help_lists_the_options_and_does_nothing_else(tmp_path):
    result = run_as_main(NAME, ["-h"], path_first=STANDINS, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    text = " ".join(result.stdout.split())
    for expected in ["usage: mossgrave [-h] -taskfn <fn> -outdir <dir> -incfn <fn> -alertfn <fn>","Runner of Incident-Ticket Search'n'Rank (SPEEDY version).",
                     r"Task file. Format: <incid> <datacenter>\n",
                     '-mmdlibv <str>, --mmdlibv <str> Which library version for mmd calculation: currently supporting only "v2" (corvane._mmd)',
                     "-experimental_baseline_mode EXPERIMENTAL_BASELINE_MODE, --experimental_baseline_mode EXPERIMENTAL_BASELINE_MODE",
                     "-alert_winlen <float>, --alert-winlen <float>",
                     "this option allows you to specifythe config"]:
        assert expected in text
    assert os.listdir(tmp_path) == []


def test_option_table_and_defaults(tmp_path):
    result = run_standin_command(tmp_path, [], tasks="", after="""
        import json
        table = [[a.option_strings, a.dest, a.required, a.default, a.metavar, a.type, a.help]
                 for a in module.parser._actions]
        print(json.dumps(table))
        print([module.incident_hours_before, module.incident_hours_after, module.subsample_search, module.pca_dim,
               module.experimental_baseline_mode, module.gt_dict, module.mmd_alphas, module.profiler,
               module.alert_winlen_hours, module.packfn, module.tasks])
    """)
    assert result.returncode == 0, result.stderr
    *lines, table, settings = result.stdout.splitlines()
    assert lines == [line.replace("Read 1", "Read 0") for line in SETUP_LINES]
    table = json.loads(table)
    assert [row[0] for row in table] == [
        ["-h", "--help"], ["-taskfn", "--taskfn"], ["-outdir", "--outdir"], ["-incfn", "--incfn"],
        ["-alertfn", "--alertfn"], ["-cachefn", "--cachefn"], ["-packdir", "--packdir"],
        ["-alert_winlen", "--alert-winlen"], ["-gt_file", "--gt_file"], ["-incident_hr_before", "--incident-hr-before"],
        ["-subsample_search", "--subsample-search"], ["-pca_dim", "--pca_dim"],
        ["-incident_hr_after", "--incident-hr-after"], ["-profile", "--profile"], ["-mmdlibv", "--mmdlibv"],
        ["-experimental_baseline_mode", "--experimental_baseline_mode"],
        ["-experimental_static_emb_config", "--experimental_static_emb_config"], ["-mmd_alphas", "--mmd_alphas"]]
    assert [row[1:6] for row in table[1:]] == [
        ["taskfn", True, None, "<fn>", None], ["outdir", True, None, "<dir>", None], ["incfn", True, None, "<fn>", None],
        ["alertfn", True, None, "<fn>", None], ["cachefn", True, None, "<fn>", None],
        ["packdir", True, None, "<dir>", None], ["awinlen", True, None, "<float>", None],
        ["gt_fn", False, None, "<fn>", None], ["ihrbefore", False, 1.0, "<float>", None],
        ["subsample_search", False, 1, "<int>", None], ["pca_dim", False, None, "<int>", None],
        ["ihrafter", False, 8.0, "<float>", None], ["profilefn", False, None, "<fn>", None],
        ["mmdlibv", False, "v2", "<str>", None], ["experimental_baseline_mode", False, None, None, None],
        ["experimental_static_emb_config", False, None, None, None], ["mmd_alphas", False, "0.1,0.5", "<str>", None]]
    assert table[1][6] == "Task file. Format: <incid> <datacenter>\\n"
    assert table[6][6] == "package directory. "
    assert settings == "[1.0, 8.0, 1, None, None, None, [0.1, 0.5], None, 2.5, 'pack/config.json', []]"
    assert (tmp_path / "out").is_dir() and os.listdir(tmp_path / "out") == []


WINLEN_REFUSED = "ValueError: ERROR: -alert_winlen must be a number of hours above 0 and at most 87649416 " \
                 "(the years 1 to 9999), found "


@pytest.mark.parametrize("extra, error", [
    (["-incfn", "tasks.txt"], "zipfile.BadZipFile: ERROR: -incfn: tasks.txt is not a workbook: the incident "
                              "spreadsheet is an .xlsx file (a zip archive)"),
    # The decoding error stays, with what the decoder found, and says which file it was.
    (["-taskfn", "incidents.xlsx"], "UnicodeDecodeError: 'utf-8' codec can't decode byte * in position *: the Task "
                                    "file (-taskfn) incidents.xlsx is not text but a workbook or another zip archive; "
                                    "it holds one task per line, an incident id and a datacenter"),
    (["-taskfn", "binary.dat"], "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 3: the Task "
                                "file (-taskfn) binary.dat is not text; it holds one task per line, an incident id "
                                "and a datacenter"),
])
def test_input_files_of_the_wrong_kind_are_refused_at_setup_naming_option_and_file(tmp_path, extra, error):
    (tmp_path / "binary.dat").write_bytes(b"INC\xff\x00")
    result = run_standin_command(tmp_path, [], extra=extra)
    assert result.returncode == 1
    assert fnmatch.fnmatchcase(result.stderr.rstrip().splitlines()[-1], error)
    assert "INFO: Reading incident file" not in result.stdout
    assert engine_calls(tmp_path) == []
    assert not (tmp_path / "out").exists()


STATIC_REFUSED = "ValueError: ERROR: -experimental_static_emb_config: static.json: {}, beyond the float32 range " \
                 "(3.4e38) static embeddings are computed in"


@pytest.mark.parametrize("vectors, error", [
    ({"kind": {"disk": [1.0, 1e39]}}, STATIC_REFUSED.format("the vector of kind='disk' holds 1e+39")),
    ({"kind": {"disk": [10 ** 400]}}, STATIC_REFUSED.format("the vector of kind='disk' holds " + str(10 ** 400))),
    # Each fits, but one alert's fields are summed at its position.
    ({"kind": {"disk": [1.0, 3.4e38]}, "sev": {"major": [0.0, -3.4e38]}},
     STATIC_REFUSED.format("the vectors of one alert's fields can sum to 6.8e+38 in dimension 1")),
    ({"kind": {"disk": [1.0, 3.4e38], "cpu": [2.0, -1.0]}}, None),
])
def test_static_embeddings_beyond_float32_are_refused_naming_the_file(tmp_path, vectors, error):
    (tmp_path / "static.json").write_text(json.dumps({"dimension": 2, "vectors": vectors}))
    result = run_standin_command(tmp_path, [], tasks="", extra=[
        "-experimental_baseline_mode", "2", "-experimental_static_emb_config", "static.json"])
    if error is None:
        assert result.returncode == 0, result.stderr
        assert engine_calls(tmp_path)[0]["arguments"]["experimental_static_emb_config"]["vectors"] == vectors
        return
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == error
    assert engine_calls(tmp_path) == []
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("extra, error", [
    (["-mmdlibv", "V2"], 'ValueError: Unknown mmd version requested. Use "-v2" (MMD).'),
    (["-mmdlibv", "v1"], "NotImplementedError: ERROR: torch-two-sample not supported in this version."),
    # Numbers that do not convert, named by their option.
    (["-alert_winlen", "2h"], "ValueError: ERROR: -alert_winlen: expected a number of hours, found '2h'"),
    (["-incident_hr_before", "soon"], "ValueError: ERROR: -incident_hr_before: expected a number of hours, found 'soon'"),
    (["-incident_hr_after", "1,5"], "ValueError: ERROR: -incident_hr_after: expected a number of hours, found '1,5'"),
    (["-pca_dim", "None"], "ValueError: ERROR: -pca_dim: expected a whole number, found 'None'"),
    (["-subsample_search", "2.5"], "ValueError: ERROR: -subsample_search: expected a whole number, found '2.5'"),
    (["-experimental_baseline_mode", "one"],
     "ValueError: ERROR: -experimental_baseline_mode: expected a whole number, found 'one'"),
    (["-mmd_alphas", "0.1,"], "ValueError: ERROR: -mmd_alphas: expected a number between each pair of commas, found ''"),
    (["-mmd_alphas", "0.1,x"],
     "ValueError: ERROR: -mmd_alphas: expected a number between each pair of commas, found 'x'"),
    (["-experimental_baseline_mode", "2"], "AssertionError: Static embedder config must be provided via option."),
    # Values that convert but that no search can use.
    (["-alert_winlen", "nan"], WINLEN_REFUSED + "nan"),
    (["-alert_winlen", "-2"], WINLEN_REFUSED + "-2.0"),
    (["-alert_winlen", "0"], WINLEN_REFUSED + "0.0"),
    (["-alert_winlen", "inf"], WINLEN_REFUSED + "inf"),
    (["-alert_winlen", "1e308"], WINLEN_REFUSED + "1e+308"),  # infinite seconds
    (["-alert_winlen", "87649416.00001"], WINLEN_REFUSED + "87649416.00001"),  # longer than all dates
    (["-cachefn", "fifo"], "ValueError: ERROR: -cachefn must be a regular file or a path where none exists, "
                           "found 'fifo', a FIFO"),
    (["-cachefn", "null"], "ValueError: ERROR: -cachefn must be a regular file or a path where none exists, "
                           "found 'null', a character device"),
    # Inputs that would block the run or feed it without end.
    (["-taskfn", "fifo"], "ValueError: ERROR: -taskfn must be a regular file, found 'fifo', a FIFO"),
    (["-gt_file", "null"], "ValueError: ERROR: -gt_file must be a regular file, found 'null', a character device"),
    (["-alertfn", "fifo"], "ValueError: ERROR: -alertfn must be a regular file, found 'fifo', a FIFO"),
    (["-alertfn", "null"], "ValueError: ERROR: -alertfn must be a regular file, found 'null', a character device"),
    (["-incfn", "fifo"], "ValueError: ERROR: -incfn must be a regular file, found 'fifo', a FIFO"),
    (["-packdir", "fifopack"], "ValueError: ERROR: -packdir must be a folder holding config.json as a regular file, "
                               "found 'fifopack/config.json', a FIFO"),
    (["-experimental_static_emb_config", "fifo"],
     "ValueError: ERROR: -experimental_static_emb_config must be a regular file, found 'fifo', a FIFO"),
    (["-incident_hr_before", "nan"], "ValueError: ERROR: -incident_hr_before must be a number of hours, found nan"),
    (["-incident_hr_after", " NaN "], "ValueError: ERROR: -incident_hr_after must be a number of hours, found nan"),
    (["-subsample_search", "0"], "ValueError: ERROR: -subsample_search must be at least 1, found 0"),
    (["-pca_dim", "0"], "ValueError: ERROR: -pca_dim must be at least 1, found 0"),
    (["-pca_dim", "-3", "-experimental_baseline_mode", "1"], "ValueError: ERROR: -pca_dim must be at least 1, found -3"),
    # ... refused only once every conversion and file of the set-up has failed as it always did
    (["-subsample_search", "0", "-mmd_alphas", "0.1,"],
     "ValueError: ERROR: -mmd_alphas: expected a number between each pair of commas, found ''"),
    (["-alert_winlen", "-1", "-pca_dim", "x"], "ValueError: ERROR: -pca_dim: expected a whole number, found 'x'"),
    (["-incident_hr_after", "nan", "-experimental_baseline_mode", "2"],
     "AssertionError: Static embedder config must be provided via option."),
    (["-alert_winlen", "0", "-gt_file", "absent.pkl"],
     "FileNotFoundError: [Errno 2] No such file or directory: 'absent.pkl'"),
])
def test_setup_errors(tmp_path, extra, error):
    os.mkfifo(tmp_path / "fifo")  # opening it to read would wait for a writer forever
    (tmp_path / "null").symlink_to(os.devnull)
    (tmp_path / "fifopack").mkdir()
    os.mkfifo(tmp_path / "fifopack" / "config.json")
    result = run_standin_command(tmp_path, [], extra=extra)
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == error
    assert engine_calls(tmp_path) == []
    assert not (tmp_path / "out").exists()  # made by the run, and removed as it failed


@pytest.mark.parametrize("extra", [
    ["-incident_hr_before", "-1", "-incident_hr_after", "0"],
    ["-incident_hr_before", "inf", "--incident-hr-after=-inf"],
    ["-alert_winlen", "0.01", "-subsample_search", "3", "-pca_dim", "1"],
    ["-alert_winlen", "87649416"],
])
def test_setup_accepts_any_hour_bounds_but_nan(tmp_path, extra):
    result = run_standin_command(tmp_path, [], tasks="", extra=extra)
    assert result.returncode == 0, result.stderr


def test_the_longest_alert_window_is_the_engines_own_bound():
    from corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_extraction import (
        END_SECOND, FIRST_SECOND)
    assert 87649416 * 3600 == END_SECOND - FIRST_SECOND


@pytest.mark.parametrize("cache", [
    None,                                                              # made by the engine
    lambda p: p.write_bytes(b""),
    lambda p: (p.with_name("real.npz").write_bytes(b""), p.symlink_to("real.npz")),
    lambda p: p.mkdir(),                                               # refused by the engine itself
])
def test_setup_leaves_regular_or_missing_caches_and_folders_to_the_engine(tmp_path, cache):
    if cache is not None:
        cache(tmp_path / "cache.npz")
    result = run_standin_command(tmp_path, [], tasks="")
    assert result.returncode == 0, result.stderr


# What the run reads, as the table below names it: (path, what the refusal calls it).
RUN_INPUTS = {"-alertfn": ("alerts.json", "the alert file (-alertfn)"),
              "-cachefn": ("cache.npz", "the cache file (-cachefn)"),
              "-taskfn": ("tasks.txt", "the Task file (-taskfn)"),
              "-gt_file": ("truth.pkl", "the Ground-truth file (-gt_file)"),
              "config.json": ("pack/config.json", "the package's config.json (-packdir)"),
              "checkpoint": ("pack/ck.meta", "a checkpoint file of the package (-packdir)"),
              "Dictionaries file": ("pack/d.json", "the Dictionaries file of the package (-packdir)")}
RESULT_FILE = "out/results_INC1_abc01.json"


@pytest.mark.parametrize("output, input_option, spelling", [
    *[(output, "-alertfn", spelling) for output in ("-profile", "Result file", "-cachefn")
      for spelling in SAME_FILE_SPELLINGS],
    ("-profile", "-cachefn", "hard link"),
    ("Result file", "-cachefn", "link"),
    ("-cachefn", "-taskfn", "same path"),
    ("-cachefn", "-gt_file", "dot-dot path"),
    ("-profile", "config.json", "same path"),
    ("-profile", "checkpoint", "link"),
    ("-cachefn", "Dictionaries file", "hard link"),
])
def test_an_output_that_is_an_input_is_refused_before_anything_is_made(tmp_path, output, input_option, spelling):
    """-profile named after the alert file overwrote the alert history with
    profile statistics and ended well. The cache is read and written by
    design, but replaces no other input."""
    (tmp_path / "tasks.txt").write_text("INC1 abc01\n")
    write_incidents(tmp_path / "incidents.xlsx", INCIDENTS)
    (tmp_path / "pack").mkdir()
    (tmp_path / "pack" / "config.json").write_text(json.dumps(
        {"standin": {"log": str(tmp_path / "calls.jsonl"), "results": []}, "modelfn": "pack/ck",
         "dicts_fn": "pack/d.json"}))
    for name in ("ck.index", "ck.meta", "ck.data-00000-of-00001", "d.json"):
        (tmp_path / "pack" / name).write_text(name)
    (tmp_path / "alerts.json").write_text("[]")
    (tmp_path / "cache.npz").write_bytes(b"a cache")
    (tmp_path / "truth.pkl").write_bytes(pickle.dumps([]))
    options = {"-taskfn": "tasks.txt", "-outdir": "out", "-incfn": "incidents.xlsx", "-alertfn": "alerts.json",
               "-cachefn": "cache.npz", "-packdir": "pack", "-alert_winlen": "2", "-gt_file": "truth.pkl"}
    target, input_what = RUN_INPUTS[input_option]
    if output == "Result file":
        (tmp_path / "out").mkdir()
        if spelling in ("link", "hard link"):  # the output folder holds the input under the task's Result name
            same_file_as(tmp_path, target, spelling, RESULT_FILE)
        else:  # the input lies at the Result file's name, and is named by its place there
            os.replace(tmp_path / target, tmp_path / RESULT_FILE)
            target = options[input_option] = same_file_as(tmp_path, RESULT_FILE, spelling, None)
        named, output_what = RESULT_FILE, "a Result file (-outdir)"
    else:
        named = options[output] = same_file_as(tmp_path, target, spelling, "named")
        output_what = {"-profile": "the profiler statistics file (-profile)",
                       "-cachefn": "the cache file (-cachefn)"}[output]
    before = folder_state_and_times(tmp_path)
    result = run_as_main(NAME, [word for pair in options.items() for word in pair], path_first=STANDINS,
                         cwd=tmp_path, env={"TZ": "EST5"})
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == (
        f"ValueError: ERROR: {output_what} {named!r} is the same file as {input_what} {target!r}: the run would "
        "write over its own input. Nothing was written.")
    assert "INFO: Read 1 tasks" in result.stdout and "Creating folder" not in result.stdout
    assert folder_state_and_times(tmp_path) == before


def test_mmd_version_is_checked_before_the_task_file_is_read(tmp_path):
    result = run_standin_command(tmp_path, [], tasks="bad line here\n", extra=["-mmdlibv", "v1"])
    assert "NotImplementedError" in result.stderr and "INFO: Read" not in result.stdout


def test_setup_variants(tmp_path):
    (tmp_path / "out").mkdir()  # an existing folder is not made again
    (tmp_path / "static.json").write_text('{"kind": "static"}')
    result = run_standin_command(tmp_path, [], tasks="", extra=[
        "-pca_dim", "20", "-experimental_baseline_mode", " 2 ", "-experimental_static_emb_config", "static.json",
        "-mmd_alphas", " 0.1, 0.2 ,1", "-incident_hr_before", " 2 ", "-packdir", "pack/"],
        after="print([module.pca_dim, module.experimental_baseline_mode, module.mmd_alphas, "
              "module.incident_hours_before, module.packfn, module.secondary_config])")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:7] == ["INFO: Using speedy version of mmd (corvane._mmd)...", "INFO: Read 0 tasks from file tasks.txt",
                         'INFO: All results will be dumped in directory "out"', "INFO: Switching to experimental mode!",
                         "INFO: --> Will use static embeddings.", "INFO: Using MMD alphas = [0.1, 0.2, 1.0]",
                         "INFO: Reading incident file incidents.xlsx"]
    assert lines[-1] == "[None, 2, [0.1, 0.2, 1.0], 2.0, 'pack//config.json', {'kind': 'static'}]"
    init = engine_calls(tmp_path)[0]["arguments"]
    assert (init["pca_dim"], init["experimental_operating_mode"], init["experimental_static_emb_config"]) == (
        None, 2, {"kind": "static"})


@pytest.mark.parametrize("extra, lines", [
    (["-pca_dim", "20"], ["INFO: PCA dimension to project embeddings is 20"]),
    (["-experimental_baseline_mode", "1", "-pca_dim", "20"],
     ["INFO: Switching to experimental mode!", "INFO: --> Will use one-hot encodings."]),
    (["-experimental_baseline_mode", "7"], ["INFO: Switching to experimental mode!"]),
])
def test_pca_and_experimental_mode_lines(tmp_path, extra, lines):
    result = run_standin_command(tmp_path, [], tasks="", extra=extra)
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    assert out[4:4 + len(lines)] == lines and out[4 + len(lines)].startswith("INFO: Using MMD alphas")


def test_static_mode_assertion_is_skipped_under_optimize(tmp_path):
    result = run_standin_command(tmp_path, [], tasks="", extra=["-experimental_baseline_mode", "2"], optimize=True)
    assert result.returncode == 0, result.stderr


def test_incident_table_from_a_spreadsheet(tmp_path):
    rows = [
        {"Opened Date": T0, "Incident Number": "A", "Incident Short Description": "srv01.abc01.net is down"},
        {"Opened Date": None, "Incident Number": "B", "Incident Short Description": "gone"},
        {"Opened Date": T0, "Incident Number": "C", "Incident Short Description": "a.b c.d e"},
        {"Opened Date": T0, "Incident Number": "D", "Incident Short Description": "host.x.y.z 3.5 e.g. down."},
        {"Opened Date": T0, "Incident Number": "E", "Incident Short Description": "x  y\tz"},
        {"Opened Date": T0, "Incident Number": "F", "Incident Short Description": None},
        {"Opened Date": T0, "Incident Number": "G", "Incident Short Description": 404},
    ]
    write_incidents(tmp_path / "incidents.xlsx", rows)
    result = run_standin_command(tmp_path, [], tasks="", after="""
        print(list(module.df_select.columns))
        print(module.index_list_1, list(module.df_select["Incident Number"]))
        print(module.b)
        print(module.hostnames)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-7:-5] == ["6", "6"]
    assert lines[-4] == str(COLUMNS + ["Description w/o hostnames", "hostnames"])
    assert lines[-3] == "[0, 2, 3, 4, 5, 6] ['A', 'C', 'D', 'E', 'F', 'G']"
    assert eval(lines[-2]) == ["is down", "e", "host.x.y.z", "x  y\tz", "", "404"]
    assert eval(lines[-1]) == [["srv01.abc01.net"], ["a.b", "c.d"], ["3.5", "e.g.", "down."], [], [], []]


@pytest.mark.parametrize("rows", [[{"Opened Date": T0}], []])
def test_incident_table_edge_sheets(tmp_path, rows):
    write_incidents(tmp_path / "incidents.xlsx", rows)
    result = run_standin_command(tmp_path, [], tasks="", after="print(len(module.df_select))")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-4:-2] == [str(len(rows))] * 2
    assert result.stdout.splitlines()[-1] == str(len(rows))


MISSING_BUT_OPENED = ", ".join(repr(c) for c in COLUMNS if c != "Opened Date")


@pytest.mark.parametrize("sheets, missing, named", [
    ({"Sheet1": pd.DataFrame({"Opened Date": [T0]})}, MISSING_BUT_OPENED, "'Sheet1'"),
    # the incidents on another sheet than the first
    ({"Notes": pd.DataFrame({"x": [1]}), "Incidents": pd.DataFrame({c: [T0] for c in COLUMNS})},
     ", ".join(map(repr, COLUMNS)), "'Notes', 'Incidents'"),
])
def test_incident_table_missing_header(tmp_path, sheets, missing, named):
    with pd.ExcelWriter(tmp_path / "incidents.xlsx", engine="openpyxl") as book:
        for name, sheet in sheets.items():
            sheet.to_excel(book, sheet_name=name, index=False)
    result = run_standin_command(tmp_path, [], tasks="")
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == (
        f'KeyError: "ERROR: incident spreadsheet incidents.xlsx lacks the column(s) {missing} on its first sheet '
        f'(its sheets: {named}; incidents are read from the first one, the columns from its first row)"')
    assert not (tmp_path / "out").exists()


DATE_REFUSED = 'ValueError: ERROR: incident spreadsheet (-incfn) incidents.xlsx: "{}" of row {} {}, not a ' \
               'date-time; enter it as a date cell'


@pytest.mark.parametrize("changes, error", [
    # (The reader itself takes text that pandas parses as a date, beside date cells, as a date.)
    ({0: {"Outage Start": "at noon"}}, DATE_REFUSED.format("Outage Start", 2, "holds 'at noon' (str)")),
    # Named before the row above it whose empty cell the text keeps from reading as a missing date-time.
    ({2: {"Opened Date": "yesterday"}}, DATE_REFUSED.format("Opened Date", 4, "holds 'yesterday' (str)")),
    ({0: {"Opened Date": 46082.5}}, DATE_REFUSED.format("Opened Date", 2, "holds 46082.5 (float)")),
    # A column of no date cell holds its empty cells as no missing date-time: the filter keeps those rows.
    ({i: {"Opened Date": None} for i in range(4)}, DATE_REFUSED.format("Opened Date", 2, "is empty")),
])
def test_dates_that_are_no_date_cells_are_refused_as_the_workbook_is_read(tmp_path, changes, error):
    write_incidents(tmp_path / "incidents.xlsx", [{**row, **changes.get(i, {})} for i, row in enumerate(INCIDENTS)],
                    dtype=object)
    result = run_standin_command(tmp_path, [])
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == error
    assert "no outage start to check" not in result.stdout
    assert engine_calls(tmp_path) == []
    assert not (tmp_path / "out").exists()


SUMMER = dt.datetime(2026, 7, 1, 12, 0)


@pytest.mark.parametrize("tz, starts, lines", [
    ("EST5", [T0, T0 + dt.timedelta(hours=30)], [ZONE_LINE]),
    ("UTC", [T0, T0 + dt.timedelta(hours=30)], [
        'INFO: "Outage Start" is read as local time less five hours; local time (TZ=UTC) is UTC+00:00 at the outage '
        'starts',
        "WARN: local time (TZ=UTC) is not five hours behind UTC at 2 of 2 outage starts: those outage starts miss the "
        "alert times, which are UTC (for a spreadsheet kept in UTC, run under TZ=EST5)"]),
    # Summer time moves some of them: each is checked at its own date.
    ("EST5EDT", [T0, SUMMER, None], [
        'INFO: "Outage Start" is read as local time less five hours; local time (TZ=EST5EDT) is UTC-05:00, '
        "UTC-04:00 at the outage starts",
        "WARN: local time (TZ=EST5EDT) is not five hours behind UTC at 1 of 2 outage starts: those outage starts miss "
        "the alert times, which are UTC (for a spreadsheet kept in UTC, run under TZ=EST5)"]),
    ("Asia/Kolkata", [None], [
        'INFO: "Outage Start" is read as local time less five hours; local time (TZ=Asia/Kolkata) is UTC+05:30 now '
        "(no outage start to check)",
        "WARN: local time (TZ=Asia/Kolkata) is not five hours behind UTC now: those outage starts miss the alert "
        "times, which are UTC (for a spreadsheet kept in UTC, run under TZ=EST5)"]),
    # A zone the C library does not know is taken as UTC, silently: said here.
    ("Foo/Bar", [T0], [
        'INFO: "Outage Start" is read as local time less five hours; local time (TZ=Foo/Bar, a zone not recognised, '
        'read as UTC) is UTC+00:00 at the outage starts',
        "WARN: local time (TZ=Foo/Bar, a zone not recognised, read as UTC) is not five hours behind UTC at 1 of 1 "
        "outage starts: those outage starts miss the alert times, which are UTC (for a spreadsheet kept in UTC, run "
        "under TZ=EST5)"]),
])
def test_the_zone_outage_starts_are_read_in_is_named_and_a_wrong_one_warned_of(tmp_path, tz, starts, lines):
    rows = [{"Outage Start": start, "Opened Date": T0, "Incident Number": f"INC{i}"} for i, start in enumerate(starts)]
    result = run_standin_command(tmp_path, [], tasks="", incidents=rows, tz=tz)
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    after_counts = out.index("INFO: Reading incident file incidents.xlsx") + 3
    # A warning is said again as the run's last line, where it is seen.
    assert out[after_counts:] == lines + lines[1:]


@pytest.mark.parametrize("tz, warned", [("UTC", True), ("EST5", False)])
def test_a_wrong_zone_is_warned_of_again_after_the_last_task(tmp_path, tz, warned):
    info = {"all_window_alerts": ["a0"], "dropped_alert_0": {"scores": scores_near(30, 10), "id": "a0"}}
    result = run_standin_command(tmp_path, [info, info], tasks="INC1 abc01\nINC2 abc01\n", tz=tz)
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    last_task = out.index("INFO: Saving results in out/results_INC2_abc01.json")
    warnings = [line for line in out if line.startswith("WARN: local time")]
    if warned:
        assert out[last_task + 1:] == warnings[:1] and len(warnings) == 2
        assert warnings[0].startswith(f"WARN: local time (TZ={tz}) is not five hours behind UTC at 2 of 2 outage")
    else:
        assert last_task == len(out) - 1 and not warnings


ALPHAS_REFUSED = "ValueError: ERROR: -mmd_alphas: expected a number between each pair of commas, found 'x'"


@pytest.mark.parametrize("outdir, before, left, error", [
    ("out", [], [], ALPHAS_REFUSED),
    ("a/b/c", [], [], ALPHAS_REFUSED),                # every level it made
    ("a/b/c", ["a"], ["a"], ALPHAS_REFUSED),          # never a folder that was there before
    ("a/b", ["a/b"], ["a", "a/b"], ALPHAS_REFUSED),
    ("out/./x", [], [], ALPHAS_REFUSED),
])
def test_a_failed_run_removes_only_the_empty_folders_it_made(tmp_path, outdir, before, left, error):
    for entry in before:
        (tmp_path / entry).mkdir(parents=True)
    known = set(os.listdir(tmp_path))
    result = run_standin_command(tmp_path, [], tasks="", extra=["-outdir", outdir, "-mmd_alphas", "x"])
    assert result.returncode == 1 and result.stderr.rstrip().splitlines()[-1] == error
    made = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_dir() and p.name != "pack")
    assert made == left
    assert set(os.listdir(tmp_path)) - known <= {"tasks.txt", "incidents.xlsx", "pack"}


def test_a_failed_run_keeps_an_output_folder_that_holds_anything(tmp_path):
    # a Result file written, then the second task's incident is unknown
    info = {"all_window_alerts": [1], "dropped_alert_0": {"scores": None, "id": 1}}
    result = run_standin_command(tmp_path, [info], tasks="INC1 abc01\nINC0 abc01\n", extra=["-outdir", "a/b"])
    assert result.returncode == 1 and "INC0 not found" in result.stderr
    assert os.listdir(tmp_path / "a" / "b") == ["results_INC1_abc01.json"]


def scores_near(hours, n, distance=0.0):
    return [[distance, 0, end_time_near(hours)] for _ in range(n)]


RESULT_INC1 = (
    '{\n     "alert_scores": {\n          "a0": 1.0,\n          "7": 0.5,\n          "a2": 1.0\n     },\n'
    '     "incident_id": "INC1",\n     "alert_window_hours": 2.5,\n     "inc_before_hours": 1.0,\n'
    '     "inc_after_hours": 8.0,\n     "time_of_incident": %s,\n     "datacenter": "abc01",\n'
    '     "cachefile": "cache.npz",\n     "configfn": "pack/config.json",\n     "alertfn": "alerts.json"\n}')


def test_task_loop_scores_and_writes_the_result_file(tmp_path):
    # INC2 (30 h after T0) is INC1's nearest look-alike: a window ending near it scores > 0.
    similar = quiet(mossgrave.incident_descandhostnames_pairwise_bleu, [1], 0,
                    ["disk full on servers", "disk full again"], [["srv01.abc01.net"], ["db02.abc01.net"]])[0]
    info = {"all_window_alerts": ["a0", "x", "a2", "y"],
            "dropped_alert_0": {"scores": None, "id": "a0"},
            # twelve windows: only the first ten count (the last two would pull the score to 0)
            "dropped_alert_1": {"scores": scores_near(30, 10) + scores_near(500, 2), "id": 7},
            "dropped_alert_2": {"scores": [], "id": "a2"},
            "dropped_alert_3": {"scores": scores_near(30, 1) + scores_near(500, 1, distance=0.5), "id": 7}}
    (tmp_path / "gt.pkl").write_bytes(pickle.dumps([("INC1", 0, "a0"), ("INC1", 0, "x"), ("INC9", 0, "q")]))
    result = run_standin_command(tmp_path, [info], extra=["-gt_file", "gt.pkl"], after="print(module.R['alert_scores'])")
    assert result.returncode == 0, result.stderr
    time_of_incident = (T0 + dt.timedelta(minutes=5)).replace(tzinfo=dt.timezone.utc).timestamp()
    lines = result.stdout.splitlines()
    start = lines.index("INFO: ================================================")
    expected_score_3 = (1.0 * similar + 0.5 * 0) / 1.5
    assert lines[start:] == [
        "INFO: ================================================",
        "INFO: Task number 0: INCID=INC1, DC=abc01",
        "['srv01.abc01.net']",
        f"INFO: Incident INC1 time = {(T0 + dt.timedelta(minutes=5)).timetuple()} ({time_of_incident:.1f}s)",
        "WARN: ignoring alert drop (index 0)",
        "WARN: ignoring alert drop (index 2)",
        "Less than 10 entries",
        "INFO: Saving results in out/results_INC1_abc01.json",
        str({"a0": 1.0, 7: expected_score_3, "a2": 1.0}),
    ]
    calls = engine_calls(tmp_path)
    assert [c["call"] for c in calls] == ["__init__", "_setup_query_constraints", "search_drop_each"]
    assert calls[0]["arguments"] == {
        "embedding_mdl_config": json.loads((tmp_path / "pack" / "config.json").read_text()), "alertfn": "alerts.json",
        "verbose": True, "mmd_alphas": [0.1, 0.5], "query_constraints": None, "emb_database_input_cache_file": "cache.npz",
        "pca_dim": None, "mmd_lib_version": "v2", "experimental_operating_mode": None,
        "experimental_static_emb_config": None}
    assert calls[1]["arguments"] == ["datacenter:abc01"]
    assert calls[2]["arguments"] == {"t": time_of_incident, "window_len": 2.5 * 3600, "subsample_search": 1,
                                     "adapt_window_len": True, "alert_hit_list": ["a0", "x"]}
    # Re-run with the third drop removed to see the 10-window cut on its own.
    info["all_window_alerts"] = ["a0", "x", "a2"]
    result = run_standin_command(tmp_path, [info], extra=["-gt_file", "gt.pkl"])
    assert "Less than 10 entries" not in result.stdout
    text = (tmp_path / "out" / "results_INC1_abc01.json").read_text()
    assert text == RESULT_INC1.replace('"7": 0.5', f'"7": {json.dumps(similar)}') % json.dumps(time_of_incident)
    assert similar > 0 and os.listdir(tmp_path / "out") == ["results_INC1_abc01.json"]


def test_task_loop_skips(tmp_path):
    tasks = "INC1 abc01\nINC2 abc01\nINC1 xyz99\nINC2 abc02\nINC1 abc03\nINC3 abc01\n"
    results = [{"raise": "no alerts in window"}, None, {}, {"all_window_alerts": [1]},
               {"all_window_alerts": [], "dropped_alert_0": {"scores": None, "id": 1}}]
    result = run_standin_command(tmp_path, results, tasks=tasks, reject=["datacenter:xyz99"])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines.count("Exception=no alerts in window") == 1 and lines.count("Exception=no alerts for datacenter:xyz99") == 1
    assert lines.count("INFO: No alerts found for incident INC1 within a 2 hrs window. Skipping this task.") == 2
    assert lines.count("INFO: Problem finding alerts. Skipping this task...") == 3
    assert "INFO: Task number 5: INCID=INC3, DC=abc01" in lines
    # Only the last task (window without alerts but with entry 0) gets a file, with empty scores.
    assert os.listdir(tmp_path / "out") == ["results_INC3_abc01.json"]
    assert '"alert_scores": {},' in (tmp_path / "out" / "results_INC3_abc01.json").read_text()


@pytest.mark.parametrize("third, reject, error", [
    ({"raise": "subsample_search must be at least 1, found 0"}, [],
     "ValueError: subsample_search must be at least 1, found 0"),
    (None, ["datacenter:abc02"], "ValueError: no alerts for datacenter:abc02"),
])
def test_only_the_engines_empty_window_error_skips_a_task(tmp_path, third, reject, error):
    info = {"all_window_alerts": [1], "dropped_alert_0": {"scores": None, "id": 1}}
    results = [{"raise": "empty: no alerts"}, info, third]
    result = run_standin_command(tmp_path, results, tasks="INC1 abc01\nINC2 abc01\nINC1 abc02\nINC2 abc02\n",
                                 reject=reject, empty_window_error=True)
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == error
    lines = result.stdout.splitlines()
    assert lines[lines.index("Exception=empty: no alerts") + 1] == (
        "INFO: No alerts found for incident INC1 within a 2 hrs window. Skipping this task.")
    assert "INFO: Task number 3: INCID=INC2, DC=abc02" not in lines
    assert os.listdir(tmp_path / "out") == ["results_INC2_abc01.json"]


def test_unknown_incident_ends_the_run_keeping_earlier_results(tmp_path):
    info = {"all_window_alerts": [1], "dropped_alert_0": {"scores": None, "id": 1}}
    result = run_standin_command(tmp_path, [info], tasks="INC1 abc01\nINC0 abc01\n", extra=["-profile", "p.prof"])
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == (
        "RuntimeError: ERROR: Incident id  INC0 not found in incidents.xlsx.")
    assert os.listdir(tmp_path / "out") == ["results_INC1_abc01.json"]
    assert not (tmp_path / "p.prof").exists()


@pytest.mark.parametrize("tasks", ["../evil abc01\n", "INC1 ../../x\n", "INC1 a/b\n"])
def test_result_file_names_never_leave_the_output_folder(tmp_path, tasks):
    info = {"all_window_alerts": [1], "dropped_alert_0": {"scores": None, "id": 1}}
    result = run_standin_command(tmp_path, [info], tasks=tasks)
    assert result.returncode == 1
    assert "ValueError: ERROR: task 0 (incident id" in result.stderr
    assert "holds a path separator; its Result file would be written outside 'out'." in result.stderr
    assert [c["call"] for c in engine_calls(tmp_path)] == ["__init__"]
    # The output folder the run made is removed as the run fails, as it holds nothing.
    assert sorted(os.listdir(tmp_path)) == sorted(["calls.jsonl", "incidents.xlsx", "pack", "tasks.txt"])


def test_result_file_replaces_an_earlier_one_whole(tmp_path):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "results_INC1_abc01.json").write_text("x" * 5000)
    info = {"all_window_alerts": [1], "dropped_alert_0": {"scores": None, "id": 1}}
    result = run_standin_command(tmp_path, [info, info], tasks="INC1 abc01\nINC1 abc01\n")
    assert result.returncode == 0, result.stderr
    assert json.loads((tmp_path / "out" / "results_INC1_abc01.json").read_text())["alert_scores"] == {"1": 1.0}
    assert os.listdir(tmp_path / "out") == ["results_INC1_abc01.json"]


def test_result_file_that_cannot_be_written_ends_the_run_without_leftovers(tmp_path):
    (tmp_path / "out" / "results_INC1_abc01.json").mkdir(parents=True)
    info = {"all_window_alerts": [1], "dropped_alert_0": {"scores": None, "id": 1}}
    result = run_standin_command(tmp_path, [info])
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == RESULT_REFUSED.replace("ValueError", "IsADirectoryError") + "a folder"
    assert [c["call"] for c in engine_calls(tmp_path)] == ["__init__"]  # refused before the task's search
    assert os.listdir(tmp_path / "out") == ["results_INC1_abc01.json"]


def test_profile_stats_cover_the_search_and_scoring(tmp_path):
    import pstats
    info = {"all_window_alerts": [1], "dropped_alert_0": {"scores": scores_near(30, 2), "id": 1}}
    result = run_standin_command(tmp_path, [info], extra=["-profile", "p.prof"])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "INFO: Profiling ACTIVE. Will dump stats in p.prof"
    assert lines[-1] == "INFO: Profile stats dumped in p.prof"
    functions = {f[2] for f in pstats.Stats(str(tmp_path / "p.prof")).stats}
    assert {"search_drop_each", "sentence_bleu", "word_tokenize"} <= functions
    assert "read_excel" not in functions


def test_profile_that_collected_nothing_writes_no_file(tmp_path):
    result = run_standin_command(tmp_path, [], tasks="", extra=["-profile", "p.prof"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == (
        "WARN: Profiler collected nothing (no task was searched); no stats written to p.prof")
    assert not (tmp_path / "p.prof").exists()


# ------------------------------------------------------------ paths of the outputs

# Written by run_standin_command itself, or by the engine's start.
HARNESS_FILES = {"tasks.txt", "incidents.xlsx", "pack", os.path.join("pack", "config.json"), "calls.jsonl", "engine",
                 os.path.join("engine", "window_search.py")}


def run_leaving_files_as_they_were(tmp_path, extra, **options):
    before = folder_state(tmp_path)
    result = run_standin_command(tmp_path, [{"all_window_alerts": [1], "dropped_alert_0": {"scores": None, "id": 1}}],
                                 extra=extra, **options)
    after = folder_state(tmp_path)
    assert {k: v for k, v in after.items() if k not in HARNESS_FILES} == \
        {k: v for k, v in before.items() if k not in HARNESS_FILES}
    return result


OUTDIR_REFUSED = "ERROR: -outdir must be a folder or a path where one can be made, found"
RESULT_REFUSED = ("ValueError: ERROR: the Result file in -outdir must be a regular file or a path where none exists, "
                  "found 'out/results_INC1_abc01.json', ")


@pytest.mark.parametrize("kind, what", SPECIAL_FILES)
@pytest.mark.parametrize("where", ["-outdir", "Result file"])
def test_an_output_that_is_a_special_file_is_refused_before_any_search(tmp_path, kind, what, where):
    if where == "-outdir":
        make_special_file(tmp_path / "out", kind)
        error = f"NotADirectoryError: {OUTDIR_REFUSED} 'out', {what}"
    else:
        (tmp_path / "out").mkdir()
        make_special_file(tmp_path / "out" / "results_INC1_abc01.json", kind)
        error = RESULT_REFUSED + what
    result = run_leaving_files_as_they_were(tmp_path, [])
    assert result.returncode == 1 and result.stderr.rstrip().splitlines()[-1] == error
    assert [c["call"] for c in engine_calls(tmp_path)] in ([], ["__init__"])


@pytest.mark.parametrize("outdir, prepare, error", [
    ("file", lambda p: (p / "file").write_text("mine"), f"NotADirectoryError: {OUTDIR_REFUSED} 'file', a regular file"),
    ("file/out", lambda p: (p / "file").write_text("mine"),
     f"NotADirectoryError: {OUTDIR_REFUSED} 'file/out', a path through a file that is no folder"),
    ("gone", lambda p: (p / "gone").symlink_to("nowhere"), f"FileExistsError: {OUTDIR_REFUSED} 'gone', a link that "
                                                           "leads nowhere"),
    ("n2/..", None, f"FileExistsError: {OUTDIR_REFUSED} 'n2/..', whose \"..\" steps back out of 'n2', a folder that "
                    "does not exist yet"),
    ("missing/../kept", lambda p: (p / "kept").mkdir(),
     f"FileExistsError: {OUTDIR_REFUSED} 'missing/../kept', whose \"..\" steps back out of 'missing', a folder that "
     "does not exist yet"),
])
def test_an_output_folder_that_cannot_be_used_is_refused_at_set_up(tmp_path, outdir, prepare, error):
    if prepare is not None:
        prepare(tmp_path)
    result = run_leaving_files_as_they_were(tmp_path, ["-outdir", outdir])
    assert result.returncode == 1 and result.stderr.rstrip().splitlines()[-1] == error
    assert "All results will be dumped" not in result.stdout and engine_calls(tmp_path) == []


@pytest.mark.parametrize("profile, error", [
    (lambda p: (p / "p.prof").mkdir(), "IsADirectoryError: ERROR: -profile must be a regular file, a FIFO, a "
                                        "character device or a path where none exists, found 'p.prof', a folder"),
    (lambda p: make_special_file(p / "p.prof", "socket"), "ValueError: ERROR: -profile must be a regular file, a "
     "FIFO, a character device or a path where none exists, found 'p.prof', a socket"),
])
def test_a_profile_file_that_cannot_be_written_in_is_refused_at_set_up(tmp_path, profile, error):
    profile(tmp_path)
    result = run_leaving_files_as_they_were(tmp_path, ["-profile", "p.prof"])
    assert result.returncode == 1 and result.stderr.rstrip().splitlines()[-1] == error
    assert engine_calls(tmp_path) == []


@pytest.mark.parametrize("kind", ["device", "FIFO"])
def test_profile_statistics_may_go_into_a_device_or_a_fifo_which_stay(tmp_path, kind):
    """They are written into the file as it stands, never swapped in."""
    import threading
    received = []
    if kind == "FIFO":
        os.mkfifo(tmp_path / "p.prof")
        reader = threading.Thread(target=lambda: received.append((tmp_path / "p.prof").read_bytes()), daemon=True)
        reader.start()
    else:
        make_special_file(tmp_path / "p.prof", kind)
    info = {"all_window_alerts": [1], "dropped_alert_0": {"scores": scores_near(30, 2), "id": 1}}
    result = run_standin_command(tmp_path, [info], extra=["-profile", "p.prof"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "INFO: Profile stats dumped in p.prof"
    if kind == "FIFO":
        reader.join(timeout=60)
        assert received and received[0] and stat.S_ISFIFO(os.lstat(tmp_path / "p.prof").st_mode)
    else:
        assert os.readlink(tmp_path / "p.prof") == os.devnull and os.path.exists(os.devnull)


@pytest.mark.parametrize("kind", ["earlier file", "link to a file"])
def test_profile_statistics_replace_a_file_whole(tmp_path, kind):
    """Written aside and renamed over the file (through a link, the file it
    leads to), so a run killed meanwhile leaves the earlier statistics."""
    import pstats
    (tmp_path / "earlier.prof").write_bytes(b"earlier")
    if kind == "link to a file":
        (tmp_path / "p.prof").symlink_to("earlier.prof")
    else:
        os.rename(tmp_path / "earlier.prof", tmp_path / "p.prof")
    info = {"all_window_alerts": [1], "dropped_alert_0": {"scores": scores_near(30, 2), "id": 1}}
    before = set(os.listdir(tmp_path))
    result = run_standin_command(tmp_path, [info], extra=["-profile", "p.prof"])
    assert result.returncode == 0, result.stderr
    assert "search_drop_each" in {f[2] for f in pstats.Stats(str(tmp_path / "p.prof")).stats}
    assert (kind == "link to a file") == (tmp_path / "p.prof").is_symlink()
    assert not [name for name in set(os.listdir(tmp_path)) - before if name.endswith(".tmp")]


# The folder removed while it is empty at the first search, as a failed peer
# run on the same -outdir that made it removes it.
ENGINE_REMOVING_THE_OUTPUT_FOLDER = PLAIN_ENGINE + """
import os


class SearchAndRankWindowedEmbeddings(_plain.SearchAndRankWindowedEmbeddings):
    def search_drop_each(self, t, **options):
        if os.path.isdir("out") and not os.listdir("out"):
            os.rmdir("out")
            print("removed out")
        return super().search_drop_each(t, **options)
"""


@pytest.mark.parametrize("made", [False, True])
def test_a_run_saves_when_its_empty_output_folder_was_removed_mid_run(tmp_path, made):
    if not made:
        (tmp_path / "out").mkdir()
    info = {"all_window_alerts": [1], "dropped_alert_0": {"scores": None, "id": 1}}
    result = run_standin_command(tmp_path, [info, info], tasks="INC1 abc01\nINC2 abc01\n",
                                 engine_source=ENGINE_REMOVING_THE_OUTPUT_FOLDER)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("removed out") == 1
    assert sorted(os.listdir(tmp_path / "out")) == ["results_INC1_abc01.json", "results_INC2_abc01.json"]
