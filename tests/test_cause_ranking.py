"""Where a planted cause ranks: ties at their expected place, the plain
orderings, and the summaries over an alert history's tasks."""
import math
from fractions import Fraction

import pytest

from corvane._testing import cause_ranking as cr


def harmonic_mean_rank(first, last):
    """The exact mean of 1/r over the ranks first..last."""
    return float(sum(Fraction(1, r) for r in range(first, last + 1)) / (last - first + 1))


@pytest.mark.parametrize("scores, ahead, tied, rank, top1, top3, reciprocal", [
    ({"c": 0.1, "x": 0.5, "y": 0.7}, 0, 1, 1, 1, 1, 1.0),                          # alone in front
    ({"c": 0.0, "x": 0.0}, 0, 2, 1.5, 0.5, 1, 0.75),                                 # a tie is no win
    ({"c": 0.0, "x": 0.0, "y": 0.0, "z": 0.0, "w": 0.0}, 0, 5, 3, 0.2, 0.6,
     harmonic_mean_rank(1, 5)),                                                        # all tied: random
    ({"x": 0.1, "c": 0.2, "y": 0.2, "z": 0.2, "w": 0.3}, 1, 3, 3, 0, 2 / 3, harmonic_mean_rank(2, 4)),
    ({"x": 0.1, "y": 0.1, "z": 0.15, "c": 0.9}, 3, 1, 4, 0, 0, 0.25),
    ({"c": 3, "x": 1, "y": 2}, 2, 1, 3, 0, 1, 1 / 3),                                  # whole-number scores
])
def test_placing(scores, ahead, tied, rank, top1, top3, reciprocal):
    placing = cr.place(scores, "c")
    assert (placing.ahead, placing.tied) == (ahead, tied)
    assert placing.rank == rank
    assert placing.top(1) == pytest.approx(top1) and placing.top(3) == pytest.approx(top3)
    assert placing.reciprocal_rank == pytest.approx(reciprocal, rel=1e-12)


def test_placing_errors():
    with pytest.raises(KeyError, match="'c' is not among the ranked alerts"):
        cr.place({"x": 0.1}, "c")
    with pytest.raises(ValueError, match="NaN"):
        cr.place({"c": 0.1, "x": math.nan}, "c")
    with pytest.raises(ValueError, match="no tasks"):
        cr.summarise([])


def test_summary_counts_ties_and_unranked_causes():
    placings = [cr.Placing(0, 1), cr.Placing(0, 2), cr.Placing(2, 3), None]
    summary = cr.summarise(placings)
    assert (summary.tasks, summary.first, summary.tied, summary.tied_for_first) == (4, 1, 2, 1)
    assert summary.top1 == pytest.approx((1 + 0.5) / 4)
    assert summary.top3 == pytest.approx((1 + 1 + 1 / 3) / 4)
    assert summary.mrr == pytest.approx((1 + 0.75 + harmonic_mean_rank(3, 5)) / 4)


def alert(alert_id, alert_type, severity):
    return {"id": alert_id, "alert_type": alert_type, "severity": severity}


def test_plain_orderings():
    history = [alert("a", "disk", "minor"), alert("b", "disk", "critical"), alert("c", "psu", "major"),
               alert("d", "disk", "info"), alert("e", "fan", "unknown"), alert("f", "fan", "minor")]
    window = history[:3] + history[4:5]
    orderings = cr.baseline_scores(window, history)
    assert set(orderings) == {"random", "severity", "rarity"}
    assert all(set(scores) == {"a", "b", "c", "e"} for scores in orderings.values())
    by_severity = orderings["severity"]
    assert sorted(by_severity, key=by_severity.get) == ["b", "c", "a", "e"]  # unknown severities last
    assert cr.place(orderings["rarity"], "c") == cr.Placing(0, 1)            # psu: once in the history
    assert cr.place(orderings["rarity"], "e") == cr.Placing(1, 1)            # fan: twice
    assert cr.place(orderings["rarity"], "a") == cr.Placing(2, 2)            # disk: three times
    assert cr.place(orderings["random"], "a") == cr.Placing(0, 4)


def test_compare_on_a_generated_history(alert_history):
    """The road's scores as the plain orderings' give the same figures, and a
    road that ties every alert is the random ordering."""
    alerts = cr.read_alerts(alert_history)
    windows = {i.incident_id: cr.window_alerts(alert_history, i, alerts) for i in alert_history.incidents}
    for incident in alert_history.incidents:
        ids = {a["id"] for a in windows[incident.incident_id]}
        assert incident.cause_alert_id in ids and len(ids) > 1
    as_severity = cr.compare(alert_history, {i: cr.baseline_scores(w, alerts)["severity"]
                                             for i, w in windows.items()})
    assert as_severity["road"] == as_severity["severity"]
    as_random = cr.compare(alert_history, {i: {a["id"]: 1.0 for a in w} for i, w in windows.items()})
    assert as_random["road"] == as_random["random"]
    assert as_random["random"].first == 0 and as_random["random"].tied == len(alert_history.incidents)
    unranked = cr.compare(alert_history, {})["road"]
    assert (unranked.top1, unranked.top3, unranked.mrr) == (0, 0, 0)
