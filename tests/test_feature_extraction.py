"""Feature extraction: alert file, Dictionaries file, featurisation rule,
HDF5 feature file partitions, the round trip and the extraction command."""
import fcntl
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

import corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline as pipeline_package
from corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
    feature_extraction as fe)
from conftest import SPECIAL_FILES, dead_pid, folder_state, make_special_file

FOLDER = os.path.dirname(pipeline_package.__file__)
KEYS = {"X_train", "Y_train", "X_dev", "Y_dev", "input_descr"}
T0 = 1_780_000_200   # a multiple of 300 and of 60


def write_alerts(tmp_path, alerts, name="alerts.json"):
    path = tmp_path / name
    path.write_text(json.dumps(alerts))
    return path


def alert(alert_id, seconds, datacenter="dc1", **fields):
    return {"id": alert_id, "timestamp": seconds, "datacenter": datacenter, **fields}


def dictionaries(**values):
    return fe.build_dictionaries([{f: v for f, v in zip(values, row)}
                                  for row in zip(*values.values())], list(values))


# ------------------------------------------------------------- dictionaries

def test_dictionaries_file_matches_the_symbols_in_the_feature_file(tmp_path):
    alerts = [alert(1, T0, kind="disk", sev="major"), alert(2, T0 + 60, kind="cpu", sev=3),
              alert(3, T0 + 120, kind="disk", sev=None), alert(4, T0 + 900, "dc2", kind="fan")]
    feafn = tmp_path / "f.h5"
    result = fe.extract_features(write_alerts(tmp_path, alerts), feafn, fields=["kind", "sev"],
                                 seq_length=2, time_resolution=60)
    assert result.dictionaries_file == str(feafn) + ".dicts.json"
    saved = json.loads(open(result.dictionaries_file).read())
    pair_id = saved.pop("pair_id")
    assert saved == {"fields": ["kind", "sev"],
                     "symbols": {"kind": {"cpu": 2, "disk": 3, "fan": 4},
                                 "sev": {"3": 2, "major": 3, "null": 4}}}
    with h5py.File(feafn, "r") as features:   # the pair shares one identity
        assert fe.feature_file_pair_id(features) == pair_id
        # The settings of the extraction are recorded for the packager to check.
        assert features.attrs["seq_length"] == 2 and fe.recorded_time_resolution(features) == 60.0
    read = fe.read_dictionaries(result.dictionaries_file)
    assert read.fields == ["kind", "sev"] and read.symbols == saved["symbols"]
    assert read.input_descr == result.input_descr == [["discrete", 5], ["discrete", 5]]
    with h5py.File(feafn, "r") as features:
        assert json.loads(features["input_descr"][()]) == read.input_descr
        pieces = features["X_train"][()].tolist() + features["X_dev"][()].tolist()
    assert len(pieces) == 6   # dc1: steps 0..2 seen through 4 pieces; dc2: 2 pieces
    assert [[3, 3], [2, 2]] in pieces and [[2, 2], [3, 4]] in pieces
    assert [[0, 0], [4, 4]] in pieces   # a field the alert lacks counts as null


@pytest.mark.parametrize("content, message", [
    ("[1, 2]", "with the keys"),
    ('{"fields": ["a"], "symbols": {"a": {}}, "extra": 1}', "with the keys"),
    ('{"fields": ["a"], "symbols": {"a": {}}, "pair_id": "xyz"}', "hexadecimal digits"),
    ('{"fields": [], "symbols": {}}', "non-empty list"),
    ('{"fields": ["a", "a"], "symbols": {"a": {}}}', "distinct texts"),
    ('{"fields": ["a"], "symbols": {"b": {}}}', "one map per field"),
    ('{"fields": ["a"], "symbols": {"a": ["x"]}}', "must be an object"),
    ('{"fields": ["a"], "symbols": {"a": {"x": 1}}}', "distinct integers 2 to 2"),
    ('{"fields": ["a"], "symbols": {"a": {"x": 2, "y": 4}}}', "distinct integers 2 to 3"),
    ('{"fields": ["a"], "symbols": {"a": {"x": 2, "y": 2}}}', "distinct integers"),
    ('{"fields": ["a"], "symbols": {"a": {"x": true}}}', "distinct integers"),
    ('{"fields": ["a"], "symbols": {"a": {"x": 2.0}}}', "distinct integers"),
    ("{not json", "not a JSON dictionaries file"),
])
def test_malformed_dictionaries_file(tmp_path, content, message):
    path = tmp_path / "d.dicts.json"
    path.write_text(content)
    with pytest.raises(ValueError, match=message) as caught:
        fe.read_dictionaries(path)
    assert str(path) in str(caught.value)


# ------------------------------------------------------------ featurisation

S0 = T0 // 60   # the grid step (of 60 s) that T0 starts


@pytest.mark.parametrize("alerts, expected, steps", [
    pytest.param([], [0, 0, 0], [0, 1, 2], id="no-alerts"),
    pytest.param([alert(1, T0 + 60, k="b")], [0, 3, 0], [0, 1, 2], id="one-alert"),
    pytest.param([alert(1, T0 + 61, k="a"), alert(2, T0 + 119.5, k="b"), alert(3, T0 + 90, k="c")],
                 [0, 2, 4, 3, 0], [0, 1, 1, 1, 2], id="a-steps-alerts-in-time-order"),
    pytest.param([alert(10, T0, k="b"), alert(9, T0, k="a"), alert("1x", T0, k="c")],
                 [3, 4, 2, 0, 0], [0, 0, 0, 1, 2], id="equal-times-in-id-text-order"),
    pytest.param([alert("x", T0 + 120, k="zzz"), alert("y", T0 + 60, k=5)], [0, 1, 1], [0, 1, 2],
                 id="unknown-values-are-1"),
    pytest.param([alert(1, T0 + 60)], [0, 1, 0], [0, 1, 2], id="missing-field-is-null"),
    pytest.param([alert(1, T0 - 0.001, k="a"), alert(2, T0 + 180, k="a")], [0, 0, 0], [0, 1, 2],
                 id="outside-the-steps-ignored"),
    pytest.param([alert(1, T0 + 179.999, k="c")], [0, 0, 4], [0, 1, 2], id="step-end-exclusive"),
])
def test_featurize_rule(alerts, expected, steps):
    dicts = dictionaries(k=["a", "b", "c"])
    sequence = fe.featurize(alerts, dicts, timefield="timestamp", time_resolution=60,
                            first_step=S0, last_step=S0 + 2)
    assert sequence.symbols.dtype == np.int32 and sequence.symbols.shape == (len(expected), 1)
    assert sequence.steps.dtype == np.int64
    assert sequence.symbols.ravel().tolist() == expected
    assert (sequence.steps - S0).tolist() == steps


