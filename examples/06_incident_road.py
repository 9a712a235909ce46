"""The incident road from a generated alert history to ranked incident
causes: alerts → HDF5 feature file → the installed `halverin` trainer → the
installed `trelling` packager → the installed `mossgrave` incident runner.
Prints where the model, the logs and the package went, then, per incident,
its window's alerts ranked by score, lowest (the likeliest cause) first, and
where the planted cause stands. The road then runs the same way on a harder
history, and both are weighed against plain orderings of each window's
alerts: random, by severity and by how rare the alert type is. Each stage is
one function."""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from corvane._testing.alert_history import generate
from corvane._testing.cause_ranking import compare, place
from corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_extraction import (
    extract_features)

OUTPUT = Path(__file__).resolve().parent / "output" / "incident_road"
COMMANDS = Path(sys.executable).parent    # the environment's console commands
MODEL = {"cell_size": 16, "num_layers": 1, "l2_weight": "0", "epochs": 3, "batch_size": 64, "learning_rate": 0.01}
# Five incidents per cause kind and datacenter: enough look-alikes for the ranking.
PLAIN = {"incidents_per_kind": 5}
# The same incidents among what real histories hold: critical background
# alerts, storms, symptoms that several cause kinds share, cause types that
# fire without an incident, late or missing causes, crowded steps.
HARDER = {**PLAIN, "background_per_hour": 1.0, "background_per_window": 2, "critical_background": 0.05,
          "symptoms_per_incident": 3, "storms_per_day": 2.0, "stray_causes_per_day": 1.0, "late_causes": 0.2,
          "missing_causes": 0.1, "step_companions": 1}


# The incident runner reads outage starts as local time less five hours; the
# generated spreadsheet is in UTC, which that conversion gives back under UTC-5.
RUNNER_ENV = {**os.environ, "TZ": "EST5"}


def run_command(name, *args, cwd, log=None, env=None):
    """Runs an installed console command in `cwd`, showing what it prints
    (or writing it to the file `log`)."""
    print(f"$ {name} {' '.join(str(a) for a in args)}" + (f" > {log}" if log else ""), flush=True)
    command = [str(COMMANDS / name), *map(str, args)]
    if log is None:
        subprocess.run(command, cwd=cwd, check=True, env=env)
        return
    with open(log, "w") as out:
        subprocess.run(command, cwd=cwd, check=True, env=env, stdout=out)


def generate_alert_history(workdir, settings):
    history = generate(workdir / "history", **settings)
    print(f"Generated {history.alertfn.name}: {len(history.incidents)} incidents in "
          f"{len(history.datacenters)} datacenters")
    return history


def extract(history, workdir):
    extraction = extract_features(history.alertfn, workdir / "features.h5", fields=history.fields,
                                  seq_length=history.seq_length, time_resolution=history.time_resolution,
                                  timefield=history.timefield)
    print(f"Extracted {extraction.train_samples} training and {extraction.dev_samples} dev samples; "
          f"input_descr={extraction.input_descr}")
    return extraction


def train(extraction, workdir):
    """Trains with `halverin`; returns the last checkpoint prefix and the run's log folder."""
    run_command("halverin", "-i", extraction.feature_file, "-rd", "runs", "-ld", "logs",
                "-e", MODEL["epochs"], "-H", MODEL["cell_size"], "-nl", MODEL["num_layers"],
                "-B", MODEL["batch_size"], "-lr", MODEL["learning_rate"], "-l2", MODEL["l2_weight"],
                "-infofn_exploc", "trainer_info.txt", cwd=workdir)
    info = dict(line.split("=", 1) for line in (workdir / "trainer_info.txt").read_text().splitlines())
    steps = [int(re.search(r"-(\d+)\.index$", p.name).group(1))
             for p in (workdir / info["Rundir"]).parent.glob(Path(info["Rundir"]).name + "-*.index")]
    return f"{info['Rundir']}-{max(steps)}", info["Logdir"]


def package(extraction, checkpoint, history, workdir):
    """Packages the checkpoint with `trelling`; returns the package folder."""
    run_command("trelling", "-packdir", "packages/emb1", "-feafn", extraction.feature_file,
                "-modelfn", checkpoint, "-num_layers", MODEL["num_layers"], "-cell_size", MODEL["cell_size"],
                "-l2_weight", MODEL["l2_weight"], "-encoder_version", "1",
                "-time_resolution", history.time_resolution, "-dicts_fn", extraction.dictionaries_file,
                "-timefield", history.timefield, cwd=workdir)
    return workdir / "packages" / "emb1"


def rank(history, package_dir, workdir):
    """Runs `mossgrave` on the history's tasks; returns each incident's alert
    scores (None when nothing was ranked)."""
    # The package's paths are relative to the folder that holds it: run from
    # there. Incidents lie hours apart: only those within an hour after a
    # window's end count as following it.
    run_command("mossgrave", "-taskfn", history.taskfn, "-outdir", workdir / "results", "-incfn", history.incidentfn,
                "-alertfn", history.alertfn, "-cachefn", workdir / "cache.npz", "-packdir", package_dir.name,
                "-alert_winlen", history.window_hours, "-incident_hr_after", 1, cwd=package_dir.parent,
                log=workdir / "mossgrave.log", env=RUNNER_ENV)
    scores = {}
    for incident in history.incidents:
        path = workdir / "results" / f"results_{incident.incident_id}_{incident.datacenter}.json"
        scores[incident.incident_id] = json.loads(path.read_text())["alert_scores"] if path.exists() else None
    return scores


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
