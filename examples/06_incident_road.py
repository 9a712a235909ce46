"""The incident road from a generated alert history to ranked incident
causes: alerts → HDF5 feature file → the installed `halverin` trainer → the
installed `trelling` packager → the installed `mossgrave` incident runner.
Prints where the model, the logs and the package went, then, per incident,
its window's alerts ranked by score, lowest (the likeliest cause) first, and
where the planted cause stands. Each stage is one function."""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from corvane._testing.alert_history import generate
from corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_extraction import (
    extract_features)

OUTPUT = Path(__file__).resolve().parent / "output" / "incident_road"
COMMANDS = Path(sys.executable).parent    # the environment's console commands
MODEL = {"cell_size": 16, "num_layers": 1, "l2_weight": "0", "epochs": 3, "batch_size": 64, "learning_rate": 0.01}


# The incident runner reads outage starts as local time less five hours; the
# generated spreadsheet is in UTC, which that conversion gives back under UTC-5.
RUNNER_ENV = {**os.environ, "TZ": "EST5"}


def run_command(name, *args, cwd=OUTPUT, log=None, env=None):
    """Runs an installed console command in `cwd`, showing what it prints
    (or writing it to the file `log`)."""
    print(f"$ {name} {' '.join(str(a) for a in args)}" + (f" > {log}" if log else ""), flush=True)
    command = [str(COMMANDS / name), *map(str, args)]
    if log is None:
        subprocess.run(command, cwd=cwd, check=True, env=env)
        return
    with open(log, "w") as out:
        subprocess.run(command, cwd=cwd, check=True, env=env, stdout=out)


def generate_alert_history():
    # Five incidents per cause kind and datacenter: enough look-alikes for the ranking.
    history = generate(OUTPUT / "history", incidents_per_kind=5)
    print(f"Generated {history.alertfn.name}: {len(history.incidents)} incidents in "
          f"{len(history.datacenters)} datacenters")
    return history


def extract(history):
    extraction = extract_features(history.alertfn, OUTPUT / "features.h5", fields=history.fields,
                                  seq_length=history.seq_length, time_resolution=history.time_resolution,
                                  timefield=history.timefield)
    print(f"Extracted {extraction.train_samples} training and {extraction.dev_samples} dev samples; "
          f"input_descr={extraction.input_descr}")
    return extraction


def train(extraction):
    """Trains with `halverin`; returns the last checkpoint prefix and the run's log folder."""
    run_command("halverin", "-i", extraction.feature_file, "-rd", "runs", "-ld", "logs",
                "-e", MODEL["epochs"], "-H", MODEL["cell_size"], "-nl", MODEL["num_layers"],
                "-B", MODEL["batch_size"], "-lr", MODEL["learning_rate"], "-l2", MODEL["l2_weight"], "-infofn_exploc", "trainer_info.txt")
    info = dict(line.split("=", 1) for line in (OUTPUT / "trainer_info.txt").read_text().splitlines())
    steps = [int(re.search(r"-(\d+)\.index$", p.name).group(1))
             for p in (OUTPUT / info["Rundir"]).parent.glob(Path(info["Rundir"]).name + "-*.index")]
    return f"{info['Rundir']}-{max(steps)}", info["Logdir"]


def package(extraction, checkpoint, history):
    """Packages the checkpoint with `trelling`; returns the package folder."""
    run_command("trelling", "-packdir", "packages/emb1", "-feafn", extraction.feature_file,
                "-modelfn", checkpoint, "-num_layers", MODEL["num_layers"], "-cell_size", MODEL["cell_size"],
                "-l2_weight", MODEL["l2_weight"], "-encoder_version", "1",
                "-time_resolution", history.time_resolution, "-dicts_fn", extraction.dictionaries_file,
                "-timefield", history.timefield)
    return OUTPUT / "packages" / "emb1"


def rank(history, package_dir):
    """Runs `mossgrave` on the history's tasks and prints, per task, the
    alerts of the incident's window ranked by score, lowest first."""
    # The package's paths are relative to the folder that holds it: run from
    # there. Incidents lie hours apart: only those within an hour after a
    # window's end count as following it.
    run_command("mossgrave", "-taskfn", history.taskfn, "-outdir", OUTPUT / "results", "-incfn", history.incidentfn,
                "-alertfn", history.alertfn, "-cachefn", OUTPUT / "cache.npz", "-packdir", package_dir.name,
                "-alert_winlen", history.window_hours, "-incident_hr_after", 1, cwd=package_dir.parent,
                log=OUTPUT / "mossgrave.log", env=RUNNER_ENV)
    alerts = {str(a["id"]): a for a in json.loads(history.alertfn.read_text())}
    lowest = 0
    for incident in history.incidents:
        path = OUTPUT / "results" / f"results_{incident.incident_id}_{incident.datacenter}.json"
        if not path.exists():
            print(f"{incident.incident_id} ({incident.datacenter}): no alerts ranked")
            continue
        scores = json.loads(path.read_text())["alert_scores"]
        ranked = sorted(scores, key=scores.get)
        cause = scores.get(incident.cause_alert_id)
        # Equal scores share a place.
        place = None if cause is None else 1 + sum(score < cause for score in scores.values())
        lowest += place == 1
        print(f"{incident.incident_id} ({incident.datacenter}, {incident.cause_kind}): planted cause "
              f"{incident.cause_alert_id} ranks {place} of {len(ranked)}")
        for alert_id in ranked[:5]:
            alert = alerts[alert_id]
            marker = "  <- planted cause" if alert_id == incident.cause_alert_id else ""
            print(f"    {scores[alert_id]:.3f}  {alert_id:8} {alert['alert_type']:22} {alert['severity']:8}{marker}")
    print(f"The planted cause ranks first (lowest score) in {lowest} of {len(history.incidents)} tasks "
          f"(runner output: {OUTPUT / 'mossgrave.log'}).")


def main():
    shutil.rmtree(OUTPUT, ignore_errors=True)  # each demo run starts afresh
    OUTPUT.mkdir(parents=True)
    history = generate_alert_history()
    extraction = extract(history)
    checkpoint, log_dir = train(extraction)
    package_dir = package(extraction, checkpoint, history)
    print(f"Model checkpoint: {OUTPUT / checkpoint}")
    print(f"Event logs:       {OUTPUT / log_dir}")
    print(f"Embedder package: {package_dir} ({', '.join(sorted(p.name for p in package_dir.iterdir()))})")
    rank(history, package_dir)


if __name__ == "__main__":
    main()
