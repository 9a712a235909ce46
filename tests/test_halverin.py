"""The trainer halverin: its option table, experiment signature and run
locations, data loading and subsampling, what it asks of the autoencoder
(through a recording stand-in), and a real tiny training run from the
installed command."""
import ast
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import (DATA, PIPELINE, SAME_FILE_SPELLINGS, SPECIAL_FILES, console_command, folder_state,
                      folder_state_and_times, make_special_file, pipeline_folder, same_file_as, write_feature_file)

STAND_IN = DATA / "trainer_stand_in"
REPORT = "@@trainer-report@@ "
DESCR = [["discrete", 50], ["discrete", 7]]
SEQ_LEN = 5


def partition(n, first_sample=0):
    """Inputs and targets whose samples can be told apart and paired again:
    feature 0 holds the sample's number at every step."""
    x = np.zeros((n, SEQ_LEN, 2), dtype=np.int32)
    x[:, :, 0] = np.arange(first_sample, first_sample + n)[:, None]
    x[:, :, 1] = np.arange(SEQ_LEN) % 7
    y = x.copy()
    y[:, :, 1] = (np.arange(SEQ_LEN) + 1) % 7
    return x, y


def standard_partitions():
    parts = {}
    for suffix, n, first in [("_train", 12, 0), ("_dev", 10, 20), ("_dev2", 4, 40), ("train", 3, 30), ("dev", 3, 33),
                                ("_TRAIN", 2, 43), ("_DEV", 2, 45)]:
        parts["X" + suffix], parts["Y" + suffix] = partition(n, first)
    return parts


class TrainerRun:
    def __init__(self, result):
        self.returncode = result.returncode
        self.stderr = result.stderr
        lines = result.stdout.split("\n")
        reports = [line for line in lines if line.startswith(REPORT)]
        self.report = ast.literal_eval(reports[-1][len(REPORT):]) if reports else None
        self.stdout = "\n".join(line for line in lines if not line.startswith(REPORT))
        self.values = self.report["values"] if self.report else {}
        self.args = self.report["args"] if self.report else {}
        self.calls = self.report.get("calls", []) if self.report else []

    @property
    def error(self):
        """The last line of the traceback: 'ExceptionType: message'."""
        return self.stderr.strip().split("\n")[-1]

    def call(self, name):
        [call] = [c for c in self.calls if c[0] == name]
        return call


def run_trainer(args, cwd, *, stand_in=True, path=()):
    """Loads the trainer module in a fresh interpreter with `args` as its
    command line; the stand-in autoencoder comes first on sys.path."""
    entries = ([str(STAND_IN)] if stand_in else []) + [str(p) for p in path] + [str(pipeline_folder())]
    result = subprocess.run([sys.executable, "-P", str(DATA / "trainer_report.py"), ":".join(entries), *args],
                            cwd=cwd, capture_output=True, text=True, timeout=300)
    return TrainerRun(result)


REQUIRED = ["-i", "data.h5", "-rd", "runs", "-ld", "logs", "-e", "3"]


@pytest.fixture
def workdir(tmp_path):
    write_feature_file(tmp_path / "data.h5", standard_partitions(), DESCR)
    return tmp_path


def train(workdir, *options, **kwargs):
    return run_trainer([*REQUIRED, *options], workdir, **kwargs)


def ok(run):
    assert run.returncode == 0, run.stderr
    return run


# ---------------------------------------------------------------- option table

OPTIONS_IN_ORDER = [
    ("-i", "--inFile"), ("-rd", "--runDir"), ("-ld", "--logDir"), ("-lr", "--learningRate"), ("-m", "--modelFile"),
    ("-e", "--numEpochs"), ("-exp", "--expPrefix"), ("-compress", "--compress"), ("-nl", "--numLayers"),
    ("-H", "--cellSize"), ("-use_dev_partition", "--use_dev_partition"), ("-train_dev_suffixes", "--train_dev_suffixes"),
    ("-B", "--batchSize"), ("-maxcpt", "--maxCheckpoints"), ("-tv", "--tensorboardVerbose"),
    ("-l2", "--l2RegularizerWeight"), ("-go", "--goValue"), ("-att", "--attHeads"), ("-up", "--usePrevious"),
    ("-up_t", "--usePreviousFromT"), ("-AL", "--attLayers"), ("-dropout", "--dropout"),
    ("-dropout_encdec", "--dropout_encdec"), ("-infofn_exploc", "--infofn_exploc"),
    ("-subsample_train", "--subsample_train"), ("-subsample_dev", "--subsample_dev"), ("-v", "--v"),
]


def test_help_lists_every_option_in_order_with_its_texts(tmp_path):
    run = run_trainer(["-h"], tmp_path)
    assert run.returncode == 0 and run.report is None
    entries = re.findall(r"^  (-[^\s,]+)[^\n]*?, (--[^\s,]+)", run.stdout, re.M)
    assert entries == [("-h", "--help")] + OPTIONS_IN_ORDER
    text = " ".join(run.stdout.split())
    assert "Encoder-Decoder Autoencoder Trainer." in text
    assert ("-i <alertsfn>, --inFile <alertsfn> preprocessed data file in h5 format. Must contain following keys: "
            "{input_descr, X_train,Y_train,X_dev,Y_dev}") in text
    assert "-go GO_VALUE, --goValue GO_VALUE Initial value to start off the decoder [-1.0]" in text
    assert ("-train_dev_suffixes <str, str>, --train_dev_suffixes <str, str> Comma-separated list of suffixes "
            "identifying partitions within the h5 to train and dev onThe suffixes must give valid keys in the h5 when "
            "affixed to 'X' and 'Y'.Example: \"_train,_dev2\"") in text
    assert "-compress <int,int,...>, --compress <int,int,...> comma-separated layer sizes, e.g., 10,2,10" in text
    assert "-maxcpt MAX_CHECKPOINTS, --maxCheckpoints MAX_CHECKPOINTS This many most recent checkpoints to keep [All]" in text
    assert "-v, --v Be verbose." in text
    assert not list(tmp_path.iterdir())


def test_missing_required_options_are_a_usage_error_in_table_order(tmp_path):
    run = run_trainer([], tmp_path)
    assert run.returncode == 2 and run.report is None
    assert run.stderr.strip().endswith(
        "error: the following arguments are required: -i/--inFile, -rd/--runDir, -ld/--logDir, -e/--numEpochs, "
        "-nl/--numLayers, -H/--cellSize")
    assert run.stderr.startswith("usage: halverin ")


