"""Feature extraction: turns an alert file into the HDF5 feature file that
the autoencoder trainer reads, and the Dictionaries file that maps alert
values to symbols.

Alert file: a JSON list of flat alert objects. Each has a unique "id" (text
or integer), a timestamp under the field the caller names `timefield`
(ISO-8601 text, UTC when it carries no zone, or POSIX seconds), a
"datacenter" (text) and the categorical fields the features are made of.
Values are JSON scalars; a feature field an alert lacks counts as null.
Messages name an alert by its id, as text; one without a usable id by its
place in the list, counted from 0.

Dictionaries file (`<feature file>.dicts.json`):
    {"fields": [...], "symbols": {field: {value text: symbol, ...}, ...}}
Symbol 0 means "no alert in this step", 1 "value not in the dictionary";
known values count from 2, in the sorted order of their texts. A value's
text is the string itself, or the JSON text of any other value (3 -> "3",
true -> "true", null -> "null"). Cardinality of a field = map size + 2.

Featurisation (`featurize`, shared by this extraction and the search engine
so that training and search see the same symbols): one datacenter's alerts
binned into steps of `time_resolution` seconds (step k covers
[k*resolution, (k+1)*resolution), aligned to the epoch) and laid out as a
sequence of positions, losslessly: the alerts of one step follow each other
as consecutive positions, in (time, id text) order, so no alert hides
another; a step without alerts is one all-0 position, so gaps still show.
A run of more than `gap_cap` empty steps keeps only `gap_cap` empty
positions (its first and last steps), so the sequence grows with the
alerts, never with the time between them. Each position keeps its step.

Samples (`extract_features`): for each datacenter, every `seq_length`-position
piece of its sequence (stride one position, reaching `seq_length` - 1 empty
steps beyond its first and last alert) that holds at least one alert;
capping the empty runs at `seq_length` loses none of them. A seeded random
`dev_fraction` (strictly between 0 and 1) of the samples forms the dev
partition, the rest the training partition, each kept in
datacenter-then-time order. Targets are the inputs.

Command:
    python -m corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_extraction \\
        ALERTFN FEAFN --fields F1,F2 --seq-length N --time-resolution SECONDS
"""
import argparse
import contextlib
import datetime as _datetime
import errno
import itertools
import json
import math
import numbers
import operator
import os
import re
import secrets
import stat
import sys
from dataclasses import dataclass

import h5py
import numpy as np

from corvane import _paths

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

# Timestamps are dates of years 1 to 9999 (what ISO-8601 text can write):
# POSIX seconds in [FIRST_SECOND, END_SECOND).
FIRST_SECOND = -62_135_596_800      # 0001-01-01T00:00:00Z
END_SECOND = 253_402_300_800        # 10000-01-01T00:00:00Z
_EPOCH = _datetime.datetime(1970, 1, 1, tzinfo=_datetime.timezone.utc)
_FIRST_DELTA = _datetime.timedelta(seconds=FIRST_SECOND)
_END_DELTA = _datetime.timedelta(seconds=END_SECOND)
_ONE_SECOND = _datetime.timedelta(seconds=1)


def read_alert_file(path, *, timefield=None):
    """Reads the Alert file at `path` and returns its alerts (a list of dicts).

    Checks that each alert is a flat object with a unique "id" and a text
    "datacenter"; with `timefield`, also that each carries a readable
    timestamp there. Malformed content raises ValueError naming the file.
    """
    alerts = _read_alerts(path)
    if timefield is not None:
        _times_of_file(path, alerts, timefield)
    return alerts


def read_alerts_and_times(path, timefield, *, digest=None):
    """(alerts, their times in POSIX seconds as a float64 array): the Alert
    file read and checked as by read_alert_file, each timestamp parsed once.
    `digest` (a hashlib object), when given, is updated with the very bytes
    that were parsed."""
    alerts = _read_alerts(path, digest)
    return alerts, _times_of_file(path, alerts, timefield)


def _read_alerts(path, digest=None):
    content = _regular_file_content(path, "alert file")
    if digest is not None:
        digest.update(content)
    try:
        alerts = json.loads(content)
    except ValueError as error:  # bad JSON or bad UTF-8
        raise ValueError(f"{path}: not a JSON alert file ({error})") from None
    except RecursionError:
        raise ValueError(f"{path}: not a JSON alert file (values nested deeper than the reader follows; "
                         "an alert file is one list of flat objects)") from None
    if not isinstance(alerts, list):
        raise ValueError(f"{path}: expected a JSON list of alert objects, "
                         f"found {type(alerts).__name__}")
    if not _well_formed(alerts):
        _first_fault(path, alerts)
    if _may_hold_lone_surrogates(content):
        _refuse_lone_surrogates(path, alerts)
    return alerts


def _regular_file_content(path, what):
    """The bytes of the file at `path`; ValueError naming it when it is a
    FIFO, socket or device, refused by the open descriptor without waiting
    on it. At most the bytes it held when opened are read."""
    try:
        return _paths.read_file(path, what)
    except ValueError as error:
        if "must be a regular file, found" not in str(error):
            raise
        kind = str(error).rsplit(", ", 1)[-1]  # "a FIFO", "a character device", ...
    raise ValueError(f"{path}: the {what} is {kind}, not a regular file")


