"""The feature extraction of an alert file of 1,000,000 alerts (eight
datacenters, bursts that put several alerts in one step) into the HDF5
feature file and its Dictionaries file, against the same extraction written
plainly with pandas: the alert file read with json, the timestamps parsed by
pandas, each field factorised, the alerts ordered by datacenter, time and id
text, laid out losslessly per step (every alert its own position, one empty
position per quiet step, quiet runs capped at the sample length), every
sample holding an alert cut out, split and written.

Reports our time over pandas' time (goal: at most 1.0), measured in
alternating rounds.
"""
import datetime
import json
import sys
import tempfile
from pathlib import Path

import h5py
import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).parent))
from timing import interleaved_best_times  # noqa: E402

ALERTS = 1_000_000
FIELDS = ["alert_type", "severity", "component"]
SEQ_LENGTH = 6
RESOLUTION = 300


def _alerts(count, seed=0):
    """Alerts in bursts of about four over 45 days, ISO timestamps in UTC."""
    rng = np.random.default_rng(seed)
    events = np.sort(rng.uniform(0, 45 * 86400, count // 4 + 1))
    times = (1_772_409_600 + np.repeat(events, 4)[:count] + rng.exponential(200, count)).astype(np.int64)
    stamps = np.datetime_as_string(times.astype("datetime64[s]"), unit="s")
    kinds = [f"type_{k:02d}" for k in range(30)]
    severities = ["info", "minor", "warning", "major", "critical"]
    components = [f"comp{k}" for k in range(10)]
    datacenters = [f"dc{k:02d}" for k in range(8)]
    kind, severity, component, datacenter = (rng.integers(0, n, count).tolist() for n in (30, 5, 10, 8))
    return [{"id": f"B{k:07d}", "timestamp": stamps[k] + "Z", "datacenter": datacenters[datacenter[k]],
             "alert_type": kinds[kind[k]], "severity": severities[severity[k]],
             "component": components[component[k]]} for k in range(count)]


def _pandas_extraction(alertfn, feafn, seed=0, dev_fraction=0.2):
    with open(alertfn, "rb") as stream:
        frame = pd.DataFrame.from_records(json.load(stream))
    if not frame["id"].astype(str).is_unique:
        raise ValueError("duplicate ids")
    seconds = (pd.to_datetime(frame["timestamp"], utc=True) - pd.Timestamp(0, tz="UTC")) / pd.Timedelta(seconds=1)
    symbols = {}
    for field in FIELDS:
        codes, uniques = pd.factorize(frame[field].fillna("null"), sort=True)
        frame[field + "_symbol"] = codes + 2
        symbols[field] = {text: k + 2 for k, text in enumerate(uniques)}
    datacenter, _ = pd.factorize(frame["datacenter"], sort=True)
    seconds = seconds.to_numpy()
    order = np.lexsort((frame["id"].astype(str).to_numpy().astype("U"), seconds, datacenter))
    all_steps = np.floor(seconds[order] / RESOLUTION).astype(np.int64)
    all_rows = frame[[field + "_symbol" for field in FIELDS]].to_numpy(np.int32)[order]
    bounds = np.flatnonzero(np.diff(datacenter[order])) + 1
    parts = []
    for steps, rows in zip(np.split(all_steps, bounds), np.split(all_rows, bounds)):
        # Quiet steps: seq_length - 1 before the first alert and after the
        # last, and between alerts, each run capped at seq_length steps.
        occupied = np.unique(steps)
        run_first = np.concatenate([[occupied[0] - SEQ_LENGTH + 1], occupied + 1])
        run_end = np.concatenate([occupied, [occupied[-1] + SEQ_LENGTH]])
        lengths = run_end - run_first
        head = np.where(lengths > SEQ_LENGTH, (SEQ_LENGTH + 1) // 2, lengths)
        tail = np.where(lengths > SEQ_LENGTH, SEQ_LENGTH // 2, 0)
        empty = np.concatenate([np.arange(a, a + n) for a, n in zip(run_first, head)] +
                               [np.arange(b - n, b) for b, n in zip(run_end, tail)])
        order = np.argsort(np.concatenate([steps, empty]), kind="stable")
        laid = np.concatenate([rows, np.zeros((len(empty), len(FIELDS)), np.int32)])[order]
        holds = np.concatenate([[0], np.cumsum(laid.any(axis=1))])
        starts = np.flatnonzero(holds[SEQ_LENGTH:] > holds[:-SEQ_LENGTH])
        parts.append(laid[starts[:, None] + np.arange(SEQ_LENGTH)])
    samples = np.concatenate(parts)
    order = np.random.default_rng(seed).permutation(len(samples))
    dev_count = round(len(samples) * dev_fraction)
    train, dev = np.sort(order[dev_count:]), np.sort(order[:dev_count])
    with h5py.File(feafn, "w") as features:
        for x_key, y_key, rows in (("X_train", "Y_train", train), ("X_dev", "Y_dev", dev)):
            features.create_dataset(x_key, data=samples[rows])
            features.create_dataset(y_key, data=samples[rows])
        features.create_dataset("input_descr", data=json.dumps([["discrete", len(symbols[f]) + 2] for f in FIELDS]))
    Path(str(feafn) + ".dicts.json").write_text(json.dumps({"fields": FIELDS, "symbols": symbols}, indent=1))
    return len(train), len(dev)


def run():
    from corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_extraction import (
        extract_features)
    with tempfile.TemporaryDirectory() as folder:
        alertfn = Path(folder) / "alerts.json"
        alertfn.write_text(json.dumps(_alerts(ALERTS)))

        def ours():
            return extract_features(alertfn, Path(folder) / "ours.h5", fields=FIELDS, seq_length=SEQ_LENGTH,
                                    time_resolution=RESOLUTION)

        def baseline():
            return _pandas_extraction(alertfn, Path(folder) / "pandas.h5")
        # The same samples, or the comparison means nothing.
        result, counts = ours(), baseline()
        assert (result.train_samples, result.dev_samples) == counts, (result, counts)
        with h5py.File(Path(folder) / "ours.h5") as one, h5py.File(Path(folder) / "pandas.h5") as two:
            assert all(np.array_equal(one[key][()], two[key][()]) for key in ("X_train", "X_dev"))
        ours_time, pandas_time = interleaved_best_times(ours, baseline, repeat=3)
    return [(f"feature extraction, {ALERTS // 1_000_000}M alerts (vs pandas)", ours_time / pandas_time,
             f"ours {ours_time:.2f} s, pandas {pandas_time:.2f} s; "
             f"{result.train_samples + result.dev_samples} samples (goal <= 1.0)")]


if __name__ == "__main__":
    for label, ratio, details in run():
        print(f"{label}: {ratio:.3f} ({details})")
