"""Runs the trainer module in this process with the given command line and
prints what it left behind, for the trainer tests:

    python -P trainer_report.py <sys.path entries, ':'-separated> [ARG ...]

The last line of a successful run is REPORT followed by the repr of a dict:
the trainer's module-level values (arrays as lists), the parsed options,
and the calls the recording stand-in saw (when it is the one imported)."""
import importlib
import sys

REPORT = "@@trainer-report@@ "
TRAINER = "corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.halverin"


def plain(value):
    if hasattr(value, "tolist"):
        return value.tolist()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(plain(v) for v in value)
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return repr(value)


def main():
    sys.path[:0] = sys.argv[1].split(":")
    sys.argv = ["halverin", *sys.argv[2:]]
    trainer = importlib.import_module(TRAINER)
    values = {name: plain(value) for name, value in vars(trainer).items()
              if not name.startswith("__") and name not in {"args", "parser"}
              and type(value).__name__ not in {"module", "type"}}
    values.update({name + ".shape": value.shape for name, value in vars(trainer).items()
                   if isinstance(getattr(value, "shape", None), tuple)})
    report = {"values": values, "args": vars(trainer.args)}
    stand_in = sys.modules.get("dornvale")
    if hasattr(stand_in, "CALLS"):
        report["calls"] = [plain(call) for call in stand_in.CALLS]
    print(REPORT + repr(report))


main()