def test_defaults_with_only_the_required_options(workdir):
    run = ok(train(workdir, "-nl", "2", "-H", "64"))
    assert run.args == {
        "datafn": "data.h5", "run_dir": "runs", "log_dir": "logs", "lr": 0.001, "mdlfn": None, "num_epochs": "3",
        "exp_pref": "exp_", "compress_layers": None, "num_layers": "2", "cell_size": "64", "use_dev_part": False,
        "train_dev_suffixes": None, "batch_size": 10, "max_checkpoints": None, "tensorboard_verbose": None,
        "l2_weight": None, "go_value": -1.0, "attention_heads": None, "use_previous": False, "use_previous_t": None,
        "att_all_layers": False, "dropout_str": None, "dropout_encdec": False, "infofn_exploc": None,
        "subsample_train_frac": None, "subsample_dev_frac": None, "verbose": False}
    v = run.values
    assert v["exp_id"] == "exp_lr0.0010_LS64x2noL2B10"
    assert v["tensorboard_verbose"] == 0
    for name in ["max_checkpoints", "load_model_fn", "attention_heads", "dropout_keep_probs", "compress_ls"]:
        assert v[name] is None, name
    assert v["DEFAULT_GO_VALUE"] == -1
    # Nothing printed before the data are loaded.
    assert run.stdout.startswith("INFO: Loading data from data.h5\n")


def test_short_and_long_flags_are_interchangeable(workdir):
    values = {"-i": "data.h5", "-rd": "runs", "-ld": "logs", "-lr": "0.01", "-m": "", "-e": "3", "-exp": "x_",
              "-compress": "3,2", "-nl": "1", "-H": "4", "-train_dev_suffixes": "_train,_dev", "-B": "32",
              "-maxcpt": "2", "-tv": "1", "-l2": "0.5", "-go": "-1.5", "-att": "0", "-up_t": "1",
              "-dropout": "1,1,1", "-infofn_exploc": "info.txt", "-subsample_train": "1", "-subsample_dev": "1"}
    runs = []
    for form in (0, 1):
        argv = []
        for flags in OPTIONS_IN_ORDER:
            if flags[0] in values:
                argv += [flags[form], values[flags[0]]]
            else:
                argv.append(flags[form])
        runs.append(ok(run_trainer(argv, workdir)).args)
    assert runs[0] == runs[1]
    # Values arrive as the texts typed, a negative number included; every flag is set.
    assert runs[0]["batch_size"] == "32" and runs[0]["lr"] == "0.01" and runs[0]["go_value"] == "-1.5"
    assert all(runs[0][dest] is True for dest in
               ["use_dev_part", "use_previous", "att_all_layers", "dropout_encdec", "verbose"])


# Every module-level name the command binds, in the order it binds them.
BOUND_IN_ORDER = [
    "h5py", "os", "argparse", "json", "np", "dataset_keys", "dornvale", "DEFAULT_GO_VALUE", "parser",
    "args", "num_epochs", "datafn", "exp_pref", "batch_size", "cell_size", "go_value", "what_to_train_on",
    "what_to_validate_on", "train_partition_descr", "trsuffix", "devsuffix", "learning_rate", "num_layers",
    "dec_use_previous", "dec_use_previous_t", "attention_heads", "att_all_layers", "dropout_keep_probs",
    "dropout_descr", "compress_ls", "compress_descr", "subsample_descr", "exp_id", "run_dir", "max_checkpoints",
    "tensorboard_dir", "tensorboard_verbose", "log_id", "load_model_fn",
    "X_train_dims", "Y_train_dims", "X_train", "Y_train", "X_dev", "Y_dev", "ndev", "ndevsub", "idx", "subidx",
    "ntrain", "nsub", "raw_input_def", "raw_inp_seq_len", "raw_out_seq_len",
    "model_ref", "seq2seq_model_type", "train_mode", "rmdl", "input_keep_prob", "state_keep_prob",
    "output_keep_prob", "seq_model", "graph", "raw_x_train_feed", "raw_x_dev_feed", "raw_y_train_feed",
    "raw_y_dev_feed",
]