@pytest.mark.parametrize("gap_cap, steps", [
    (None, list(range(9))),
    (4, [0, 1, 2, 3, 4, 5, 7, 8]),                # a run of 5 keeps its first 2 and last 2 steps
    (3, [0, 1, 2, 3, 4, 5, 8]),                   # ... its first 2 and last 1
    (1, [0, 1, 2, 3, 4]),                         # ... its first one; the runs of 1 stay
])
def test_featurize_caps_runs_of_empty_steps(gap_cap, steps):
    dicts = dictionaries(k=["a"])
    alerts = [alert(1, T0 + 60 * 1, k="a"), alert(2, T0 + 60 * 3, k="a"), alert(3, T0 + 60 * 9 + 5, k="a"),
              alert(4, T0 + 60 * 9 + 1, k="a")]
    sequence = fe.featurize(alerts, dicts, timefield="timestamp", time_resolution=60, first_step=S0,
                            last_step=S0 + 9, gap_cap=gap_cap)
    expected = sorted(steps + [9, 9])              # step 9 holds two alerts
    assert (sequence.steps - S0).tolist() == expected
    assert sequence.holds_alert().tolist() == [step in (1, 3, 9) for step in expected]


def test_featurize_covers_its_alerts_by_default_and_takes_parsed_times():
    dicts = dictionaries(k=["a", "b"])
    alerts = [alert(1, T0 + 600, k="b"), alert(2, T0, k="a")]
    sequence = fe.featurize(alerts, dicts, timefield="timestamp", time_resolution=60, gap_cap=2)
    assert sequence.symbols.ravel().tolist() == [2, 0, 0, 3] and (sequence.steps - S0).tolist() == [0, 1, 9, 10]
    # Times given: the timestamps are not read again (here they could not be).
    unreadable = [{**a, "timestamp": None} for a in alerts]
    again = fe.featurize(unreadable, dicts, timefield="timestamp", time_resolution=60, gap_cap=2,
                         times=[T0 + 600, T0])
    assert np.array_equal(again.symbols, sequence.symbols) and np.array_equal(again.steps, sequence.steps)


@pytest.fixture
def far_from_utc(monkeypatch):
    """Runs the test in a local time zone far from UTC, so that reading a
    zone-less timestamp as local time would show."""
    monkeypatch.setenv("TZ", "Asia/Kolkata")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def test_featurize_several_fields_and_timestamp_forms(far_from_utc):
    dicts = dictionaries(k=["a", "b"], s=["hi", "lo"])
    alerts = [{"id": "p", "t": "2026-06-01T00:00:30", "k": "b", "s": "lo"},        # naive = UTC
              {"id": "q", "t": "2026-06-01T02:01:00+02:00", "k": "a", "s": "x"},   # 00:01 UTC
              {"id": "r", "t": "2026-06-01T00:02:59Z", "k": "a", "s": "hi"}]
    start = 1_780_272_000 // 60   # 2026-06-01T00:00:00Z
    sequence = fe.featurize(alerts, dicts, timefield="t", time_resolution=60, first_step=start,
                            last_step=start + 3)
    assert sequence.symbols.tolist() == [[3, 3], [2, 1], [2, 2], [0, 0]]


@pytest.mark.parametrize("keywords, error", [
    ({"time_resolution": 0}, ValueError), ({"time_resolution": -5}, ValueError),
    ({"time_resolution": float("nan")}, ValueError), ({"time_resolution": True}, ValueError),
    ({"time_resolution": 1e-9}, ValueError), ({"time_resolution": 1e300}, ValueError),
    ({"gap_cap": 0}, ValueError), ({"gap_cap": 2.5}, TypeError),
    ({"first_step": 2 ** 70}, ValueError), ({"last_step": 2.5}, TypeError),
    ({"times": [1.0, 2.0]}, ValueError), ({"times": [1e20]}, ValueError),
])
def test_featurize_argument_errors(keywords, error):
    arguments = {"timefield": "timestamp", "time_resolution": 60, "first_step": S0, "last_step": S0 + 2}
    with pytest.raises(error):
        fe.featurize([alert(1, T0, k="a")], dictionaries(k=["a"]), **{**arguments, **keywords})


@pytest.mark.parametrize("value", [None, True, "yesterday", [1], float("inf"), float("nan"), 1e300,
                                   253_402_300_800, -62_135_596_801, 10 ** 400,
                                   "0001-01-01T00:00:00+05:00", "9999-12-31T23:30:00-01:00"])
def test_alert_timestamp_errors_name_the_alert(value):
    with pytest.raises(ValueError, match="'a7'"):
        fe.alert_timestamp({"id": "a7", "t": value}, "t")
    with pytest.raises(ValueError, match="no 't' field"):
        fe.alert_timestamp({"id": "a7"}, "t")


