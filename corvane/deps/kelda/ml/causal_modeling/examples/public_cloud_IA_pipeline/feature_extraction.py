"""Feature extraction: turns an alert file into the HDF5 feature file that
the autoencoder trainer reads, and the Dictionaries file that maps alert
values to symbols.

Alert file: a JSON list of flat alert objects. Each has a unique "id" (text
or integer), a timestamp under the field the caller names `timefield`
(ISO-8601 text, UTC when it carries no zone, or POSIX seconds), a
"datacenter" (text) and the categorical fields the features are made of.
Values are JSON scalars; a feature field an alert lacks counts as null.

Dictionaries file (`<feature file>.dicts.json`):
    {"fields": [...], "symbols": {field: {value text: symbol, ...}, ...}}
Symbol 0 means "no alert in this step", 1 "value not in the dictionary";
known values count from 2, in the sorted order of their texts. A value's
text is the string itself, or the JSON text of any other value (3 -> "3",
true -> "true", null -> "null"). Cardinality of a field = map size + 2.

Featurisation (`featurize`, shared by this extraction and the search engine
so that training and search see the same symbols): one datacenter's alerts
binned into steps of `time_resolution` seconds; each step holds the symbols
of one alert. When several alerts fall into one step the latest wins, and
among alerts with the same timestamp the one whose id text sorts last.

Samples (`extract_features`): for each datacenter, every `seq_length`-step
piece of its step grid (stride one step, the grid aligned to whole
multiples of `time_resolution` since the epoch) that holds at least one
alert; pieces without any alert are skipped. A seeded random `dev_fraction`
of the samples forms the dev partition, the rest the training partition,
each kept in datacenter-then-time order. Targets are the inputs.

Command:
    python -m corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_extraction \\
        ALERTFN FEAFN --fields F1,F2 --seq-length N --time-resolution SECONDS
"""
import argparse
import datetime as _datetime
import json
import math
import numbers
import operator
import os
import secrets
import sys
import tempfile
from dataclasses import dataclass

import h5py
import numpy as np

# The trainer and packager import this module by its bare name (its folder on
# sys.path); `python -m` runs it through the package, where the sibling is
# reached relatively. Either way the keys come from the one module.
if __package__:
    from .feature_keys import (DEVSET_X_KEY, DEVSET_Y_KEY, TRAINSET_DESCR_KEY,
                               TRAINSET_X_KEY, TRAINSET_Y_KEY)
else:
    from feature_keys import (DEVSET_X_KEY, DEVSET_Y_KEY, TRAINSET_DESCR_KEY,
                              TRAINSET_X_KEY, TRAINSET_Y_KEY)

NO_ALERT_SYMBOL = 0
UNKNOWN_VALUE_SYMBOL = 1
FIRST_VALUE_SYMBOL = 2

DICTIONARIES_SUFFIX = ".dicts.json"
SYMBOL_DTYPE = np.int32


# ------------------------------------------------------------------ alerts

def read_alert_file(path, *, timefield=None):
    """Reads the Alert file at `path` and returns its alerts (a list of dicts).

    Checks that each alert is a flat object with a unique "id" and a text
    "datacenter"; with `timefield`, also that each carries a readable
    timestamp there. Malformed content raises ValueError naming the file.
    """
    with open(path, "rb") as stream:
        try:
            alerts = json.load(stream)
        except ValueError as error:  # bad JSON or bad UTF-8
            raise ValueError(f"{path}: not a JSON alert file ({error})") from None
    if not isinstance(alerts, list):
        raise ValueError(f"{path}: expected a JSON list of alert objects, "
                         f"found {type(alerts).__name__}")
    seen_ids = set()
    for position, alert in enumerate(alerts):
        where = f"{path}: alert {position}"
        if not isinstance(alert, dict):
            raise ValueError(f"{where}: expected an object, found {type(alert).__name__}")
        for field, value in alert.items():
            if isinstance(value, (dict, list)):
                raise ValueError(f"{where}: field {field!r} holds a nested value; "
                                 "alerts must be flat objects")
        alert_id = alert.get("id")
        if isinstance(alert_id, bool) or not isinstance(alert_id, (str, int)):
            raise ValueError(f"{where}: \"id\" must be text or an integer, found {alert_id!r}")
        # Ids are compared as text so that 7 and "7" cannot both name alerts.
        if str(alert_id) in seen_ids:
            raise ValueError(f"{where}: duplicate id {alert_id!r}")
        seen_ids.add(str(alert_id))
        if not isinstance(alert.get("datacenter"), str):
            raise ValueError(f"{where}: \"datacenter\" must be text, "
                             f"found {alert.get('datacenter')!r}")
        if timefield is not None:
            try:
                alert_timestamp(alert, timefield)
            except ValueError as error:
                raise ValueError(f"{path}: {error}") from None
    return alerts