def test_module_definition_and_the_order_names_are_bound(workdir):
    code = f"""
import sys
sys.path[:0] = [{str(STAND_IN)!r}, {str(pipeline_folder())!r}]
sys.argv = ["halverin", *{REQUIRED!r}, "-H", "8", "-nl", "1", "-train_dev_suffixes", "_train,_dev",
            "-subsample_dev", "0.5", "-subsample_train", "0.5"]
import corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.halverin as trainer
print("@@", repr((trainer.__doc__, [name for name in vars(trainer) if not name.startswith("__")])))
"""
    result = subprocess.run([sys.executable, "-P", "-c", code], cwd=workdir, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    [line] = [line for line in result.stdout.split("\n") if line.startswith("@@ ")]
    doc, names = ast.literal_eval(line[3:])
    assert doc == "\nCommand-line trainer of the autoencoder embedder used in the IA pipeline.\n"
    assert names == BOUND_IN_ORDER


# ----------------------------------------------------- signature and locations

@pytest.mark.parametrize("options, exp_id", [
    ("-H 64 -nl 2", "exp_lr0.0010_LS64x2noL2B10"),
    ("-H 128 -nl 3 -lr 5e-4 -compress 64,16,64 -l2 0.001 -att 4 -AL -up_t 2 -B 32 -use_dev_partition "
     "-subsample_train 0.25", "exp_TrSubsamp0.25lr0.0005_LS128x3Compr64_16_64L20.0010AttAL4UsePrevt2B32_trOnDev"),
    ("-H 64 -nl 2 -up -dropout 0.9,0.8,0.7 -dropout_encdec -train_dev_suffixes '_train, _dev2'",
     "exp_lr0.0010_LS64x2noL2UsePrevB10_trOnTrainDrOutEncDec0.9_0.8_0.7"),
    ("-exp run1_ -H 32 -nl 1 -lr 1e-5 -l2 0 -att 2 -AL -B 64", "run1_lr0.0000_LS32x1L20.0000Att2B64"),
    ("-H 64 -nl 2 -att 0 -AL -up_t 0 -dropout 1,1,0.5 -subsample_train 1",
     "exp_TrSubsamp1.00lr0.0010_LS64x2noL2UsePrevB10DrOut1_1_0.5"),
    ("-H 64 -nl 2 -compress ' 010,2 ,10' -use_dev_partition -train_dev_suffixes train,dev",
     "exp_lr0.0010_LS64x2Compr10_2_10noL2B10_trOnRain"),
])
def test_experiment_signature_examples(workdir, options, exp_id):
    import shlex
    run = ok(train(workdir, *shlex.split(options)))
    assert run.values["exp_id"] == exp_id == run.values["log_id"]
    assert run.values["run_dir"] == f"runs/{exp_id}/checkpoints"
    assert (workdir / "runs" / exp_id / "checkpoints").is_dir()
    assert (workdir / "logs" / exp_id).is_dir()


def test_run_locations_and_trainer_info_file(workdir):
    (workdir / "info.txt").write_text("an older file, replaced\n" * 5)
    run = ok(train(workdir, "-H", "64", "-nl", "2", "-infofn_exploc", "info.txt"))
    assert run.values["run_dir"] == "runs/exp_lr0.0010_LS64x2noL2B10/checkpoints"
    assert run.values["tensorboard_dir"] == "logs/"
    assert (workdir / "info.txt").read_text() == (
        "Rundir=runs/exp_lr0.0010_LS64x2noL2B10/checkpoints\nLogdir=logs/exp_lr0.0010_LS64x2noL2B10\n")
    assert run.stdout.startswith("INFO: Logging checkpoint and tensorboard location info to file: info.txt\n"
                                 "INFO: Loading data from data.h5\n")
    assert 'INFO: Creating run dir: "runs/exp_lr0.0010_LS64x2noL2B10/checkpoints"\n' in run.stdout
    # A second run finds its directories.
    again = ok(train(workdir, "-H", "64", "-nl", "2"))
    assert 'INFO: Using existing dir "runs/exp_lr0.0010_LS64x2noL2B10/checkpoints"\n' in again.stdout
    assert "Creating run dir" not in again.stdout


def test_base_directories_are_used_as_given(workdir):
    run = ok(run_trainer(["-i", "data.h5", "-rd", "runs/", "-ld", "logs/", "-e", "1", "-H", "8", "-nl", "1"], workdir))
    assert run.values["run_dir"] == "runs//exp_lr0.0010_LS8x1noL2B10/checkpoints"
    assert run.values["tensorboard_dir"] == "logs/"


@pytest.mark.parametrize("options, values, lines", [
    ("-go -1", {"go_value": -1.0}, []),
    ("-go -1.0", {"go_value": -1.0}, []),
    ("-go 0.5", {"go_value": 0.5}, ["INFO: Using non-default go value of 0.500000"]),
    ("-use_dev_partition", {"what_to_train_on": ("X_dev", "Y_dev"), "what_to_validate_on": ("X_train", "Y_train"),
                            "train_partition_descr": "_trOnDev", "raw_inp_seq_len": SEQ_LEN},
     ["INFO: Will train on DEV partition!"]),
    ("-use_dev_partition -train_dev_suffixes _train,_dev",
     {"what_to_train_on": ("X_train", "Y_train"), "what_to_validate_on": ("X_dev", "Y_dev"),
      "train_partition_descr": "_trOnTrain", "trsuffix": "_train", "devsuffix": "_dev"},
     ["INFO: Will train on DEV partition!", "INFO: Will train/dev on _train/_dev "]),
    ("-train_dev_suffixes _TRAIN,_DEV", {"train_partition_descr": "_trOnTrain"}, None),
    ("-tv 7", {"tensorboard_verbose": 4},
     ["", "", "WARNING: capping -tv value 7 to 4 - max. supported by tflearn", "", ""]),
    ("-tv 4", {"tensorboard_verbose": 4}, []),
    ("-tv -2", {"tensorboard_verbose": -2}, []),
    ("-att -3 -dropout 0.9,0.8,0.7", {"attention_heads": None, "dropout_keep_probs": [0.9, 0.8, 0.7]}, None),
    ("-AL -nl 1", {"att_all_layers": False}, []),
    ("-up", {"dec_use_previous": True, "dec_use_previous_t": 0, "exp_id": "exp_lr0.0010_LS8x1noL2UsePrevB10"}, []),
    ("-up_t 3", {"dec_use_previous": True, "dec_use_previous_t": 3,
                 "exp_id": "exp_lr0.0010_LS8x1noL2UsePrevt3B10"}, []),
    ("-dropout '0.9, 0.8, 0.7'", {"dropout_keep_probs": [0.9, 0.8, 0.7], "dropout_descr": "DrOut0.9_ 0.8_ 0.7"}, None),
    ("-dropout 1.5,0,2", {"dropout_keep_probs": [1.5, 0.0, 2.0]}, None),
    ("-compress ' 010,2 ,10'", {"compress_ls": [10, 2, 10], "compress_descr": "Compr10_2_10"}, None),
    ("-lr 1e-5", {"learning_rate": 1e-5, "exp_id": "exp_lr0.0000_LS8x1noL2B10"}, None),
    ("-l2 0", {"exp_id": "exp_lr0.0010_LS8x1L20.0000B10"}, None),
    ("-subsample_train 0.5", {"subsample_descr": "TrSubsamp0.50"}, None),
    ("-subsample_dev 0.5", {"subsample_descr": "", "exp_id": "exp_lr0.0010_LS8x1noL2B10"}, None),
    ("-maxcpt 5 -m ckpt-3", {"max_checkpoints": 5, "load_model_fn": "ckpt-3"}, None),
])
def test_derived_values_and_their_lines(workdir, options, values, lines):
    """`lines`: what the option steps print before the data are loaded (None: not checked)."""
    import shlex
    run = ok(train(workdir, "-H", "8", "-nl", "1", *shlex.split(options)))
    for name, value in values.items():
        assert run.values[name] == value, name
    if lines is not None:
        before_loading = run.stdout.split("INFO: Loading data from")[0]
        assert before_loading.split("\n")[:-1] == lines


def tree(folder):
    """Every entry under `folder`, with the contents of its files."""
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else None for p in sorted(folder.rglob("*"))}