TIMESTAMP_FORMS = [
    "2026-03-02T00:02:49", "2026-03-02T00:02:49Z", "2026-03-02T00:02:49+05:30", "2026-03-02T00:02:49-23:59",
    "2024-02-29T12:00:00Z", "2000-02-29T00:00:00", "1969-12-31T23:59:59Z", "1600-03-01T00:00:00Z",
    "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2026-03-02 00:02:49", "2026-03-02T00:02:49.5Z",
    " 2026-03-02T00:02:49Z", "2026-03-02", "2026-03-02T00:02:49+0530", 0, -1.5, 1_780_000_200, 1_780_000_200.25,
    # refused: not dates of the years 1 to 9999, or not ISO-8601 text
    "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2026-13-02T00:00:00Z", "2026-04-31T00:00:00Z",
    "2026-03-02T24:00:00Z", "2026-03-02T00:60:00Z", "2026-03-02T00:02:49+24:00", "2026-03-02T00:02:49X",
    "0000-01-01T00:00:00Z", "9999-12-31T23:59:59-00:01",
    "0001-01-01T00:00:00+00:01", "2026-03-0２T00:02:49Z", "2026/03/02T00:02:49Z", "", None, True,
    10 ** 20, -1e20, float("nan"),
]


def test_all_timestamps_at_once_read_as_each_alone():
    """alert_times reads the common forms by whole-array arithmetic: each
    must read (or be refused) exactly as alert_timestamp reads it."""
    alerts = [{"id": k, "t": value} for k, value in enumerate(TIMESTAMP_FORMS)]
    expected = []
    for alert in alerts:
        try:
            expected.append(fe.alert_timestamp(alert, "t"))
        except ValueError as error:
            expected.append(str(error))
            with pytest.raises(ValueError) as caught:
                fe.alert_times([alerts[0], alert, alerts[1]], "t")
            assert str(caught.value) == str(error)
    valid = [k for k, value in enumerate(expected) if isinstance(value, float)]
    assert len(valid) == 19
    assert fe.alert_times([alerts[k] for k in valid], "t").tolist() == [expected[k] for k in valid]


@pytest.mark.parametrize("value, seconds", [
    ("0001-01-01T00:00:00Z", -62_135_596_800), ("9999-12-31T23:59:59.999999Z", 253_402_300_799.999999),
    (-62_135_596_800, -62_135_596_800), (253_402_300_799, 253_402_300_799)])
def test_the_first_and_last_dates_are_timestamps(value, seconds):
    assert fe.alert_timestamp({"id": 1, "t": value}, "t") == pytest.approx(seconds, abs=1e-6)


# ------------------------------------------------------------- alert files

@pytest.mark.parametrize("content, message", [
    ("{oops", "not a JSON alert file"),
    (b"[\xff]", "not a JSON alert file"),
    ('{"id": 1}', "expected a JSON list"),
    ("[" * 100_000, "not a JSON alert file .values nested deeper"),
    ("[3]", "alert at position 0: expected an object"),
    # An alert is named by its id, as text; one without a usable id by its position.
    ('[{"id": "a", "timestamp": 1, "datacenter": "d"}, {"timestamp": 1, "datacenter": "d"}]',
     "alert at position 1: \"id\" must be text or an integer, found None"),
    ('[{"id": true, "timestamp": 1, "datacenter": "d"}]', "alert at position 0: \"id\" must be text or an integer"),
    ('[{"id": 1.5, "timestamp": 1, "datacenter": "d"}]', "alert at position 0: \"id\" must be text or an integer"),
    ('[{"id": [1], "timestamp": 1, "datacenter": "d"}]', "alert at position 0: \"id\" must be text or an integer"),
    ('[{"id": 7, "timestamp": 1, "datacenter": "d"}, {"id": "x", "timestamp": 1, "datacenter": "d"}, '
     '{"id": "7", "timestamp": 2, "datacenter": "d"}]', "alert '7': the id names two alerts, at positions 0 and 2"),
    ('[{"id": 1, "timestamp": 1}]', "alert '1': \"datacenter\" must be text"),
    ('[{"id": "B1", "timestamp": 1, "datacenter": 4}]', "alert 'B1': \"datacenter\" must be text"),
    ('[{"id": 1, "timestamp": 1, "datacenter": "d", "k": {"a": 1}}]', "alert '1': field 'k' holds a nested value"),
    ('[{"id": 1, "timestamp": "soon", "datacenter": "d"}]', "alert '1': timestamp 'soon' is not ISO-8601 text"),
    ('[{"id": 1, "datacenter": "d"}]', "alert '1' has no 'timestamp' field"),
])
def test_malformed_alert_file(tmp_path, content, message):
    path = tmp_path / "bad.json"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(ValueError, match=message) as caught:
        fe.read_alert_file(path, timefield="timestamp")
    assert str(path) in str(caught.value)
    feafn = tmp_path / "f.h5"
    with pytest.raises(ValueError):
        fe.extract_features(path, feafn, fields=["k"], seq_length=2, time_resolution=60)
    assert os.listdir(tmp_path) == ["bad.json"]   # nothing written, no leftovers


def test_read_alert_file_without_timefield_leaves_timestamps_unchecked(tmp_path):
    alerts = [alert(1, "whenever"), alert("2", T0, k="v")]
    assert fe.read_alert_file(write_alerts(tmp_path, alerts)) == alerts


@pytest.mark.parametrize("keywords, error, message", [
    ({"fields": "kind"}, TypeError, "not one text"),
    ({"fields": []}, ValueError, "non-empty list"),
    ({"fields": ["k", "k"]}, ValueError, "distinct"),
    ({"seq_length": 0}, ValueError, "seq_length must be at least 1"),
    ({"time_resolution": 0}, ValueError, "time_resolution"),
    ({"dev_fraction": 1}, ValueError, "dev_fraction"),
    ({"dev_fraction": -0.1}, ValueError, "dev_fraction"),
    ({"dev_fraction": 0}, ValueError, "dev_fraction must be a number between 0 and 1 .both excluded"),
    ({"dev_fraction": float("nan")}, ValueError, "dev_fraction"),
    ({"dev_fraction": True}, ValueError, "dev_fraction"),
])
def test_extract_features_argument_errors(tmp_path, keywords, error, message):
    alertfn = write_alerts(tmp_path, [alert(1, T0, k="a")])
    arguments = {"fields": ["k"], "seq_length": 2, "time_resolution": 60}
    with pytest.raises(error, match=message):
        fe.extract_features(alertfn, tmp_path / "f.h5", **{**arguments, **keywords})