def alert_timestamp(alert, timefield):
    """The alert's time in POSIX seconds (float); ISO text without a zone is UTC."""
    if timefield not in alert:
        raise ValueError(f"alert {alert.get('id')!r} has no {timefield!r} field")
    value = alert[timefield]
    if isinstance(value, str):
        try:
            moment = _datetime.datetime.fromisoformat(value.strip())
        except ValueError:
            raise ValueError(f"alert {alert.get('id')!r}: {timefield} {value!r} "
                             "is not ISO-8601 text") from None
        if moment.tzinfo is None:
            moment = moment.replace(tzinfo=_datetime.timezone.utc)
        seconds = moment.timestamp()
    elif isinstance(value, numbers.Real) and not isinstance(value, bool):
        seconds = float(value)
    else:
        raise ValueError(f"alert {alert.get('id')!r}: {timefield} must be ISO-8601 text "
                         f"or POSIX seconds, found {value!r}")
    if not math.isfinite(seconds):
        raise ValueError(f"alert {alert.get('id')!r}: {timefield} {value!r} is not finite")
    return seconds


def value_text(value):
    """The dictionary key of an alert value: text as it is, else its JSON text."""
    return value if isinstance(value, str) else json.dumps(value)


# ------------------------------------------------------------ dictionaries

@dataclass(frozen=True)
class Dictionaries:
    """Per feature field, the map from value text to symbol; `pair_id` names
    the feature file written with it (None in files from before pair ids)."""
    fields: list
    symbols: dict
    pair_id: str = None

    @property
    def input_descr(self):
        return [["discrete", len(self.symbols[field]) + FIRST_VALUE_SYMBOL]
                for field in self.fields]

    def symbol(self, field, value):
        return self.symbols[field].get(value_text(value), UNKNOWN_VALUE_SYMBOL)


def build_dictionaries(alerts, fields):
    """Dictionaries holding every value the alerts show in `fields`."""
    symbols = {}
    for field in fields:
        texts = sorted({value_text(alert.get(field)) for alert in alerts})
        symbols[field] = {text: FIRST_VALUE_SYMBOL + k for k, text in enumerate(texts)}
    return Dictionaries(list(fields), symbols)


def dictionaries_path(feafn):
    return os.fspath(feafn) + DICTIONARIES_SUFFIX