@pytest.mark.parametrize("options, error", [
    ("-e three", "ValueError: ERROR: -e: expected a whole number, found 'three'"),
    ("-e x -B y", "ValueError: ERROR: -e: expected a whole number, found 'x'"),
    ("-e -1", "ValueError: ERROR: -e: expected a whole number, 0 or more, found '-1'"),
    ("-B 2.5", "ValueError: ERROR: -B: expected a whole number, found '2.5'"),
    ("-B 0", "ValueError: ERROR: -B: expected a whole number, at least 1, found '0'"),
    ("-H 0", "ValueError: ERROR: -H: expected a whole number, at least 1, found '0'"),
    ("-nl 0", "ValueError: ERROR: -nl: expected a whole number, at least 1, found '0'"),
    ("-go high", "ValueError: ERROR: -go: expected a finite number, found 'high'"),
    ("-go nan", "ValueError: ERROR: -go: expected a finite number, found 'nan'"),
    ("-go inf", "ValueError: ERROR: -go: expected a finite number, found 'inf'"),
    ("-train_dev_suffixes _a", "ValueError: not enough values to unpack (expected 2, got 1)"),
    ("-train_dev_suffixes _a,_b,_c", "ValueError: too many values to unpack (expected 2)"),
    ("-lr fast", "ValueError: ERROR: -lr: expected a finite number above 0, found 'fast'"),
    ("-lr nan", "ValueError: ERROR: -lr: expected a finite number above 0, found 'nan'"),
    ("-lr inf", "ValueError: ERROR: -lr: expected a finite number above 0, found 'inf'"),
    ("-lr 1e309", "ValueError: ERROR: -lr: expected a finite number above 0, found '1e309'"),  # infinite as a float
    ("-lr 0", "ValueError: ERROR: -lr: expected a finite number above 0, found '0'"),
    ("-lr -1", "ValueError: ERROR: -lr: expected a finite number above 0, found '-1'"),
    ("-up_t soon", "ValueError: ERROR: -up_t: expected a whole number, found 'soon'"),
    ("-att two", "ValueError: ERROR: -att: expected a whole number, found 'two'"),
    ("-att 2 -dropout nonsense", "NotImplementedError: ERROR: Dropout not implemented for Attention EncDec!"),
    ("-dropout 0.9,x,1", "ValueError: ERROR: -dropout: expected a number, found 'x'"),
    ("-dropout 0.9,0.8", 'ValueError: ERROR: Dropout keep probs must come in threes. ("0.9,0.8"'),
    ("-compress 64,,16", "ValueError: ERROR: -compress: expected a whole number, found ''"),
    ("-compress 10,x", "ValueError: ERROR: -compress: expected a whole number, found 'x'"),
    ("-subsample_train most", "ValueError: ERROR: -subsample_train: expected a finite number, found 'most'"),
    ("-subsample_train nan", "ValueError: ERROR: -subsample_train: expected a finite number, found 'nan'"),
    ("-subsample_train inf", "ValueError: ERROR: -subsample_train: expected a finite number, found 'inf'"),
    # The dev fraction is used only after the data is read; refused before the Trainer info file all the same.
    ("-subsample_dev half -infofn_exploc info.txt",
     "ValueError: ERROR: -subsample_dev: expected a finite number, found 'half'"),
    ("-subsample_dev nan", "ValueError: ERROR: -subsample_dev: expected a finite number, found 'nan'"),
    ("-subsample_dev inf", "ValueError: ERROR: -subsample_dev: expected a finite number, found 'inf'"),
    ("-l2 heavy", "ValueError: ERROR: -l2: expected a finite number, 0 or more, found 'heavy'"),
    ("-l2 nan", "ValueError: ERROR: -l2: expected a finite number, 0 or more, found 'nan'"),
    ("-l2 -0.5", "ValueError: ERROR: -l2: expected a finite number, 0 or more, found '-0.5'"),
    ("-maxcpt all", "ValueError: ERROR: -maxcpt: expected a whole number, found 'all'"),
    ("-maxcpt -1", "ValueError: ERROR: -maxcpt: expected a whole number, 0 or more, found '-1'"),
    ("-tv loud", "ValueError: ERROR: -tv: expected a whole number, found 'loud'"),
])
def test_bad_option_values_end_the_run_before_any_data_or_directory(workdir, options, error):
    import shlex
    before = tree(workdir)
    run = train(workdir, "-H", "8", "-nl", "1", *shlex.split(options))
    assert run.returncode == 1 and run.report is None
    assert run.error == error
    # The refusal is the whole report: no conversion error chained before it.
    assert "above exception" not in run.stderr
    assert "Loading data" not in run.stdout
    assert tree(workdir) == before


FOLDER_REFUSED = "NotADirectoryError: ERROR: {} must be a folder or a path where one can be made, found {!r}, {}"
INFO_REFUSED = "ERROR: -infofn_exploc must be a regular file or a path where none exists, found 'info.txt', {}"
EXPERIMENT = "exp_lr0.0010_LS8x1noL2B10"


@pytest.mark.parametrize("entry, make, error", [
    *[("runs", kind, FOLDER_REFUSED.format("-rd", "runs", what)) for kind, what in SPECIAL_FILES],
    *[("logs", kind, FOLDER_REFUSED.format("-ld", "logs", what)) for kind, what in SPECIAL_FILES],
    *[("info.txt", kind, "ValueError: " + INFO_REFUSED.format(what)) for kind, what in SPECIAL_FILES],
    ("runs", "file", FOLDER_REFUSED.format("-rd", "runs", "a regular file")),
    ("runs/" + EXPERIMENT, "file", FOLDER_REFUSED.format("-rd", f"runs/{EXPERIMENT}/checkpoints",
                                                         "a path through a file that is no folder")),
    ("logs/" + EXPERIMENT, "FIFO", FOLDER_REFUSED.format("-ld", f"logs/{EXPERIMENT}", "a FIFO")),
    ("info.txt", "folder", "IsADirectoryError: " + INFO_REFUSED.format("a folder")),
    ("ck.index", "link to FIFO", "ValueError: ERROR: a checkpoint file (-m) must be a regular file, found 'ck.index', "
                                 "a FIFO"),
])
def test_outputs_that_cannot_be_written_are_refused_before_any_data_is_read(workdir, entry, make, error):
    (workdir / entry).parent.mkdir(exist_ok=True)
    if make == "file":
        (workdir / entry).write_text("mine")
    elif make == "folder":
        (workdir / entry).mkdir()
    else:
        make_special_file(workdir / entry, make)
    before = folder_state(workdir)
    run = train(workdir, "-H", "8", "-nl", "1", "-infofn_exploc", "info.txt", "-m", "ck")
    assert run.returncode == 1 and run.error == error
    assert run.stdout == "" and folder_state(workdir) == before


