"""One search_drop_each of the windowed embedding search over a generated
history of more than 100,000 windows (one datacenter, five-minute steps,
about a year), against the same MMD search written in vectorised NumPy: the
same distinct-piece embeddings, kernel, window sums, overlap rules and
greedy choice of the nearest distinct windows.

Reports our time over NumPy's (goal: at most 0.3), the bytes of the
searched history our search reads per second over a plain memory copy's
rate measured in the same run (goal: at least 0.3), and the first run
(which embeds the history) and the cached run (which must not) of a new
engine.

A second regime searches a diverse history of a million windows, where
almost every piece is distinct (about half of the five-minute steps hold an
alert, its values drawn from 500 alert types, 4 severities and 20
components over 2,000 hosts): our search against the same NumPy search done
in chunks of history pieces (goal: at most 0.03); our search in a process
kept to one core against this process on all of them (goal: at least 7
times faster on 8 cores), next to what the machine gives the same search
run in one-core processes at once, sharing nothing; and a new engine's
start-up on the cache file plus its first search, over the time to read
the whole cache file into memory in one read, each in a new process (goal:
at most 2).

A third regime searches 120 alerts a month apart with a window of a year
against the same history's two-hour search, each as the first search of
its window length (the history laid out and its self terms made): the
year's window must cost what its alerts cost, well under a second, not
what its steps would. The same alerts at steps of one second, searched
with windows of 10 and 365 days, give seconds and peak memory of a search
in a process of its own, its address space limited to 3 GB (goal: the
year within 2 s and under 1 GB).

A last regime drops each alert of storms of 1,000, 3,000 and 10,000
alerts in one step after 3,000 five-minute steps of background and one
more per alert of the storm (so that windows as long as the storm's fit
before it, with nearest windows to find): seconds and
peak memory of the search in a process of its own (goal: 10,000 within a
minute and under 2 GB). Then storms of 3,000 and 10,000 alerts in one second
at the end of a one-hour window after three years of 8 alerts a day at
one-second steps, with one like each before (static embeddings): windows
that meet thousands of others, so each drop needs many candidates (goal:
each within a minute and under 2 GB).
"""
import calendar
import contextlib
import importlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from timing import best_time, interleaved_best_times  # noqa: E402

PIPELINE = "corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline"
WINDOWS_WANTED = 100_000
CELLS = 32
ALPHAS = [0.1, 0.5]
DIVERSE_WINDOWS = 1_000_000
DIVERSE_VALUES = {"alert_type": 500, "severity": 4, "component": 20}
DIVERSE_HOSTS = 2000
CHUNK = 1 << 16  # history pieces per NumPy step of the diverse regime


def _bare(name):
    folder = os.path.dirname(importlib.import_module(PIPELINE).__file__)
    sys.path.insert(0, folder)
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(folder)