def test_an_empty_alert_file_is_an_error(tmp_path):
    alertfn = write_alerts(tmp_path, [])
    with pytest.raises(ValueError, match="holds no alerts"):
        fe.extract_features(alertfn, tmp_path / "f.h5", fields=["k"], seq_length=2,
                            time_resolution=60)


# ------------------------------------------------------------- partitions

@pytest.fixture(scope="module")
def extracted(alert_history, tmp_path_factory):
    feafn = tmp_path_factory.mktemp("features") / "features.h5"
    result = fe.extract_features(alert_history.alertfn, feafn, fields=list(alert_history.fields),
                                 seq_length=alert_history.seq_length,
                                 time_resolution=alert_history.time_resolution)
    with h5py.File(feafn, "r") as features:
        data = {key: features[key][()] for key in features}
        shapes = {key: features[key].shape for key in features}
    return result, data, shapes


def test_partitions(alert_history, extracted):
    result, data, shapes = extracted
    assert set(data) == KEYS
    length, width = alert_history.seq_length, len(alert_history.fields)
    total = result.train_samples + result.dev_samples
    assert result.dev_samples == round(0.2 * total) and result.train_samples > 0
    assert shapes["X_train"] == shapes["Y_train"] == (result.train_samples, length, width)
    assert shapes["X_dev"] == shapes["Y_dev"] == (result.dev_samples, length, width)
    assert shapes["input_descr"] == ()
    descr = json.loads(data["input_descr"])
    assert descr == result.input_descr
    assert all(kind == "discrete" and isinstance(size, int) and size >= 3 for kind, size in descr)
    for x, y in (("X_train", "Y_train"), ("X_dev", "Y_dev")):
        assert data[x].dtype == np.int32 and np.array_equal(data[x], data[y])
        assert (data[x] != 0).any(axis=(1, 2)).all()        # no piece without an alert
        for j, (_, size) in enumerate(descr):
            assert data[x][..., j].min() >= 0 and data[x][..., j].max() < size


def test_round_trip_decodes_each_position_back_to_its_alert(alert_history, extracted):
    """Rebuilds, independently of the module, the lossless sequence of each
    datacenter (every alert, those of a step in time then id text order) and
    the expected pieces, and compares with what the extraction wrote."""
    result, data, _ = extracted
    dicts = fe.read_dictionaries(result.dictionaries_file)
    decode = {field: {symbol: text for text, symbol in dicts.symbols[field].items()}
              for field in dicts.fields}
    resolution, length = alert_history.time_resolution, alert_history.seq_length
    alerts = fe.read_alert_file(alert_history.alertfn)
    expected_pieces, shared_steps = [], 0
    for datacenter in alert_history.datacenters:
        local = [a for a in alerts if a["datacenter"] == datacenter]
        by_step = {}
        for a in local:
            seconds = fe.alert_timestamp(a, alert_history.timefield)
            by_step.setdefault(math.floor(seconds / resolution), []).append((seconds, str(a["id"]), a))
        shared_steps += sum(len(group) > 1 for group in by_step.values())
        ordered = [a for step in sorted(by_step) for *_, a in sorted(by_step[step])]
        sequence = fe.featurize(local, dicts, timefield=alert_history.timefield, time_resolution=resolution)
        decoded = [[decode[f][s] for f, s in zip(dicts.fields, row)]
                   for row in sequence.symbols[sequence.holds_alert()]]
        assert decoded == [[json.dumps(a.get(f)) if not isinstance(a.get(f), str) else a[f]
                            for f in dicts.fields] for a in ordered]
        rows = []
        for step in range(min(by_step) - length + 1, max(by_step) + length):
            group = sorted(by_step.get(step, []))
            rows += [[dicts.symbols[f][a[f]] for f in dicts.fields] for *_, a in group] or [[0] * len(dicts.fields)]
        rows = np.array(rows)
        expected_pieces += [rows[i:i + length].tolist()
                            for i in range(len(rows) - length + 1) if rows[i:i + length].any()]
    assert shared_steps > 0   # the history has steps of several alerts, none of them hidden
    written = data["X_train"].tolist() + data["X_dev"].tolist()
    assert sorted(written) == sorted(expected_pieces)


def test_dev_split_follows_the_seed(alert_history, tmp_path):
    def dev(seed, name):
        fe.extract_features(alert_history.alertfn, tmp_path / name, fields=["alert_type"],
                            seq_length=3, time_resolution=600, seed=seed, dev_fraction=0.3)
        with h5py.File(tmp_path / name, "r") as features:
            return features["X_dev"][()]
    assert np.array_equal(dev(5, "a.h5"), dev(5, "b.h5"))
    assert not np.array_equal(dev(5, "a.h5"), dev(6, "c.h5"))


@pytest.mark.parametrize("count, fraction, train, dev", [
    (1, 0.2, 1, 0), (2, 0.2, 1, 1), (2, 0.01, 1, 1), (3, 0.9, 1, 2), (3, 0.99, 1, 2)])
def test_split_never_empties_a_partition_that_can_have_samples(tmp_path, count, fraction, train, dev):
    alerts = [alert(i, T0 + 3600 * i, k="a") for i in range(count)]  # one piece per alert
    result = fe.extract_features(write_alerts(tmp_path, alerts), tmp_path / "f.h5", fields=["k"],
                                 seq_length=1, time_resolution=60, dev_fraction=fraction)
    assert (result.train_samples, result.dev_samples) == (train, dev)
    with h5py.File(tmp_path / "f.h5", "r") as features:
        assert features["X_dev"].shape == (dev, 1, 1)


def test_a_far_away_alert_costs_what_any_alert_costs(tmp_path):
    """An alert dated in the year 9999 adds its pieces, not the steps between."""
    alerts = [alert(1, T0, k="a"), alert(2, T0 + 60, k="b"), alert(3, "9999-12-31T23:59:59Z", k="a")]
    result = fe.extract_features(write_alerts(tmp_path, alerts), tmp_path / "f.h5", fields=["k"],
                                 seq_length=3, time_resolution=60)
    assert result.train_samples + result.dev_samples == 4 + 3   # the two near alerts in 4 pieces, the far one in 3
    with h5py.File(tmp_path / "f.h5", "r") as features:
        pieces = features["X_train"][:, :, 0].tolist() + features["X_dev"][:, :, 0].tolist()
    near, far = [[0, 0, 2], [0, 2, 3], [2, 3, 0], [3, 0, 0]], [[0, 0, 2], [0, 2, 0], [2, 0, 0]]
    assert sorted(pieces) == sorted(near + far)


