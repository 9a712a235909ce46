"""The packager trelling: the embedder package and its config.json, the
progress lines, the guards around removal and checkpoint matching, the
command line of the installed command, and packaging a real training run."""
import inspect
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import PIPELINE, console_command, pipeline_folder, write_feature_file

sys.path.insert(0, str(pipeline_folder()))
import corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.trelling as trelling  # noqa: E402
sys.path.remove(str(pipeline_folder()))

package = trelling.assemble_config_and_package_all
DESCR = [["discrete", 12], ["discrete", 40]]
CHECKPOINT_SUFFIXES = (".index", ".meta", ".data-00000-of-00001")
# The arguments of a typical call, by position; tests vary some by keyword.
ARGS = dict(package_dir="out/emb1/", feafn="data/f.h5", modelfn="run/checkpoints-3999", num_layers=2, cell_size=64,
            l2_weight=0.0, encoder_version="3", time_resolution=60, dicts_fn="data/f.h5.dicts.json",
            timefield="updateTime")

CONFIG_TEXT = """{
    "modelfn": "./emb1/checkpoints-3999",
    "num_layers": 2,
    "cell_size": 64,
    "seq_length": 20,
    "l2_weight": 0.0,
    "fea_dim": 2,
    "encoder_version": "3",
    "timefield": "updateTime",
    "fea_descr": [
        [
            "discrete",
            12
        ],
        [
            "discrete",
            40
        ]
    ],
    "time_resolution": 60,
    "dicts_fn": "./emb1/f.h5.dicts.json",
    "origin_info": "Original model location: run/checkpoints-3999; Original dictsfn location: data/f.h5.dicts.json; \
Original feature file location: data/f.h5; "
}"""


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    """A trained run's files in a fresh working folder: the checkpoint files
    of step 3999, those of the later step 39990, a feature file and its
    Dictionaries file."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "run").mkdir()
    for step in ("3999", "39990"):
        for suffix in CHECKPOINT_SUFFIXES:
            (tmp_path / "run" / f"checkpoints-{step}{suffix}").write_text(f"step {step} {suffix}")
    (tmp_path / "data").mkdir()
    write_feature_file(tmp_path / "data" / "f.h5", {"X_train": np.zeros((500, 20, 2), dtype=np.int32)}, DESCR)
    (tmp_path / "data" / "f.h5.dicts.json").write_text('{"fields": [], "symbols": {}}')
    return tmp_path


def call(**changes):
    """The function with the typical arguments, some changed (force goes last)."""
    return package(*{**ARGS, **changes}.values())


def own_checkpoint_lines(output):
    return sorted(line for line in output.split("\n") if line.startswith("INFO:\t\trun/"))


# ------------------------------------------------------------------ module

def test_module_names_and_function_signature():
    names = [name for name in vars(trelling) if not name.startswith("__")]
    assert names == ["argparse", "h5", "TRAINSET_X_KEY", "TRAINSET_DESCR_KEY", "os", "shutil", "glob", "json",
                     "assemble_config_and_package_all"]
    assert trelling.h5.__name__ == "h5py" and trelling.TRAINSET_X_KEY == "X_train"
    assert str(inspect.signature(package)) == (
        "(package_dir, feafn, modelfn, num_layers, cell_size, l2_weight, encoder_version, time_resolution, "
        "dicts_fn, timefield, force=False)")
    assert package.__module__ == PIPELINE + ".trelling"


def test_imported_as_a_library_it_reads_no_options_and_prints_nothing(python):
    result = python(f"""
        import sys
        sys.argv = ["trelling", "--no-such-option"]
        sys.path.insert(0, {str(pipeline_folder())!r})
        import {PIPELINE}.trelling as t
        assert not hasattr(t, "args") and not hasattr(t, "parser")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""


@pytest.mark.parametrize("args, kwargs", [
    (list(ARGS.values())[:9], {}),
    (list(ARGS.values()) + [True, 1], {}),
    (list(ARGS.values()), {"colour": "red"}),
    (list(ARGS.values()), {"timefield": "t"}),
])
def test_argument_errors_are_type_errors(inputs, args, kwargs):
    with pytest.raises(TypeError):
        package(*args, **kwargs)
    assert not (inputs / "out").exists()


# ----------------------------------------------------------------- the package