def _package(workdir):
    """A generated history of one datacenter and an embedder package (an
    untrained autoencoder embeds exactly as fast as a trained one)."""
    from corvane._testing.alert_history import generate
    features = _bare("feature_extraction")
    dornvale = _bare("dornvale").dornvale
    trelling = importlib.import_module(PIPELINE + ".trelling")
    # Incidents every 12 hours; 12 h = 144 steps, laid out in about 130
    # positions (quiet runs are capped), so this many give the windows wanted.
    history = generate(workdir / "history", seed=0, datacenters=1, cause_kinds=4,
                       incidents_per_kind=WINDOWS_WANTED // 120 // 4 + 2)
    extraction = features.extract_features(history.alertfn, workdir / "features.h5", fields=history.fields,
                                           seq_length=history.seq_length, time_resolution=history.time_resolution,
                                           timefield=history.timefield)
    model, _ = dornvale(history.seq_length, extraction.input_descr).get_model_graph(
        "predict", cell_size=CELLS, checkpoint_path=str(workdir / "ck"), tensorboard_dir=str(workdir / "logs") + "/")
    model.save(str(workdir / "model" / "ckpt-1"))
    with contextlib.redirect_stdout(io.StringIO()):
        trelling.assemble_config_and_package_all(
            str(workdir / "emb1"), extraction.feature_file, str(workdir / "model" / "ckpt-1"), 1, CELLS, 0.0, "1",
            history.time_resolution, extraction.dictionaries_file, history.timefield)
    return history, json.loads((workdir / "emb1" / "config.json").read_text())


def _rbf(x, y):
    d2 = (x * x).sum(1)[:, None] + (y * y).sum(1)[None, :] - 2.0 * (x @ y.T)
    np.maximum(d2, 0.0, out=d2)
    return sum(np.exp(-a * d2) for a in ALPHAS)


def _window_sums(values, m):
    """Each window of m consecutive values' sum, along the first axis."""
    sums = np.concatenate([np.zeros((1, *values.shape[1:])), np.cumsum(values, axis=0)])
    return sums[m:] - sums[:-m]


def _numpy_self_terms(embeddings, ids, m, piece_weights):
    """Weighted mean kernel over all pairs of each window of m pieces, by diagonals."""
    e = embeddings.astype(np.float64)[ids]
    w = piece_weights[ids]
    total = _window_sums(w * w, m) * float(len(ALPHAS))
    for lag in range(1, m):
        d2 = ((e[lag:] - e[:-lag]) ** 2).sum(1)
        k = sum(np.exp(-a * d2) for a in ALPHAS) * w[lag:] * w[:-lag]
        total += 2 * _window_sums(k, m - lag)[:len(total)]
    weight = _window_sums(w, m)
    return np.divide(total, weight * weight, out=np.zeros_like(total), where=weight > 0)


def _numpy_search(history_emb, ids, queries, weights, piece_weights, self_terms, m, stride, skip, count, layout,
                  chunk=None):
    """Per query: (starts, squared MMDs) of the nearest windows that hold an
    alert and overlap none nearer in time (their steps from the layout).
    With `chunk`, the affinities are taken that many history pieces at a
    time (the whole distance matrix of a diverse history does not fit)."""
    q = queries.astype(np.float64)
    query_self = np.einsum("qi,ij,qj->q", weights, _rbf(q, q), weights)
    chunk = chunk or len(history_emb)
    affinity = np.empty((len(history_emb), len(weights)))                   # (distinct, queries)
    for lo in range(0, len(history_emb), chunk):
        affinity[lo:lo + chunk] = _rbf(history_emb[lo:lo + chunk].astype(np.float64), q) @ weights.T
    affinity *= piece_weights[:, None]
    starts = np.arange(0, len(ids) - m + 1, stride)
    total = _window_sums(piece_weights[ids], m)[starts]
    weighted = _window_sums((piece_weights[ids] > 0).astype(np.float64), m)[starts] > 0
    cross = _window_sums(affinity[ids], m)[starts] / np.where(weighted, total, 1.0)[:, None]
    mmd2 = query_self[None, :] + self_terms[starts, None] - 2 * cross
    keep = ((starts < skip[0]) | (starts >= skip[1])) & weighted
    starts, mmd2 = starts[keep], mmd2[keep]
    first, last = layout.window_steps(np.arange(layout.starts))
    found = []
    for column in mmd2.T:
        order = np.lexsort((starts, column))
        picked = []
        for i in order:
            if all(first[starts[i]] > last[p] or last[starts[i]] < first[p] for p in picked):
                picked.append(starts[i])
                if len(picked) == count:
                    break
        found.append((np.array(picked), column[np.searchsorted(starts, picked)]))
    return found


def _memory_copy_rate():
    source = np.random.default_rng(0).random(32 * 2 ** 20)  # 256 MB
    target = np.empty_like(source)
    return source.nbytes / best_time(lambda: np.copyto(target, source), repeat=5)


def run():
    window_search = _bare("window_search")
    engine_class = window_search.SearchAndRankWindowedEmbeddings
    previous = os.getcwd()
    original = engine_class._embed_history
    try:
        with tempfile.TemporaryDirectory() as folder:
            os.chdir(folder)  # the package's paths are relative to its parent folder
            lines = _measure(window_search, engine_class, Path(folder))
        engine_class._embed_history = original
        with tempfile.TemporaryDirectory() as folder:
            os.chdir(folder)
            lines += _measure_diverse(window_search, Path(folder))
        with tempfile.TemporaryDirectory() as folder:
            os.chdir(folder)
            lines += _measure_long_sparse(window_search, Path(folder))
        with tempfile.TemporaryDirectory() as folder:
            os.chdir(folder)
            lines += _measure_fine_steps(Path(folder))
        for storm in STORMS:
            with tempfile.TemporaryDirectory() as folder:
                os.chdir(folder)
                lines += _measure_storm(Path(folder), storm)
        for storm in LONG_STORMS:
            with tempfile.TemporaryDirectory() as folder:
                os.chdir(folder)
                lines += _measure_storm_after_years(Path(folder), storm)
        return lines
    finally:
        engine_class._embed_history = original
        os.chdir(previous)


def _measure(window_search, engine_class, workdir):
    history, config = _package(workdir)
    incident = history.incidents[len(history.incidents) // 2]
    t = calendar.timegm(incident.opened.timetuple())
    window_len = history.window_hours * 3600.0
    embedded = []
    original = engine_class._embed_history  # run() puts it back

    def counting(self, positions):
        embedded.append(1)
        return original(self, positions)

    engine_class._embed_history = counting

    def new_engine_search():
        engine = engine_class(embedding_mdl_config=config, alertfn=str(history.alertfn), verbose=False,
                              mmd_alphas=ALPHAS, query_constraints="datacenter:" + incident.datacenter,
                              emb_database_input_cache_file=str(workdir / "cache.npz"))
        return engine, engine.search_drop_each(t, window_len=window_len, subsample_search=1)

    started = time.perf_counter()
    engine, result = new_engine_search()
    first = time.perf_counter() - started
    assert embedded == [1]
    started = time.perf_counter()
    _, cached_result = new_engine_search()
    cached = time.perf_counter() - started
    assert embedded == [1], "the cached run embedded the history again"
    assert cached_result == result

    # The baseline gets what our search works from: the history's distinct
    # pieces and ids, the dropped windows' distinct pieces and their shares.
    [h] = engine.histories.values()
    queries, weights, skip, layout = _query_of(engine, h, t, window_len)
    m = layout.positions - history.seq_length + 1
    windows = layout.starts
    assert windows >= WINDOWS_WANTED, windows
    ids = layout.dense_piece_ids()
    self_terms = _numpy_self_terms(h.embeddings, ids, m, h.piece_weights)
    found = _numpy_search(h.embeddings, ids, queries, weights, h.piece_weights, self_terms, m, 1, skip,
                          window_search.NEAREST_WINDOWS, layout)
    # The same search: the same distances in rank order (windows of equal
    # distance may come in either order).
    for j, (_, mmd2) in enumerate(found):
        ours = np.array([s[0] for s in result[f"dropped_alert_{j}"]["scores"]]) ** 2 * (2 * len(ALPHAS))
        assert np.allclose(ours, np.maximum(mmd2, 0), rtol=1e-6, atol=1e-9), (ours, mmd2)

    ours, base = interleaved_best_times(
        lambda: engine.search_drop_each(t, window_len=window_len, subsample_search=1),
        lambda: _numpy_search(h.embeddings, ids, queries, weights, h.piece_weights, self_terms, m, 1,
                              skip, window_search.NEAREST_WINDOWS, layout), repeat=5)
    history_bytes = h.embeddings.nbytes + ids.nbytes + 8 * windows
    read_rate = history_bytes / ours
    copy_rate = _memory_copy_rate()
    drops = len(result["all_window_alerts"])
    return [
        (f"window search, {windows} windows, {drops} drops (vs NumPy)", ours / base,
         f"ours {ours * 1e3:.1f} ms, NumPy {base * 1e3:.1f} ms"),
        ("window search: history bytes read per s / memory copy", read_rate / copy_rate,
         f"{history_bytes / 1e6:.1f} MB read at {read_rate / 1e9:.2f} GB/s; copy {copy_rate / 1e9:.2f} GB/s "
         f"(goal >= 0.3)"),
        ("window search: cached run / first run (embedding)", cached / first,
         f"first {first:.2f} s ({len(h.embeddings)} distinct pieces embedded), cached {cached:.2f} s"),
    ]


def _query_of(engine, h, t, window_len):
    """What the engine's search starts from: the embeddings of the dropped
    windows' distinct pieces, their shares per drop, the skipped starts and
    the history laid out for the window's positions."""
    module = sys.modules[type(engine).__module__]
    first, steps, positions = engine._window(t, window_len, True)
    window = engine._window_sequence(positions)
    layout = h.layout(len(window.laid_out(first, first + steps - 1)))
    queries, weights = engine._dropped_windows(h, window, first, steps).shares()
    return queries, weights, module._overlapping_starts(layout, first, steps), layout


# ------------------------------------------------------------------ diverse history

def _diverse_package(workdir, steps, seed=1, every=None, storm=0, time_resolution=300):
    """An alert file of one datacenter over `steps` five-minute steps, about
    half of them holding one alert of random values (with `every`: every
    `every`-th step), with `storm` more alerts in one second after the last
    of them, and an embedder package (untrained) of steps of
    `time_resolution` seconds whose dictionaries know every value."""
    features = _bare("feature_extraction")
    dornvale = _bare("dornvale").dornvale
    trelling = importlib.import_module(PIPELINE + ".trelling")
    rng = np.random.default_rng(seed)
    values = {field: [f"{field}_{i:03d}" for i in range(n)] for field, n in DIVERSE_VALUES.items()}
    hosts = [f"host{i:04d}.fra01" for i in range(DIVERSE_HOSTS)]
    start = calendar.timegm((2017, 1, 2, 0, 0, 0))

    def alerts(step_numbers, prefix):
        drawn = {field: rng.integers(0, len(v), len(step_numbers)) for field, v in values.items()}
        host = rng.integers(0, len(hosts), len(step_numbers))
        seconds = start + 300 * step_numbers + rng.integers(0, 300, len(step_numbers))
        return [{"id": f"{prefix}{i:07d}", "timestamp": int(seconds[i]), "datacenter": "fra01",
                 "host": hosts[host[i]], **{field: values[field][drawn[field][i]] for field in values}}
                for i in range(len(step_numbers))]

    # The dictionaries come from a short file that holds every value.
    vocabulary = [{"id": f"V{i:04d}", "timestamp": start + 300 * i, "datacenter": "fra01", "host": hosts[0],
                   **{field: v[i % len(v)] for field, v in values.items()}}
                  for i in range(max(DIVERSE_VALUES.values()))]
    (workdir / "vocabulary.json").write_text(json.dumps(vocabulary))
    alertfn = workdir / "alerts.json"
    history = alerts(np.flatnonzero(rng.random(steps) < 0.5) if every is None else np.arange(0, steps, every), "D")
    if storm:
        second = max(a["timestamp"] for a in history) + 60
        history += [{**alert, "timestamp": second} for alert in alerts(np.zeros(storm, np.int64), "S")]
    alertfn.write_text(json.dumps(history))
    extraction = features.extract_features(workdir / "vocabulary.json", workdir / "features.h5",
                                           fields=list(values), seq_length=6, time_resolution=time_resolution,
                                           timefield="timestamp")
    model, _ = dornvale(6, extraction.input_descr).get_model_graph(
        "predict", cell_size=CELLS, checkpoint_path=str(workdir / "ck"), tensorboard_dir=str(workdir / "logs") + "/")
    model.save(str(workdir / "model" / "ckpt-1"))
    with contextlib.redirect_stdout(io.StringIO()):
        trelling.assemble_config_and_package_all(
            str(workdir / "emb1"), extraction.feature_file, str(workdir / "model" / "ckpt-1"), 1, CELLS, 0.0, "1",
            time_resolution, extraction.dictionaries_file, "timestamp")
    return alertfn, np.array([a["timestamp"] for a in history]), json.loads((workdir / "emb1" / "config.json").read_text())


# A search in a child process: a new engine on the cache and its first
# search (timed: a start-up), then a search each time it is asked. Kept to
# one core before it loads anything when given one, so that its thread
# pools (ours and the autoencoder's) are sized for that core, as in any
# process started on one core. (Narrowing a running process's cores would
# leave pools sized for all of them on one, which slows it further.)
_SEARCHER = """
import importlib, json, os, sys, time
args = json.loads(sys.argv[1])
if args["core"] is not None:
    os.sched_setaffinity(0, {args["core"]})
sys.path.insert(0, args["folder"])
window_search = importlib.import_module("window_search")
started = time.perf_counter()
engine = window_search.SearchAndRankWindowedEmbeddings(
    embedding_mdl_config=args["config"], alertfn=args["alertfn"], verbose=False, mmd_alphas=args["alphas"],
    query_constraints=args["constraint"], emb_database_input_cache_file=args["cache"])
search = lambda: engine.search_drop_each(args["t"], window_len=args["window_len"], subsample_search=1)
search()
print("ready", time.perf_counter() - started, flush=True)
for _ in sys.stdin:
    started = time.perf_counter()
    search()
    print(time.perf_counter() - started, flush=True)
"""


# The whole cache file read into memory in a new process, as a start-up reads it.
_READER = """
import sys, time
started = time.perf_counter()
with open(sys.argv[1], "rb") as stream:
    stream.read()
print(time.perf_counter() - started)
"""


class _Searcher:
    """The search of `arguments` (see _SEARCHER) in a child process, on `core` if one is given."""

    def __init__(self, workdir, arguments, core=None):
        self.process = subprocess.Popen([sys.executable, "-c", _SEARCHER, json.dumps({**arguments, "core": core})],
                                        cwd=workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ready(self):
        """The seconds of its start-up, once it is ready."""
        word, _, seconds = self.process.stdout.readline().partition(" ")
        if word != "ready":
            raise RuntimeError(f"a searcher failed (exit status {self.process.wait()})")
        return float(seconds)

    def start(self):
        self.process.stdin.write("search\n")
        self.process.stdin.flush()

    def seconds(self):
        """The time of the search start() asked for, as the child measured it."""
        return float(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def _one_core_searchers(cores, workdir, arguments):
    searchers = [_Searcher(workdir, arguments, core) for core in cores]
    try:
        for searcher in searchers:
            searcher.ready()
    except BaseException:
        for searcher in searchers:
            searcher.process.kill()
        raise
    return searchers


def _available_memory():
    """Bytes of memory the system can give without swapping (MemAvailable)."""
    with open("/proc/meminfo") as stream:
        for line in stream:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def _together(searchers):
    """The time for all searchers to finish one search each, started at once."""
    for searcher in searchers:
        searcher.start()
    return max(searcher.seconds() for searcher in searchers)


def _measure_diverse(window_search, workdir):
    steps = DIVERSE_WINDOWS + 6 * 3600 // 300
    alertfn, times, config = _diverse_package(workdir, steps)
    cache = workdir / "cache.npz"
    engine = window_search.SearchAndRankWindowedEmbeddings(
        embedding_mdl_config=config, alertfn=str(alertfn), verbose=False, mmd_alphas=ALPHAS,
        query_constraints="datacenter:fra01", emb_database_input_cache_file=str(cache))
    # An incident halfway, with its window as full as the history's mean.
    window_len = 2 * 3600.0
    t = times[len(times) // 2] + 1.0
    while np.searchsorted(times, t) - np.searchsorted(times, t - window_len) < window_len / 300 / 2:
        t += 300.0

    def search():
        return engine.search_drop_each(t, window_len=window_len, subsample_search=1)

    result = search()  # embeds the history
    [h] = engine.histories.values()
    queries, weights, skip, layout = _query_of(engine, h, t, window_len)
    m = layout.positions - h.seq_length + 1
    windows = layout.starts
    assert windows >= DIVERSE_WINDOWS, windows
    ids = layout.dense_piece_ids()
    # As the search made them, one per run of windows of the same weighted pieces.
    self_terms = np.repeat(layout.self_terms(m, h.searched(None), ALPHAS, None, h.piece_weights),
                           layout.window_runs(m, h.piece_weights))

    def baseline():
        return _numpy_search(h.embeddings, ids, queries, weights, h.piece_weights, self_terms, m, 1,
                             skip, window_search.NEAREST_WINDOWS, layout, chunk=CHUNK)

    drops = len(result["all_window_alerts"])
    for j, (_, mmd2) in enumerate(baseline()):
        ours = np.array([s[0] for s in result[f"dropped_alert_{j}"]["scores"]]) ** 2 * (2 * len(ALPHAS))
        assert np.allclose(ours, np.maximum(mmd2, 0), rtol=1e-6, atol=1e-9), (ours, mmd2)

    ours, base = interleaved_best_times(search, baseline, repeat=3)

    arguments = {"folder": os.path.dirname(window_search.__file__), "config": config, "alertfn": str(alertfn),
                 "alphas": ALPHAS, "constraint": "datacenter:fra01", "cache": str(cache), "t": float(t),
                 "window_len": window_len}

    # A start-up is a new process's: it and the file's read each in one,
    # where memory is mapped afresh for both.
    def read_cache():
        return float(subprocess.run([sys.executable, "-c", _READER, str(cache)], check=True, capture_output=True,
                                    text=True).stdout)

    def start_and_search():
        searcher = _Searcher(workdir, arguments)
        try:
            return searcher.ready()
        finally:
            searcher.close()

    reading = starting = float("inf")
    for _ in range(3):
        reading = min(reading, read_cache())
        starting = min(starting, start_and_search())

    # One core against all: a child process kept to the first core, and this
    # one. And the machine's own limit for this work: one such child per
    # core, all searching at once, sharing nothing. In alternating rounds.
    everywhere = sorted(os.sched_getaffinity(0))
    # Each child holds about 1.7 times the cache file in memory: no more of
    # them than the memory free now takes (all of them on this machine).
    affordable = _available_memory() // (2 * cache.stat().st_size)
    searchers = _one_core_searchers(everywhere[:max(1, min(len(everywhere), affordable))], workdir, arguments)
    try:
        single = many = together = float("inf")
        for _ in range(5):
            single = min(single, _together(searchers[:1]))
            many = min(many, best_time(search, 1))
            together = min(together, _together(searchers))
    finally:
        for searcher in searchers:
            searcher.close()
    return [
        (f"window search, diverse history, {windows} windows, {drops} drops (vs chunked NumPy)", ours / base,
         f"ours {ours * 1e3:.1f} ms, NumPy {base:.2f} s; {len(h.embeddings)} distinct pieces, "
         f"{len(queries)} query pieces (goal <= 0.03)"),
        (f"window search, diverse history: speed-up from 1 to {len(everywhere)} cores", single / many,
         f"1 core {single * 1e3:.0f} ms (a process kept to one core), {len(everywhere)} cores {many * 1e3:.1f} ms "
         f"(goal >= 7 on 8 cores)"),
        (f"window search, diverse history: {len(searchers)} one-core processes at once, throughput over one",
         len(searchers) * single / together,
         f"each searching alone in {single * 1e3:.0f} ms, all at once in {together * 1e3:.0f} ms: what the machine "
         f"gives this work with nothing shared"),
        ("window search, diverse history: cached start-up and first search / cache file read", starting / reading,
         f"in a new process: start-up and first search {starting:.2f} s, reading the whole "
         f"{cache.stat().st_size / 1e6:.0f} MB cache file into memory {reading:.2f} s (goal <= 2)"),
    ]


# ------------------------------------------------------------------ long, sparse windows

SPARSE_ALERTS = 120
SPARSE_EVERY = 30 * 24 * 12  # steps: an alert a month
LONG_WINDOW = 365 * 24 * 3600.0


def _measure_long_sparse(window_search, workdir):
    """120 alerts a month apart: a first search with a window of a year
    (the history laid out for it and its self terms made, as the first
    search of a window length does) against the same with the runner's two
    hours. Pieces without alerts weigh nothing, so both cost what the
    windows' alerts cost, not their steps."""
    alertfn, times, config = _diverse_package(workdir, SPARSE_ALERTS * SPARSE_EVERY, every=SPARSE_EVERY)
    engine = window_search.SearchAndRankWindowedEmbeddings(
        embedding_mdl_config=config, alertfn=str(alertfn), verbose=False, mmd_alphas=ALPHAS,
        query_constraints="datacenter:fra01", emb_database_input_cache_file=str(workdir / "cache.npz"))
    t = times[-1] + 1.0

    def first_search(window_len):
        [h] = engine.histories.values() or [None]
        if h is not None:  # laid out and its self terms made afresh; not written to the cache
            h._layouts.clear()
            engine._wrote_layouts = True
        return engine.search_drop_each(t, window_len=window_len, subsample_search=1)

    first_search(2 * 3600.0)  # embeds the history
    long, short = interleaved_best_times(lambda: first_search(LONG_WINDOW), lambda: first_search(2 * 3600.0),
                                         repeat=3)
    [h] = engine.histories.values()
    first_search(LONG_WINDOW)
    alerts = len(engine._window(t, LONG_WINDOW, True)[2])
    laid_out = max(layout.length for layout in h.layouts())
    return [
        (f"window search, {SPARSE_ALERTS} alerts a month apart: a year's window / two hours' (first search)",
         long / short,
         f"a year {long * 1e3:.0f} ms ({alerts} alerts in the window, {laid_out} positions laid out), "
         f"two hours {short * 1e3:.1f} ms (goal: well under a second)"),
    ]


# ------------------------------------------------------------------ searches measured alone

STORMS = [1_000, 3_000, 10_000]
LONG_STORMS = [3_000, 10_000]        # after three years at one-second steps
STORM_GOAL = (60.0, 2000.0)         # seconds, peak MB of drop-each over the largest storm
FINE_WINDOWS = {"10 days": 10 * 24 * 3600.0, "365 days": 365 * 24 * 3600.0}
FINE_GOAL = (2.0, 1000.0)           # seconds, peak MB of the year's window at one-second steps
ADDRESS_SPACE = 3_000_000 * 1024    # a search that would take more fails rather than take the machine's memory

# One search in a process of its own, on the cache file another made: its
# seconds and the process's peak resident memory (VmHWM), or the error it
# failed with.
_MEASURED = """
import importlib, json, resource, sys, time
args = json.loads(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (args["address_space"], args["address_space"]))
sys.path.insert(0, args["folder"])
window_search = importlib.import_module("window_search")
engine = window_search.SearchAndRankWindowedEmbeddings(
    embedding_mdl_config=args["config"], alertfn=args["alertfn"], verbose=False, mmd_alphas=args["alphas"],
    query_constraints="datacenter:fra01", emb_database_input_cache_file=args["cache"], **args["settings"])
started = time.perf_counter()
try:
    result = engine.search_drop_each(args["t"], window_len=args["window_len"], subsample_search=1)
    failed = None
except MemoryError as error:
    result, failed = {}, f"MemoryError {error}"
seconds = time.perf_counter() - started
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
print(json.dumps({"seconds": seconds, "peak_mb": peak, "failed": failed, "drops": len(result) - 1}))
"""


def _measured_search(workdir, config, alertfn, t, window_len, **settings):
    """(seconds, peak MB, error or None, drops) of a search in a new
    process (the engine's other `settings` given); the first such search on
    a cache embeds the history."""
    arguments = {"folder": os.path.dirname(_bare("window_search").__file__), "config": config,
                 "alertfn": str(alertfn), "alphas": ALPHAS, "cache": str(workdir / "cache.npz"), "t": t,
                 "window_len": window_len, "address_space": ADDRESS_SPACE, "settings": settings}
    done = subprocess.run([sys.executable, "-c", _MEASURED, json.dumps(arguments)], cwd=workdir, check=True,
                          stdout=subprocess.PIPE, text=True)
    found = json.loads(done.stdout.splitlines()[-1])
    return found["seconds"], found["peak_mb"], found["failed"], found["drops"]


def _measured_line(label, measured, goal):
    seconds, peak, failed, drops = measured
    if failed:
        return (label, float("inf"), f"failed under {ADDRESS_SPACE / 2 ** 30:.1f} GB of address space "
                                     f"({failed}); goal {goal[0]:g} s, {goal[1]:g} MB")
    return (label, seconds / goal[0], f"{seconds:.2f} s, peak {peak:.0f} MB, {drops} drops "
                                      f"(goal {goal[0]:g} s, {goal[1]:g} MB)")


def _measure_fine_steps(workdir):
    """120 alerts a month apart at steps of one second: a window of 10 days
    and one of a year, each the first search of its length in a process of
    its own."""
    alertfn, times, config = _diverse_package(workdir, SPARSE_ALERTS * SPARSE_EVERY, every=SPARSE_EVERY,
                                              time_resolution=1)
    t = times[-1] + 1.0
    _measured_search(workdir, config, alertfn, t, 2 * 3600.0)  # embeds the history into the cache
    return [_measured_line(f"window search, {SPARSE_ALERTS} alerts a month apart, 1-s steps: {name} window "
                           f"(s / {FINE_GOAL[0]:g} s)", _measured_search(workdir, config, alertfn, t, window_len),
                           FINE_GOAL)
            for name, window_len in FINE_WINDOWS.items()]


def _measure_storm(workdir, storm):
    """Drop-each over a window holding `storm` alerts in one step, a search
    after the one that embedded the history, in a process of its own."""
    # Background enough that windows as long as the storm's fit before it.
    alertfn, times, config = _diverse_package(workdir, 3000 + storm, storm=storm)
    t = times.max() + 1.0
    _measured_search(workdir, config, alertfn, t, 2 * 3600.0)  # embeds the history into the cache
    return [_measured_line(f"window search: drop-each over a storm of {storm} alerts in one step "
                           f"(s / {STORM_GOAL[0]:g} s)", _measured_search(workdir, config, alertfn, t, 2 * 3600.0),
                           STORM_GOAL)]


def _measure_storm_after_years(workdir, storm):
    """Drop-each over a one-hour window that ends on a storm of `storm`
    alerts in one second, after three years of 8 alerts a day at one-second
    steps and a storm like it 400 days in; a search after the one that
    embedded the history, in a process of its own."""
    rng = np.random.default_rng(1)
    start = calendar.timegm((2023, 11, 14, 0, 0, 0))
    kinds, severities = [f"t{i}" for i in range(40)], ["info", "warn", "crit"]
    times = list(start + np.sort(rng.uniform(0, 3 * 365 * 86400, 8760)).round(1))
    storm_second = start + 2 * 365 * 86400 + 7.5
    times += [storm_second] * storm + [start + 400 * 86400 + 5.5] * storm
    alertfn = workdir / "alerts.json"
    alertfn.write_text(json.dumps([{"id": f"A{k:07d}", "timestamp": float(t), "datacenter": "fra01",
                                    "alert_type": str(rng.choice(kinds)), "severity": str(rng.choice(severities))}
                                   for k, t in enumerate(times)]))
    (workdir / "dicts.json").write_text(json.dumps(
        {"fields": ["alert_type", "severity"],
         "symbols": {"alert_type": {k: 2 + i for i, k in enumerate(sorted(kinds))},
                     "severity": {s: 2 + i for i, s in enumerate(sorted(severities))}}}))
    config = {"seq_length": 4, "time_resolution": 1, "timefield": "timestamp", "dicts_fn": str(workdir / "dicts.json"),
              "fea_descr": [["discrete", len(kinds) + 2], ["discrete", len(severities) + 2]]}
    static = {"dimension": 2, "vectors": {"alert_type": {k: [i % 3, i % 5] for i, k in enumerate(kinds)}}}
    settings = {"experimental_operating_mode": 2, "experimental_static_emb_config": static}
    t = storm_second + 1.0
    _measured_search(workdir, config, alertfn, t, 3600.0, **settings)  # embeds the history into the cache
    return [_measured_line(f"window search: drop-each over a storm of {storm} alerts after 3 years at 1-s steps "
                           f"(s / {STORM_GOAL[0]:g} s)", _measured_search(workdir, config, alertfn, t, 3600.0,
                                                                          **settings), STORM_GOAL)]