def second_alert(**changes):
    return alert("B2", T0, datacenter="d", k="a") | changes


# The second alert of a file holds a lone surrogate, which a JSON escape
# ("escaped") or the file's encoding carries; the message names it and where.
LONE_SURROGATES = {
    "feature value": (second_alert(k="\ud800"), "escaped",
                      r"alert 'B2': field 'k' holds the value '\ud800', which UTF-8 cannot hold"),
    "id": (second_alert(id="B2\udc00"), "escaped",
           r"alert 'B2\udc00': field 'id' holds the value 'B2\udc00', which UTF-8 cannot hold"),
    "other field": (second_alert(note="x\udbff"), "escaped", r"alert 'B2': field 'note' holds the value 'x\udbff'"),
    "field name": (second_alert(**{"n\ud800": 1}), "escaped",
                   r"alert 'B2': the field name 'n\ud800' is text UTF-8 cannot hold"),
    "datacenter": (second_alert(datacenter="d\ud800"), "escaped",
                   r"alert 'B2': field 'datacenter' holds the value 'd\ud800'"),
    "UTF-8 bytes": (second_alert(k="\ud800"), "utf-8", r"alert 'B2': field 'k' holds the value '\ud800'"),
    "UTF-16 file": (second_alert(k="\udfff"), "utf-16-le", r"alert 'B2': field 'k' holds the value '\udfff'"),
}


@pytest.mark.parametrize("case", LONE_SURROGATES)
def test_text_utf8_cannot_hold_is_refused_naming_the_alert(tmp_path, case):
    """A lone surrogate anywhere in an alert fails the extraction (function
    and command) before either file of the old pair is replaced; the search
    engine's reader refuses it alike."""
    bad_alert, encoding, message = LONE_SURROGATES[case]
    alerts = [alert(1, T0, datacenter="d", k="a"), bad_alert]
    feafn = tmp_path / "f.h5"
    fe.extract_features(write_alerts(tmp_path, [alert(1, T0, k="a")]), feafn, fields=["k"], seq_length=2,
                        time_resolution=60)
    before = {name: (tmp_path / name).read_bytes() for name in ("f.h5", "f.h5.dicts.json")}
    bad = tmp_path / "bad.json"
    bad.write_bytes(json.dumps(alerts).encode() if encoding == "escaped"
                    else json.dumps(alerts, ensure_ascii=False).encode(encoding, "surrogatepass"))
    for read in (lambda: fe.extract_features(bad, feafn, fields=["k"], seq_length=2, time_resolution=60),
                 lambda: fe.read_alerts_and_times(bad, "timestamp")):
        with pytest.raises(ValueError) as caught:
            read()
        assert str(caught.value).startswith(f"{bad}: {message}")
    result = run_command(bad, feafn, "--fields", "k", "--seq-length", 2, "--time-resolution", 60)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith(f"ERROR: {bad}: {message}") and len(result.stderr.splitlines()) == 1
    assert {name: (tmp_path / name).read_bytes() for name in before} == before
    assert sorted(os.listdir(tmp_path)) == ["alerts.json", "bad.json", "f.h5", "f.h5.dicts.json"]


@pytest.mark.parametrize("content", [
    ('[{"id": "B\\ud83d\\ude00", "timestamp": %d, "datacenter": "d", "k": "\\ud83d\\ude00"}]' % T0).encode(),
    ('[{"id": "B\U0001F600", "timestamp": %d, "datacenter": "d", "k": "\U0001F600"}]' % T0).encode("utf-16"),
])
def test_characters_beyond_the_first_plane_are_read(tmp_path, content):
    """A surrogate pair, escaped or in a UTF-16 file, is one character."""
    (tmp_path / "a.json").write_bytes(content)
    fe.extract_features(tmp_path / "a.json", tmp_path / "f.h5", fields=["k"], seq_length=1, time_resolution=60)
    assert fe.read_dictionaries(tmp_path / "f.h5.dicts.json").symbols == {"k": {"\U0001F600": 2}}


@pytest.mark.parametrize("failing", [0, 1])
def test_files_written_together_are_replaced_together_or_not_at_all(tmp_path, failing):
    paths = [tmp_path / "one", tmp_path / "two"]
    for path in paths:
        path.write_text("old")

    def writer(k):
        def write(temporary):
            if k == failing:
                raise OSError("disk full")
            open(temporary, "w").write("new")
        return write
    with pytest.raises(OSError, match="disk full"):
        fe.write_together([(path, writer(k)) for k, path in enumerate(paths)])
    assert [path.read_text() for path in paths] == ["old", "old"]
    assert sorted(os.listdir(tmp_path)) == ["one", "two"]
    fe.write_together([(path, lambda temporary: open(temporary, "w").write("new")) for path in paths])
    assert [path.read_text() for path in paths] == ["new", "new"]


def temporary_of(name, pid, digits="0123456789abcdef"):
    """A temporary's name as the writes of `name` make them."""
    return f".{name}.{pid}-{digits}.tmp"