def test_package_contents_config_and_progress_lines(inputs, capsys):
    for suffix in CHECKPOINT_SUFFIXES:
        source = inputs / "run" / f"checkpoints-3999{suffix}"
        source.chmod(0o640)
        os.utime(source, (1_000_000_000, 1_000_000_000))
    assert call() is None
    out = capsys.readouterr().out
    emb = inputs / "out" / "emb1"
    assert sorted(os.listdir(emb)) == sorted(["checkpoints-3999" + s for s in CHECKPOINT_SUFFIXES] +
                                             ["f.h5.dicts.json", "config.json"])
    assert (emb / "config.json").read_text() == CONFIG_TEXT
    lines = out.split("\n")
    assert lines[:4] == ["INFO: Creating target directory:  out/emb1/", "INFO: Reading feature file:  data/f.h5",
                         "INFO: Determined seq_len=20, fea_dim=2, and descr=[['discrete', 12], ['discrete', 40]]",
                         "INFO: Copying model files..."]
    assert sorted(lines[4:7]) == sorted(f"INFO:\t\trun/checkpoints-3999{s} --> out/emb1/" for s in CHECKPOINT_SUFFIXES)
    assert lines[7:] == ["INFO: Copying dict file...", "INFO:\t\tf.h5.dicts.json --> out/emb1/", ""]
    for suffix in CHECKPOINT_SUFFIXES:
        copy = emb / f"checkpoints-3999{suffix}"
        assert copy.read_text() == f"step 3999 {suffix}"
        assert copy.stat().st_mode & 0o777 == 0o640 and copy.stat().st_mtime == 1_000_000_000
    assert not [p for p in emb.iterdir() if p.name.startswith(".")]  # no temporary left behind


@pytest.mark.parametrize("changes, fragment", [
    ({"l2_weight": 1e-05}, '"l2_weight": 1e-05,'),
    ({"l2_weight": 0.001, "num_layers": 3}, '"num_layers": 3,\n    "cell_size": 64,\n    "seq_length": 20,\n'
                                            '    "l2_weight": 0.001,'),
    ({"l2_weight": float("nan")}, '"l2_weight": NaN,'),
    ({"l2_weight": float("-inf")}, '"l2_weight": -Infinity,'),
    ({"encoder_version": "v\u00e9\U0001F600"}, '"encoder_version": "v\\u00e9\\ud83d\\ude00",'),
    ({"timefield": 'a"b\\c/d\n\x01'}, '"timefield": "a\\"b\\\\c/d\\n\\u0001",'),
    ({"encoder_version": 3}, '"encoder_version": 3,'),
    ({"package_dir": "out/pkgs/./x/../emb2//"}, '"modelfn": "./emb2/checkpoints-3999",'),
    ({"dicts_fn": "data/f.h5.dicts.json", "package_dir": "emb3"}, '"dicts_fn": "./emb3/f.h5.dicts.json",'),
])
def test_config_text_form(inputs, capsys, changes, fragment):
    call(**changes)
    package_dir = changes.get("package_dir", ARGS["package_dir"])
    text = (inputs / package_dir / "config.json").read_text()
    assert fragment in text and not text.endswith("\n")
    assert list(json.loads(text)) == ["modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim",
                                      "encoder_version", "timefield", "fea_descr", "time_resolution", "dicts_fn",
                                      "origin_info"]


def test_empty_description_is_written_as_an_empty_array(inputs, capsys):
    write_feature_file(inputs / "data" / "f.h5", {"X_train": np.zeros((5, 7, 0), dtype=np.int32)}, [])
    call()
    text = (inputs / "out" / "emb1" / "config.json").read_text()
    assert '"seq_length": 7,' in text and '"fea_dim": 0,' in text and '"fea_descr": [],' in text


def test_existing_empty_and_missing_package_directories(inputs, capsys):
    (inputs / "out" / "emb1").mkdir(parents=True)
    call()
    assert "WARN" not in capsys.readouterr().out
    call(package_dir="deeper/still/emb4")
    assert (inputs / "deeper" / "still" / "emb4" / "config.json").is_file()


