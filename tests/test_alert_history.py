"""The synthetic alert-history generator: determinism, the incident
spreadsheet, the task file, the ground truth and the planted causes."""
import datetime
import io
import json
import math
import pickle
import re

import pandas as pd
import pytest

from corvane._testing import alert_history as ah
from corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
    feature_extraction as fe)

HEADERS = ["Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe",
           "Incident Status", "Incident Short Description", "Incident Number"]
DATACENTER_CODE = re.compile("[a-zA-Z]{3}[0-9]{2}")


def utc_seconds(moment):
    return moment.replace(tzinfo=datetime.timezone.utc).timestamp()


def contents(history):
    return (history.alertfn.read_bytes(), history.taskfn.read_bytes(),
            history.ground_truth_fn.read_bytes(),
            pd.read_excel(history.incidentfn, engine="openpyxl"), history.incidents)


def test_same_seed_same_history(tmp_path, alert_history):
    again = contents(ah.generate(tmp_path / "again"))
    first = contents(alert_history)
    assert again[:3] == first[:3] and again[4] == first[4]
    pd.testing.assert_frame_equal(again[3], first[3])
    other = contents(ah.generate(tmp_path / "other", seed=1))
    assert other[0] != first[0] and other[4] != first[4]


def test_sizes(tmp_path):
    history = ah.generate(tmp_path, datacenters=3, cause_kinds=4, incidents_per_kind=3,
                          background_per_hour=0, background_per_window=0,
                          hours_between_incidents=6)
    assert history.datacenters == ("fra01", "ams02", "sjc03")
    assert len(history.incidents) == 3 * 4 * 3
    assert len(json.loads(history.alertfn.read_text())) == len(history.incidents)  # causes only


@pytest.mark.parametrize("keywords", [
    {"datacenters": 0}, {"datacenters": 7}, {"cause_kinds": 5}, {"incidents_per_kind": 0},
    {"incidents_per_kind": 1.5}, {"hours_between_incidents": 5}, {"background_per_hour": -1},
    {"background_per_window": -1}, {"background_per_window": 0.5},
])
def test_size_errors(tmp_path, keywords):
    with pytest.raises(ValueError):
        ah.generate(tmp_path, **keywords)
    assert not any(tmp_path.iterdir())


def test_incident_spreadsheet(alert_history):
    sheet = pd.read_excel(alert_history.incidentfn, engine="openpyxl")
    assert list(sheet.columns) == HEADERS
    assert str(sheet["Outage Start"].dtype) == str(sheet["Opened Date"].dtype) == "datetime64[ns]"
    assert list(sheet["Incident Number"]) == [i.incident_id for i in alert_history.incidents]
    assert list(sheet["Outage Start"]) == [pd.Timestamp(i.outage_start)
                                           for i in alert_history.incidents]
    assert list(sheet["Opened Date"]) == [pd.Timestamp(i.opened) for i in alert_history.incidents]
    for incident, description, item in zip(alert_history.incidents,
                                           sheet["Incident Short Description"],
                                           sheet["Configuration Item (CI)"]):
        # Host names are the words with one or two full stops; their last
        # dotted part carries the datacenter code.
        hosts = [word for word in description.split(" ") if len(word.split(".")) in (2, 3)]
        assert hosts == [item]
        codes = [DATACENTER_CODE.search(host.split(".")[-1]) for host in hosts]
        assert [code.group() for code in codes] == [incident.datacenter]


def description_words(history):
    sheet = pd.read_excel(history.incidentfn, engine="openpyxl")
    return [(incident.cause_kind,
             {w.lower() for w in text.split(" ") if "." not in w})
            for incident, text in zip(history.incidents, sheet["Incident Short Description"])]


def test_descriptions_share_words_within_a_cause_kind(alert_history):
    words = description_words(alert_history)
    same = [len(a & b) for i, (k, a) in enumerate(words) for (m, b) in words[i + 1:] if k == m]
    other = [len(a & b) for i, (k, a) in enumerate(words) for (m, b) in words[i + 1:] if k != m]
    assert min(same) >= 2 and max(other) < min(same)


def test_task_file_lists_every_incident(alert_history):
    lines = alert_history.taskfn.read_text().splitlines()
    tasks = [line.split() for line in lines if line.split()]
    assert all(len(fields) == 2 for fields in tasks)
    assert tasks == [[i.incident_id, i.datacenter] for i in alert_history.incidents]


class PlainDataOnly(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"refused {module}.{name}")


def test_ground_truth_is_plain_data(alert_history):
    records = PlainDataOnly(io.BytesIO(alert_history.ground_truth_fn.read_bytes())).load()
    assert records == [(i.incident_id, i.datacenter, i.cause_alert_id)
                       for i in alert_history.incidents]


def test_planted_causes(alert_history):
    alerts = fe.read_alert_file(alert_history.alertfn, timefield=alert_history.timefield)
    by_id = {a["id"]: a for a in alerts}
    window = alert_history.window_hours * 3600
    kinds = {i.cause_kind for i in alert_history.incidents}
    assert len(kinds) >= 2
    for datacenter in alert_history.datacenters:
        for kind in kinds:   # several incidents of every kind in every datacenter
            assert sum(i.datacenter == datacenter and i.cause_kind == kind
                       for i in alert_history.incidents) >= 2
    cause_values = {}
    for incident in alert_history.incidents:
        cause = by_id[incident.cause_alert_id]
        seconds = fe.alert_timestamp(cause, alert_history.timefield)
        assert cause["datacenter"] == incident.datacenter
        assert utc_seconds(incident.opened) - window <= seconds < utc_seconds(incident.outage_start)
        assert incident.outage_start < incident.opened
        cause_values.setdefault(incident.cause_kind, set()).add(
            (cause["alert_type"], cause["severity"], cause["component"]))
        # the window also holds background alerts to weigh the cause against
        assert any(a["datacenter"] == incident.datacenter and a["id"] != cause["id"] and
                   utc_seconds(incident.opened) - window
                   <= fe.alert_timestamp(a, alert_history.timefield) < utc_seconds(incident.opened)
                   for a in alerts)
        # no other alert shares the cause's step, so the featurisation keeps it
        step = math.floor(seconds / alert_history.time_resolution)
        assert [a["id"] for a in alerts if a["datacenter"] == incident.datacenter
                and math.floor(fe.alert_timestamp(a, alert_history.timefield)
                               / alert_history.time_resolution) == step] == [cause["id"]]
    # each kind's cause values are its own and appear on cause alerts only
    assert all(len(values) == 1 for values in cause_values.values())
    types = {t for ((t, _, _),) in cause_values.values()}
    components = {c for ((_, _, c),) in cause_values.values()}
    assert len(types) == len(components) == len(cause_values)
    planted = {i.cause_alert_id for i in alert_history.incidents}
    for a in alerts:
        if a["id"] not in planted:
            assert a["alert_type"] not in types and a["component"] not in components
            assert a["severity"] != "critical"


def test_windows_of_different_incidents_do_not_overlap(alert_history):
    opened = sorted(utc_seconds(i.opened) for i in alert_history.incidents)
    gaps = [b - a for a, b in zip(opened, opened[1:])]
    assert min(gaps) > alert_history.window_hours * 3600


def test_background_is_varied(alert_history):
    background = [a for a in json.loads(alert_history.alertfn.read_text())
                  if a["id"] not in {i.cause_alert_id for i in alert_history.incidents}]
    assert len(background) > 10 * len(alert_history.incidents)
    for field in alert_history.fields:
        assert len({a[field] for a in background}) >= 4
