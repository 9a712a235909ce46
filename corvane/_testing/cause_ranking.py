"""Where the planted cause of an incident stands among its window's alerts,
for the incident road and for the plain orderings it is weighed against.

An ordering gives every alert of the window a score, the lowest first. Alerts
with equal scores share their places: the cause is counted at the expectation
over every order of the tied alerts, so a tie is neither a win nor a loss.
The random ordering is the one that ties every alert, and so comes out at its
exact expected value.
"""
import datetime as _datetime
import json
import math
from collections import Counter
from dataclasses import dataclass
from fractions import Fraction

# Most severe first; a severity not listed comes after these.
SEVERITIES = ("critical", "major", "minor", "warning", "info")


@dataclass(frozen=True)
class Placing:
    """The cause's place in one ordering: `ahead` alerts score lower than it,
    `tied` alerts (itself included) score the same."""
    ahead: int
    tied: int

    @property
    def rank(self):
        """The expected rank: the mean of the ranks the tied alerts share."""
        return self.ahead + (self.tied + 1) / 2

    def top(self, k):
        """The chance that the cause is among the first `k`."""
        return min(max(k - self.ahead, 0), self.tied) / self.tied

    @property
    def reciprocal_rank(self):
        """The expected reciprocal rank (exact, then rounded to a float)."""
        return float(sum(Fraction(1, self.ahead + i) for i in range(1, self.tied + 1)) / self.tied)


def place(scores, cause):
    """The Placing of alert `cause` among `scores` (alert id → score, the
    lowest first)."""
    if cause not in scores:
        raise KeyError(f"the cause {cause!r} is not among the ranked alerts")
    if any(isinstance(s, float) and math.isnan(s) for s in scores.values()):
        raise ValueError("a score is NaN, which has no place in an ordering")
    mine = scores[cause]
    return Placing(ahead=sum(s < mine for s in scores.values()), tied=sum(s == mine for s in scores.values()))


@dataclass(frozen=True)
class Summary:
    """An ordering's figures over tasks: the mean chance of the cause ranking
    first and among the first three, the mean reciprocal rank, in how many
    tasks the cause ranks first alone, and in how many a tie decided its
    place (it shares its score) and its first place in particular. A task
    whose cause was not ranked counts 0."""
    tasks: int
    top1: float
    top3: float
    mrr: float
    first: int
    tied: int
    tied_for_first: int

    def line(self):
        return f"top-1 {self.top1:.2f}  top-3 {self.top3:.2f}  MRR {self.mrr:.2f}"


def summarise(placings):
    """The Summary of Placings, one per task (None: the cause was not ranked)."""
    placings = list(placings)
    if not placings:
        raise ValueError("no tasks to summarise")
    found = [p for p in placings if p is not None]
    return Summary(tasks=len(placings),
                   top1=sum(p.top(1) for p in found) / len(placings),
                   top3=sum(p.top(3) for p in found) / len(placings),
                   mrr=sum(p.reciprocal_rank for p in found) / len(placings),
                   first=sum(p.ahead == 0 and p.tied == 1 for p in found),
                   tied=sum(p.tied > 1 for p in found),
                   tied_for_first=sum(p.tied > 1 and p.ahead == 0 for p in found))


def read_alerts(history):
    return json.loads(history.alertfn.read_text())


def window_alerts(history, incident, alerts):
    """The alerts of the incident's alert window: its datacenter's, in the
    `window_hours` before it was opened."""
    start = incident.opened - _datetime.timedelta(hours=history.window_hours)
    return [a for a in alerts if a["datacenter"] == incident.datacenter
            and start <= _datetime.datetime.fromisoformat(a[history.timefield].rstrip("Z")) < incident.opened]


def baseline_scores(window, alerts):
    """The plain orderings of a window's alerts (alert id → score, the lowest
    first): random (every alert tied), by severity (the most severe first)
    and by rarity (the alert type seen least often in the whole history
    `alerts` first)."""
    counts = Counter(a["alert_type"] for a in alerts)
    severity = {name: i for i, name in enumerate(SEVERITIES)}
    return {"random": {str(a["id"]): 0 for a in window},
            "severity": {str(a["id"]): severity.get(a["severity"], len(SEVERITIES)) for a in window},
            "rarity": {str(a["id"]): counts[a["alert_type"]] for a in window}}


def compare(history, road_scores):
    """Summaries of the road (`road_scores`: incident id → its alert scores,
    or None when it ranked nothing) and of the plain orderings over the
    history's incidents whose cause fired."""
    alerts = read_alerts(history)
    placings = {"road": [], "random": [], "severity": [], "rarity": []}
    for incident in history.incidents:
        if incident.cause_alert_id is None:
            continue
        scores = {"road": road_scores.get(incident.incident_id),
                  **baseline_scores(window_alerts(history, incident, alerts), alerts)}
        for name, ranked in scores.items():
            found = ranked is not None and incident.cause_alert_id in ranked
            placings[name].append(place(ranked, incident.cause_alert_id) if found else None)
    return {name: summarise(found) for name, found in placings.items()}