@pytest.mark.parametrize("modelfn", [ARGS["modelfn"], "run/no-such-checkpoint"])
def test_occupied_package_directory_without_force_is_untouched(inputs, capsys, modelfn):
    """The occupied folder is the first thing looked at, whatever the prefix."""
    (inputs / "out" / "emb1").mkdir(parents=True)
    (inputs / "out" / "emb1" / "keep.txt").write_text("mine")
    with pytest.raises(RuntimeError) as raised:
        call(modelfn=modelfn)
    assert str(raised.value) == 'ERROR: Package directory "out/emb1/" already exists and is not empty. (Use "-f" to force)'
    assert os.listdir(inputs / "out" / "emb1") == ["keep.txt"] and capsys.readouterr().out == ""


def test_occupied_package_directory_with_force_is_replaced(inputs, capsys):
    (inputs / "out" / "emb1" / "sub").mkdir(parents=True)
    (inputs / "out" / "emb1" / "sub" / "old.txt").write_text("old")
    call(force=True)
    out = capsys.readouterr().out
    assert out.startswith('WARN: Package directory "out/emb1/" already exists and is not empty. REMOVING! (-f)\n'
                          "INFO: Creating target directory:  out/emb1/\n")
    assert sorted(os.listdir(inputs / "out" / "emb1")) == sorted(
        ["checkpoints-3999" + s for s in CHECKPOINT_SUFFIXES] + ["f.h5.dicts.json", "config.json"])


# ----------------------------------------------------------- the three guards

def test_only_the_prefix_own_files_are_copied(inputs, capsys):
    """The later step 39990 shares the prefix's digits but is not its file;
    a package named after the prefix is not one of its files either."""
    call(package_dir="run/checkpoints-3999_pkg")
    assert own_checkpoint_lines(capsys.readouterr().out) == sorted(
        f"INFO:\t\trun/checkpoints-3999{s} --> run/checkpoints-3999_pkg" for s in CHECKPOINT_SUFFIXES)
    assert not [n for n in os.listdir(inputs / "run" / "checkpoints-3999_pkg") if "39990" in n]


def test_wildcards_in_the_prefix_are_taken_literally(inputs, capsys):
    for name in ("ck[1].index", "ck[1].meta", "ck1.index", "ckX.meta"):
        (inputs / "run" / name).write_text(name)
    call(modelfn="run/ck[1]")
    assert sorted(os.listdir(inputs / "out" / "emb1")) == ["ck[1].index", "ck[1].meta", "config.json",
                                                           "f.h5.dicts.json"]
    with pytest.raises(RuntimeError, match="matches no checkpoint file"):
        call(modelfn="run/ck?", package_dir="other")


@pytest.mark.parametrize("modelfn", ["run/checkpoints-399", "run/", "run/checkpoints-3999.index", "missing/ckpt"])
def test_prefix_matching_no_checkpoint_file_creates_nothing(inputs, capsys, modelfn):
    (inputs / "out").mkdir()
    (inputs / "out" / "emb1").mkdir()
    (inputs / "out" / "emb1" / "keep.txt").write_text("mine")
    with pytest.raises(RuntimeError) as raised:
        call(modelfn=modelfn, force=True)
    assert str(raised.value).startswith(f'ERROR: Checkpoint prefix "{modelfn}" matches no checkpoint file')
    assert os.listdir(inputs / "out" / "emb1") == ["keep.txt"] and capsys.readouterr().out == ""


@pytest.mark.parametrize("package_dir, changes, reason", [
    ("run", {}, 'it holds the input file "run/checkpoints-3999'),
    ("data", {}, 'it holds the input file "data/f.h5.dicts.json"'),
    ("feat", {"feafn": "feat/f.h5"}, 'it holds the input file "feat/f.h5"'),
    ("alias_parent", {"dicts_fn": "alias/f.h5.dicts.json"}, 'it holds the input file "alias/f.h5.dicts.json"'),
    ("links", {"feafn": "links/f.h5"}, 'it holds the input file "links/f.h5"'),
    # links/f.h5 points into data: removing data would lose the feature file.
    ("data", {"feafn": "links/f.h5", "dicts_fn": "alias_parent/f.h5.dicts.json"},
     'it holds the input file "links/f.h5"'),
    (".", {}, "it is the current directory, one of its ancestors or the root."),
    ("..", {}, "it is the current directory, one of its ancestors or the root."),
    ("/", {}, "it is the current directory, one of its ancestors or the root."),
    ("data/../.", {}, "it is the current directory, one of its ancestors or the root."),
])
def test_force_never_removes_inputs_or_the_working_directory(inputs, capsys, package_dir, changes, reason):
    (inputs / "feat").mkdir()
    os.link(inputs / "data" / "f.h5", inputs / "feat" / "f.h5")
    # alias_parent/alias is a link to data: the Dictionaries file seen through it lives in data.
    (inputs / "alias_parent").mkdir()
    (inputs / "alias").symlink_to(inputs / "alias_parent")
    (inputs / "alias_parent" / "f.h5.dicts.json").write_text("{}")
    (inputs / "links").mkdir()
    (inputs / "links" / "f.h5").symlink_to(inputs / "data" / "f.h5")
    before = sorted(str(p) for p in inputs.rglob("*"))
    with pytest.raises(RuntimeError) as raised:
        call(package_dir=package_dir, force=True, **changes)
    message = str(raised.value)
    assert message.startswith(f'ERROR: Refusing to remove package directory "{package_dir}" (-f): {reason}')
    assert message.endswith("Nothing was removed.")
    assert sorted(str(p) for p in inputs.rglob("*")) == before
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------ other failures

