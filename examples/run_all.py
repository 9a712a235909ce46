"""Runs every example in this folder, in name order (what `make demo` does)."""
import runpy
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
for path in sorted(here.glob("[0-9][0-9]_*.py")):
    print(f"\n=== {path.name} ===", flush=True)
    runpy.run_path(str(path), run_name="__main__")
sys.exit(0)
