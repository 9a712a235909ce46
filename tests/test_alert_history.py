"""The synthetic alert-history generator: determinism, the incident
spreadsheet, the task file, the ground truth, the planted causes and the
traits of harder histories."""
import datetime
import hashlib
import io
import json
import math
import pickle
import re
import statistics
from collections import Counter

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


# The plain history, byte for byte, as the road's tests and demo have always
# seen it: the traits of harder histories must leave it alone.
PLAIN_DIGESTS = [
    ({}, ("c0c785c2b4187f7b4633fa74a773a08b46b8c4ae2f7090183cda7a96155b0d1d",
          "5c7d8481a886d9ef1a9d62e85353a7eed6687937bb2847cbef02a91bc60a0480",
          "520b4fea5a45871e23017bc81e84dc947535afcbcbfd0ed80c4835bea937995b")),
    ({"incidents_per_kind": 5}, ("4395bd3d45a2a3da0432afc7ac89756caca7400d4e30291cbb6970659c43dd60",
                                 "b1b7243f615f4f806c3e852a5128b41cb6ce77a2c8787864a3953a608e10a641",
                                 "8e5347645a2f71e6de08b01a86b94e288cc173d252801c783e7d27ce1b1a81ab")),
]


@pytest.mark.parametrize("keywords, digests", PLAIN_DIGESTS)
def test_plain_history_by_default(tmp_path, keywords, digests):
    history = ah.generate(tmp_path, **keywords)
    files = (history.alertfn, history.taskfn, history.ground_truth_fn)
    assert tuple(hashlib.sha256(path.read_bytes()).hexdigest() for path in files) == digests


