"""Runs every benchmark in this folder (bench_*.py, each exposing run()) and
prints the measured ratios: our time over the baseline's time, measured side
by side in one run, so below 1 means faster than the baseline."""
import importlib.util
import sys
import time
from pathlib import Path


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(selected):
    paths = sorted(Path(__file__).parent.glob("bench_*.py"))
    if selected:
        paths = [p for p in paths if any(s in p.stem for s in selected)]
    print(f"{'benchmark':<75} {'ratio':>7}  details")
    for path in paths:
        started = time.perf_counter()
        for label, ratio, details in load(path).run():
            print(f"{label:<75} {ratio:7.3f}  {details}", flush=True)
        print(f"  ({path.name}: {time.perf_counter() - started:.1f} s)")


if __name__ == "__main__":
    main(sys.argv[1:])