def read_dictionaries(path):
    """Reads a Dictionaries file; malformed content raises ValueError naming it."""
    with open(path, "rb") as stream:
        try:
            content = json.load(stream)
        except ValueError as error:
            raise ValueError(f"{path}: not a JSON dictionaries file ({error})") from None
    if not isinstance(content, dict) or not {"fields", "symbols"} <= set(content) <= {
            "fields", "symbols", PAIR_ID_KEY}:
        raise ValueError(f"{path}: expected an object with the keys \"fields\" and \"symbols\" "
                         f"(and optionally \"{PAIR_ID_KEY}\")")
    fields, symbols = content["fields"], content["symbols"]
    pair_id = content.get(PAIR_ID_KEY)
    if pair_id is not None and not _is_pair_id(pair_id):
        raise ValueError(f"{path}: \"{PAIR_ID_KEY}\" must be {PAIR_ID_LENGTH} hexadecimal digits, "
                         f"found {pair_id!r}")
    if (not isinstance(fields, list) or not fields
            or not all(isinstance(field, str) for field in fields)
            or len(set(fields)) != len(fields)):
        raise ValueError(f"{path}: \"fields\" must be a non-empty list of distinct texts")
    if not isinstance(symbols, dict) or set(symbols) != set(fields):
        raise ValueError(f"{path}: \"symbols\" must hold one map per field of \"fields\"")
    for field in fields:
        mapping = symbols[field]
        if not isinstance(mapping, dict):
            raise ValueError(f"{path}: the symbols of {field!r} must be an object")
        expected = set(range(FIRST_VALUE_SYMBOL, FIRST_VALUE_SYMBOL + len(mapping)))
        values = list(mapping.values())
        if (not all(type(symbol) is int for symbol in values)
                or set(values) != expected or len(values) != len(expected)):
            raise ValueError(f"{path}: the symbols of {field!r} must be the distinct "
                             f"integers {FIRST_VALUE_SYMBOL} to "
                             f"{FIRST_VALUE_SYMBOL + len(mapping) - 1}")
    return Dictionaries(fields, symbols, pair_id)


# ------------------------------------------------------------- pair identity
# A feature file and its Dictionaries file are one pair: the extraction gives
# both the same random pair id (the feature file as a root attribute), so a
# feature file put beside another extraction's dictionaries is refused.

PAIR_ID_KEY = "pair_id"
PAIR_ID_LENGTH = 32


def _is_pair_id(value):
    return (isinstance(value, str) and len(value) == PAIR_ID_LENGTH
            and all(c in "0123456789abcdef" for c in value))


