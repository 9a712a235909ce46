"""How well the incident road ranks planted causes, on several generated
histories, each trained several times: the mean reciprocal rank (MRR) of
the cause as a gain over a random ordering, for the road and for two
orderings that need no training (severity, rarity). The trainer does not
seed its shuffles, so the road's figure is the median over the trainings;
the other orderings depend on the history alone.

Not a speed benchmark: its "ratio" column is the road's median MRR gain."""
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

from corvane._testing.cause_ranking import compare
from corvane._testing.incident_road import HARDER, PLAIN, extract, generate_alert_history, package, rank, train

TRAININGS = 5
# Crowded windows whose cause types are not rare: 4 to 10 symptoms per
# incident, critical background, false alarms of cause types twice a week
# that symptoms follow half the time, and causes that come late, not at all
# or as their kind's other type.
CROWDED = {**HARDER, "seed": 7, "symptoms_per_incident": (4, 10), "storms_per_day": 2.5,
           "critical_background": 0.1, "stray_causes_per_day": 2 / 7, "stray_cause_symptoms": 0.5,
           "late_causes": 0.3, "missing_causes": 0.1, "alternative_causes": 0.3}
# The hardest: eight cause kinds in three datacenters among 2.3 background
# alerts an hour, 2.5 storms and 4 alerts of a long tail of rare types a
# day; precursors before 70% of incidents, 2 incidents a week that no alert
# announces, a quarter of the descriptions generic; critical background
# alerts 1.6 times as likely as those of each other severity; false alarms
# of cause types twice a week, symptoms after half of them; causes 30% late,
# 10% missing and 30% of their kind's other type.
HARD = {**HARDER, "seed": 11, "datacenters": 3, "cause_kinds": 8, "incidents_per_kind": 4,
        "background_per_hour": 2.3, "storms_per_day": 2.5, "rare_types_per_day": 4.0, "precursors": 0.7,
        "noise_incidents_per_week": 2.0, "generic_descriptions": 0.25, "critical_background": 1.6 / 5.6,
        "stray_causes_per_day": 2 / 7, "stray_cause_symptoms": 0.5, "late_causes": 0.3, "missing_causes": 0.1,
        "alternative_causes": 0.3}
# Judged all together, never one alone: the demo's two histories and four
# more seeds with other trait mixes.
HISTORIES = {
    "plain": PLAIN,
    "harder": HARDER,
    "many alert types": {**HARDER, "seed": 1, "cause_kinds": 4, "background_types": 50, "critical_background": 0.1,
                         "storms_per_day": 1.0},
    "false alarms of cause types": {**HARDER, "seed": 2, "background_types": 25, "stray_causes_per_day": 3.0,
                                    "symptoms_per_incident": 2, "late_causes": 0.1},
    "crowded": CROWDED,
    "hard": HARD,
}
# Histories that play no part in choosing the engine's settings, to check
# them on: `python bench/bench_road_quality.py held-out` (not run by make bench).
HELD_OUT = {
    "hard, seed 12": {**HARD, "seed": 12},
    "hard mix": {**HARD, "seed": 13, "datacenters": 2, "cause_kinds": 6, "incidents_per_kind": 5,
                 "rare_types_per_day": 6.0, "precursors": 0.5, "generic_descriptions": 0.35,
                 "symptoms_per_incident": (2, 6), "background_types": 30},
    "plain, busier": {**PLAIN, "seed": 10, "background_per_hour": 1.0, "background_per_window": 2,
                      "symptoms_per_incident": 1},
    "harder mix": {**HARDER, "seed": 9, "cause_kinds": 4, "background_types": 30, "stray_causes_per_day": 0.5,
                   "stray_cause_symptoms": 0.5, "alternative_causes": 0.2, "late_causes": 0.3},
    "crowded mix": {**CROWDED, "seed": 8, "background_types": 40, "symptoms_per_incident": (3, 8),
                    "storms_per_day": 2.0},
}


def gains(history, scores):
    """MRR gain over random of the road and of the plain orderings."""
    summaries = compare(history, scores)
    return {name: summaries[name].mrr - summaries["random"].mrr for name in ("road", "severity", "rarity")}


def road_gains(workdir, settings, trainings=TRAININGS):
    """The history's gains: the road's per training, the orderings' once."""
    history = generate_alert_history(workdir, settings, echo=False)
    extraction = extract(history, workdir, echo=False)
    road, fixed = [], None
    for number in range(trainings):
        run = workdir / f"training{number}"
        run.mkdir()
        checkpoint, _ = train(extraction, run, echo=False)
        package_dir = package(extraction, checkpoint, history, run, echo=False)
        found = gains(history, rank(history, package_dir, run, echo=False))
        road.append(found["road"])
        fixed = found
    return road, fixed


def run(histories=HISTORIES):
    with tempfile.TemporaryDirectory() as scratch:
        for number, (name, settings) in enumerate(histories.items()):
            workdir = Path(scratch) / f"history{number}"
            workdir.mkdir()
            road, fixed = road_gains(workdir, settings)
            yield (f"road quality, {name}: MRR gain over random, median of {len(road)} trainings",
                   statistics.median(road),
                   f"road {min(road):+.2f}..{max(road):+.2f}, severity {fixed['severity']:+.2f}, "
                   f"rarity {fixed['rarity']:+.2f}")
            shutil.rmtree(workdir)


if __name__ == "__main__":
    if sys.argv[1:] != ["held-out"]:
        sys.exit(f"usage: {sys.argv[0]} held-out   (make bench runs the others)")
    for label, ratio, details in run(HELD_OUT):
        print(f"{label:<75} {ratio:7.3f}  {details}", flush=True)