def test_package_path_that_is_a_file(inputs):
    (inputs / "out").write_text("a file")
    for force in (False, True):
        for modelfn in (ARGS["modelfn"], "run/no-such-checkpoint"):
            with pytest.raises(NotADirectoryError):
                call(package_dir="out", force=force, modelfn=modelfn)


@pytest.mark.parametrize("problem, error", [
    ("missing feature file", FileNotFoundError),
    ("no training input", AssertionError),
    ("one axis", IndexError),
    ("description not JSON", json.JSONDecodeError),
    # The entries are counted before the step count is taken.
    ("description without entries, one axis", TypeError),
])
def test_feature_file_problems_leave_an_empty_package_directory(inputs, capsys, problem, error):
    f = inputs / "data" / "f.h5"
    if problem == "missing feature file":
        f.unlink()
    elif problem == "no training input":
        write_feature_file(f, {"X_dev": np.zeros((5, 20, 2))}, DESCR)
    elif problem == "one axis":
        write_feature_file(f, {"X_train": np.zeros(5)}, DESCR)
    elif problem == "description without entries, one axis":
        write_feature_file(f, {"X_train": np.zeros(5)}, 5)
    else:
        import h5py
        with h5py.File(f, "a") as h:
            del h["input_descr"]
            h["input_descr"] = "[not json"
    with pytest.raises(error) as raised:
        call()
    if error is AssertionError:
        assert str(raised.value) == ""
    assert os.listdir(inputs / "out" / "emb1") == []


def test_config_that_cannot_be_written_leaves_no_partial_file(inputs, capsys):
    with pytest.raises(TypeError):
        call(encoder_version=object())
    assert sorted(os.listdir(inputs / "out" / "emb1")) == sorted(
        ["checkpoints-3999" + s for s in CHECKPOINT_SUFFIXES] + ["f.h5.dicts.json"])


def test_missing_dictionaries_file_leaves_the_copies_without_config(inputs, capsys):
    with pytest.raises(FileNotFoundError):
        call(dicts_fn="data/none.dicts.json")
    assert sorted(os.listdir(inputs / "out" / "emb1")) == sorted("checkpoints-3999" + s for s in CHECKPOINT_SUFFIXES)
    # The empty-or-partial package is occupied now; a repeat needs -f.
    call(force=True)
    assert (inputs / "out" / "emb1" / "config.json").read_text() == CONFIG_TEXT


# ---------------------------------------------------------------- the command

def packager(*args, cwd):
    return subprocess.run([console_command("trelling"), *args], cwd=cwd, capture_output=True, text=True, timeout=120)


COMMAND = ["-packdir", "out/emb1/", "-feafn", "data/f.h5", "-modelfn", "run/checkpoints-3999", "-num_layers", "2",
           "-cell_size", "64", "-l2_weight", "0", "-encoder_version", "3", "-time_resolution", "60",
           "-dicts_fn", "data/f.h5.dicts.json", "-timefield", "updateTime"]