def new_pair_id():
    return secrets.token_hex(PAIR_ID_LENGTH // 2)


def feature_file_pair_id(features, feafn):
    """The pair id of an open HDF5 feature file (None in files from before
    pair ids); a malformed one raises ValueError naming `feafn`."""
    value = features.attrs.get(PAIR_ID_KEY)
    if value is None:
        return None
    if isinstance(value, bytes):
        value = value.decode("ascii", "replace")
    if not _is_pair_id(value):
        raise ValueError(f"{feafn}: attribute \"{PAIR_ID_KEY}\" must be {PAIR_ID_LENGTH} hexadecimal "
                         f"digits, found {value!r}")
    return value


def check_pair(feature_pair_id, dictionaries, feafn, dictsfn):
    """Refuses (ValueError) a feature file and a Dictionaries file that were
    not written together; two files from before pair ids pass."""
    if feature_pair_id != dictionaries.pair_id:
        raise ValueError(f"{feafn} and {dictsfn} are not one pair: the Dictionaries file was written by "
                         f"another extraction (pair id {dictionaries.pair_id} against "
                         f"{feature_pair_id}); extract the features again to get a matching pair")


# ----------------------------------------------------------- featurisation

def _positive_seconds(time_resolution):
    if (isinstance(time_resolution, bool) or not isinstance(time_resolution, numbers.Real)
            or not math.isfinite(time_resolution) or time_resolution <= 0):
        raise ValueError(f"time_resolution must be a positive number of seconds, "
                         f"found {time_resolution!r}")
    return float(time_resolution)


def _count(value, name, minimum):
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, found {value!r}")
    value = operator.index(value)
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, found {value}")
    return value


def featurize(alerts, dictionaries, *, timefield, time_resolution, start, num_steps):
    """Symbols of one datacenter's `alerts` over `num_steps` steps from `start`.

    Returns an int32 array (num_steps, len(dictionaries.fields)); step k
    covers [start + k*time_resolution, start + (k+1)*time_resolution). A step
    without alerts is all 0; of several alerts in one step the latest wins,
    ties going to the id text that sorts last. Alerts outside the steps are
    ignored.
    """
    resolution = _positive_seconds(time_resolution)
    num_steps = _count(num_steps, "num_steps", 0)
    start = float(start)
    if not math.isfinite(start):
        raise ValueError(f"start must be finite, found {start!r}")
    chosen = {}
    for alert in alerts:
        seconds = alert_timestamp(alert, timefield)
        step = math.floor((seconds - start) / resolution)
        if 0 <= step < num_steps:
            rank = (seconds, str(alert.get("id")))
            if step not in chosen or rank > chosen[step][0]:
                chosen[step] = (rank, alert)
    symbols = np.zeros((num_steps, len(dictionaries.fields)), dtype=SYMBOL_DTYPE)
    for step, (_, alert) in chosen.items():
        symbols[step] = [dictionaries.symbol(field, alert.get(field))
                         for field in dictionaries.fields]
    return symbols


# --------------------------------------------------------------- extraction

@dataclass(frozen=True)
class Extraction:
    """What `extract_features` wrote."""
    feature_file: str
    dictionaries_file: str
    train_samples: int
    dev_samples: int
    input_descr: list


def _feature_fields(fields):
    if isinstance(fields, str):
        raise TypeError("fields must be a list of field names, not one text")
    fields = list(fields)
    if not fields or not all(isinstance(field, str) and field for field in fields):
        raise ValueError(f"fields must be a non-empty list of field names, found {fields!r}")
    if len(set(fields)) != len(fields):
        raise ValueError(f"fields must be distinct, found {fields!r}")
    return fields


def datacenter_samples(alerts, dictionaries, *, timefield, time_resolution, seq_length):
    """Every `seq_length`-step piece of one datacenter's step grid that holds
    an alert, in time order: (pieces, seq_length, fields) symbols."""
    resolution = _positive_seconds(time_resolution)
    steps = [math.floor(alert_timestamp(alert, timefield) / resolution) for alert in alerts]
    num_fields = len(dictionaries.fields)
    if not steps:
        return np.zeros((0, seq_length, num_fields), dtype=SYMBOL_DTYPE)
    # The grid reaches seq_length steps beyond the first and last alert, so
    # every alert appears at every position of some piece (one step more than
    # needed, so that rounding of fractional resolutions loses no alert; the
    # pieces this adds hold no alert and are dropped).
    first = min(steps) - seq_length
    num_steps = max(steps) + seq_length + 1 - first
    grid = featurize(alerts, dictionaries, timefield=timefield, time_resolution=resolution,
                     start=first * resolution, num_steps=num_steps)
    pieces = np.lib.stride_tricks.sliding_window_view(grid, seq_length, axis=0)
    pieces = pieces.transpose(0, 2, 1)  # (piece, step, field)
    return np.ascontiguousarray(pieces[(pieces != NO_ALERT_SYMBOL).any(axis=(1, 2))])


def _split(num_samples, dev_fraction, seed):
    """Positions of the training and the dev samples, each ascending."""
    order = np.random.default_rng(seed).permutation(num_samples)
    num_dev = round(num_samples * dev_fraction)
    if dev_fraction > 0 and num_samples >= 2:  # neither partition left empty
        num_dev = min(max(num_dev, 1), num_samples - 1)
    return np.sort(order[num_dev:]), np.sort(order[:num_dev])


def _current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_atomically(path, write):
    """Calls write(temporary path) for a temporary file next to `path`, then
    renames it into place: `path` ends up whole or untouched, and once this
    returns the rename itself survives a crash (the folder is synced)."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".",
                                         suffix=".tmp")
    try:
        # mkstemp makes the file private; the finished file gets the
        # permissions any new file of this user would (the umask's).
        os.fchmod(handle, 0o666 & ~_current_umask())
    finally:
        os.close(handle)
    try:
        write(temporary)
        with open(temporary, "rb") as written:
            os.fsync(written.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    directory = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def extract_features(alertfn, feafn, *, fields, seq_length, time_resolution,
                     timefield="timestamp", dev_fraction=0.2, seed=0):
    """Writes the HDF5 feature file `feafn` and its Dictionaries file
    `feafn` + ".dicts.json" from the Alert file `alertfn`; returns an
    Extraction with the paths and sample counts."""
    fields = _feature_fields(fields)
    seq_length = _count(seq_length, "seq_length", 1)
    resolution = _positive_seconds(time_resolution)
    if (isinstance(dev_fraction, bool) or not isinstance(dev_fraction, numbers.Real)
            or not 0 <= dev_fraction < 1):
        raise ValueError(f"dev_fraction must be a number in [0, 1), found {dev_fraction!r}")

    alerts = read_alert_file(alertfn, timefield=timefield)
    if not alerts:
        raise ValueError(f"{alertfn}: holds no alerts to extract features from")
    dictionaries = build_dictionaries(alerts, fields)
    by_datacenter = {}
    for alert in alerts:
        by_datacenter.setdefault(alert["datacenter"], []).append(alert)
    samples = np.concatenate([
        datacenter_samples(by_datacenter[datacenter], dictionaries, timefield=timefield,
                           time_resolution=resolution, seq_length=seq_length)
        for datacenter in sorted(by_datacenter)])
    train, dev = _split(len(samples), dev_fraction, seed)
    descr = dictionaries.input_descr
    pair_id = new_pair_id()

    def write_features(path):
        with h5py.File(path, "w") as features:
            features.attrs[PAIR_ID_KEY] = pair_id
            for key, rows in ((TRAINSET_X_KEY, train), (TRAINSET_Y_KEY, train),
                              (DEVSET_X_KEY, dev), (DEVSET_Y_KEY, dev)):
                features.create_dataset(key, data=samples[rows])
            features.create_dataset(TRAINSET_DESCR_KEY, data=json.dumps(descr))

    def write_dictionaries(path):
        with open(path, "w", encoding="utf-8") as stream:
            json.dump({"fields": dictionaries.fields, "symbols": dictionaries.symbols,
                       PAIR_ID_KEY: pair_id}, stream, indent=1, ensure_ascii=False)

    feafn = os.fspath(feafn)
    write_atomically(feafn, write_features)
    write_atomically(dictionaries_path(feafn), write_dictionaries)
    return Extraction(feafn, dictionaries_path(feafn), len(train), len(dev), descr)


# ------------------------------------------------------------------ command

def _positive_number(text):
    try:
        return _positive_seconds(float(text))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive number, found {text!r}") from None


def main(argv=None):
    name = __spec__.name if __spec__ is not None else "feature_extraction"
    parser = argparse.ArgumentParser(
        prog=f"python -m {name}",
        description="Turn an alert file into an HDF5 feature file and its dictionaries file.")
    parser.add_argument("alertfn", help="JSON alert file")
    parser.add_argument("feafn", help="HDF5 feature file to write (dictionaries go to "
                                      "FEAFN.dicts.json)")
    parser.add_argument("--fields", required=True,
                        help="comma-separated alert fields to make features of")
    parser.add_argument("--seq-length", type=int, required=True, help="steps per sample")
    parser.add_argument("--time-resolution", type=_positive_number, required=True,
                        help="seconds per step")
    parser.add_argument("--timefield", default="timestamp",
                        help="alert field holding the timestamp (default: timestamp)")
    parser.add_argument("--dev-fraction", type=float, default=0.2,
                        help="fraction of the samples that form the dev partition (default: 0.2)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the dev split (default: 0)")
    args = parser.parse_args(argv)
    try:
        result = extract_features(
            args.alertfn, args.feafn, fields=[f.strip() for f in args.fields.split(",")],
            seq_length=args.seq_length, time_resolution=args.time_resolution,
            timefield=args.timefield, dev_fraction=args.dev_fraction, seed=args.seed)
    except (OSError, ValueError) as error:
        print(f"ERROR: {error}", file=sys.stderr)
        return 1
    print(f"INFO: Wrote {result.train_samples} training and {result.dev_samples} dev samples "
          f"of {args.seq_length} steps to {result.feature_file}")
    print(f"INFO: Dictionaries in {result.dictionaries_file}; input_descr={result.input_descr}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