SAME_FILE = "ValueError: ERROR: {} {!r} is the same file as {} {!r}: the run would write over its own input. " \
            "Nothing was written."
INFO_FILE = "the Trainer info file (-infofn_exploc)"
CHECKPOINT_OF_RUN = "a checkpoint file of the run (-rd)"


def checkpoint_files(workdir, prefix):
    for suffix in (".index", ".meta", ".data-00000-of-00001"):
        (workdir / (prefix + suffix)).write_text("a checkpoint file")


INPUTS = {"-i": ("data.h5", "the feature file (-i)"), "-m": ("ck.meta", "a checkpoint file (-m)")}


@pytest.mark.parametrize("output, input_option, spelling", [
    *[("-infofn_exploc", option, spelling) for option in INPUTS for spelling in SAME_FILE_SPELLINGS],
    *[("checkpoints-5.index", "-i", spelling) for spelling in SAME_FILE_SPELLINGS],
    *[("checkpoint", "-m", spelling) for spelling in ("link", "hard link")],
])
def test_an_output_that_is_an_input_is_refused_before_anything_is_written(workdir, output, input_option, spelling):
    """Written first, the Trainer info file replaced the feature file it was
    named after, and the run then failed reading it. The model's saves
    replace what lies in the run's folder under a checkpoint's name (or the
    state file's): an input there is refused too."""
    checkpoint_files(workdir, "ck")
    options = ["-H", "8", "-nl", "1", "-m", "ck"]
    target, input_what = INPUTS[input_option]
    if output == "-infofn_exploc":
        named = same_file_as(workdir, target, spelling, "info.txt")
        options += ["-infofn_exploc", named]
        expected = SAME_FILE.format(INFO_FILE, named, input_what, target)
    else:
        (workdir / "runs" / EXPERIMENT).mkdir(parents=True)
        saved = f"runs/{EXPERIMENT}/{output}"
        if spelling in ("link", "hard link"):  # the run's folder holds the input under a saved name
            same_file_as(workdir, target, spelling, saved)
        else:  # the input lies at a saved name, and is named by its place there
            os.replace(workdir / target, workdir / saved)
            target = same_file_as(workdir, saved, spelling, None)
            options += [input_option, target]
        expected = SAME_FILE.format(CHECKPOINT_OF_RUN, saved, input_what, target)
    before = folder_state_and_times(workdir)
    run = train(workdir, *options)
    assert run.returncode == 1 and run.error == expected
    assert run.stdout == "" and folder_state_and_times(workdir) == before


def test_training_goes_on_from_a_checkpoint_in_the_runs_own_folder(workdir):
    """The -m checkpoint may lie where the run saves: its saves go to later steps."""
    (workdir / "runs" / EXPERIMENT).mkdir(parents=True)
    checkpoint_files(workdir, f"runs/{EXPERIMENT}/checkpoints-5")
    ok(train(workdir, "-H", "8", "-nl", "1", "-m", f"runs/{EXPERIMENT}/checkpoints-5"))


@pytest.mark.parametrize("name", ["missing/info.txt", "missing/" + "i" * 246 + ".txt"])
def test_trainer_info_file_in_a_missing_folder_fails_after_its_line_naming_option_and_file(workdir, name):
    run = train(workdir, "-H", "8", "-nl", "1", "-infofn_exploc", name)
    assert run.returncode == 1
    assert run.error == f"FileNotFoundError: ERROR: -infofn_exploc: cannot write {name!r}: No such file or directory"
    assert run.stdout == f"INFO: Logging checkpoint and tensorboard location info to file: {name}\n"


@pytest.mark.parametrize("modules, error", [
    ({}, "ModuleNotFoundError: No module named 'dornvale'"),
    ({"dornvale.py": "something_else = 1\n"}, "ImportError: cannot import name 'dornvale' from 'dornvale'"),
    ({"feature_keys.py": "TRAINSET_X_KEY = 'X_train'\n", "dornvale.py": "dornvale = object\n"},
     "AttributeError: module 'feature_keys' has no attribute 'TRAINSET_DESCR_KEY'"),
])
def test_a_missing_dependency_stops_even_the_help(tmp_path, modules, error):
    """Only the key module from the package folder is reachable, or a broken
    one stands before it."""
    folder = tmp_path / "modules"
    folder.mkdir()
    (folder / "feature_keys.py").write_text((pipeline_folder() / "feature_keys.py").read_text())
    for name, text in modules.items():
        (folder / name).write_text(text)
    code = (f"import sys; sys.path[:0] = [{str(folder)!r}]; sys.argv = ['halverin', '-h']\n"
            "import corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.halverin")
    result = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.strip().split("\n")[-1].startswith(error)


def test_failed_load_leaves_no_module_and_a_later_import_runs_again(workdir):
    code = f"""
import importlib, sys
sys.path[:0] = [{str(STAND_IN)!r}, {str(pipeline_folder())!r}]
name = "corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.halverin"
sys.argv = ["halverin", *{REQUIRED!r}, "-H", "8", "-nl", "x"]
try:
    importlib.import_module(name)
except ValueError as e:
    print("first:", e, name in sys.modules)
sys.argv[-1] = "1"
trainer = importlib.import_module(name)
print("second:", trainer.num_layers, trainer.exp_id)
sys.argv[-1] = "oops"
print("third:", importlib.import_module(name) is trainer)
"""
    result = subprocess.run([sys.executable, "-P", "-c", code], cwd=workdir, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.split("\n") if line.split(":")[0] in {"first", "second", "third"}]
    assert lines == ["first: ERROR: -nl: expected a whole number, found 'x' False",
                     "second: 1 exp_lr0.0010_LS8x1noL2B10", "third: True"]
    assert result.stdout.count("INFO: Training completed") == 1


# ------------------------------------------------------------------ data loading