# A lone surrogate gets into the parsed texts only through a \uD800-\uDFFF
# escape, or through surrogates encoded as bytes, which the JSON reader
# decodes leniently (ED A0-BF in UTF-8; any file in UTF-16 or UTF-32).
_SURROGATE_MARKS = re.compile(rb"\\u[dD][89abcdefABCDEF]|\xed[\xa0-\xbf]")


def _may_hold_lone_surrogates(content):
    if json.detect_encoding(content) not in ("utf-8", "utf-8-sig"):
        return True
    # Two plain byte searches spare most files the slower pattern search.
    return (b"\\u" in content or b"\xed" in content) and _SURROGATE_MARKS.search(content) is not None


def _refuse_lone_surrogates(path, alerts):
    """Raises ValueError naming the first alert that holds text UTF-8 cannot
    hold (a lone surrogate), in a field's name or value, the id included:
    nothing downstream (the Dictionaries file, the search engine's cache)
    could write it."""
    try:
        json.dumps(alerts, ensure_ascii=False).encode("utf-8")
        return
    except UnicodeEncodeError:
        pass
    for alert in alerts:
        for field, value in alert.items():
            if not _encodable(field):
                raise ValueError(f"{path}: {_alert_name(alert)}: the field name {field!r} is text "
                                 "UTF-8 cannot hold")
            if isinstance(value, str) and not _encodable(value):
                raise ValueError(f"{path}: {_alert_name(alert)}: field {field!r} holds the value "
                                 f"{_short(value)}, which UTF-8 cannot hold")


