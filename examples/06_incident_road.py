"""The incident road from a generated alert history to ranked incident
causes: alerts → HDF5 feature file → the installed `halverin` trainer → the
installed `trelling` packager → the installed `mossgrave` incident runner.
Prints where the model, the logs and the package went, then, per incident,
its window's alerts ranked by score, lowest (the likeliest cause) first, and
where the planted cause stands. The road then runs the same way on a harder
history, and both are weighed against plain orderings of each window's
alerts: random, by severity and by how rare the alert type is. Each stage is
one function of corvane._testing.incident_road."""
import json
import shutil
from pathlib import Path

from corvane._testing.cause_ranking import compare, place
from corvane._testing.incident_road import HARDER, PLAIN, extract, generate_alert_history, package, rank, train

OUTPUT = Path(__file__).resolve().parent / "output" / "incident_road"


def show_ranking(history, scores):
    """Prints, per task, the window's alerts ranked by score, lowest first,
    and where the planted cause stands (tied alerts share their places)."""
    alerts = {str(a["id"]): a for a in json.loads(history.alertfn.read_text())}
    for incident in history.incidents:
        ranked = scores[incident.incident_id]
        if ranked is None:
            print(f"{incident.incident_id} ({incident.datacenter}): no alerts ranked")
            continue
        cause = incident.cause_alert_id
        if cause in ranked:
            placing = place(ranked, cause)
            tie = f", tied with {placing.tied - 1} more" if placing.tied > 1 else ""
            standing = f"planted cause {cause} ranks {placing.rank:g} of {len(ranked)}{tie}"
        else:
            standing = f"planted cause {cause} not ranked"
        print(f"{incident.incident_id} ({incident.datacenter}, {incident.cause_kind}): {standing}")
        for alert_id in sorted(ranked, key=ranked.get)[:5]:
            alert = alerts[alert_id]
            marker = "  <- planted cause" if alert_id == cause else ""
            print(f"    {ranked[alert_id]:.3f}  {alert_id:8} {alert['alert_type']:22} {alert['severity']:8}{marker}")


def road(name, settings):
    """The whole road on a generated history in its own folder; returns the
    history and each incident's alert scores."""
    workdir = OUTPUT / name
    workdir.mkdir(parents=True)
    print(f"--- the {name} history ---")
    history = generate_alert_history(workdir, settings)
    extraction = extract(history, workdir)
    checkpoint, log_dir = train(extraction, workdir)
    package_dir = package(extraction, checkpoint, history, workdir)
    print(f"Model checkpoint: {workdir / checkpoint}")
    print(f"Event logs:       {workdir / log_dir}")
    print(f"Embedder package: {package_dir} ({', '.join(sorted(p.name for p in package_dir.iterdir()))})")
    scores = rank(history, package_dir, workdir)
    print(f"(runner output: {workdir / 'mossgrave.log'})")
    return history, scores


def show_comparison(name, history, scores):
    """Prints the road's figures next to the plain orderings'. Tied alerts
    count at their expected place, so the random ordering's figures are its
    exact expected values."""
    summaries = compare(history, scores)
    road_summary = summaries["road"]
    without = sum(i.cause_alert_id is None for i in history.incidents)
    print(f"The {name} history: {road_summary.tasks} tasks with a planted cause"
          + (f" ({without} more incidents whose cause never fired)" if without else "") + ".")
    print(f"  The road ranks the cause first alone in {road_summary.first} tasks; a tie decided its place "
          f"in {road_summary.tied} tasks, {road_summary.tied_for_first} of them for the first place.")
    for ordering, summary in summaries.items():
        print(f"  {ordering:9} {summary.line()}")


def main():
    shutil.rmtree(OUTPUT, ignore_errors=True)  # each demo run starts afresh
    OUTPUT.mkdir(parents=True)
    plain = road("plain", PLAIN)
    show_ranking(*plain)
    harder = road("harder", HARDER)
    print("Where the planted cause ranks (top-1, top-3: its expected share of tasks; MRR: mean reciprocal "
          "rank; tied alerts at their expected place):")
    show_comparison("plain", *plain)
    show_comparison("harder", *harder)


if __name__ == "__main__":
    main()