@pytest.mark.parametrize("shapes, error", [
    ({"X_train": (100, 20)}, "RuntimeError: ERROR: input data expected to be a 3d-tensor (found (100, 20))."),
    ({"Y_train": (100,)}, "RuntimeError: ERROR: target data expected to be a 3d-tensor (found (100,))."),
    ({"X_train": (), "Y_train": (100,)}, "RuntimeError: ERROR: input data expected to be a 3d-tensor (found ())."),
])
def test_training_tensors_must_have_three_axes(tmp_path, shapes, error):
    parts = standard_partitions()
    for key, shape in shapes.items():
        parts[key] = np.zeros(shape, dtype=np.int32)
    write_feature_file(tmp_path / "data.h5", parts, DESCR)
    run = train(tmp_path, "-H", "8", "-nl", "1")
    assert run.error == error
    assert run.stdout == "INFO: Loading data from data.h5\n"
    assert not (tmp_path / "runs").exists() and not (tmp_path / "logs").exists()


def test_dev_tensors_of_any_rank_pass_the_reading(tmp_path):
    parts = standard_partitions()
    parts["X_dev"], parts["Y_dev"] = np.zeros((4, 2), dtype=np.int32), np.zeros((4,), dtype=np.int32)
    write_feature_file(tmp_path / "data.h5", parts, DESCR)
    run = ok(train(tmp_path, "-H", "8", "-nl", "1"))
    assert run.values["X_dev"] == [[0, 0]] * 4


@pytest.mark.parametrize("problem, error", [
    ("missing file", "FileNotFoundError: ERROR: the feature file (-i) 'data.h5' cannot be read as an HDF5 file: "),
    ("not HDF5", "OSError: ERROR: the feature file (-i) 'data.h5' cannot be read as an HDF5 file: Unable to "),
    ("FIFO", "ValueError: ERROR: the feature file (-i) must be a regular file, found 'data.h5', a FIFO"),
    ("missing key", "KeyError"),
    ("bad description", "json.decoder.JSONDecodeError"),
])
def test_unreadable_feature_files(tmp_path, problem, error):
    parts = standard_partitions()
    if problem == "missing key":
        del parts["Y_dev"]
    if problem == "not HDF5":
        (tmp_path / "data.h5").write_text('[{"id": 1}]')
    elif problem == "FIFO":
        os.mkfifo(tmp_path / "data.h5")
    elif problem != "missing file":
        write_feature_file(tmp_path / "data.h5", parts, DESCR)
    if problem == "bad description":
        import h5py
        with h5py.File(tmp_path / "data.h5", "a") as f:
            del f["input_descr"]
            f["input_descr"] = "[['discrete', 3]]"
    before = tree(tmp_path)
    run = train(tmp_path, "-H", "8", "-nl", "1")
    assert run.returncode == 1 and run.error.startswith(error)
    assert ("Loading data" in run.stdout) == (problem in ("missing key", "bad description"))
    assert tree(tmp_path) == before


@pytest.mark.parametrize("empty, options, error", [
    ("dev", [], "dev set of the feature file (-i) 'data.h5' is empty: its dataset 'X_dev' holds no sample."),
    # Training on the dev partition validates on the training one.
    ("dev", ["-use_dev_partition"],
     "train set of the feature file (-i) 'data.h5' is empty: its dataset 'X_dev' holds no sample."),
    ("train", [], "train set of the feature file (-i) 'data.h5' is empty: its dataset 'X_train' holds no sample."),
])
def test_an_empty_partition_is_refused_before_any_folder(tmp_path, empty, options, error):
    """Another tool may write a feature file without dev samples."""
    parts = standard_partitions()
    parts[f"X_{empty}"], parts[f"Y_{empty}"] = partition(0)
    write_feature_file(tmp_path / "data.h5", parts, DESCR)
    before = tree(tmp_path)
    run = train(tmp_path, "-H", "8", "-nl", "1", *options)
    assert run.returncode == 1 and run.error == f"RuntimeError: ERROR: The {error} Nothing was trained."
    assert tree(tmp_path) == before


def test_description_read_as_text_or_bytes(tmp_path):
    import h5py
    write_feature_file(tmp_path / "data.h5", standard_partitions(), DESCR)
    run = ok(train(tmp_path, "-H", "8", "-nl", "1", "-train_dev_suffixes", "train,dev"))
    assert run.values["raw_input_def"] == DESCR
    with h5py.File(tmp_path / "data.h5", "a") as f:
        del f["input_descr"]
        f.create_dataset("input_descr", data=np.bytes_('[["discrete", 3]]'))
    run = ok(train(tmp_path, "-H", "8", "-nl", "1"))
    assert run.values["raw_input_def"] == [["discrete", 3]]
    assert run.values["raw_inp_seq_len"] == run.values["raw_out_seq_len"] == SEQ_LEN


@pytest.mark.parametrize("fraction, kept, reported", [
    ("0.25", 2, "from 10 to 2 samples (fraction 0.250)"),
    ("1.5", 10, "from 10 to 15 samples (fraction 1.500)"),
    ("-0.2", 8, "from 10 to -2 samples (fraction -0.200)"),
])
def test_dev_subsampling(workdir, fraction, kept, reported):
    run = ok(train(workdir, "-H", "8", "-nl", "1", "-subsample_dev", fraction))
    v = run.values
    assert f"INFO Randomly subsampled DEV set {reported}\n" in run.stdout
    samples = [s[0][0] for s in v["X_dev"]]
    assert len(samples) == kept and len(set(samples)) == kept and set(samples) <= set(range(20, 30))
    assert samples == [s[0][0] for s in v["Y_dev"]]  # inputs and targets stay paired
    assert v["subidx"] == [s - 20 for s in samples]
    assert v["X_dev.shape"] == v["Y_dev.shape"] == (kept, SEQ_LEN, 2) and v["ndev"] == 10
    # The training partition stays whole and in file order.
    assert [s[0][0] for s in v["X_train"]] == list(range(12))
    assert "TRAIN set" not in run.stdout


@pytest.mark.parametrize("option, fraction, label, count", [
    ("-subsample_train", "0", "train", 12),
    ("-subsample_train", "-0", "train", 12),
    ("-subsample_train", "0.0001", "train", 12),
    ("-subsample_train", "-1", "train", 12),
    ("-subsample_dev", "0", "dev", 10),
    ("-subsample_dev", "-1.5", "dev", 10),
])
def test_a_fraction_that_keeps_no_sample_is_refused_naming_its_option(workdir, option, fraction, label, count):
    """The model would fail on it with a reduction error naming nothing."""
    before = tree(workdir)
    run = train(workdir, "-H", "8", "-nl", "1", option, fraction)
    assert run.returncode == 1
    assert run.error == (f"ValueError: ERROR: {option} {fraction} keeps none of the {count} samples of the {label} "
                         "set; the trainer needs at least one. Nothing was trained.")
    assert f"INFO Randomly subsampled {label.upper()} set from {count} to " in run.stdout
    assert tree(workdir) == before


