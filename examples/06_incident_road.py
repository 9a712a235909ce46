"""The incident road from a generated alert history to an embedder package:
alerts → HDF5 feature file → the installed `halverin` trainer → the
installed `trelling` packager. Prints where the model, the logs and the
package went. Each stage is one function, so later stages can join on."""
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


def run_command(name, *args):
    """Runs an installed console command in OUTPUT, showing what it prints."""
    print(f"$ {name} {' '.join(str(a) for a in args)}", flush=True)
    subprocess.run([str(COMMANDS / name), *map(str, args)], cwd=OUTPUT, check=True)


def generate_alert_history():
    history = generate(OUTPUT / "history")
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


if __name__ == "__main__":
    main()
