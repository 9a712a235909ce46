"""The incident road run end to end on a generated alert history, through
the installed commands: alerts → HDF5 feature file → `halverin` →
`trelling` → `mossgrave`. One function per stage, shared by the demo and
the ranking-quality benchmark."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

from corvane._testing.alert_history import generate
from corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_extraction import (
    extract_features)

COMMANDS = Path(sys.executable).parent    # the environment's console commands
MODEL = {"cell_size": 16, "num_layers": 1, "l2_weight": "0", "epochs": 3, "batch_size": 64, "learning_rate": 0.01}

# The incident runner reads outage starts as local time less five hours; the
# generated spreadsheet is in UTC, which that conversion gives back under UTC-5.
RUNNER_ENV = {**os.environ, "TZ": "EST5"}


def run_command(name, *args, cwd, log=None, env=None, echo=True):
    """Runs an installed console command in `cwd`, showing what it prints
    (or writing it to the file `log`)."""
    if echo:
        print(f"$ {name} {' '.join(str(a) for a in args)}" + (f" > {log}" if log else ""), flush=True)
    command = [str(COMMANDS / name), *map(str, args)]
    if log is None:
        subprocess.run(command, cwd=cwd, check=True, env=env)
        return
    with open(log, "w") as out:
        subprocess.run(command, cwd=cwd, check=True, env=env, stdout=out)


def generate_alert_history(workdir, settings, echo=True):
    history = generate(workdir / "history", **settings)
    if echo:
        print(f"Generated {history.alertfn.name}: {len(history.incidents)} incidents in "
              f"{len(history.datacenters)} datacenters")
    return history


def extract(history, workdir, echo=True):
    extraction = extract_features(history.alertfn, workdir / "features.h5", fields=history.fields,
                                  seq_length=history.seq_length, time_resolution=history.time_resolution,
                                  timefield=history.timefield)
    if echo:
        print(f"Extracted {extraction.train_samples} training and {extraction.dev_samples} dev samples; "
              f"input_descr={extraction.input_descr}")
    return extraction


def train(extraction, workdir, model=MODEL, echo=True):
    """Trains with `halverin` in `workdir`; returns the last checkpoint
    prefix and the run's log folder."""
    log = None if echo else workdir / "halverin.log"
    run_command("halverin", "-i", extraction.feature_file, "-rd", "runs", "-ld", "logs",
                "-e", model["epochs"], "-H", model["cell_size"], "-nl", model["num_layers"],
                "-B", model["batch_size"], "-lr", model["learning_rate"], "-l2", model["l2_weight"],
                "-infofn_exploc", "trainer_info.txt", cwd=workdir, log=log, echo=echo)
    info = dict(line.split("=", 1) for line in (workdir / "trainer_info.txt").read_text().splitlines())
    steps = [int(re.search(r"-(\d+)\.index$", p.name).group(1))
             for p in (workdir / info["Rundir"]).parent.glob(Path(info["Rundir"]).name + "-*.index")]
    return f"{info['Rundir']}-{max(steps)}", info["Logdir"]


def package(extraction, checkpoint, history, workdir, model=MODEL, echo=True):
    """Packages the checkpoint with `trelling`; returns the package folder."""
    log = None if echo else workdir / "trelling.log"
    run_command("trelling", "-packdir", "packages/emb1", "-feafn", extraction.feature_file,
                "-modelfn", checkpoint, "-num_layers", model["num_layers"], "-cell_size", model["cell_size"],
                "-l2_weight", model["l2_weight"], "-encoder_version", "1",
                "-time_resolution", history.time_resolution, "-dicts_fn", extraction.dictionaries_file,
                "-timefield", history.timefield, cwd=workdir, log=log, echo=echo)
    return workdir / "packages" / "emb1"


def rank(history, package_dir, workdir, echo=True):
    """Runs `mossgrave` on the history's tasks; returns each incident's alert
    scores (None when nothing was ranked)."""
    # The package's paths are relative to the folder that holds it: run from
    # there. Incidents lie hours apart: only those within an hour after a
    # window's end count as following it.
    run_command("mossgrave", "-taskfn", history.taskfn, "-outdir", workdir / "results", "-incfn", history.incidentfn,
                "-alertfn", history.alertfn, "-cachefn", workdir / "cache.npz", "-packdir", package_dir.name,
                "-alert_winlen", history.window_hours, "-incident_hr_after", 1, cwd=package_dir.parent,
                log=workdir / "mossgrave.log", env=RUNNER_ENV, echo=echo)
    scores = {}
    for incident in history.incidents:
        path = workdir / "results" / f"results_{incident.incident_id}_{incident.datacenter}.json"
        scores[incident.incident_id] = json.loads(path.read_text())["alert_scores"] if path.exists() else None
    return scores


# The demo's two histories. Five incidents per cause kind and datacenter:
# enough look-alikes for the ranking.
PLAIN = {"incidents_per_kind": 5}
# The same incidents among what real histories hold: critical background
# alerts, storms, symptoms that several cause kinds share, cause types that
# fire without an incident, late or missing causes, crowded steps.
HARDER = {**PLAIN, "background_per_hour": 1.0, "background_per_window": 2, "critical_background": 0.05,
          "symptoms_per_incident": 3, "storms_per_day": 2.0, "stray_causes_per_day": 1.0, "late_causes": 0.2,
          "missing_causes": 0.1, "step_companions": 1}