def test_subsampling_both_partitions_dev_first_and_unseeded(workdir):
    runs = [ok(train(workdir, "-H", "8", "-nl", "1", "-subsample_dev", "0.5", "-subsample_train", "0.5"))
            for _ in range(3)]
    lines = [line for line in runs[0].stdout.split("\n") if line.startswith("INFO Randomly")]
    assert lines == ["INFO Randomly subsampled DEV set from 10 to 5 samples (fraction 0.500)",
                     "INFO Randomly subsampled TRAIN set from 12 to 6 samples (fraction 0.500)"]
    assert runs[0].values["exp_id"] == "exp_TrSubsamp0.50lr0.0010_LS8x1noL2B10"
    chosen = {tuple(s[0][0] for s in run.values["X_train"]) for run in runs}
    assert len(chosen) > 1  # every run draws another subset


def test_dev_partition_thinned_under_use_dev_partition_is_the_train_data(workdir):
    run = ok(train(workdir, "-H", "8", "-nl", "1", "-use_dev_partition", "-subsample_dev", "0.25"))
    assert "INFO Randomly subsampled DEV set from 12 to 3 samples (fraction 0.250)" in run.stdout
    assert {s[0][0] for s in run.values["X_dev"]} <= set(range(12))


# ------------------------------------------------ what the autoencoder is asked

def test_autoencoder_calls_with_default_options(workdir):
    run = ok(train(workdir, "-H", "16", "-nl", "2"))
    assert [c[0] for c in run.calls] == ["init", "get_model_graph"] + ["create_input_feed_list"] * 4 + ["fit"]
    _, args, kwargs, _ = run.call("init")
    assert args == (SEQ_LEN, "raw_input_def")
    assert list(kwargs.items()) == [
        ("verbose", False), ("l2_weight", None), ("go_value", -1.0), ("seq2seq_model", "basic_rnn"),
        ("num_att_heads", None), ("att_look_at_all_layers", False), ("hidden_state_ae_layers", None),
        ("out_seq_len", SEQ_LEN)]
    _, args, kwargs, _ = run.call("get_model_graph")
    exp_id = "exp_lr0.0010_LS16x2noL2B10"
    assert args == ("train",)
    assert list(kwargs.items()) == [
        ("num_layers", 2), ("cell_size", 16), ("checkpoint_path", f"runs/{exp_id}/checkpoints"),
        ("learning_rate", 0.001), ("tensorboard_verbose", 0), ("max_checkpoints", None), ("tensorboard_dir", "logs/"),
        ("use_previous_from_t", 0), ("input_keep_prob", 1.0), ("state_keep_prob", 1.0), ("output_keep_prob", 1.0),
        ("apply_encoder_dropout", False)]
    feeds = [c[1] for c in run.calls if c[0] == "create_input_feed_list"]
    assert feeds == [("raw_input_def", "X_train"), ("raw_input_def", "X_dev"), ("raw_input_def", "Y_train"),
                     ("raw_input_def", "Y_dev")]
    _, args, kwargs, facts = run.call("fit")
    assert args == (["X_train[0]", "X_train[1]", "Y_train[0]", "Y_train[1]", "Y_train[0]", "Y_train[1]"], None)
    assert list(kwargs.items()) == [
        ("n_epoch", 3), ("shuffle", False),
        ("validation_set", (["X_dev[0]", "X_dev[1]", "Y_dev[0]", "Y_dev[1]", "Y_dev[0]", "Y_dev[1]"], [])),
        ("show_metric", True), ("batch_size", 10), ("run_id", exp_id)]
    assert facts["targets_shared"]  # the same target arrays twice, not copies
    assert run.values["seq2seq_model_type"] == "basic_rnn" and run.values["train_mode"] == "train"
    assert run.stdout.endswith(
        f"INFO: Training completed. Locations:\nModel dir = runs/{exp_id}/checkpoints\nLog dir = logs/\n")


def test_autoencoder_calls_with_attention_compressor_and_restore(workdir):
    run = ok(train(workdir, "-H", "16", "-nl", "2", "-v", "-l2", "0.01", "-att", "2", "-AL", "-compress", "4,2",
                   "-up_t", "3", "-maxcpt", "5", "-m", "old/ckpt-9", "-go", "0", "-tv", "2"))
    _, args, kwargs, _ = run.call("init")
    assert kwargs == {"verbose": True, "l2_weight": "0.01", "go_value": 0.0, "seq2seq_model": "attention_rnn",
                      "num_att_heads": 2, "att_look_at_all_layers": True, "hidden_state_ae_layers": [4, 2],
                      "out_seq_len": SEQ_LEN}
    _, args, kwargs, _ = run.call("get_model_graph")
    assert args == ("predict",)
    assert (kwargs["use_previous_from_t"], kwargs["max_checkpoints"], kwargs["tensorboard_verbose"]) == (3, 5, 2)
    _, args, kwargs, facts = run.call("load")
    assert (args, kwargs, facts) == (("old/ckpt-9",), {}, {"graph_is_default": True})
    assert [c[0] for c in run.calls].index("load") < [c[0] for c in run.calls].index("create_input_feed_list")
    banner = run.stdout.split("INFO: loading pre-existing model from old/ckpt-9\n")[1].split("Training completed")[0]
    assert banner.split("\n") == [
        "", "=================================", "INFO: Starting training. Parameters as follows:", "Cellsize=16",
        "NumLayers=2", "Batchsize=10", "Num epochs=3", "Learning rate=0.001000", "Starting point=old/ckpt-9",
        "Will only keep most recent 5 checkpoints (per option)", "Compress network active (sizes=Compr4_2)", "", "",
        "INFO: "]


