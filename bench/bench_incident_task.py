"""One whole incident task of the mossgrave command on a generated alert
history, on a tiny model trained and packaged by the commands: the search of
the incident window with each alert dropped, and the scoring of every dropped
alert. Prints where the time goes (search, scoring, the rest of the command)
and compares our scoring with a plain-Python scorer of the same windows, in
alternating rounds. The runner works each incident's words out once per run:
our scoring is timed as the run meets it once the words are known, and (in
the details) as it first meets them."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from nltk import word_tokenize
from nltk.stem import PorterStemmer
from nltk.translate.bleu_score import sentence_bleu

sys.path.insert(0, str(Path(__file__).parent))
from timing import best_time  # noqa: E402

PIPELINE = "corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline"
# The runner reads outage starts as local time less five hours; the generated
# spreadsheet is in UTC, which that conversion gives back under UTC-5.
RUNNER_ENV = {**os.environ, "TZ": "EST5"}

# ---- the plain-Python scorer (the baseline) -------------------------------------

DATACENTER_CODE = re.compile("[a-zA-Z]{3}[0-9]{2}")


def hostname_tokens(hostnames):
    tokens = []
    for hostname in hostnames:
        for part in hostname.split("."):
            match = DATACENTER_CODE.search(part)
            if match:
                tokens += [match.group()[:3], match.group()[3:]]
            if len(part) == 4:
                tokens += [part[:2], part[2:]]
    return tokens


def incident_tokens(stemmer, description, hostnames):
    words = [stemmer.stem(w.lower()) for w in word_tokenize(description) if w.isalpha()]
    return words + hostname_tokens(hostnames)


def python_dropped_score(windows, index, before, after, outage_starts, hostnames, descriptions):
    converted = [None if o is None or o != o else time.mktime(o.timetuple()) - 18000 for o in outage_starts]
    weights = [1 - abs(w[0]) for w in windows]
    scores = []
    for window in windows:
        end = window[2]
        nearby = [i for i, t in enumerate(converted)
                  if t is not None and end - before <= t <= end + after and i != index]
        stemmer = PorterStemmer()
        references = [incident_tokens(stemmer, descriptions[i], hostnames[i]) for i in nearby]
        hypothesis = incident_tokens(stemmer, descriptions[index], hostnames[index])
        scores.append(sentence_bleu(references, hypothesis, weights=(1, 0, 0, 0)) if references else 0)
    total = sum(weights)
    if total == 0:
        return sum(scores) / len(scores)
    return sum(w * s for w, s in zip(weights, scores)) / total


# ---- timing inside the command's process, once its task has run ----------------------

TIMING = """
import functools, json, time, warnings
from bench_incident_task import python_dropped_score
from timing import best_time, interleaved_best_times
m = module
entries = [m.info["dropped_alert_%d" % j] for j in range(len(m.info["all_window_alerts"]))]
windows = [e["scores"][:10] for e in entries if e["scores"]]
columns = [list(m.df_select[c]) for c in ("Outage Start", "hostnames", "Description w/o hostnames")]
args = (m.incident_index_of_interest, m.interval_before, m.interval_after)

def search():
    m.S._setup_query_constraints(m.query_constraints)
    return m.S.search_drop_each(m.time_of_interest, window_len=m.interval_before_alerts,
                                subsample_search=m.subsample_search, adapt_window_len=True, alert_hit_list=None)

def ours():
    return [m.compute_dropped_score(w, *args, m.df_select, verbose=False) for w in windows]

def baseline():
    return [python_dropped_score(w, *args, *columns) for w in windows]

def ours_first_time():
    # A tokenizer the runner has not seen yet: every description is worked out anew.
    m.nltk.word_tokenize = functools.partial(tokenize)
    return ours()

tokenize = m.nltk.word_tokenize
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    assert all(abs(a - b) < 1e-12 for a, b in zip(ours(), baseline()))
    first_time = best_time(ours_first_time, 3)
    m.nltk.word_tokenize = tokenize
    ours_time, baseline_time = interleaved_best_times(ours, baseline, 7)
    print("@@" + json.dumps({"alerts": len(entries), "windows": sum(map(len, windows)),
                             "search": best_time(search, 3), "ours": ours_time, "baseline": baseline_time,
                             "first": first_time}))