def test_an_extraction_removes_the_temporaries_killed_extractions_left(tmp_path):
    """Only temporaries of the two files it writes, of writers that are gone:
    not a running writer's, not one locked by a writer whose process is not
    visible here, not another file's, not a link, not a user's file."""
    stale = [temporary_of("f.h5", dead_pid()), temporary_of("f.h5.dicts.json", dead_pid(), "f" * 16)]
    running = subprocess.Popen(["sleep", "60"])
    kept = [temporary_of("f.h5", running.pid),
            temporary_of("f.h5", os.getpid()),               # this process's own
            temporary_of("f.h5.dicts.json", dead_pid()),      # locked below
            temporary_of("g.h5", dead_pid()),
            temporary_of("f.h5", dead_pid(), "xyz"),
            ".f.h5.abc123_x.tmp", "f.h5.notes", "mine.txt"]
    link = temporary_of("f.h5", dead_pid(), "a" * 16)
    for name in stale + kept:
        (tmp_path / name).write_bytes(b"partial")
    os.symlink(tmp_path / "mine.txt", tmp_path / link)
    try:
        with open(tmp_path / kept[2]) as locked:
            fcntl.flock(locked, fcntl.LOCK_EX)
            fe.extract_features(write_alerts(tmp_path, [alert(1, T0, k="a")]), tmp_path / "f.h5", fields=["k"],
                                seq_length=2, time_resolution=60)
    finally:
        running.kill()
        running.wait()
    assert sorted(os.listdir(tmp_path)) == sorted(kept + [link, "alerts.json", "f.h5", "f.h5.dicts.json"])
    assert (tmp_path / "mine.txt").read_bytes() == b"partial"


def test_a_long_name_gets_a_short_temporary_and_its_stale_ones_are_removed(tmp_path):
    """A feature file name of 224 bytes, whose whole-name temporary would
    pass 255 bytes: its temporaries carry a cut name, and the next
    extraction removes both forms that dead writers left (the whole-name
    one fitted under a short process id), never those of another long
    name that shares the cut."""
    name, other = "f" * 223 + "a", "f" * 223 + "b"

    def temporary_name(path):
        seen = []
        fe.write_atomically(path, lambda temporary: (seen.append(os.path.basename(temporary)),
                                                     open(temporary, "w").write("x")))
        assert len(os.fsencode(seen[0])) <= 255 and seen[0].startswith("." + "f" * 100)
        return seen[0].replace(f".{os.getpid()}-", f".{dead_pid()}-")
    stale = [temporary_name(tmp_path / name), temporary_of(name, dead_pid())]
    kept = [temporary_name(tmp_path / other)]
    for entry in stale + kept:
        (tmp_path / entry).write_bytes(b"partial")
    alertfn = write_alerts(tmp_path, [alert(1, T0, k="a")])
    fe.extract_features(alertfn, tmp_path / name, fields=["k"], seq_length=2, time_resolution=60)
    assert fe.read_dictionaries(tmp_path / (name + ".dicts.json")).symbols == {"k": {"a": 2}}
    assert sorted(os.listdir(tmp_path)) == sorted(kept + ["alerts.json", name, name + ".dicts.json", other])


KILLED_EXTRACTION = """
import os, signal, sys
sys.path.insert(0, {folder!r})
import feature_extraction as fe
real_replace, renamed = os.replace, []
def replace(source, target):
    if len(renamed) == {renames_before_kill}:
        os.kill(os.getpid(), signal.SIGKILL)
    real_replace(source, target)
    renamed.append(target)
os.replace = replace
fe.extract_features({alertfn!r}, {feafn!r}, fields=["k"], seq_length=2, time_resolution=60)
"""


def pair_ids(feafn):
    with h5py.File(feafn, "r") as features:
        feature_id = fe.feature_file_pair_id(features)
    return feature_id, fe.dictionaries_pair_id(open(fe.dictionaries_path(feafn), "rb").read())


@pytest.mark.parametrize("renames_before_kill", [0, 1])
def test_a_killed_extraction_leaves_a_pair_that_readers_refuse_or_the_old_one(tmp_path, python,
                                                                               renames_before_kill):
    """Killed before the renames: the old pair stands. Killed between them
    (the only moment two files can be of two extractions): the new feature
    file beside the old Dictionaries file, which the pair check refuses.
    Either way the next extraction leaves a whole pair and no temporary."""
    feafn = tmp_path / "f.h5"
    old_alerts = write_alerts(tmp_path, [alert(1, T0, k="a")], name="old.json")
    fe.extract_features(old_alerts, feafn, fields=["k"], seq_length=2, time_resolution=60)
    old = {name: (tmp_path / name).read_bytes() for name in ("f.h5", "f.h5.dicts.json")}
    new_alerts = write_alerts(tmp_path, [alert(1, T0, k="b")], name="new.json")
    result = python(KILLED_EXTRACTION.format(folder=FOLDER, alertfn=str(new_alerts), feafn=str(feafn),
                                             renames_before_kill=renames_before_kill))
    assert result.returncode == -signal.SIGKILL, result.stderr
    left = sorted(name for name in os.listdir(tmp_path) if name.endswith(".tmp"))
    if renames_before_kill == 0:
        assert {name: (tmp_path / name).read_bytes() for name in old} == old
        assert [name.startswith(".f.h5.dicts.json.") for name in left] == [False, True]
    else:
        assert (tmp_path / "f.h5").read_bytes() != old["f.h5"]
        assert (tmp_path / "f.h5.dicts.json").read_bytes() == old["f.h5.dicts.json"]
        assert len(left) == 1 and left[0].startswith(".f.h5.dicts.json.")
        feature_id, dictionaries_id = pair_ids(feafn)
        assert None not in (feature_id, dictionaries_id) and feature_id != dictionaries_id
        with h5py.File(feafn, "r") as features, pytest.raises(ValueError, match="are not one pair"):
            fe.check_pair(features, feafn, old["f.h5.dicts.json"], fe.dictionaries_path(feafn))
    fe.extract_features(new_alerts, feafn, fields=["k"], seq_length=2, time_resolution=60)
    feature_id, dictionaries_id = pair_ids(feafn)
    assert feature_id == dictionaries_id is not None
    assert sorted(os.listdir(tmp_path)) == ["f.h5", "f.h5.dicts.json", "new.json", "old.json"]


def test_a_failed_write_leaves_the_old_file_whole(tmp_path):
    path = tmp_path / "out.bin"
    path.write_text("old")

    def failing(temporary):
        open(temporary, "w").write("half")
        raise OSError("disk full")
    with pytest.raises(OSError, match="disk full"):
        fe.write_atomically(path, failing)
    assert path.read_text() == "old" and os.listdir(tmp_path) == ["out.bin"]


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_written_files_get_the_permissions_of_any_new_file(tmp_path, umask):
    previous = os.umask(umask)
    try:
        fe.write_atomically(tmp_path / "out.bin", lambda temporary: open(temporary, "w").write("x"))
    finally:
        os.umask(previous)
    assert (tmp_path / "out.bin").stat().st_mode & 0o777 == 0o666 & ~umask