def test_banner_example_and_dropout_run(workdir):
    run = ok(train(workdir, "-H", "64", "-nl", "2", "-e", "5", "-maxcpt", "5", "-compress", "64,16"))
    banner = run.stdout.split('checkpoints"\n')[1].split("INFO: Training completed")[0]
    assert banner.split("\n") == [
        "", "=================================", "INFO: Starting training. Parameters as follows:", "Cellsize=64",
        "NumLayers=2", "Batchsize=10", "Num epochs=5", "Learning rate=0.001000",
        "Will only keep most recent 5 checkpoints (per option)", "Compress network active (sizes=Compr64_16)", "", "", ""]
    run = ok(train(workdir, "-H", "8", "-nl", "1", "-dropout", "0.8,1,0.00001", "-dropout_encdec", "-lr", "0.0001"))
    assert run.call("init")[2]["seq2seq_model"] == "basic_rnn_with_vardropout"
    kwargs = run.call("get_model_graph")[2]
    assert (kwargs["input_keep_prob"], kwargs["state_keep_prob"], kwargs["output_keep_prob"]) == (0.8, 1.0, 1e-05)
    assert kwargs["apply_encoder_dropout"] is True
    assert "Learning rate=0.000100\nDropout ACTIVE with pkeep = {0.8,1.0,1e-05}\n" in run.stdout


@pytest.mark.parametrize("existing", [
    [],
    ["runs/"],                                               # a folder the run did not make stays
    ["logs/exp_lr0.0010_LS8x1noL2B10/events.old"],           # and so does one that holds anything
])
def test_a_run_that_fails_once_its_folders_are_made_removes_those_it_left_empty(workdir, existing):
    for entry in existing:
        (workdir / entry.rstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        if entry.endswith("/"):
            (workdir / entry).mkdir()
        else:
            (workdir / entry).write_text("kept")
    before = tree(workdir)
    run = train(workdir, "-H", "8", "-nl", "1", "-m", "missing/ckpt-3")
    assert run.returncode == 1 and run.error == "FileNotFoundError: the stand-in has no checkpoint missing/ckpt-3"
    assert 'INFO: Creating run dir: "runs/exp_lr0.0010_LS8x1noL2B10/checkpoints"' in run.stdout
    assert tree(workdir) == before


def test_empty_model_file_loads_nothing_but_names_the_starting_point(workdir):
    run = ok(train(workdir, "-H", "8", "-nl", "1", "-m", ""))
    assert "load" not in [c[0] for c in run.calls]
    assert "loading pre-existing" not in run.stdout
    assert "Learning rate=0.001000\nStarting point=\n" in run.stdout


# ------------------------------------------------------------- a real training run

def test_real_run_leaves_checkpoints_logs_and_info_file(trained_run):
    run, workdir = trained_run.first, trained_run.workdir
    assert run.returncode == 0, run.stderr
    for epoch in (1, 2):
        for suffix in (".index", ".meta", ".data-00000-of-00001"):
            assert (workdir / f"{trained_run.checkpoint(epoch)}{suffix}").is_file()
    assert (workdir / trained_run.prefix).is_dir()  # the checkpoint directory itself, made by the trainer
    assert list((workdir / "logs" / trained_run.EXP_ID).glob("events.out.tfevents.*"))
    assert (workdir / "info.txt").read_text() == f"Rundir={trained_run.prefix}\nLogdir=logs/{trained_run.EXP_ID}\n"
    # The model dir is a folder; the line after it names the checkpoint to package.
    assert run.stdout.endswith(
        f"INFO: Training completed. Locations:\nModel dir = {trained_run.prefix}\nLog dir = logs/\n"
        f"INFO: Checkpoint prefix to package (trelling -modelfn): {trained_run.checkpoint(2)}\n")
    assert "WARN" not in run.stdout


def losses(out):
    return [float(x) for x in re.findall(r"\| loss: ([0-9.]+)", out)]


def test_model_file_continues_training_from_its_checkpoint(trained_run):
    first, second, workdir = trained_run.first, trained_run.second, trained_run.workdir
    assert second.returncode == 0, second.stderr
    start = trained_run.checkpoint(2)
    assert f"INFO: loading pre-existing model from {start}\n" in second.stdout
    assert f"Starting point={start}\n" in second.stdout
    # The step count goes on from the restored checkpoint.
    for epoch in (3, 4):
        assert (workdir / f"{trained_run.checkpoint(epoch)}.index").is_file()
    assert not (workdir / f"{trained_run.checkpoint(5)}.index").exists()
    # Continuing from trained weights starts below where the first run started.
    assert losses(second.stdout)[0] < losses(first.stdout)[0]


@pytest.mark.parametrize("options, error", [
    (["-att", "2"], "NotImplementedError: Unknown seq2seq model requested attention_rnn"),
    (["-m", "runs/exp_lr0.0010_LS8x1noL2B10/checkpoints-3"], "FileNotFoundError: "),  # a step never saved
])
def test_real_run_that_fails_after_making_its_folders_leaves_none(road_features, tmp_path, options, error):
    result = subprocess.run([console_command("halverin"), "-i", road_features.feature_file, "-rd", "runs",
                             "-ld", "logs", "-H", "8", "-nl", "1", "-e", "1", *options],
                            cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 1
    assert result.stderr.strip().split("\n")[-1].startswith(error)
    assert "Starting training" not in result.stdout and "INFO: Creating run dir" in result.stdout
    assert list(tmp_path.iterdir()) == []  # the run and log folders it made, still empty, went with it


def test_real_run_whose_loss_diverges_says_so(road_features, tmp_path):
    result = subprocess.run([console_command("halverin"), "-i", road_features.feature_file, "-rd", "runs",
                             "-ld", "logs", "-H", "8", "-nl", "1", "-e", "1", "-B", "600", "-lr", "1e39"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(
        "WARN: The training ended with a loss of nan, not a finite number: the model diverged and its checkpoints "
        "are no usable embedder. Train again with a lower learning rate (-lr).\n")


# How the interpreter may be asked to run a module: its -m grouped with
# other flags, the module glued to it, other options before it.
@pytest.mark.parametrize("interpreter_words", [["-m", "{}"], ["-P", "-m{}"], ["-Pm", "{}"], ["-W", "ignore", "-Pm{}"]])
@pytest.mark.parametrize("command", ["halverin", "trelling", "mossgrave"])
def test_python_m_runs_the_console_command(tmp_path, command, interpreter_words):
    module = [word.format(f"{PIPELINE}.{command}") for word in interpreter_words]
    result = subprocess.run([sys.executable, *module, "-h"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: {command} ") and list(tmp_path.iterdir()) == []
    # The command's own -m (halverin's model file) is the command's, after the interpreter's.
    result = subprocess.run([sys.executable, *module, "-m", "x"], cwd=tmp_path, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 2 and result.stderr.startswith(f"usage: {command} ")
    assert f"\n{command}: error: " in result.stderr and list(tmp_path.iterdir()) == []