"""

RUN_AS_MAIN = """
import ctypes, importlib, importlib.util, sys
sys.path[:0] = [{bench!r}, {pipeline!r}]
name = {name!r}
sys.argv = ["mossgrave"] + {argv!r}
ctypes.c_int.in_dll(ctypes.CDLL(importlib.util.find_spec(name).origin), "mossgrave_is_main").value = 1
module = importlib.import_module(name)
"""


def command(name, *args, cwd):
    subprocess.run([str(Path(sys.executable).parent / name), *map(str, args)], cwd=cwd, check=True,
                   capture_output=True, text=True, env=RUNNER_ENV, timeout=1800)


def prepare(workdir):
    """Generated history, features, a tiny trained model and its package, and
    one task: the incident with the most alerts in its window."""
    from corvane._testing.alert_history import generate
    from corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_extraction import (
        extract_features)
    history = generate(workdir / "history", datacenters=2, cause_kinds=4, incidents_per_kind=4,
                       background_per_hour=6.0)
    features = extract_features(history.alertfn, workdir / "features.h5", fields=history.fields,
                                seq_length=history.seq_length, time_resolution=history.time_resolution,
                                timefield=history.timefield)
    command("halverin", "-i", features.feature_file, "-rd", "runs", "-ld", "logs", "-H", "16", "-nl", "1", "-e", "1",
            "-B", "256", "-lr", "0.01", cwd=workdir)
    checkpoint = max((workdir / "runs").glob("*/checkpoints-*.index"), key=os.path.getmtime)
    command("trelling", "-packdir", workdir / "package", "-feafn", features.feature_file,
            "-modelfn", str(checkpoint)[:-len(".index")], "-num_layers", "1", "-cell_size", "16", "-l2_weight", "0",
            "-encoder_version", "1", "-time_resolution", history.time_resolution,
            "-dicts_fn", features.feature_file + ".dicts.json", "-timefield", history.timefield, cwd=workdir)
    incident = history.incidents[len(history.incidents) // 2]
    (workdir / "task.txt").write_text(f"{incident.incident_id} {incident.datacenter}\n")
    return ["-taskfn", "task.txt", "-outdir", "out", "-incfn", history.incidentfn, "-alertfn", history.alertfn,
            "-cachefn", "cache.npz", "-packdir", "package", "-alert_winlen", history.window_hours]


def run():
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        argv = [str(a) for a in prepare(workdir)]
        command("mossgrave", *argv, cwd=workdir)  # builds the history cache
        whole = best_time(lambda: command("mossgrave", *argv, cwd=workdir), 3)
        code = RUN_AS_MAIN.format(bench=str(Path(__file__).parent),
                                  pipeline=str(Path(__import__(PIPELINE, fromlist=["_"]).__file__).parent),
                                  name=PIPELINE + ".mossgrave", argv=argv) + TIMING
        out = subprocess.run([sys.executable, "-P", "-c", code], cwd=workdir, capture_output=True, text=True,
                             env=RUNNER_ENV, check=True, timeout=1800).stdout
        t = json.loads(out[out.rindex("@@") + 2:])
    rest = whole - t["search"] - t["ours"]
    split = (f"whole command {whole:.2f} s: search {t['search']:.2f} s, scoring {t['ours']:.3f} s, "
             f"rest {rest:.2f} s ({t['alerts']} dropped alerts, {t['windows']} windows scored)")
    return [
        ("incident task: scoring of every dropped alert (vs plain Python)", t["ours"] / t["baseline"],
         f"ours {t['ours'] * 1e3:.1f} ms ({t['first'] * 1e3:.1f} ms while the run first meets the incidents' "
         f"words), Python {t['baseline'] * 1e3:.1f} ms"),
        ("incident task: search + scoring (vs search + plain-Python scoring)",
         (t["search"] + t["ours"]) / (t["search"] + t["baseline"]), split),
    ]


if __name__ == "__main__":
    for row in run():
        print(*row)