# ------------------------------------------------ refusals touch nothing

def unix_socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    return server


# (setting up, alert file, feature file, arguments, message): each refused
# before either file of a pair is written. The working folder holds the
# alert file good.json and the pair f.h5 and f.h5.dicts.json extracted from it.
REFUSALS = {
    "feature file is the alert file": (None, "good.json", "good.json", {},
                                       "good.json: the feature file would replace the alert file good.json"),
    "... through a linked folder": (lambda: os.symlink(".", "here"), "good.json", "here/good.json", {},
                                    "here/good.json: the feature file would replace the alert file"),
    "... a link to it": (lambda: os.symlink("good.json", "link.h5"), "good.json", "link.h5", {},
                         "link.h5: the feature file would replace the alert file"),
    "... a hard link of it": (lambda: os.link("good.json", "hard.h5"), "good.json", "hard.h5", {},
                              "hard.h5: the feature file would replace the alert file"),
    "... a path through '..'": (lambda: os.mkdir("up"), "good.json", "up/../good.json", {},
                                "up/../good.json: the feature file would replace the alert file"),
    "Dictionaries file is the alert file": (lambda: shutil.copy("good.json", "x.dicts.json"), "x.dicts.json", "x",
                                            {}, "x.dicts.json: the Dictionaries file would replace the alert file"),
    "Dictionaries file is the feature file": (lambda: (shutil.copy("f.h5", "g.h5"), os.link("g.h5", "g.h5.dicts.json")),
                                              "good.json", "g.h5", {},
                                              "g.h5.dicts.json: the Dictionaries file is the feature file g.h5"),
    "Dictionaries path is a folder": (lambda: (shutil.copy("f.h5", "h.h5"), os.mkdir("h.h5.dicts.json")),
                                      "good.json", "h.h5", {}, "h.h5.dicts.json: is a folder; a file cannot replace it"),
    "feature path is a folder": (lambda: os.mkdir("d.h5"), "good.json", "d.h5", {}, "d.h5: is a folder"),
    "feature path ends in a separator": (None, "good.json", "f.h5/", {}, "f.h5/: names a folder, not a file"),
    "missing folder": (None, "good.json", "nothere/deeper/f.h5", {},
                       "nothere: no such folder, to write f.h5 in"),
    "missing folder left by '..'": (None, "good.json", "nothere/../f.h5", {}, "nothere: no such folder"),
    "folder that is a file": (None, "good.json", "good.json/f.h5", {},
                              "good.json: not a folder, so f.h5 cannot be written in it"),
    "name too long for its Dictionaries file": (None, "good.json", "n" * 250, {},
                                                "n.dicts.json: the name is 261 bytes long, more than the 255"),
    # Outputs a rename would take away from whoever uses them (as root, /dev/null itself).
    **{f"feature file {kind}": (lambda kind=kind: make_special_file("out.h5", kind), "good.json", "out.h5", {},
                                f"out.h5: is {what}, which a written file never replaces")
       for kind, what in SPECIAL_FILES},
    "Dictionaries file a link to a FIFO": (lambda: make_special_file("o.h5.dicts.json", "link to FIFO"), "good.json",
                                           "o.h5", {}, "o.h5.dicts.json: is a link to a FIFO, which a written file"),
    "alert file a FIFO": (lambda: os.mkfifo("fifo.json"), "fifo.json", "f.h5", {},
                          "fifo.json: the alert file is a FIFO, not a regular file"),
    "alert file a socket": (lambda: unix_socket("sock.json"), "sock.json", "f.h5", {},
                            "sock.json: the alert file is a socket"),
    "alert file a device": (None, "/dev/zero", "f.h5", {}, "/dev/zero: the alert file is a character device"),
    "alert file nested too deep": (lambda: open("deep.json", "w").write("[" * 100_000), "deep.json", "f.h5", {},
                                   "deep.json: not a JSON alert file .values nested deeper"),
    "dev fraction 0": (None, "good.json", "f.h5", {"dev_fraction": 0},
                       "dev.fraction must be a number between 0 and 1 .both excluded.*found 0"),
    "dev fraction 1": (None, "good.json", "f.h5", {"dev_fraction": 1}, "dev.fraction must be a number between 0 and 1"),
    "field no alert holds": (None, "good.json", "f.h5", {"fields": ["k", "kk"]},
                             "good.json: no alert holds the feature field 'kk'; the alerts hold 'datacenter', "
                             "'id', 'k', 'timestamp'"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_a_refused_extraction_leaves_every_file_as_it_was(tmp_path, monkeypatch, case):
    """Command and function alike: one "ERROR: " line naming the file or the
    option, status 1, and not a byte of any file changed, nothing made."""
    prepare, alertfn, feafn, changes, message = REFUSALS[case]
    monkeypatch.chdir(tmp_path)
    message = message.replace("n.dicts", "n" * 250 + ".dicts")
    write_alerts(tmp_path, [alert(1, T0, k="a"), alert(2, T0 + 60, k="b")], name="good.json")
    arguments = {"fields": ["k"], "seq_length": 2, "time_resolution": 60, "dev_fraction": 0.5, **changes}
    fe.extract_features("good.json", "f.h5", **{**arguments, **{"dev_fraction": 0.5, "fields": ["k"]}})
    server = prepare() if prepare else None
    before = folder_state(tmp_path)
    try:
        result = subprocess.run([sys.executable, "-P", "-m", fe.__name__, alertfn, feafn,
                                 "--fields", ",".join(arguments["fields"]), "--seq-length", "2",
                                 "--time-resolution", "60", "--dev-fraction", str(arguments["dev_fraction"])],
                                capture_output=True, text=True, timeout=120)
        assert (result.returncode, result.stdout) == (1, ""), result.stderr
        assert result.stderr.startswith("ERROR: ") and len(result.stderr.splitlines()) == 1
        assert re.search(message.replace("dev.fraction", "--dev.fraction"), result.stderr), result.stderr
        assert folder_state(tmp_path) == before
        with pytest.raises((ValueError, OSError), match=message):
            fe.extract_features(alertfn, feafn, **arguments)
        assert folder_state(tmp_path) == before
    finally:
        if server is not None and isinstance(server, socket.socket):
            server.close()


# ----------------------------------------------------- module and command

def test_keys_come_from_feature_keys_by_bare_name(python):
    result = python(f"""
        import sys
        sys.path.insert(0, {FOLDER!r})
        import feature_extraction, feature_keys
        names = ["TRAINSET_X_KEY", "TRAINSET_Y_KEY", "DEVSET_X_KEY", "DEVSET_Y_KEY",
                 "TRAINSET_DESCR_KEY"]
        print([getattr(feature_keys, n) for n in names])
        assert all(getattr(feature_extraction, n) is getattr(feature_keys, n) for n in names)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "['X_train', 'Y_train', 'X_dev', 'Y_dev', 'input_descr']\n"


def run_command(*args):
    return subprocess.run([sys.executable, "-P", "-m", fe.__name__, *map(str, args)],
                          capture_output=True, text=True, timeout=120)


def test_command_extracts(tmp_path):
    alertfn = write_alerts(tmp_path, [alert(i, T0 + 60 * i, k="ab"[i % 2], s="x") for i in range(6)])
    result = run_command(alertfn, tmp_path / "f.h5", "--fields", "k, s", "--seq-length", 2,
                         "--time-resolution", 60, "--dev-fraction", 0.5, "--seed", 3)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"INFO: Wrote 3 training and 4 dev samples of 2 positions to {tmp_path / 'f.h5'}",
        f"INFO: Dictionaries in {tmp_path / 'f.h5.dicts.json'}; "
        "input_descr=[['discrete', 4], ['discrete', 3]]"]
    assert fe.read_dictionaries(tmp_path / "f.h5.dicts.json").fields == ["k", "s"]
    # One sample fills one partition only: extracted, with a warning.
    single = run_command(write_alerts(tmp_path, [alert(1, T0, k="a")], name="one.json"), tmp_path / "one.h5",
                         "--fields", "k", "--seq-length", 1, "--time-resolution", 60)
    assert single.returncode == 0, single.stderr
    assert single.stdout.splitlines()[0] == f"INFO: Wrote 1 training and 0 dev samples of 1 positions to {tmp_path / 'one.h5'}"
    assert single.stdout.splitlines()[2].startswith("WARN: one sample cannot fill both partitions")


@pytest.mark.parametrize("arguments, code, message", [
    (["missing.json", "f.h5", "--fields", "k", "--seq-length", "2", "--time-resolution", "60"],
     1, "ERROR: [Errno 2] No such file or directory: 'missing.json'"),
    (["a.json", "f.h5", "--fields", "k", "--seq-length", "2", "--time-resolution", "60"],
     1, "ERROR: a.json: alert '1': \"datacenter\" must be text"),
    (["a.json", "f.h5", "--seq-length", "2", "--time-resolution", "60"],
     2, "the following arguments are required: --fields"),
    (["a.json", "f.h5", "--fields", "k", "--seq-length", "2", "--time-resolution", "soon"],
     2, "expected a number, found 'soon'"),
])
def test_command_errors(tmp_path, arguments, code, message):
    (tmp_path / "a.json").write_text('[{"id": 1, "timestamp": 0}]')
    result = subprocess.run([sys.executable, "-P", "-m", fe.__name__, *arguments], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == code and message in result.stderr
    assert not (tmp_path / "f.h5").exists()


@pytest.mark.parametrize("option, value, message", [
    ("--seq-length", "0", "--seq-length must be at least 1, found 0"),
    ("--seq-length", "-3", "--seq-length must be at least 1"),
    ("--seq-length", "99999999999999999999", "--seq-length must be at most 2147483647"),
    ("--time-resolution", "0", "--time-resolution must be a number of seconds"),
    ("--time-resolution", "-1", "--time-resolution must be a number of seconds"),
    ("--time-resolution", "nan", "--time-resolution must be a number of seconds"),
    ("--time-resolution", "inf", "--time-resolution must be a number of seconds"),
    ("--time-resolution", "1e-300", "--time-resolution must be a number of seconds"),
    ("--time-resolution", "1e300", "--time-resolution must be a number of seconds"),
    ("timestamp", "1e20", "alert 'odd': timestamp 1e+20 is no date of the years 1 to 9999"),
    ("timestamp", "-1e20", "alert 'odd': timestamp -1e+20 is no date"),
    ("timestamp", "1" + "0" * 30, "alert 'odd': timestamp 1000000000000000000000000000000 is no date"),
    ("timestamp", "NaN", "alert 'odd': timestamp nan is no date"),
    ("timestamp", '"0001-01-01T00:00:00+01:00"', "alert 'odd': timestamp '0001-01-01T00:00:00+01:00' is no date"),
])
def test_command_refuses_values_out_of_range_naming_them(tmp_path, option, value, message):
    """Options and timestamps beyond what the steps can count: one "ERROR: "
    line and status 1, no traceback, nothing written."""
    odd = value if option == "timestamp" else str(T0)
    (tmp_path / "a.json").write_text(f'[{{"id": "fine", "timestamp": {T0}, "datacenter": "d", "k": 1}}, '
                                     f'{{"id": "odd", "timestamp": {odd}, "datacenter": "d", "k": 2}}]')
    options = {"--seq-length": "2", "--time-resolution": "60"}
    if option != "timestamp":
        options[option] = value
    result = subprocess.run([sys.executable, "-P", "-m", fe.__name__, "a.json", "f.h5", "--fields", "k",
                             *[x for pair in options.items() for x in pair]], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith("ERROR: ") and message in result.stderr
    assert len(result.stderr.splitlines()) == 1
    assert sorted(os.listdir(tmp_path)) == ["a.json"]