def test_command_converts_values_and_closes_with_the_package_path(inputs):
    result = packager(*COMMAND, cwd=inputs)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("\nINFO: Packaging completed successfully. Package directory: out/emb1/\n")
    assert (inputs / "out" / "emb1" / "config.json").read_text() == CONFIG_TEXT
    long_form = [("--" + a[1:] if a.startswith("-") else a) for a in COMMAND]
    long_form[long_form.index("0")] = "1e-4"
    result = packager(*long_form, "--force", cwd=inputs)
    assert result.returncode == 0, result.stderr
    assert "REMOVING! (-f)" in result.stdout
    config = json.loads((inputs / "out" / "emb1" / "config.json").read_text())
    assert config["l2_weight"] == 0.0001 and config["encoder_version"] == "3"
    assert (config["num_layers"], config["cell_size"], config["time_resolution"]) == (2, 64, 60)


@pytest.mark.parametrize("changes, status, error", [
    ({"-num_layers": "2.5"}, 1, "ValueError: invalid literal for int() with base 10: '2.5'"),
    ({"-l2_weight": "none"}, 1, "ValueError: could not convert string to float: 'none'"),
    ({"-packdir": None}, 2, "trelling: error: the following arguments are required: -packdir/--packdir"),
])
def test_command_refuses_bad_values_before_touching_anything(inputs, changes, status, error):
    args = []
    for i in range(0, len(COMMAND), 2):
        flag, value = COMMAND[i], changes.get(COMMAND[i], COMMAND[i + 1])
        if value is not None:
            args += [flag, value]
    result = packager(*args, cwd=inputs)
    assert result.returncode == status
    assert result.stderr.strip().split("\n")[-1] == error
    assert not (inputs / "out").exists() and result.stdout == ""


def test_command_without_force_keeps_an_occupied_package(inputs):
    (inputs / "out" / "emb1").mkdir(parents=True)
    (inputs / "out" / "emb1" / "keep.txt").write_text("mine")
    result = packager(*COMMAND, cwd=inputs)
    assert result.returncode == 1 and "Packaging completed" not in result.stdout
    assert result.stderr.strip().split("\n")[-1] == (
        'RuntimeError: ERROR: Package directory "out/emb1/" already exists and is not empty. (Use "-f" to force)')


# ------------------------------------------------------ packaging a real run

def test_packaging_a_real_training_run(trained_run, tmp_path):
    assert trained_run.second.returncode == 0, trained_run.second.stderr
    features = trained_run.features
    modelfn = str(trained_run.workdir / trained_run.checkpoint(4))
    result = packager("-packdir", "pkgs/emb1", "-feafn", features.feature_file, "-modelfn", modelfn,
                      "-num_layers", "1", "-cell_size", "8", "-l2_weight", "0", "-encoder_version", "1",
                      "-time_resolution", "300", "-dicts_fn", features.dictionaries_file, "-timefield", "timestamp",
                      cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    step = os.path.basename(modelfn)
    descr = "".join(f'\n        [\n            "discrete",\n            {c}\n        ],' for _, c in features.input_descr)
    expected = (
        "{\n"
        f'    "modelfn": "./emb1/{step}",\n'
        '    "num_layers": 1,\n    "cell_size": 8,\n    "seq_length": 6,\n    "l2_weight": 0.0,\n'
        f'    "fea_dim": {len(features.input_descr)},\n'
        '    "encoder_version": "1",\n    "timefield": "timestamp",\n'
        f'    "fea_descr": [{descr[:-1]}\n    ],\n'
        '    "time_resolution": 300,\n    "dicts_fn": "./emb1/features.h5.dicts.json",\n'
        f'    "origin_info": "Original model location: {modelfn}; Original dictsfn location: '
        f'{features.dictionaries_file}; Original feature file location: {features.feature_file}; "\n'
        "}")
    emb = tmp_path / "pkgs" / "emb1"
    assert (emb / "config.json").read_text() == expected
    lines = result.stdout.split("\n")
    assert lines[2] == f"INFO: Determined seq_len=6, fea_dim=3, and descr={features.input_descr}"
    assert sorted(lines[4:7]) == sorted(f"INFO:\t\t{modelfn}{s} --> pkgs/emb1" for s in CHECKPOINT_SUFFIXES)
    # The package restores without the code that built the model, its paths
    # read from the package's parent folder.
    import corvane.nn as nn
    config = json.loads((emb / "config.json").read_text())
    graph = nn.import_meta_graph(str(tmp_path / "pkgs" / config["modelfn"]))
    assert graph.get_collection("hidden_state")
    assert json.loads((tmp_path / "pkgs" / config["dicts_fn"]).read_text()) == \
        json.loads(open(features.dictionaries_file).read())