def _encodable(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _well_formed(alerts):
    """Whether every alert passes the checks of _first_fault, found a check
    at a time over all alerts (the per-alert loop finds which one fails)."""
    if not set(map(type, alerts)) <= {dict}:
        return False
    value_types = set(map(type, itertools.chain.from_iterable(map(dict.values, alerts))))
    if dict in value_types or list in value_types:
        return False
    ids = _column(alerts, "id")
    id_types = set(map(type, ids))
    if not id_types <= {str, int}:
        return False
    if len(set(ids) if id_types == {str} else {alert_id if type(alert_id) is str else str(alert_id)
                                                for alert_id in ids}) != len(ids):
        return False
    return set(map(type, _column(alerts, "datacenter"))) <= {str}


def _column(alerts, field):
    """Each alert's value of `field` (None where it lacks it)."""
    return list(map(dict.get, alerts, itertools.repeat(field)))


def _usable_id(alert_id):
    return isinstance(alert_id, (str, int)) and not isinstance(alert_id, bool)


def _alert_name(alert, position=None):
    """How messages name an alert: by its id as text (7 and "7" are one id),
    `alert '7'`; one without a usable id by its place in the list, counted
    from 0, `alert at position 3` (when the place is not known, as such)."""
    alert_id = alert.get("id") if isinstance(alert, dict) else None
    if _usable_id(alert_id):
        return f"alert {_short(alert_id if isinstance(alert_id, str) else _integer_text(alert_id))}"
    return "alert without a usable id" if position is None else f"alert at position {position}"


def _integer_text(value):
    try:
        return str(value)
    except ValueError:  # more digits than Python prints
        return _short(value)


def _first_fault(path, alerts):
    """Raises ValueError naming the first malformed alert."""
    seen_ids = {}
    for position, alert in enumerate(alerts):
        where = f"{path}: {_alert_name(alert, position)}"
        if not isinstance(alert, dict):
            raise ValueError(f"{where}: expected an object, found {type(alert).__name__}")
        alert_id = alert.get("id")
        if not _usable_id(alert_id):
            raise ValueError(f"{where}: \"id\" must be text or an integer, found {_short(alert_id)}")
        # Ids are compared as text so that 7 and "7" cannot both name alerts.
        id_text = _integer_text(alert_id)
        if id_text in seen_ids:
            raise ValueError(f"{where}: the id names two alerts, at positions {seen_ids[id_text]} "
                             f"and {position}")
        seen_ids[id_text] = position
        for field, value in alert.items():
            if isinstance(value, (dict, list)):
                raise ValueError(f"{where}: field {field!r} holds a nested value; "
                                 "alerts must be flat objects")
        if not isinstance(alert.get("datacenter"), str):
            raise ValueError(f"{where}: \"datacenter\" must be text, "
                             f"found {_short(alert.get('datacenter'))}")


def _times_of_file(path, alerts, timefield):
    try:
        return alert_times(alerts, timefield)
    except ValueError as error:
        raise ValueError(f"{path}: {error}") from None


def alert_times(alerts, timefield):
    """The alerts' times in POSIX seconds (float64 array); ValueError naming
    the first alert without a readable date. The common forms (POSIX
    seconds, and ISO text of whole seconds in UTC or with an offset) are
    read all at once; any other goes through alert_timestamp."""
    # A missing field reads as None, which only alert_timestamp handles (and names).
    values = _column(alerts, timefield)
    times = np.full(len(values), np.nan)
    if set(map(type, values)) <= {str}:
        numeric, texts, text_values = [], np.arange(len(values)), values
    else:
        numeric = [k for k, value in enumerate(values) if type(value) is int or type(value) is float]
        texts = np.array([k for k, value in enumerate(values) if type(value) is str], dtype=np.int64)
        text_values = [values[k] for k in texts]
    if numeric:
        try:
            seconds = np.array([values[k] for k in numeric], dtype=np.float64)
        except OverflowError:  # an integer beyond any float: alert_timestamp names it
            seconds = np.full(len(numeric), np.nan)
        # Integers in range are exact as floats, so the bounds hold exactly.
        seconds[~((seconds >= FIRST_SECOND) & (seconds < END_SECOND))] = np.nan
        times[numeric] = seconds
    if len(texts):
        lengths = np.fromiter(map(len, text_values), np.int64, len(text_values))
        common = np.isin(lengths, _ISO_LENGTHS)
        if not common.all():
            texts, lengths = texts[common], lengths[common]
            text_values = [text_values[k] for k in np.flatnonzero(common)]
        times[texts] = _iso_seconds(text_values, lengths)
    for k in np.flatnonzero(np.isnan(times)):
        times[k] = _timestamp(alerts[k], timefield, _alert_name(alerts[k], k))
    return times


# ISO text of whole seconds: "YYYY-MM-DDTHH:MM:SS" then nothing (UTC), "Z",
# or an offset "+HH:MM" / "-HH:MM".
_ISO_LENGTHS = (19, 20, 25)
_MARKS = {4: "-", 7: "-", 10: "T", 13: ":", 16: ":"}


def _iso_seconds(texts, lengths):
    """POSIX seconds of ISO texts of the common forms (NaN for any other,
    or for a date out of range), by whole-array arithmetic; `lengths` are
    theirs, each one of _ISO_LENGTHS."""
    try:
        characters = np.array(texts, dtype="S25").view(np.uint8)
    except UnicodeEncodeError:  # not ASCII: one wide character a code point
        characters = np.array(texts, dtype="U25").view(np.uint32)
    characters = characters.reshape(len(texts), 25)
    good = np.ones(len(texts), dtype=bool)
    for column, mark in _MARKS.items():
        good &= characters[:, column] == ord(mark)

    def chars(column):
        return characters[:, column].astype(np.int64)

    def number(first, width):
        value = np.zeros(len(texts), np.int64)
        for column in range(first, first + width):
            digit = chars(column) - ord("0")
            good[(digit < 0) | (digit > 9)] = False
            value = value * 10 + digit
        return value
    year, month, day = number(0, 4), number(5, 2), number(8, 2)
    hour, minute, second = number(11, 2), number(14, 2), number(17, 2)
    leap = (year % 4 == 0) & ((year % 100 != 0) | (year % 400 == 0))
    month_days = np.array([0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31])[np.clip(month, 0, 12)]
    month_days = month_days + (leap & (month == 2))
    good &= ((year >= 1) & (month >= 1) & (month <= 12) & (day >= 1) & (day <= month_days)
             & (hour < 24) & (minute < 60) & (second < 60))
    # Days since the epoch of the proleptic Gregorian date (civil-from-days inverted).
    y = year - (month <= 2)
    era = np.floor_divide(y, 400)
    year_of_era = y - era * 400
    day_of_year = (153 * (month + np.where(month > 2, -3, 9)) + 2) // 5 + day - 1
    day_of_era = year_of_era * 365 + year_of_era // 4 - year_of_era // 100 + day_of_year
    seconds = (era * 146097 + day_of_era - 719468) * 86400 + hour * 3600 + minute * 60 + second
    zone = chars(19)
    good &= (lengths != 20) | (zone == ord("Z"))
    offset = lengths == 25
    if offset.any():
        good_before = good.copy()
        hours, minutes = number(20, 2), number(23, 2)  # also clears `good` of texts without them
        good[~offset] = good_before[~offset]
        good &= ~offset | (((zone == ord("+")) | (zone == ord("-"))) & (chars(22) == ord(":"))
                           & (hours < 24) & (minutes < 60))
        seconds = seconds - np.where(offset, np.where(zone == ord("-"), -1, 1) * (hours * 3600 + minutes * 60), 0)
    good &= (seconds >= FIRST_SECOND) & (seconds < END_SECOND)
    return np.where(good, seconds.astype(np.float64), np.nan)


def reason_of(error):
    """What a message shows of a failure: its text, or its type when it has none."""
    return str(error) or type(error).__name__


def _short(value, limit=60):
    try:
        text = repr(value)
    except ValueError:  # an integer of more digits than Python prints
        return f"<an integer of {value.bit_length()} bits>"
    return text if len(text) <= limit else text[:limit] + "..."


def alert_timestamp(alert, timefield):
    """The alert's time in POSIX seconds (float); ISO text without a zone is
    UTC. A value that is no date of years 1 to 9999 raises ValueError."""
    return _timestamp(alert, timefield, _alert_name(alert))


def _timestamp(alert, timefield, name):
    """alert_timestamp, its messages naming the alert `name`."""
    if timefield not in alert:
        raise ValueError(f"{name} has no {timefield!r} field")
    value = alert[timefield]
    if isinstance(value, str):
        try:
            moment = _datetime.datetime.fromisoformat(value.strip())
        except ValueError:
            raise ValueError(f"{name}: {timefield} {_short(value)} "
                             "is not ISO-8601 text") from None
        if moment.tzinfo is None:
            moment = moment.replace(tzinfo=_datetime.timezone.utc)
        # Checked on the exact time since the epoch: the float rounds the
        # last microseconds of the year 9999 up to END_SECOND.
        since_epoch = moment - _EPOCH
        in_range = _FIRST_DELTA <= since_epoch < _END_DELTA
        seconds = since_epoch / _ONE_SECOND if in_range else math.nan
    elif isinstance(value, numbers.Real) and not isinstance(value, bool):
        # Compared before any conversion: an integer too large for a float
        # is refused like any other date out of range.
        seconds = float(value) if FIRST_SECOND <= value < END_SECOND else math.nan
    else:
        raise ValueError(f"{name}: {timefield} must be ISO-8601 text "
                         f"or POSIX seconds, found {_short(value)}")
    if not FIRST_SECOND <= seconds <= END_SECOND:  # also refuses NaN
        raise ValueError(f"{name}: {timefield} {_short(value)} is no date "
                         "of the years 1 to 9999")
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
    return _dictionaries_of({field: value_texts(alerts, field) for field in fields})


def _dictionaries_of(texts):
    """Dictionaries of the value texts per field ({field: [text, ...]})."""
    return Dictionaries(list(texts), {field: {text: FIRST_VALUE_SYMBOL + k for k, text in enumerate(sorted(set(column)))}
                                      for field, column in texts.items()})


def value_texts(alerts, field):
    """value_text of each alert's value of `field` (null where it lacks it)."""
    values = _column(alerts, field)
    if set(map(type, values)) <= {str}:
        return values
    memo = {}  # JSON texts of the integers, booleans and null seen
    texts = []
    for value in values:
        kind = type(value)
        if kind is str:
            texts.append(value)
        elif kind is float:  # not memoised: 0.0 and -0.0 are equal keys of other texts
            texts.append(json.dumps(value))
        else:
            key = (kind, value)
            text = memo.get(key)
            if text is None:
                text = memo[key] = json.dumps(value)
            texts.append(text)
    return texts


def dictionaries_path(feafn):
    return os.fspath(feafn) + DICTIONARIES_SUFFIX


def read_dictionaries(path, *, digest=None):
    """Reads a Dictionaries file; malformed content raises ValueError naming it.
    `digest` (a hashlib object), when given, is updated with the very bytes
    that were parsed."""
    content = _regular_file_content(path, "dictionaries file")
    if digest is not None:
        digest.update(content)
    try:
        content = json.loads(content)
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
# Files of other tools, or from before pair ids, carry none and pass.

PAIR_ID_KEY = "pair_id"
PAIR_ID_LENGTH = 32


def _is_pair_id(value):
    return (isinstance(value, str) and len(value) == PAIR_ID_LENGTH
            and all(c in "0123456789abcdef" for c in value))


def new_pair_id():
    return secrets.token_hex(PAIR_ID_LENGTH // 2)


def feature_file_pair_id(features):
    """The pair id of an open HDF5 feature file, or None when it carries no
    pair id of an extraction's (an attribute of that name of any other form
    is another tool's)."""
    value = features.attrs.get(PAIR_ID_KEY)
    if isinstance(value, bytes):
        value = value.decode("ascii", "replace")
    return value if _is_pair_id(value) else None


def dictionaries_pair_id(content):
    """The pair id in a Dictionaries file's content (bytes), or None when it
    carries none: a file of any other form is another tool's, not damage."""
    try:
        parsed = json.loads(content)
    except (ValueError, RecursionError):  # not JSON, not text, or nested past the parser
        return None
    value = parsed.get(PAIR_ID_KEY) if isinstance(parsed, dict) else None
    return value if _is_pair_id(value) else None


def check_pair(features, feafn, dictionaries_content, dictsfn):
    """Refuses (ValueError naming both files) an open feature file and a
    Dictionaries file's content that carry the pair ids of two different
    extractions; a file that carries none passes."""
    feature_id, dictionaries_id = feature_file_pair_id(features), dictionaries_pair_id(dictionaries_content)
    if feature_id is not None and dictionaries_id is not None and feature_id != dictionaries_id:
        raise ValueError(f"{feafn} and {dictsfn} are not one pair: the Dictionaries file was written by "
                         f"another extraction (pair id {dictionaries_id} against {feature_id}); "
                         "extract the features again to get a matching pair")


# --------------------------------------------------------- recorded settings
# The extraction records the step length and the sample length it used as
# root attributes of the feature file, so the packager can refuse settings
# that contradict them. Older files and other tools' carry none and pass.

TIME_RESOLUTION_KEY = "time_resolution"
SEQ_LENGTH_KEY = "seq_length"


def recorded_time_resolution(features):
    """The seconds per step recorded in an open HDF5 feature file, as a
    float, or None when it records none (or a value of another form, which
    is another tool's)."""
    value = features.attrs.get(TIME_RESOLUTION_KEY)
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
        return None
    return float(value)


# ----------------------------------------------------------- featurisation

# Steps are counted in int64: a resolution finer than a microsecond (finer
# than a timestamp tells apart) or coarser than the whole span of dates, or
# pieces longer than a 32-bit count, are refused before any arithmetic.
MIN_TIME_RESOLUTION = 1e-6
MAX_TIME_RESOLUTION = float(END_SECOND - FIRST_SECOND)
MAX_SEQ_LENGTH = 2 ** 31 - 1


def check_time_resolution(value, name="time_resolution"):
    """`value` as float seconds per step; ValueError naming `name` when it is
    no number from MIN_TIME_RESOLUTION to MAX_TIME_RESOLUTION."""
    if (isinstance(value, bool) or not isinstance(value, numbers.Real)
            or not MIN_TIME_RESOLUTION <= value <= MAX_TIME_RESOLUTION):  # also refuses NaN
        raise ValueError(f"{name} must be a number of seconds from {MIN_TIME_RESOLUTION:g} "
                         f"to {MAX_TIME_RESOLUTION:.0f}, found {_short(value)}")
    return float(value)


def check_seq_length(value, name="seq_length"):
    """`value` as an int from 1 to MAX_SEQ_LENGTH; TypeError when it is no
    integer, ValueError naming `name` when it is out of range."""
    value = _count(value, name, 1)
    if value > MAX_SEQ_LENGTH:
        raise ValueError(f"{name} must be at most {MAX_SEQ_LENGTH}, found {_short(value)}")
    return value


def _count(value, name, minimum):
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, found {value!r}")
    value = operator.index(value)
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, found {_short(value)}")
    return value


def _step(value, name):
    value = operator.index(value)
    if not -2 ** 62 <= value <= 2 ** 62:
        raise ValueError(f"{name} {_short(value)} is beyond the steps of any date")
    return value


@dataclass(frozen=True, eq=False)
class StepSequence:
    """Alerts as a sequence of positions: `symbols` int32 (positions,
    fields), all 0 where a position holds no alert, and `steps` int64
    (positions,), the grid step of each position, nondecreasing."""
    symbols: np.ndarray
    steps: np.ndarray

    def __len__(self):
        return len(self.steps)

    def holds_alert(self):
        """Per position, whether it holds an alert (no alert's symbols are all 0)."""
        return (self.symbols != NO_ALERT_SYMBOL).any(axis=1)

    def laid_out(self, first_step=None, last_step=None, gap_cap=None):
        """This sequence's alerts over the steps first_step to last_step
        (inclusive; by default those of its first and last alert): alerts
        outside are left out, each step without alerts becomes one empty
        position, and of a run of more than `gap_cap` (None: no limit) such
        steps only its first ceil(gap_cap / 2) and last floor(gap_cap / 2)
        are kept. So every distinct piece of up to `gap_cap` positions
        survives, and every one of up to ceil(gap_cap / 2) positions at its
        own steps; a longer run only repeats the all-empty piece."""
        holds = self.holds_alert()
        symbols, steps = self.symbols[holds], self.steps[holds]
        if first_step is None or last_step is None:
            if not len(steps):
                return StepSequence(symbols, steps)
            first_step = steps[0] if first_step is None else first_step
            last_step = steps[-1] if last_step is None else last_step
        first_step, last_step = _step(first_step, "first_step"), _step(last_step, "last_step")
        if gap_cap is not None:
            gap_cap = _count(gap_cap, "gap_cap", 1)
        inside = (steps >= first_step) & (steps <= last_step)
        symbols, steps = symbols[inside], steps[inside]
        occupied = np.unique(steps)
        # The runs of steps without alerts: before, between and after the occupied steps.
        run_first = np.concatenate([[first_step], occupied + 1])
        run_end = np.concatenate([occupied, [last_step + 1]])
        lengths = np.maximum(run_end - run_first, 0)
        if gap_cap is None:
            head, tail = lengths, np.zeros_like(lengths)
        else:
            capped = lengths > gap_cap
            head = np.where(capped, (gap_cap + 1) // 2, lengths)
            tail = np.where(capped, gap_cap // 2, 0)
        empty_steps = _ranges(np.concatenate([run_first, run_end - tail]), np.concatenate([head, tail]))
        all_steps = np.concatenate([steps, empty_steps])
        # Stable: the alerts of one step keep their order, ahead of no empty step (none shares it).
        order = np.argsort(all_steps, kind="stable")
        all_symbols = np.zeros((len(all_steps), self.symbols.shape[1]), SYMBOL_DTYPE)
        all_symbols[:len(steps)] = symbols
        return StepSequence(all_symbols[order], all_steps[order])

    def pieces(self, length):
        """Every `length`-position piece, stride one position: a read-only
        view (pieces, length, fields)."""
        if len(self) < length:
            return np.zeros((0, length, self.symbols.shape[1]), SYMBOL_DTYPE)
        return np.lib.stride_tricks.sliding_window_view(self.symbols, length, axis=0).transpose(0, 2, 1)

    def alert_piece_starts(self, length):
        """The first positions of the `length`-position pieces that hold an alert."""
        if len(self) < length:
            return np.zeros(0, np.int64)
        seen = np.concatenate([[0], np.cumsum(self.holds_alert(), dtype=np.int64)])
        return np.flatnonzero(seen[length:] > seen[:-length])


def _ranges(starts, lengths):
    """The concatenation of range(start, start + length) over the pairs (int64)."""
    lengths = np.asarray(lengths, np.int64)
    total = int(lengths.sum())
    offsets = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    return np.repeat(np.asarray(starts, np.int64) - offsets, lengths) + np.arange(total, dtype=np.int64)


def _symbols_of(texts, dictionaries):
    """The symbols (alerts, fields) of the value texts per field."""
    table = np.empty((len(texts[dictionaries.fields[0]]), len(dictionaries.fields)), SYMBOL_DTYPE)
    for j, field in enumerate(dictionaries.fields):
        table[:, j] = np.fromiter(map(dictionaries.symbols[field].get, texts[field],
                                      itertools.repeat(UNKNOWN_VALUE_SYMBOL)), SYMBOL_DTYPE, len(table))
    return table


def alert_sequence(alerts, dictionaries, *, timefield, time_resolution, times=None):
    """The alerts alone as a StepSequence, one position each, in (time, id
    text) order; `times` (their POSIX seconds, if already parsed) saves
    parsing the timestamps again."""
    resolution = check_time_resolution(time_resolution)
    if times is None:
        times = alert_times(alerts, timefield)
    times = np.asarray(times, dtype=np.float64)
    if times.shape != (len(alerts),):
        raise ValueError(f"times must hold one number per alert ({len(alerts)}), found shape {times.shape}")
    symbols = _symbols_of({field: value_texts(alerts, field) for field in dictionaries.fields}, dictionaries)
    return _sequence(symbols, times, [alert.get("id") for alert in alerts], resolution)


def _sequence(symbols, times, ids, resolution, rows=None):
    """The StepSequence of alerts given by their symbols, times and ids (of
    all alerts, picked by `rows` when given)."""
    if len(times) and not ((times >= FIRST_SECOND) & (times <= END_SECOND)).all():
        raise ValueError("times must be POSIX seconds of dates of the years 1 to 9999")
    order = np.argsort(times, kind="stable")
    ordered = times[order]
    # Alerts of equal times go in id text order: only those runs are sorted by text.
    tied = np.flatnonzero(ordered[1:] == ordered[:-1])
    if len(tied):
        run_starts = tied[np.concatenate([[True], tied[1:] != tied[:-1] + 1])]
        run_ends = np.concatenate([tied[np.flatnonzero(tied[1:] != tied[:-1] + 1)], tied[-1:]]) + 2
        for begin, end in zip(run_starts, run_ends):
            order[begin:end] = sorted(order[begin:end], key=(lambda i: str(ids[i])) if rows is None
                                      else (lambda i: str(ids[rows[i]])))
    return StepSequence(symbols[order], np.floor(ordered / resolution).astype(np.int64))


def featurize(alerts, dictionaries, *, timefield, time_resolution, first_step=None, last_step=None,
              gap_cap=None, times=None):
    """The StepSequence of one datacenter's `alerts` over the grid steps
    first_step to last_step (inclusive; by default those of the first and
    last alert; step k covers [k*time_resolution, (k+1)*time_resolution)).

    Lossless: the alerts of one step are consecutive positions in (time, id
    text) order; a step without alerts is one all-0 position, and a run of
    more than `gap_cap` of them keeps only its first ceil(gap_cap / 2) and
    last floor(gap_cap / 2) steps (StepSequence.laid_out). `times`: the
    alerts' POSIX seconds, when already parsed.
    """
    return alert_sequence(alerts, dictionaries, timefield=timefield, time_resolution=time_resolution,
                          times=times).laid_out(first_step, last_step, gap_cap)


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


def check_dev_fraction(value, name="dev_fraction"):
    """`value` as a float strictly between 0 and 1; ValueError naming `name`
    otherwise. The trainer validates every run on the dev partition and
    trains on the other, so neither may be left empty by choice."""
    if (isinstance(value, bool) or not isinstance(value, numbers.Real)
            or not 0 < value < 1):  # also refuses NaN
        raise ValueError(f"{name} must be a number between 0 and 1 (both excluded: the trainer needs "
                         f"samples in both partitions), found {_short(value)}")
    return float(value)


def _refuse_output_over_input(alertfn, feafn):
    """ValueError when either file of the pair would replace the alert file,
    or the Dictionaries file is the feature file under another name: the
    same file by the path policy's rule (links, ".." and hard links alike)."""
    dictsfn = dictionaries_path(feafn)
    for output, what in ((feafn, "feature file"), (dictsfn, "Dictionaries file")):
        if _paths.input_named_by(output, [(alertfn, "the alert file")]) is not None:
            raise ValueError(f"{output}: the {what} would replace the alert file {os.fspath(alertfn)}, "
                             "which is the same file; write it elsewhere")
    if _paths.input_named_by(dictsfn, [(feafn, "the feature file")]) is not None:
        raise ValueError(f"{dictsfn}: the Dictionaries file is the feature file {feafn} under another "
                         "name (a link); remove it or write the pair elsewhere")


def _refuse_fields_no_alert_holds(alertfn, alerts, fields):
    """ValueError naming a feature field that no alert holds (a misspelt
    name would make every value null); one that only some alerts lack is
    fine, as null where they lack it."""
    for field in fields:
        if not any(field in alert for alert in alerts):
            held = sorted(set().union(*alerts))
            listed = ", ".join(map(repr, held[:20])) + (", ..." if len(held) > 20 else "")
            raise ValueError(f"{alertfn}: no alert holds the feature field {field!r}; the alerts hold {listed}")


def datacenter_samples(alerts, dictionaries, *, timefield, time_resolution, seq_length, times=None):
    """Every `seq_length`-position piece of one datacenter's step sequence
    that holds an alert, in time order: (pieces, seq_length, fields) symbols."""
    return _samples(alert_sequence(alerts, dictionaries, timefield=timefield, time_resolution=time_resolution,
                                   times=times), check_seq_length(seq_length))


def _samples(sequence, seq_length):
    if not len(sequence):
        return np.zeros((0, seq_length, sequence.symbols.shape[1]), dtype=SYMBOL_DTYPE)
    # seq_length - 1 empty steps on either side put every alert at every
    # position of some piece; a longer run of empty steps adds only pieces
    # without alerts, so capping the runs at seq_length loses no sample.
    margin = seq_length - 1
    sequence = sequence.laid_out(sequence.steps[0] - margin, sequence.steps[-1] + margin, gap_cap=seq_length)
    starts = sequence.alert_piece_starts(seq_length)
    return sequence.symbols[starts[:, None] + np.arange(seq_length)]


def _split(num_samples, dev_fraction, seed):
    """Positions of the training and the dev samples, each ascending."""
    order = np.random.default_rng(seed).permutation(num_samples)
    num_dev = round(num_samples * dev_fraction)
    if num_samples >= 2:  # neither partition left empty
        num_dev = min(max(num_dev, 1), num_samples - 1)
    return np.sort(order[num_dev:]), np.sort(order[:num_dev])


def write_atomically(path, write):
    """Calls write(temporary path) for a temporary file next to `path`, then
    renames it into place: `path` ends up whole or untouched, and once this
    returns the rename itself survives a crash (the folder is synced)."""
    write_together([(path, write)])


def write_together(files):
    """Like write_atomically for several (path, write) pairs at once: every
    temporary file is written and synced before the first rename, so a
    failed write leaves all the paths untouched, and the renames follow each
    other with nothing between them (no two files can be replaced in one
    step: a kill between two renames leaves the first file new, the rest
    old). The paths are checked first (check_targets), so that no rename
    fails after another has been made; temporaries that killed writes of
    these paths left are removed.

    The helper layer's writer does it (corvane._paths.write_together): the
    temporary of a path is `.<name>.<pid>-<16 hex digits>.tmp` beside it (a
    long name cut to fit), locked (flock) by its writer from creation until
    the rename: `write` must not take a lock of its own on it."""
    files = [(os.fspath(path), write) for path, write in files]
    check_targets([path for path, _ in files])
    _paths.write_together(files)


def _folder_of(path):
    """The folder `path` is in, as written: the kernel resolves it as it
    resolves `path` itself (a lexical normalisation would not, through a
    link or a missing folder followed by "..")."""
    return os.path.dirname(path) or os.curdir


def check_targets(paths):
    """Refuses (OSError naming it) a path that write_together could not put
    a file at by a rename: one that names no file (ends in a separator),
    whose folder is missing or no folder, that is a folder, or whose name is
    longer than its folder allows; and one it must not put a file at: a
    FIFO, socket or device, or a link to one, which a rename would take
    away from whoever uses it."""
    for path in map(os.fspath, paths):
        name, folder = os.path.basename(path), _folder_of(path)
        if name in ("", os.curdir, os.pardir):
            raise IsADirectoryError(f"{path}: names a folder, not a file to write")
        _check_folder(folder, name)
        try:
            limit = os.pathconf(folder, "PC_NAME_MAX")
        except (OSError, ValueError):
            limit = 255  # the common limit
        if len(os.fsencode(name)) > limit:
            raise OSError(errno.ENAMETOOLONG, f"{path}: the name is {len(os.fsencode(name))} bytes long, "
                                              f"more than the {limit} its folder allows")
        with contextlib.suppress(FileNotFoundError):
            if stat.S_ISDIR(os.lstat(path).st_mode):
                raise IsADirectoryError(f"{path}: is a folder; a file cannot replace it")
        kind = _paths.unreplaceable_kind(path)
        if kind is not None:
            raise OSError(f"{path}: is {kind}, which a written file never replaces; name a regular file "
                          "or a path where none exists")


def _check_folder(folder, name):
    """Refuses a missing folder, naming the first missing one on the way to
    it (as written: "nothere/.." is missing where "nothere" is), or a path
    on the way that is no folder."""
    missing, probe = None, folder
    while True:
        try:
            mode = os.stat(probe).st_mode
            break
        except (FileNotFoundError, NotADirectoryError):
            missing, parent = probe, os.path.dirname(probe)
            if parent in ("", probe):
                mode = stat.S_IFDIR  # the working folder, or the root
                break
            probe = parent
    if not stat.S_ISDIR(mode):
        raise NotADirectoryError(f"{probe}: not a folder, so {name} cannot be written in it")
    if missing is not None:
        raise FileNotFoundError(f"{missing}: no such folder, to write {name} in")


def _dictionaries_bytes(dictionaries, pair_id):
    """The Dictionaries file's content (the alert reader let in no text UTF-8
    cannot hold)."""
    return json.dumps({"fields": dictionaries.fields, "symbols": dictionaries.symbols, PAIR_ID_KEY: pair_id},
                      indent=1, ensure_ascii=False).encode("utf-8")


def extract_features(alertfn, feafn, *, fields, seq_length, time_resolution,
                     timefield="timestamp", dev_fraction=0.2, seed=0):
    """Writes the HDF5 feature file `feafn` and its Dictionaries file
    `feafn` + ".dicts.json" from the Alert file `alertfn`; returns an
    Extraction with the paths and sample counts. The two files are put in
    place together, only once both are written whole; every refusal comes
    before either is touched."""
    fields = _feature_fields(fields)
    seq_length = check_seq_length(seq_length)
    resolution = check_time_resolution(time_resolution)
    dev_fraction = check_dev_fraction(dev_fraction)
    feafn = os.fspath(feafn)
    check_targets([feafn, dictionaries_path(feafn)])
    _refuse_output_over_input(alertfn, feafn)

    alerts, times = read_alerts_and_times(alertfn, timefield)
    if not alerts:
        raise ValueError(f"{alertfn}: holds no alerts to extract features from")
    _refuse_fields_no_alert_holds(alertfn, alerts, fields)
    # Each value read once: the dictionaries and the symbols come from the same texts.
    texts = {field: value_texts(alerts, field) for field in fields}
    dictionaries = _dictionaries_of(texts)
    pair_id = new_pair_id()
    ids = _column(alerts, "id")
    dictionaries_content = _dictionaries_bytes(dictionaries, pair_id)
    symbols = _symbols_of(texts, dictionaries)
    names = _column(alerts, "datacenter")
    numbers_of = {name: number for number, name in enumerate(dict.fromkeys(names))}
    datacenter_of = np.fromiter(map(numbers_of.__getitem__, names), np.int64, len(names))
    by_datacenter = np.argsort(datacenter_of, kind="stable")
    bounds = np.searchsorted(datacenter_of[by_datacenter], np.arange(len(numbers_of) + 1))
    parts = []
    for datacenter in sorted(numbers_of):
        number = numbers_of[datacenter]
        rows = by_datacenter[bounds[number]:bounds[number + 1]]
        parts.append(_samples(_sequence(symbols[rows], times[rows], ids, resolution, rows), seq_length))
    samples = np.concatenate(parts)
    train, dev = _split(len(samples), dev_fraction, seed)
    descr = dictionaries.input_descr

    def write_features(path):
        # The temporary is already locked by write_together; HDF5's own lock would clash with it.
        with h5py.File(path, "w", locking=False) as features:
            features.attrs[PAIR_ID_KEY] = pair_id
            features.attrs[SEQ_LENGTH_KEY] = seq_length
            features.attrs[TIME_RESOLUTION_KEY] = resolution
            for x_key, y_key, rows in ((TRAINSET_X_KEY, TRAINSET_Y_KEY, train),
                                       (DEVSET_X_KEY, DEVSET_Y_KEY, dev)):
                part = samples[rows]
                features.create_dataset(x_key, data=part)
                features.create_dataset(y_key, data=part)
            features.create_dataset(TRAINSET_DESCR_KEY, data=json.dumps(descr))

    def write_dictionaries(path):
        with open(path, "wb") as stream:
            stream.write(dictionaries_content)

    write_together([(feafn, write_features), (dictionaries_path(feafn), write_dictionaries)])
    return Extraction(feafn, dictionaries_path(feafn), len(train), len(dev), descr)


# ------------------------------------------------------------------ command

def _number(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, found {text!r}") from None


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
    parser.add_argument("--seq-length", type=int, required=True,
                        help=f"positions per sample (1 to {MAX_SEQ_LENGTH})")
    parser.add_argument("--time-resolution", type=_number, required=True,
                        help=f"seconds per step ({MIN_TIME_RESOLUTION:g} to {MAX_TIME_RESOLUTION:.0f})")
    parser.add_argument("--timefield", default="timestamp",
                        help="alert field holding the timestamp (default: timestamp)")
    parser.add_argument("--dev-fraction", type=_number, default=0.2,
                        help="fraction of the samples that form the dev partition, above 0 and below 1 "
                             "(default: 0.2)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the dev split (default: 0)")
    args = parser.parse_args(argv)
    try:
        check_seq_length(args.seq_length, "--seq-length")
        check_time_resolution(args.time_resolution, "--time-resolution")
        check_dev_fraction(args.dev_fraction, "--dev-fraction")
        result = extract_features(
            args.alertfn, args.feafn, fields=[f.strip() for f in args.fields.split(",")],
            seq_length=args.seq_length, time_resolution=args.time_resolution,
            timefield=args.timefield, dev_fraction=args.dev_fraction, seed=args.seed)
    except (OSError, ValueError) as error:
        print(f"ERROR: {reason_of(error)}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f"ERROR: not enough memory for the samples of {args.seq_length} positions "
              f"from {args.alertfn}", file=sys.stderr)
        return 1
    print(f"INFO: Wrote {result.train_samples} training and {result.dev_samples} dev samples "
          f"of {args.seq_length} positions to {result.feature_file}")
    print(f"INFO: Dictionaries in {result.dictionaries_file}; input_descr={result.input_descr}")
    if result.dev_samples == 0:
        print("WARN: one sample cannot fill both partitions; the dev partition is empty, and the trainer "
              "needs a sample in each")
    return 0


if __name__ == "__main__":
    sys.exit(main())