@pytest.mark.parametrize("keywords", [
    {"datacenters": 0}, {"datacenters": 7}, {"cause_kinds": 9}, {"incidents_per_kind": 0},
    {"incidents_per_kind": 1.5}, {"hours_between_incidents": 5}, {"background_per_hour": -1},
    {"background_per_window": -1}, {"background_per_window": 0.5},
    {"critical_background": 1.5}, {"critical_background": "0.1"}, {"symptoms_per_incident": -1},
    {"symptoms_per_incident": 2.0}, {"storms_per_day": -1}, {"stray_causes_per_day": float("nan")},
    {"late_causes": -0.1}, {"missing_causes": True}, {"late_causes": 0.6, "missing_causes": 0.5},
    {"step_companions": -1}, {"background_types": 0}, {"background_types": 2.0},
    {"symptoms_per_incident": (5, 4)}, {"symptoms_per_incident": (1, 2, 3)}, {"symptoms_per_incident": (1, 2.5)},
    {"stray_cause_symptoms": 1.5}, {"alternative_causes": -0.1}, {"alternative_causes": "0.3"},
    {"rare_types_per_day": -1}, {"precursors": 1.5}, {"noise_incidents_per_week": float("inf")},
    {"generic_descriptions": "0.25"},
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
        # no other alert shares the cause's step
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


@pytest.mark.parametrize("count", [3, 10, 50])
def test_background_draws_from_the_number_of_types_asked_for(tmp_path, count):
    history = ah.generate(tmp_path, background_types=count, background_per_hour=4.0)
    planted = {i.cause_alert_id for i in history.incidents}
    types = {a["alert_type"] for a in json.loads(history.alertfn.read_text()) if a["id"] not in planted}
    assert len(types) == count and types.isdisjoint(kind.alert_type for kind in ah.CAUSE_KINDS)
    if count <= len(ah.BACKGROUND_TYPES):
        assert types == set(ah.BACKGROUND_TYPES[:count])


# ---- the traits of harder histories ----

def seconds_of(alert):
    return fe.alert_timestamp(alert, ah.TIMEFIELD)


def values(alert):
    return alert["alert_type"], alert["severity"], alert["component"]


def cause_values(kinds):
    return {(kind.alert_type, "critical", kind.component) for kind in kinds}


def with_traits(tmp_path, traits, **sizes):
    """A history of `sizes` with `traits`, the plain one of the same seed and
    sizes, and the alerts the traits added (by id)."""
    plain = json.loads(ah.generate(tmp_path / "plain", **sizes).alertfn.read_text())
    history = ah.generate(tmp_path / "traits", **sizes, **traits)
    alerts = json.loads(history.alertfn.read_text())
    known = {a["id"] for a in plain}
    return history, plain, alerts, [a for a in alerts if a["id"] not in known]


@pytest.mark.parametrize("traits", [{"symptoms_per_incident": 2}, {"storms_per_day": 4.0},
                                    {"stray_causes_per_day": 2.0}, {"rare_types_per_day": 4.0},
                                    {"precursors": 0.7}])
def test_traits_add_to_the_plain_history(tmp_path, traits):
    history, plain, alerts, added = with_traits(tmp_path, traits)
    assert added and all(a in alerts for a in plain)
    assert history.incidents == ah.generate(tmp_path / "again").incidents


def test_symptoms_follow_each_outage_and_are_shared_by_cause_kinds(tmp_path):
    history, _, _, added = with_traits(tmp_path, {"symptoms_per_incident": 3}, cause_kinds=4)
    kinds_of = {}
    for incident in history.incidents:
        outage = utc_seconds(incident.outage_start)
        mine = [a for a in added if a["datacenter"] == incident.datacenter
                and outage - 600 < seconds_of(a) < utc_seconds(incident.opened)]
        assert len(mine) == 3
        for alert in mine:
            assert alert["alert_type"] in ah.SYMPTOMS[incident.cause_kind]
            assert alert["component"] == ah.SYMPTOM_COMPONENTS[alert["alert_type"]]
            assert alert["severity"] in ah.SYMPTOM_SEVERITIES
            kinds_of.setdefault(alert["alert_type"], set()).add(incident.cause_kind)
    assert len(added) == 3 * len(history.incidents)
    assert sum(len(kinds) >= 2 for kinds in kinds_of.values()) >= 3


def test_storms_are_bursts_of_one_background_alert(tmp_path):
    history, _, _, added = with_traits(tmp_path, {"storms_per_day": 4.0})
    causes = cause_values(ah.CAUSE_KINDS)
    for alert in added:
        assert alert["alert_type"] in ah.BACKGROUND_TYPES and alert["severity"] in ah.STORM_SEVERITIES
        assert values(alert) not in causes
        burst = [a for a in added if a["datacenter"] == alert["datacenter"] and values(a) == values(alert)
                 and abs(seconds_of(a) - seconds_of(alert)) < ah.STORM_MINUTES * 60]
        assert len(burst) >= 4
    days = len(history.incidents) * 12 / 24
    assert len(added) > days * len(history.datacenters) * ah.STORM_SIZE[0]


def test_stray_causes_carry_cause_values_without_an_incident(tmp_path):
    history, _, _, added = with_traits(tmp_path, {"stray_causes_per_day": 2.0})
    planted = {i.cause_alert_id for i in history.incidents}
    assert len(added) > 10
    assert all(values(a) in cause_values(ah.CAUSE_KINDS[:3]) and a["id"] not in planted for a in added)


@pytest.mark.parametrize("critical", [0.3, 1.0])
def test_critical_background(tmp_path, critical):
    history, plain, alerts, _ = with_traits(tmp_path, {"critical_background": critical, "storms_per_day": 4.0})
    planted = {i.cause_alert_id for i in history.incidents}
    background = [a for a in alerts if a["id"] not in planted]
    share = sum(a["severity"] == "critical" for a in background) / len(background)
    assert share == 1.0 if critical == 1.0 else 0.2 < share < 0.4
    # only severities change
    by_id = {a["id"]: a for a in alerts}
    assert all({**a, "severity": by_id[a["id"]]["severity"]} == by_id[a["id"]] for a in plain)


@pytest.mark.parametrize("late, missing", [(1.0, 0.0), (0.0, 1.0), (0.4, 0.3)])
def test_late_and_missing_causes(tmp_path, late, missing):
    history = ah.generate(tmp_path, incidents_per_kind=5, late_causes=late, missing_causes=missing)
    alerts = {a["id"]: a for a in json.loads(history.alertfn.read_text())}
    fates = []
    for incident in history.incidents:
        if incident.cause_alert_id is None:
            fates.append("missing")
            continue
        seconds = seconds_of(alerts[incident.cause_alert_id])
        assert seconds < utc_seconds(incident.opened)
        fates.append("late" if seconds >= utc_seconds(incident.outage_start) else "on time")
    counts = {fate: fates.count(fate) / len(fates) for fate in ("late", "missing", "on time")}
    for fate, share in [("late", late), ("missing", missing), ("on time", 1 - late - missing)]:
        assert abs(counts[fate] - share) < 0.2 and (counts[fate] > 0) == (share > 0)
    # a cause that never fired leaves no alert behind and no ground truth, but its task stays
    assert sum(a["id"].startswith("C") for a in alerts.values()) == fates.count("late") + fates.count("on time")
    records = pickle.loads(history.ground_truth_fn.read_bytes())
    assert records == [(i.incident_id, i.datacenter, i.cause_alert_id)
                       for i in history.incidents if i.cause_alert_id is not None]
    assert len(history.taskfn.read_text().splitlines()) == len(history.incidents)


def step_of(alert):
    return math.floor(seconds_of(alert) / ah.TIME_RESOLUTION)


@pytest.mark.parametrize("companions", [0, 2])
def test_steps_near_causes(tmp_path, companions):
    """Without step companions the background keeps two steps clear of every
    cause, storms and strays included; with them, alerts crowd into steps."""
    history = ah.generate(tmp_path, incidents_per_kind=4, storms_per_day=12.0, stray_causes_per_day=4.0,
                          background_per_hour=6.0, step_companions=companions)
    alerts = json.loads(history.alertfn.read_text())
    causes = [a for a in alerts if a["id"] in {i.cause_alert_id for i in history.incidents}]
    near = [a for cause in causes for a in alerts if a["datacenter"] == cause["datacenter"]
            and a["id"] != cause["id"] and abs(seconds_of(a) - seconds_of(cause)) <= 2 * ah.TIME_RESOLUTION]
    crowd = Counter((a["datacenter"], step_of(a)) for a in alerts)
    if companions == 0:
        assert near == []
    else:
        assert sum(crowd[cause["datacenter"], step_of(cause)] > 1 for cause in causes) > len(causes) / 4
        # each companion shares the step of an alert it came with
        others = {(a["datacenter"], step_of(a)) for a in alerts if not a["id"].startswith("P")}
        assert all((a["datacenter"], step_of(a)) in others for a in alerts if a["id"].startswith("P"))


def test_symptom_counts_drawn_from_a_range(tmp_path):
    history, _, _, added = with_traits(tmp_path, {"symptoms_per_incident": (2, 6)}, incidents_per_kind=5)
    counts = [sum(a["datacenter"] == incident.datacenter
                  and utc_seconds(incident.outage_start) - 600 < seconds_of(a) < utc_seconds(incident.opened)
                  for a in added) for incident in history.incidents]
    assert min(counts) >= 2 and max(counts) <= 6 and len(set(counts)) >= 3


def test_stray_causes_that_symptoms_follow(tmp_path):
    history, _, alerts, added = with_traits(tmp_path, {"stray_causes_per_day": 2.0, "stray_cause_symptoms": 0.5,
                                                      "symptoms_per_incident": 3})
    strays = [a for a in added if a["id"].startswith("X")]
    echoes = [a for a in added if a["id"].startswith("Y")]
    kind_of = {kind.alert_type: kind.name for kind in ah.CAUSE_KINDS}
    followed = 0
    for stray in strays:
        mine = [a for a in echoes if a["datacenter"] == stray["datacenter"]
                and 0 < seconds_of(a) - seconds_of(stray) < 3600
                and a["alert_type"] in ah.SYMPTOMS[kind_of[stray["alert_type"]]]]
        followed += len(mine) >= 3
    assert 0.25 < followed / len(strays) < 0.75
    assert len(echoes) <= 3 * len(strays) and all(a["severity"] in ah.SYMPTOM_SEVERITIES for a in echoes)


def test_alternative_causes_fire_as_their_kinds_other_type(tmp_path):
    history = ah.generate(tmp_path, incidents_per_kind=10, alternative_causes=0.3)
    alerts = {a["id"]: a for a in json.loads(history.alertfn.read_text())}
    kinds = {kind.name: kind for kind in ah.CAUSE_KINDS}
    alternative = [alerts[i.cause_alert_id]["alert_type"] == kinds[i.cause_kind].alternative_type
                   for i in history.incidents]
    assert all(alerts[i.cause_alert_id]["alert_type"] in (kinds[i.cause_kind].alert_type,
                                                          kinds[i.cause_kind].alternative_type)
               for i in history.incidents)
    assert 0.15 < sum(alternative) / len(alternative) < 0.45
    others = {a["alert_type"] for a in alerts.values() if a["id"] not in {i.cause_alert_id for i in history.incidents}}
    assert others.isdisjoint(kind.alternative_type for kind in ah.CAUSE_KINDS)


def test_every_cause_kind_has_values_of_its_own(tmp_path):
    history = ah.generate(tmp_path, cause_kinds=len(ah.CAUSE_KINDS), symptoms_per_incident=2, precursors=1.0,
                          stray_causes_per_day=1.0, stray_cause_symptoms=1.0, alternative_causes=0.5)
    alerts = json.loads(history.alertfn.read_text())
    planted = {i.cause_alert_id for i in history.incidents}
    kinds = {kind.name: kind for kind in ah.CAUSE_KINDS}
    assert {i.cause_kind for i in history.incidents} == set(kinds)
    cause_types = {t for kind in ah.CAUSE_KINDS for t in (kind.alert_type, kind.alternative_type)}
    components = {kind.component for kind in ah.CAUSE_KINDS}
    assert len(cause_types) == 2 * len(kinds) and len(components) == len(kinds)
    for alert in alerts:
        if alert["id"] not in planted and not alert["id"].startswith("X"):
            assert alert["alert_type"] not in cause_types and alert["component"] not in components


def test_rare_types_form_a_long_tail(tmp_path):
    history, _, _, added = with_traits(tmp_path, {"rare_types_per_day": 8.0}, incidents_per_kind=6)
    days = len(history.incidents) * 12 / 24
    assert 0.7 < len(added) / (8 * days * len(history.datacenters)) < 1.1  # less those kept off the causes
    assert all(a["id"].startswith("R") and a["alert_type"] in ah.RARE_TYPES for a in added)
    counts = Counter(a["alert_type"] for a in added)
    assert len(counts) > 50 and statistics.median(counts.values()) <= 3 and max(counts.values()) >= 15


@pytest.mark.parametrize("share", [0.7, 1.0])
def test_precursors_announce_incidents(tmp_path, share):
    history, _, _, added = with_traits(tmp_path, {"precursors": share}, cause_kinds=4, incidents_per_kind=6)
    announced = 0
    for incident in history.incidents:
        outage = utc_seconds(incident.outage_start)
        mine = [a for a in added if a["datacenter"] == incident.datacenter
                and outage - 100 * 60 <= seconds_of(a) <= outage - 51 * 60]
        assert all(values(a)[::2] == ah.PRECURSORS[incident.cause_kind] for a in mine)
        announced += len(mine) == 1
        # inside the incident's alert window
        assert all(seconds_of(a) >= utc_seconds(incident.opened) - history.window_hours * 3600 for a in mine)
    assert announced == len(added)
    assert announced == len(history.incidents) if share == 1.0 else 0.5 < announced / len(history.incidents) < 0.9


def sheet_of(history):
    return pd.read_excel(history.incidentfn, engine="openpyxl")


def test_noise_incidents_only_in_the_spreadsheet(tmp_path):
    history, plain, alerts, added = with_traits(tmp_path, {"noise_incidents_per_week": 7.0}, incidents_per_kind=4)
    assert alerts == plain and added == []
    sheet = sheet_of(history)
    noise = sheet[sheet["Incident Number"].str.startswith("INC2")]
    weeks = len(history.incidents) * 12 / (24 * 7)
    assert 0.5 < len(noise) / (7 * weeks * len(history.datacenters)) < 1.5
    assert list(sheet["Outage Start"]) == sorted(sheet["Outage Start"])
    assert (noise["Opened Date"] > noise["Outage Start"]).all()
    real = sheet[~sheet["Incident Number"].str.startswith("INC2")]
    assert list(real["Incident Number"]) == [i.incident_id for i in history.incidents]
    tasks = history.taskfn.read_text()
    assert not any(number in tasks for number in noise["Incident Number"])
    assert history.incidents == ah.generate(tmp_path / "again", incidents_per_kind=4).incidents


@pytest.mark.parametrize("share", [0.25, 1.0])
def test_generic_descriptions(tmp_path, share):
    history = ah.generate(tmp_path, incidents_per_kind=10, generic_descriptions=share,
                          noise_incidents_per_week=2.0)
    sheet = sheet_of(history)
    generic = [any(text == template.format(host=host) for template in ah.GENERIC_DESCRIPTIONS)
               for text, host in zip(sheet["Incident Short Description"], sheet["Configuration Item (CI)"])]
    assert all(generic) if share == 1.0 else 0.1 < sum(generic) / len(generic) < 0.4
    plain = sheet_of(ah.generate(tmp_path / "plain", incidents_per_kind=10))
    kept = [d for d, g, n in zip(sheet["Incident Short Description"], generic, sheet["Incident Number"])
            if not g and not n.startswith("INC2")]
    assert set(kept) <= set(plain["Incident Short Description"])
