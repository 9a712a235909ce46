"""The incident road through the installed console commands: alerts →
feature file → trainer → packager, and the commands themselves (found from
any folder, the environment's packages visible to them)."""
import importlib.util
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PIPELINE, REPO, console_command

COMMANDS = Path(sys.executable).parent


def activated_environment():
    """The environment of a shell with this virtual environment activated."""
    env = {k: v for k, v in os.environ.items() if k not in {"PYTHONPATH", "PYTHONHOME", "PYTHONSAFEPATH"}}
    env["PATH"] = str(COMMANDS) + os.pathsep + env.get("PATH", "")
    env["VIRTUAL_ENV"] = str(COMMANDS.parent)
    return env


def bare_environment():
    """A shell that knows nothing of the environment: no activation, no
    Python search path of its own."""
    env = {k: v for k, v in os.environ.items()
           if k not in {"PYTHONPATH", "PYTHONHOME", "PYTHONSAFEPATH", "VIRTUAL_ENV"}}
    env["PATH"] = "/usr/bin:/bin"
    return env


def run(args, cwd, env):
    result = subprocess.run([str(a) for a in args], cwd=cwd, env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, f"{args[0]} failed:\n{result.stdout}\n{result.stderr}"
    return result


@pytest.mark.parametrize("command", ["halverin", "trelling"])
def test_commands_start_from_any_folder(tmp_path, command):
    link = tmp_path / "elsewhere"
    link.symlink_to(console_command(command))
    for args, env in [([command, "-h"], activated_environment()),          # through PATH
                      ([console_command(command), "--help"], bare_environment()),  # by its full path
                      ([link, "-h"], bare_environment())]:                     # through a link
        result = run(args, tmp_path, env)
        assert result.stdout.startswith(f"usage: {Path(str(args[0])).name} [-h]")


def test_mossgrave_without_its_module_fails_clearly(tmp_path):
    if importlib.util.find_spec(PIPELINE + ".mossgrave") is not None:
        pytest.skip("the incident runner is installed; its own tests cover the command")
    result = subprocess.run([console_command("mossgrave"), "-h"], cwd=tmp_path, env=bare_environment(),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.strip() == f"ModuleNotFoundError: No module named '{PIPELINE}.mossgrave'"


def test_alerts_to_embedder_package_through_the_commands(alert_history, tmp_path):
    h, env = alert_history, activated_environment()
    run(["python", "-m", PIPELINE + ".feature_extraction", h.alertfn, "features.h5", "--fields", ",".join(h.fields),
         "--seq-length", h.seq_length, "--time-resolution", h.time_resolution, "--timefield", h.timefield],
        tmp_path, env)
    trained = run(["halverin", "-i", "features.h5", "-rd", "runs", "-ld", "logs", "-e", "2", "-H", "8", "-nl", "1",
                   "-B", "512", "-lr", "0.01", "-infofn_exploc", "info.txt"], tmp_path, env)
    info = dict(line.split("=", 1) for line in (tmp_path / "info.txt").read_text().splitlines())
    run_dir = Path(info["Rundir"])
    assert list((tmp_path / info["Logdir"]).glob("events.out.tfevents.*"))
    checkpoints = sorted((tmp_path / run_dir.parent).glob(run_dir.name + "-*.index"),
                         key=lambda p: int(p.name.split("-")[-1].split(".")[0]))
    assert len(checkpoints) == 2
    prefix = str(run_dir) + "-" + checkpoints[-1].name.split("-")[-1][:-len(".index")]
    # The last line names the prefix to package: the last checkpoint saved.
    assert trained.stdout.endswith(f"Model dir = {run_dir}\nLog dir = logs/\n"
                                   f"INFO: Checkpoint prefix to package (trelling -modelfn): {prefix}\n")

    packaged = run(["trelling", "-packdir", "pkgs/emb1", "-feafn", "features.h5", "-modelfn", prefix,
                    "-num_layers", "1", "-cell_size", "8", "-l2_weight", "0", "-encoder_version", "1",
                    "-time_resolution", h.time_resolution, "-dicts_fn", "features.h5.dicts.json",
                    "-timefield", h.timefield], tmp_path, env)
    assert packaged.stdout.endswith("INFO: Packaging completed successfully. Package directory: pkgs/emb1\n")
    config = json.loads((tmp_path / "pkgs" / "emb1" / "config.json").read_text())
    dictionaries = json.loads((tmp_path / "features.h5.dicts.json").read_text())
    assert config["modelfn"] == "./emb1/" + Path(prefix).name
    assert config["seq_length"] == h.seq_length and config["time_resolution"] == h.time_resolution
    assert config["fea_descr"] == [["discrete", len(dictionaries["symbols"][f]) + 2] for f in dictionaries["fields"]]
    assert config["fea_dim"] == len(h.fields)
    # The package stands alone: its paths resolve against its parent folder,
    # and the model restores without the code that built it.
    import corvane.nn as nn
    parent = tmp_path / "pkgs"
    assert json.loads((parent / config["dicts_fn"]).read_text()) == dictionaries
    graph = nn.import_meta_graph(str(parent / config["modelfn"]))
    assert graph.get_collection("hidden_state")


# The incident runner reads outage starts as local time less five hours; the
# generated spreadsheet is in UTC, which that conversion gives back under UTC-5.
RUNNER_TIME_ZONE = {"TZ": "EST5"}


def test_planted_causes_rank_lowest_through_the_commands(tmp_path):
    """Every stage by its installed command on a generated history with five
    incidents per cause kind and datacenter (enough look-alikes per kind).
    A cause tied with other alerts counts at its expected place, never as a win."""
    from corvane._testing.alert_history import generate
    from corvane._testing.cause_ranking import compare, read_alerts, window_alerts
    h = generate(tmp_path / "history", incidents_per_kind=5)
    env = {**activated_environment(), **RUNNER_TIME_ZONE}
    run(["python", "-m", PIPELINE + ".feature_extraction", h.alertfn, "features.h5", "--fields", ",".join(h.fields),
         "--seq-length", h.seq_length, "--time-resolution", h.time_resolution, "--timefield", h.timefield],
        tmp_path, env)
    run(["halverin", "-i", "features.h5", "-rd", "runs", "-ld", "logs", "-H", "16", "-nl", "1", "-e", "3", "-B", "64",
         "-lr", "0.01"], tmp_path, env)
    last = max((tmp_path / "runs").glob("*/checkpoints-*.index"), key=lambda p: int(p.stem.rsplit("-", 1)[1]))
    run(["trelling", "-packdir", "package", "-feafn", "features.h5", "-modelfn", str(last)[:-len(".index")],
         "-num_layers", "1", "-cell_size", "16", "-l2_weight", "0", "-encoder_version", "1",
         "-time_resolution", h.time_resolution, "-dicts_fn", "features.h5.dicts.json", "-timefield", h.timefield],
        tmp_path, env)
    # Incidents lie hours apart: only those within an hour after a window's end follow it.
    ranked = run(["mossgrave", "-taskfn", h.taskfn, "-outdir", "results", "-incfn", h.incidentfn,
                  "-alertfn", h.alertfn, "-cachefn", "cache.npz", "-packdir", "package",
                  "-alert_winlen", h.window_hours, "-incident_hr_after", "1", "-gt_file", h.ground_truth_fn],
                 tmp_path, env)
    assert ranked.stdout.count("INFO: Saving results in results/results_") == len(h.incidents) == 30
    alerts, scores = read_alerts(h), {}
    for incident in h.incidents:
        result = json.loads((tmp_path / "results" / f"results_{incident.incident_id}_{incident.datacenter}.json")
                            .read_text())
        assert (result["incident_id"], result["datacenter"]) == (incident.incident_id, incident.datacenter)
        # every alert of the window is ranked, and nothing else
        assert set(result["alert_scores"]) == {a["id"] for a in window_alerts(h, incident, alerts)}
        scores[incident.incident_id] = result["alert_scores"]
    summaries = compare(h, scores)
    road, chance = summaries["road"], summaries["random"]
    print(f"road: {road.line()}; random: {chance.line()}; the cause ranks first alone in {road.first} of "
          f"{road.tasks} tasks; a tie decided its place in {road.tied} ({road.tied_for_first} for the first place)")
    assert road.top1 > 0.5
    assert road.mrr > chance.mrr + 0.1


def readme_first_run():
    """The README's first run: its shell block, its ranking snippet and the
    command line that runs the snippet."""
    section = (REPO / "README.md").read_text().split("## First run", 1)[1].split("\n## ", 1)[0]
    block = section.split("```sh\n", 1)[1].split("```", 1)[0]
    snippet = section.split("```python\n", 1)[1].split("```", 1)[0]
    command = re.search(r"`(python ranking\.py [^`]+)`", section).group(1).split()
    return block, snippet, command


def test_the_readme_first_run_as_written_ranks_the_planted_causes_on_a_machine_in_utc(tmp_path):
    """The README's first run, pasted whole into a shell with -e, in an
    empty folder of a machine whose zone is UTC: the block's own TZ=EST5
    puts the outage starts on the alert times, the checkpoint prefix comes
    from the training's last line, and the folder changes stay in a
    subshell. Then the README's snippet prints a Result file's alerts,
    likeliest cause first."""
    from corvane._testing.alert_history import generate
    from corvane._testing.cause_ranking import compare
    block, snippet, command = readme_first_run()
    assert not any(line.startswith("cd ") for line in block.splitlines())  # the reader's shell stays where it was
    env = {**activated_environment(), "TZ": "UTC"}
    ranked = run(["bash", "-ec", block], tmp_path, env).stdout
    assert 'local time (TZ=EST5) is UTC-05:00 at the outage starts' in ranked and "WARN: local time" not in ranked
    assert "INFO: Packaging completed successfully. Package directory: pkgs/emb1" in ranked
    h = generate(tmp_path / "expected", incidents_per_kind=5)  # what the block generated, with its incidents
    assert (tmp_path / "alerts.json").read_text() == h.alertfn.read_text()
    scores = {}
    for incident in h.incidents:
        result = tmp_path / "results" / f"results_{incident.incident_id}_{incident.datacenter}.json"
        scores[incident.incident_id] = json.loads(result.read_text())["alert_scores"]

    (tmp_path / "ranking.py").write_text(snippet)
    result_file, alert_file = command[2:]
    shown = run(command, tmp_path, env).stdout.splitlines()
    task_scores = json.loads((tmp_path / result_file).read_text())["alert_scores"]
    alerts = {a["id"]: a for a in json.loads((tmp_path / alert_file).read_text())}
    printed = [line.split() for line in shown]
    assert sorted(fields[2] for fields in printed) == sorted(task_scores)
    for place, score, alert_id, alert_type, time in printed:
        assert float(score) == pytest.approx(task_scores[alert_id], abs=5e-4)
        assert int(place) == 1 + sum(s < task_scores[alert_id] for s in task_scores.values())
        assert (alert_type, time) == (alerts[alert_id]["alert_type"], alerts[alert_id]["timestamp"])
    assert [float(fields[1]) for fields in printed] == sorted(float(fields[1]) for fields in printed)

    summaries = compare(h, scores)
    road, chance = summaries["road"], summaries["random"]
    assert road.top1 > 0.5 and road.mrr > chance.mrr + 0.1, road.line()
