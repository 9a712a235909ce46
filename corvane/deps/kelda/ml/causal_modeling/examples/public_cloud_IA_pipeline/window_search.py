"""Windowed embedding search: which windows of an alert history look like an
incident's alert window with one of its alerts dropped.

Sequences, pieces and windows. The alerts of the history (those meeting
the query constraint) are laid out as the featurisation does it
(`featurize`, steps of `time_resolution` seconds aligned to whole multiples
of it since the epoch): one position per alert, the alerts of one step
consecutive in (time, id text) order, and one empty position per step
without alerts, so no alert is ever hidden by another. A piece is
`seq_length` consecutive positions, the autoencoder's input; a window of n
positions holds its n - seq_length + 1 pieces (stride one position) and is
compared as the set of their embeddings.

The incident's window holds the alerts of the `window_len` seconds before
the incident time, laid out over the grid steps that cover them: n
positions. Dropping an alert gives the sequence of the same steps without
it (n positions, or n - 1 where its step holds other alerts), whose pieces
each weigh 1 / (its number of pieces). The history is searched with windows
of the same n positions, every `subsample_search`-th position.

History layout. A run of empty steps longer than 2n - 1 keeps its first n
and last n - 1 (`history_gap_cap`). Every distinct window of n positions
survives that at its own steps, except that the all-empty windows inside
one long run are merged into the n - 1 across its middle, each reported as
the n empty steps from its first. The layout is kept as entries (a piece
and the positions in a row that hold it: a quiet run one entry), so memory
and time grow with the number of alerts and of distinct pieces, never with
the steps between them, however fine. The history's alerts and its
distinct pieces (the same for every n, as n >= seq_length) are embedded once;
the layout for a window length is made from the layout for one piece by
lengthening its quiet runs. Window starts count positions as the layout
one by one would. Pieces without alerts weigh 0 (see Weights), so a
window's terms cost what its alerts cost: the windows between two starts
where a weighted piece enters or leaves are one run, their terms made once,
and windows made of the same pieces get the very same terms (corvane._mmd
sums them exactly).

Embeddings. By default the packaged encoder embeds each alert alone: its
final state (the `BOTTLENECK_FEATURES` when a compressor was trained, else
the `HIDDEN_STATE`, c and h of every layer, joined) for a piece whose last
position holds the alert, less that of the empty piece, then whitened over
the searched history's distinct alerts: centred on their mean embedding
(the large part all alerts share, which would otherwise make a piece's
vector mostly its number of alerts), projected onto the directions they
span (those along which they do not vary are dropped, not blown up) with
unit variance along each, and scaled to a fixed spread (EncodedAlerts),
followed by one more coordinate, ALERT_COUNT_SCALE. A piece's vector is
the sum of its alerts' vectors, so windows holding the same alerts match
whatever their offsets, alerts the encoder embeds alike stay apart, and
the last coordinate counts the piece's alerts: a bounded part (at most
seq_length alerts to a piece; one alert more or less is, along it and
squared, a sixth of what two alerts lie apart) of what the shared part
made all of before centring. The experimental modes
replace the encoder: `EXP_ONE_HOT_ENCODINGS` takes the piece's one-hot input
itself (positions x fields, joined), `EXP_STATIC_EMBEDDINGS` fixed vectors
per alert value from the static configuration (format in the README): each
position's vector is the sum of the vectors of its alert's values, the piece
the join of its positions. With `pca_dim`, embeddings are projected onto the
first `pca_dim` principal axes of the searched history's pieces.

Weights. A window is compared by what its alerts carry, not by how empty
it is: each piece weighs the sum of its alerts' weights, and a piece
without alert weighs 0. An alert weighs the mean over its fields of its
values' weights, each value's from the searched history's alerts alone:
the inverse of its frequency there. Alert weights are scaled so that the
history's heaviest weighs 1 and kept at or above 1 / WEIGHT_RANGE. The
weights are worked out once per history and kept in the cache.

Distance. Windows are compared by the maximum mean discrepancy with the sum
of RBF kernels k(x, y) = sum over alphas a of exp(-a * |x - y|^2) between
their pieces weighted as above (corvane._mmd), in its biased form. That is
the squared distance between the two windows' weighted mean embeddings in
the kernel's feature space, at most 2 * (number of alphas); the distance
reported is its square root over the square root of that bound, a number in
[0, 1) (capped just below 1 for windows that share nothing at all): 0 for
windows made of the same pieces. A history window without alert is never
found, and a drop that leaves the incident's window without alert finds
nothing.

Search. For each alert of the window in turn (ordered by time, then id
text) the window without that alert is compared with every history window
(DroppedWindows: what the drops share is compared once, then each drop's
own few pieces, a batch of drops per pass over the history);
history windows that overlap the incident's own window in time take no
part, and of windows that overlap each other in time only the nearer is
ranked, so the `NEAREST_WINDOWS` results are distinct moments (a drop
that needs more candidates than a scan keeps, CANDIDATES_PER_SCAN, is
searched again past the windows that meet those chosen); a window holding
the very weighted pieces of a drop is at 0 exactly (_same_pieces);
distances within rounding of each other (windows of the same weighted
pieces in other numbers) are equal, the earlier window first. Each result
is [distance, window start, window end] in POSIX seconds: from the first
step of its first position to the end of the step of its last.

Cache file. The history's embeddings, its layouts and the alert file's alerts
are kept between start-ups in a cache file: see search_cache.

Timestamps must be dates of the years 1 to 9999; an alert file holding
another is refused with a ValueError naming the alert.

Relative paths in the package's config.json are read from the folder that
holds the package (run from there), as the packager writes them.
"""
import collections
import concurrent.futures
import contextlib
import glob
import hashlib
import json
import math
import numbers
import operator
import os
import threading

import numpy as np

import corvane.nn as nn
from corvane import _mmd, _paths

# Imported by its bare name (its folder on sys.path) by the incident runner,
# or through the package; the featurisation is the extraction's own either way,
# and the cache file's module is taken the same way as this one.
if __package__:
    from .feature_extraction import (END_SECOND, FIRST_SECOND, MAX_SEQ_LENGTH, NO_ALERT_SYMBOL, StepSequence,
                                     alert_sequence, check_time_resolution, read_alerts_and_times, read_dictionaries,
                                     reason_of, value_text)
    from .search_cache import (_CACHE_FORMAT, _CACHE_VERSION, AlertTable, CachedAlerts, CacheFile, DamagedCacheError,
                               _file_digest)
else:
    from feature_extraction import (END_SECOND, FIRST_SECOND, MAX_SEQ_LENGTH, NO_ALERT_SYMBOL, StepSequence,
                                    alert_sequence, check_time_resolution, read_alerts_and_times, read_dictionaries,
                                    reason_of, value_text)
    from search_cache import (_CACHE_FORMAT, _CACHE_VERSION, AlertTable, CachedAlerts, CacheFile, DamagedCacheError,
                              _file_digest)

EXP_ONE_HOT_ENCODINGS = 1
EXP_STATIC_EMBEDDINGS = 2


class _PackageChangedError(RuntimeError):
    """The package's files changed while the engine loaded them."""


class EmptyWindowError(ValueError):
    """The incident's window holds no alerts: the one ValueError of a search
    that means "nothing to rank" (the runner skips the task on it; any other
    ValueError of the engine is a bad argument and must not be skipped)."""

NEAREST_WINDOWS = 10       # windows ranked per dropped alert
# The history's affinities to the dropped windows held at once (8 bytes
# each), and the fewest drops searched together (each scan of the history
# slides over it once, for all the drops of its batch).
AFFINITIES_PER_SCAN = 1 << 24
MIN_DROPS_PER_SCAN = 16
# The candidate runs of windows a scan keeps for all its drops (about 50
# bytes each): where windows meet many others (a step of many alerts, fine
# steps) a drop may need more, found in further scans that pass over the
# windows meeting those chosen, so memory never follows the windows met.
CANDIDATES_PER_SCAN = 1 << 21
# Drops whose affinities are worked out together: their changed pieces'
# kernels are one block, each drop's sum over its own few of them.
DROPS_PER_AFFINITY = 16
# Only the pieces that searched windows hold get affinities when they are
# at most this share of the history's.
SEARCHED_ROWS_SHARE = 0.5
# Windows of at most this many alerts have each drop compared whole, in one
# pass over the history: cheaper than a pass for what the drops share and
# others for their changes while the drops' pieces are few.
WHOLE_DROPS = 64
EMBEDDING_BATCH = 2048     # pieces per run of the encoder
CACHE_CHECK_SAMPLE = 4096  # distinct pieces whose weight and vector a read of the cache makes again

# The autoencoder's collections, by the names its checkpoints keep them under
# (the graph keys get these names only once the autoencoder module is loaded).
HIDDEN_STATE = "hidden_state"
BOTTLENECK_FEATURES = "bottleneck_features"

_BELOW_ONE = np.nextafter(1.0, 0.0)


# The BLAS, LAPACK and libtorch split their sums over as many threads as
# OpenMP's setting allows (by default the cores the process may use), so
# their rounding would follow the machine. Everything a search computes runs
# with that setting at one thread: it belongs to the calling thread (libtorch
# and the OpenMP build of the BLAS read it at each call), so searches running
# at once cannot change it for each other. The engine's own loops
# (corvane._mmd) keep their cores: their sums do not follow the thread count.
@contextlib.contextmanager
def _one_intra_op_thread():
    before = nn.set_intra_op_threads(1)
    try:
        yield
    finally:
        nn.set_intra_op_threads(before)


# ------------------------------------------------------------------ settings

def _positive_number(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value) or value <= 0:
        raise ValueError(f"{what} must be a positive number, found {value!r}")
    return value


def _whole_number(value, what, minimum):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{what} must be an integer, found {value!r}")
    value = operator.index(value)
    if value < minimum:
        raise ValueError(f"{what} must be at least {minimum}, found {value}")
    return value


def _alphas(values):
    try:
        alphas = list(values)
    except TypeError:
        raise ValueError(f"mmd_alphas must be a list of positive numbers, found {values!r}") from None
    if not alphas:
        raise ValueError("mmd_alphas must hold at least one kernel width")
    return [float(_positive_number(a, "each of mmd_alphas")) for a in alphas]


def _config_value(config, key):
    if key not in config:
        raise ValueError(f"embedding_mdl_config: the package's config.json has no {key!r}")
    return config[key]


def _package_file(config, key):
    path = _config_value(config, key)
    if not isinstance(path, str) or not path:
        raise ValueError(f"embedding_mdl_config: {key!r} must name a file, found {path!r}")
    return path


def _missing_package_file(path, key):
    return FileNotFoundError(
        f"{path} (the package's {key}) not found from {os.getcwd()}; the paths in a package's config.json "
        "are relative to the folder that holds the package: run from there")


def _model_files(config):
    """The checkpoint files of the package's model, as the encoder finds them."""
    prefix = config.get("modelfn")
    if not isinstance(prefix, str) or not prefix:
        return []
    return sorted(glob.glob(glob.escape(prefix) + ".*"))


def _files_digest(paths, key=None):
    """A SHA-256 digest of the files (each name, then its bytes); `key`, when
    given, is updated with the same, each file read once."""
    digest = hashlib.sha256()
    digests = [digest] if key is None else [digest, key]
    for path in paths:
        name = os.path.basename(path).encode("utf-8") + b"\0"
        for each in digests:
            each.update(name)
        _file_digest(path, *digests, what="a model file")
    return digest.hexdigest()


def parse_constraint(text):
    """"<field>:<value>" -> (field, value text); the value may hold colons."""
    if not isinstance(text, str):
        raise ValueError(f"a query constraint is text of the form <field>:<value>, found {text!r}")
    field, colon, value = text.partition(":")
    if not colon or not field:
        raise ValueError(f"a query constraint is text of the form <field>:<value>, found {text!r}")
    return field, value


# ------------------------------------------------------------------ embedders

def _one_hot(symbols, cardinality):
    return np.eye(cardinality, dtype=np.float32)[symbols]


class PackagedEncoder:
    """The package's autoencoder, restored from its checkpoint without the
    code that built it; embeds pieces with its encoder's final state."""

    name = "packaged encoder"

    def __init__(self, config, dictionaries, seq_length):
        self.seq_length = seq_length
        prefix = _package_file(config, "modelfn")
        if not os.path.exists(prefix + ".meta"):
            raise _missing_package_file(prefix + ".meta", "modelfn")
        self.prefix = prefix
        graph = nn.import_meta_graph(prefix)
        self._placeholders = []
        for j, (_, cardinality) in enumerate(dictionaries.input_descr):
            name = f"seg{j}_inputoh:0"
            try:
                placeholder = graph.get_tensor_by_name(name)
            except (KeyError, ValueError):
                raise ValueError(f"{prefix}: the model has no encoder input {name} for feature "
                                 f"{dictionaries.fields[j]!r}") from None
            if tuple(placeholder.shape[1:]) != (seq_length, cardinality):
                raise ValueError(f"{prefix}: encoder input {name} takes {tuple(placeholder.shape[1:])} "
                                 f"(positions, symbols); the package describes ({seq_length}, {cardinality})")
            self._placeholders.append((placeholder, cardinality))
        if len(graph.get_collection(nn.GraphKeys.INPUTS)) != 3 * len(self._placeholders):
            raise ValueError(f"{prefix}: the model's inputs do not match the package's "
                             f"{len(self._placeholders)} features")
        bottleneck = graph.get_collection(BOTTLENECK_FEATURES)
        state = bottleneck or graph.get_collection(HIDDEN_STATE)
        self.kind = "bottleneck features" if bottleneck else "encoder state"
        self._fetches = list(_tensors_of(state))
        if not self._fetches:
            raise ValueError(f"{prefix}: the model holds no encoder state to embed with")
        self._session = nn.Session(graph)
        self.dimension = None
        self.dimension = self.embed(np.zeros((1, seq_length, len(self._placeholders)), np.int32)).shape[1]

    def embed(self, pieces):
        if len(pieces) == 0:
            return np.zeros((0, self.dimension), np.float32)
        parts = []
        for lo in range(0, len(pieces), EMBEDDING_BATCH):
            batch = pieces[lo:lo + EMBEDDING_BATCH]
            feed = {placeholder: _one_hot(batch[:, :, j], cardinality)
                    for j, (placeholder, cardinality) in enumerate(self._placeholders)}
            values = self._session.run(self._fetches, feed)
            parts.append(np.concatenate([np.reshape(v, (len(batch), -1)) for v in values], axis=1))
        embedded = np.ascontiguousarray(np.concatenate(parts), dtype=np.float32)
        if not np.isfinite(embedded).all():  # a model whose training diverged: nothing to compare by
            raise ValueError(f"{self.prefix} (the package's modelfn): the model's embeddings are not finite "
                             "(NaN or infinity); its training diverged: retrain it, with a lower learning rate")
        return embedded


# The median squared distance between two alerts' vectors, chosen by
# measurement over many trainings of generated histories: with the default
# alphas, 1.2 ranks causes as well as 6 where 6 did well and better on
# histories that played no part in choosing it.
ALERT_SPREAD = 1.2
# A piece's vector ends with this times its number of alerts (at most
# seq_length): along it, pieces whose counts differ by one lie
# ALERT_COUNT_SCALE ** 2 apart (squared), a sixth of what tells two alerts
# apart. Measured against leaving the count out, half and 1.5 times this
# scale, and a count scaled like an alert (ALERT_SPREAD ** 0.5).
ALERT_COUNT_SCALE = math.sqrt(ALERT_SPREAD / 6)
# Directions along which the alerts' variance is below this share of the
# widest direction's hold nothing but rounding: whitening drops them.
SPANNED_VARIANCE = 1e-6


class AlertVectors:
    """A history's alerts as EncodedAlerts makes them vectors: its distinct
    alerts (rows of symbols), each one's embedding (float64 (alerts,
    dimension): the encoder's, alone, less the empty piece's, then 1, the
    alert's presence), the mean their vectors are centred on (float64
    (dimension,): that of the encoder's part, then 0, so the presence stays)
    and the transform (float64 (dimension, dimension)) that then whitens
    the encoder's part and turns the presence into the count coordinate.
    Kept in the cache, so that a start-up on it gives the very vectors the
    first run did."""

    def __init__(self, rows, embedded, mean, transform):
        self.rows, self.embedded, self.mean, self.transform = rows, embedded, mean, transform
        self._places = {row.tobytes(): i for i, row in enumerate(np.ascontiguousarray(rows, dtype=np.int32))}

    def place(self, row):
        """Where the alert `row` (int32) is among the history's, or None."""
        return self._places.get(row.tobytes())


class EncodedAlerts:
    """The default piece vectors, made with the package's encoder: each
    alert embedded alone (a piece whose last position holds it, the others
    empty), less the empty piece's embedding, then whitened over the
    searched history's distinct alerts (centred on their mean, onto the
    directions they span, unit variance along each) and scaled so that two
    of them lie ALERT_SPREAD apart (squared, at the median), followed by
    one coordinate, ALERT_COUNT_SCALE; a piece is the sum of its alerts'
    vectors, whatever their order, so its last coordinate counts its
    alerts. Centring takes out what every alert's embedding shares, which
    made a piece's vector mostly its number of alerts; the count coordinate
    keeps a small, bounded part of that (measured: it helps crowded
    windows); whitening keeps apart alerts that the encoder embeds alike,
    without blowing up the directions they do not span; the scale fits the
    kernel's alphas to any encoder; and the order-free sum lets a window
    match another that holds the same alerts at other offsets.

    `fit(alerts)` gives a history's AlertVectors from its alerts' symbols;
    `embed(pieces, alert_vectors)` the pieces' vectors with them."""

    def __init__(self, encoder):
        self.encoder = encoder
        self.name = f"{encoder.name}, sums of its whitened alert embeddings and a count"
        self.dimension = encoder.dimension + 1

    def _alert_embeddings(self, rows):
        """The encoder's embedding of each alert (a row of symbols) alone,
        less the empty piece's, in double precision, then 1."""
        alone = np.zeros((len(rows) + 1, self.encoder.seq_length, rows.shape[1]), np.int32)
        alone[1:, -1] = rows
        embedded = self.encoder.embed(alone).astype(np.float64)
        return np.hstack([embedded[1:] - embedded[0], np.ones((len(rows), 1))])

    def fit(self, alerts):
        rows = np.unique(alerts, axis=0).astype(np.int32)
        embedded = self._alert_embeddings(rows)
        mean = np.append(embedded[:, :-1].mean(axis=0), 0.0)
        transform = np.zeros((self.dimension, self.dimension))
        transform[:-1, :-1] = self._whitening(embedded[:, :-1] - mean[:-1])
        transform[-1, -1] = ALERT_COUNT_SCALE
        return AlertVectors(rows, embedded, mean, transform)

    def _whitening(self, centred):
        """The transform of the alerts' centred encoder embeddings: onto the
        directions they span, each scaled to unit variance, then all to
        ALERT_SPREAD; the directions they do not span go to 0."""
        transform = np.zeros((centred.shape[1], centred.shape[1]))
        if len(centred) < 2:  # a single alert: nothing to tell apart
            return transform
        values, axes = np.linalg.eigh(centred.T @ centred / (len(centred) - 1))
        if not values[-1] > 0:  # alerts the encoder does not tell apart
            return transform
        spanned = values > SPANNED_VARIANCE * values[-1]
        transform[:, :spanned.sum()] = axes[:, spanned] / np.sqrt(values[spanned])
        vectors = centred @ transform
        if len(centred) <= 1000:  # every pair
            first, second = np.triu_indices(len(centred), 1)
        else:  # a fixed sample of pairs
            pick = np.random.default_rng(0).integers(0, len(centred), (2, 200_000))
            first, second = pick[:, pick[0] != pick[1]]
        median = np.median(((vectors[first] - vectors[second]) ** 2).sum(axis=1))
        return transform * math.sqrt(ALERT_SPREAD / median) if median > 0 else transform

    def embed(self, pieces, alert_vectors):
        rows, ids = _distinct_rows(pieces.reshape(-1, 1, pieces.shape[2]))
        rows = rows[:, 0]
        places = [alert_vectors.place(row) for row in rows]
        embedded = np.empty((len(rows), self.dimension))
        known = np.array([p is not None for p in places], dtype=bool)
        embedded[known] = alert_vectors.embedded[[p for p in places if p is not None]]
        if not known.all():  # an alert the history does not hold
            embedded[~known] = self._alert_embeddings(rows[~known])
        vectors = (embedded - alert_vectors.mean) @ alert_vectors.transform
        vectors[(rows == NO_ALERT_SYMBOL).all(axis=1)] = 0.0
        ids = ids.reshape(len(pieces), pieces.shape[1])
        summed = np.zeros((len(pieces), self.dimension))
        for position in range(ids.shape[1]):  # one position at a time: no (pieces, positions, dimension) array
            summed += vectors[ids[:, position]]
        return np.ascontiguousarray(summed, dtype=np.float32)


def _tensors_of(entry):
    """The tensors of a collection entry: a tensor, or (nested) state tuples."""
    if isinstance(entry, (list, tuple)):
        for part in entry:
            yield from _tensors_of(part)
    else:
        yield entry


class OneHotEncodings:
    """Experimental: a piece is its one-hot input itself."""

    name = "one-hot encodings"
    files = ()

    def __init__(self, dictionaries, seq_length):
        self._cardinalities = [c for _, c in dictionaries.input_descr]
        self.dimension = seq_length * sum(self._cardinalities)

    def fit(self, alerts):
        return None  # the same vectors for every history

    def embed(self, pieces, transform=None):
        codes = [_one_hot(pieces[:, :, j], c) for j, c in enumerate(self._cardinalities)]
        return np.ascontiguousarray(np.concatenate(codes, axis=2).reshape(len(pieces), -1))


class StaticEmbeddings:
    """Experimental: fixed vectors per alert value, from the static configuration

        {"dimension": D, "vectors": {field: {value text: [D numbers], ...}, ...}}

    A position's vector is the sum of its alert's values' vectors (zero for
    a position without alert, a value without a vector or a field not
    listed); a piece's embedding joins its positions' vectors."""

    name = "static embeddings"
    files = ()

    def __init__(self, static_config, dictionaries, seq_length):
        where = "experimental_static_emb_config"
        if not isinstance(static_config, dict) or set(static_config) != {"dimension", "vectors"}:
            raise ValueError(f"{where}: expected an object with exactly the keys \"dimension\" and \"vectors\"")
        dimension = _whole_number(static_config["dimension"], f"{where}: dimension", 1)
        vectors = static_config["vectors"]
        if not isinstance(vectors, dict):
            raise ValueError(f"{where}: \"vectors\" must map feature fields to value tables")
        # One table per field: row = symbol, so the unknown and no-alert symbols stay zero.
        self._tables = []
        for field in dictionaries.fields:
            symbols = dictionaries.symbols[field]
            table = np.zeros((len(symbols) + 2, dimension), np.float32)
            given = vectors.get(field, {})
            if not isinstance(given, dict):
                raise ValueError(f"{where}: the vectors of {field!r} must be an object of value texts")
            for text, vector in given.items():
                values = np.asarray(vector, dtype=object)
                if (values.shape != (dimension,) or
                        not all(isinstance(v, numbers.Real) and not isinstance(v, bool) and math.isfinite(v)
                                for v in values)):
                    raise ValueError(f"{where}: the vector of {field}={text!r} must be {dimension} finite numbers")
                if text in symbols:
                    table[symbols[text]] = values.astype(np.float32)
            self._tables.append(table)
        unknown = sorted(set(vectors) - set(dictionaries.fields))
        if unknown:
            raise ValueError(f"{where}: {unknown} are not feature fields of the package "
                             f"({dictionaries.fields})")
        self.dimension = seq_length * dimension
        self.config = static_config

    def fit(self, alerts):
        return None  # the same vectors for every history

    def embed(self, pieces, transform=None):
        steps = sum(table[pieces[:, :, j]] for j, table in enumerate(self._tables))
        return np.ascontiguousarray(steps.reshape(len(pieces), -1), dtype=np.float32)


# ------------------------------------------------------------------ weights

WEIGHT_RANGE = 1000.0      # the heaviest alert weighs at most this many times the lightest


def value_weights(alerts, cardinalities):
    """The information each field's values carry in a history (`alerts`, a
    StepSequence of one position per alert): per field, a table from
    symbol to weight, joined field after field. A value weighs the inverse
    of its frequency among the history's alerts (a value the history lacks,
    as rare as one seen once); the no-alert symbol weighs 0. Scaled so that
    the history's heaviest alert weighs 1."""
    tables = []
    for f, cardinality in enumerate(cardinalities):
        seen = np.bincount(alerts.symbols[:, f], minlength=cardinality).astype(np.float64)
        table = (len(alerts) + 1) / np.maximum(seen, 1.0)
        table[NO_ALERT_SYMBOL] = 0.0
        tables.append(table)
    table = np.concatenate(tables)
    heaviest = _alert_weights(alerts.symbols, table, cardinalities).max(initial=0.0)
    return table / heaviest if heaviest > 0 else table


def _alert_weights(symbols, table, cardinalities):
    """The weight of each position of `symbols` (..., fields): the mean of its
    values' weights in `table`, 0 for a position without alert."""
    offsets = np.concatenate([[0], np.cumsum(cardinalities)[:-1]]).astype(np.int64)
    return table[symbols + offsets].mean(axis=-1)


def piece_weights(pieces, table, cardinalities):
    """Each piece's weight: the sum of its alerts' weights (value_weights'
    `table`), each alert's kept within [1 / WEIGHT_RANGE, 1] (a value the
    history lacks weighs like its rarest), so a piece without alert weighs
    0 and a window's weights stay in a range its sums can hold exactly
    enough."""
    weights = _alert_weights(pieces, table, cardinalities)
    return np.where(weights > 0, np.clip(weights, 1.0 / WEIGHT_RANGE, 1.0), 0.0).sum(axis=1)


# ------------------------------------------------------------------ history

_LAYOUTS_KEPT = 8  # window lengths whose laid-out history stays in memory


def history_gap_cap(window_positions):
    """The empty positions kept of a long run without alerts in a history
    searched with windows of `window_positions` positions: its first
    window_positions and last window_positions - 1 steps. So every window
    reaching into the run keeps its content and its steps, and the run's
    all-empty windows are merged into those across its middle."""
    return 2 * window_positions - 1


class Layout:
    """The history laid out for windows of `positions` positions, kept as
    entries: piece piece_ids[e] at repeats[e] consecutive positions (a quiet
    run is one entry, however long); position step_starts[k] and those after
    it up to step_starts[k + 1] at steps[k] and one step more each (the last
    of step_starts: the layout's length). Window starts count positions; each
    window's first and last step come from these. Also the windows' self
    terms per kernel (alphas) and projection (pca_dim), one per run of
    windows that hold the same weighted pieces (window_runs)."""

    def __init__(self, step_starts, steps, piece_ids, repeats, positions):
        self.positions = positions
        self.step_starts = step_starts
        self.steps = steps
        self.piece_ids = piece_ids
        self.repeats = repeats
        self.length = int(step_starts[-1])
        self.starts = max(self.length - positions + 1, 0)  # window starts
        self.saved_self_terms = {}  # {(alphas tuple, pca_dim): self terms} as the cache holds them
        self.new_self_terms = {}    # those made since
        self._window_weights = None
        self._window_runs = None
        self._window_keys = None
        self._start_steps = None
        self._ends = None

    def steps_at(self, positions):
        """The grid step of each of `positions`."""
        k = np.searchsorted(self.step_starts, positions, side="right") - 1
        return self.steps[k] + (positions - self.step_starts[k])

    def window_steps(self, starts):
        """(first steps, last steps) of the windows at `starts`. A window
        across the middle of a capped run holds no alert: it stands for the
        real window of `positions` empty steps from its first."""
        starts = np.asarray(starts, np.int64)
        first = self.steps_at(starts)
        return first, np.minimum(self.steps_at(starts + (self.positions - 1)), first + (self.positions - 1))

    def start_steps(self):
        """The windows' first and last steps as the scan takes them: ((steps,
        starts), (steps, starts)), each step for the window start beside it
        and one more for each start after it up to the next."""
        if self._start_steps is None:
            breaks = self.step_starts[:-1]
            first = breaks[breaks < self.starts]
            # Both terms of a last step rise by one from start to start between these.
            last = np.union1d(first, breaks[(breaks >= self.positions - 1)
                                            & (breaks < self.starts + self.positions - 1)] - (self.positions - 1))
            self._start_steps = ((self.steps_at(first), first), (self.window_steps(last)[1], last))
        return self._start_steps

    def ends(self):
        """The position after each entry: the cumulative sum of the repeats."""
        if self._ends is None:
            self._ends = np.cumsum(self.repeats)
        return self._ends

    def dense_piece_ids(self):
        """The piece id at each position, one by one (long for long quiet runs)."""
        return np.repeat(self.piece_ids, self.repeats)

    def window_runs(self, window_pieces, piece_weights):
        """The lengths of the runs of window starts whose windows hold the same weighted pieces."""
        if self._window_runs is None:
            self._window_runs = _mmd.window_runs(piece_weights, self.piece_ids, window_pieces, self.repeats)
        return self._window_runs

    def window_keys(self, window_pieces, piece_weights, piece_keys):
        """Per run of windows (window_runs), the sum of the keys of its
        windows' weighted pieces, one per position, wrapping at 2^64 (a
        multiset's key: windows of the same weighted pieces in the same
        numbers share it)."""
        if self._window_keys is None:
            runs = self.window_runs(window_pieces, piece_weights)
            first = np.cumsum(runs) - runs
            ends = self.ends()
            entry_keys = np.where(piece_weights[self.piece_ids] > 0, piece_keys[self.piece_ids], np.uint64(0))
            before = np.concatenate([np.zeros(1, np.uint64), np.cumsum(entry_keys * self.repeats.astype(np.uint64))])
            entry_ends = np.concatenate([np.zeros(1, np.int64), ends])
            entry_keys = np.append(entry_keys, np.uint64(0))

            def up_to(positions):  # the keys of the positions before each
                entry = np.searchsorted(ends, positions, side="right")
                return before[entry] + (positions - entry_ends[entry]).astype(np.uint64) * entry_keys[entry]

            self._window_keys = up_to(first + window_pieces) - up_to(first)
        return self._window_keys

    def window_pieces_at(self, start, window_pieces, piece_weights):
        """(distinct ids, counts) of the weighted pieces of the window at `start`."""
        ends = self.ends()
        lo, hi = np.searchsorted(ends, [start, start + window_pieces - 1], side="right")
        held = (np.minimum(ends[lo:hi + 1], start + window_pieces)
                - np.maximum(ends[lo:hi + 1] - self.repeats[lo:hi + 1], start))
        ids = self.piece_ids[lo:hi + 1]
        weighted = piece_weights[ids] > 0
        distinct, where = np.unique(ids[weighted], return_inverse=True)
        return distinct, np.bincount(where.ravel(), weights=held[weighted], minlength=len(distinct)).astype(np.int64)

    def self_terms(self, window_pieces, searched_embeddings, alphas, pca_dim, piece_weights):
        kind = (tuple(alphas), pca_dim)
        terms = self.saved_self_terms.get(kind, self.new_self_terms.get(kind))
        if terms is None:
            terms = self.new_self_terms[kind] = _mmd.window_self_terms(searched_embeddings, self.piece_ids,
                                                                       window_pieces, alphas, piece_weights,
                                                                       self.repeats)
        return terms

    def window_weights(self, window_pieces, piece_weights):
        """Each window run's total piece weight (0: windows without alerts)."""
        if self._window_weights is None:
            self._window_weights = _mmd.window_weights(piece_weights, self.piece_ids, window_pieces, self.repeats)
        return self._window_weights

    def all_self_terms(self):
        return {**self.saved_self_terms, **self.new_self_terms}


class History:
    """The searchable history of one constraint: its alerts as a step
    sequence of one position each (`alerts`), the distinct pieces of its
    laid-out sequence and their embeddings."""

    def __init__(self, constraint, alerts, pieces, embeddings, positions=None, index=None, weights=None,
                 alert_vectors=None, piece_ids=None):
        self.constraint = constraint
        self.alerts = alerts               # StepSequence of the alerts alone, in order
        self.positions = positions         # int64: each of those alerts' place in the alert file
        self.pieces = pieces               # int32 (distinct, seq_length, fields)
        self.embeddings = embeddings       # float32 (distinct, dimension), as embedded
        # float64: each field's values' weights (value_weights), each distinct piece's (piece_weights)
        self.value_weights, self.piece_weights = weights or (None, None)
        self.alert_vectors = alert_vectors  # AlertVectors (EncodedAlerts), or None
        self.seq_length = pieces.shape[1]
        # Pieces sorted by a hash of their symbols, to find them fast; rows
        # of equal hash (equal pieces, or a rare collision) are told apart whole.
        self._rows = _piece_rows(pieces)
        if index is None:
            keys = _piece_keys(self._rows)
            self._order = np.argsort(keys, kind="stable")
            self._sorted_keys = keys[self._order]
        else:  # as the cache kept it, checked against the pieces
            self._order, self._sorted_keys = index
            if not np.array_equal(_piece_keys(self._rows)[self._order], self._sorted_keys):
                raise ValueError("the index does not find the distinct pieces")
        shared = np.flatnonzero(self._sorted_keys[1:] == self._sorted_keys[:-1])
        if len(shared) and len(np.unique(self._rows[self._order[np.union1d(shared, shared + 1)]])) < len(
                np.union1d(shared, shared + 1)):
            raise ValueError("the distinct pieces repeat a piece")
        self._keys = None
        self._layouts = {}
        self.new_layouts = set()  # window lengths laid out since the cache was read or written
        self._quiet_runs = None
        self._short = None  # (steps, piece ids) of the layout for one piece, one by one
        self._short_ids = piece_ids  # its piece ids as the cache kept them
        self._projection = None
        self._searched = None

    def length(self, positions):
        """The positions of the history laid out for windows of `positions`
        positions, counted without laying it out."""
        if self._quiet_runs is None:  # every search asks: the runs are found once
            self._quiet_runs = np.diff(np.unique(self.alerts.steps)) - 1
        return len(self.alerts) + int(np.minimum(self._quiet_runs, history_gap_cap(positions)).sum())

    def layout(self, positions, saved=False):
        """The history laid out for windows of `positions` positions (a few
        kept in memory); `saved`: as the cache holds it."""
        if positions not in self._layouts:
            if len(self._layouts) >= _LAYOUTS_KEPT:
                del self._layouts[next(iter(self._layouts))]
            self._layouts[positions] = self._laid_out(positions)
            if not saved:
                self.new_layouts.add(positions)
        return self._layouts[positions]

    def _laid_out(self, positions):
        """The Layout for windows of `positions` positions, made from the
        layout for one piece (its quiet runs capped shortest: the same
        pieces that hold an alert) by lengthening each capped run's empty
        middle, as entries: the cost follows the alerts, not the steps."""
        steps, ids = self._short_layout()
        if not len(steps):
            return Layout(np.zeros(1, np.int64), steps, ids, np.zeros(0, np.int64), positions)
        short_cap, cap = history_gap_cap(self.seq_length), history_gap_cap(positions)
        # The capped runs: cut after position `cut`, between their first
        # seq_length and last seq_length - 1 empty steps.
        cut = np.flatnonzero(np.diff(steps) > 1)
        run_steps = steps[cut + 1] - steps[cut] - 1 + short_cap
        extra = np.minimum(run_steps, cap) - short_cap
        added_before = np.concatenate([[0], np.cumsum(extra)])  # positions added before each cut
        # Steps: from each break on, one step more per position.
        breaks = np.flatnonzero(np.diff(steps) != 1) + 1
        is_cut = np.isin(breaks, cut + 1)
        kept = breaks[~is_cut]
        kept_steps = steps[kept]
        kept_starts = kept + added_before[np.searchsorted(cut, kept - 1, side="right")]
        still_cut = run_steps > cap  # runs longer than the new cap keep a cut
        cut_starts = (cut + 1 - self.seq_length + positions + added_before[:-1])[still_cut]
        cut_steps = (steps[cut + 1] + (self.seq_length - 1) - (positions - 1))[still_cut]
        order = np.argsort(np.concatenate([[0], kept_starts, cut_starts]), kind="stable")
        step_starts = np.concatenate([[0], kept_starts, cut_starts])[order]
        step_values = np.concatenate([steps[:1], kept_steps, cut_steps])[order]
        length = len(steps) + int(extra.sum())
        # Pieces: runs of equal ids, each capped run's empty middle lengthened.
        new_entry = np.concatenate([[True], ids[1:] != ids[:-1]]) if len(ids) else np.zeros(0, bool)
        entry_starts = np.flatnonzero(new_entry)
        repeats = np.diff(np.append(entry_starts, len(ids))).astype(np.int64)
        np.add.at(repeats, np.searchsorted(entry_starts, cut, side="right") - 1, extra)
        return Layout(np.append(step_starts, length).astype(np.int64), step_values.astype(np.int64),
                      ids[entry_starts], repeats, positions)

    def _short_layout(self):
        """(steps, piece ids) of the layout for one piece, position by position."""
        if self._short is None:
            sequence = self.alerts.laid_out(gap_cap=history_gap_cap(self.seq_length))
            ids = self._laid_out_ids(sequence) if self._short_ids is None else self._short_ids
            if len(ids) != max(len(sequence) - self.seq_length + 1, 0):
                raise ValueError("piece ids that are not those of the history's layout")
            self._short = (sequence.steps, ids)
        return self._short

    def piece_ids(self):
        """The distinct-piece id of each piece of the layout for one piece."""
        return self._short_layout()[1]

    def _laid_out_ids(self, sequence):
        """The distinct-piece id of each piece of a laid-out sequence: those
        that hold an alert looked up, the others all the empty piece (most
        of a long window's layout), so that a layout costs its alerts."""
        pieces = sequence.pieces(self.seq_length)
        holding = sequence.alert_piece_starts(self.seq_length)
        if len(holding) == len(pieces):
            return self.ids_of(pieces)
        empty = np.full((1, *pieces.shape[1:]), NO_ALERT_SYMBOL, pieces.dtype)
        ids = np.full(len(pieces), self.ids_of(empty)[0], np.int32)
        ids[holding] = self.ids_of(pieces[holding])
        return ids

    def layouts(self):
        """The layouts kept in memory."""
        return list(self._layouts.values())

    def piece_keys(self):
        """The 64-bit key of each distinct piece (_piece_keys): find()'s own, in piece order."""
        if self._keys is None:
            self._keys = np.empty_like(self._sorted_keys)
            self._keys[self._order] = self._sorted_keys
        return self._keys

    def index(self):
        """(piece order, sorted keys): how find() looks up pieces."""
        return self._order, self._sorted_keys

    def unsaved(self):
        """Whether a layout or self terms were made since the cache was read or written."""
        return bool(self.new_layouts) or any(layout.new_self_terms for layout in self._layouts.values())

    def mark_saved(self):
        self.new_layouts.clear()
        for layout in self._layouts.values():
            layout.saved_self_terms.update(layout.new_self_terms)
            layout.new_self_terms.clear()

    def ids_of(self, pieces):
        """The distinct-piece id of each of `pieces`; ValueError when one is
        not among the history's pieces."""
        ids = self.find(pieces)
        if (ids < 0).any():
            raise ValueError("a piece of the history is not among its distinct pieces")
        return ids

    def find(self, pieces):
        """The distinct-piece id of each of `pieces`, -1 for one the history does not hold."""
        rows = _piece_rows(pieces)
        keys = _piece_keys(rows)
        ids = np.full(len(rows), -1, np.int32)
        if not len(self._order) or not len(rows):
            return ids
        # Searched in key order: each search starts where the one before ended.
        order = np.argsort(keys)
        at = np.empty(len(keys), np.int64)
        at[order] = np.minimum(np.searchsorted(self._sorted_keys, keys[order]), len(self._order) - 1)
        candidate = self._order[at]
        same_key = self._sorted_keys[at] == keys
        hit = same_key & (self._rows[candidate] == rows)
        ids[hit] = candidate[hit]
        for i in np.flatnonzero(same_key & ~hit):  # a key that other pieces share: look through them
            j = at[i]
            while j < len(self._order) and self._sorted_keys[j] == keys[i]:
                if self._rows[self._order[j]] == rows[i]:
                    ids[i] = self._order[j]
                    break
                j += 1
        return ids

    def project(self, embeddings, pca_dim):
        """Embeddings as searched: with pca_dim, projected onto the first
        pca_dim principal axes of the history's pieces."""
        if pca_dim is None:
            return np.ascontiguousarray(embeddings, dtype=np.float32)
        mean, axes = self._principal_axes(pca_dim)
        return np.ascontiguousarray((embeddings.astype(np.float64) - mean) @ axes, dtype=np.float32)

    def searched(self, pca_dim):
        """The history's own embeddings as searched."""
        if self._searched is None:
            self._searched = self.project(self.embeddings, pca_dim)
        return self._searched

    def _principal_axes(self, pca_dim):
        if self._projection is None:
            layout = self.layout(self.seq_length)
            counts = np.bincount(layout.piece_ids, layout.repeats, minlength=len(self.embeddings)).astype(np.float64)
            emb = self.embeddings.astype(np.float64)
            weights = counts / max(counts.sum(), 1.0)
            mean = weights @ emb
            centred = emb - mean
            covariance = centred.T @ (centred * weights[:, None])
            values, vectors = np.linalg.eigh(covariance)
            axes = vectors[:, ::-1][:, :pca_dim]
            # A fixed sign per axis, so a cached projection is reproducible.
            axes *= np.where(axes[np.abs(axes).argmax(axis=0), np.arange(axes.shape[1])] < 0, -1.0, 1.0)
            self._projection = (mean, axes)
        return self._projection


def _piece_rows(pieces):
    """Each piece as one opaque row (bytes), to sort and compare pieces whole."""
    flat = np.ascontiguousarray(pieces, dtype=np.int32).reshape(len(pieces), int(np.prod(pieces.shape[1:])))
    return flat.view(np.dtype((np.void, flat.dtype.itemsize * flat.shape[1]))).ravel()


def _piece_keys(rows):
    """A 64-bit hash of each piece row (of _piece_rows): equal pieces share it, distinct ones almost never do."""
    word = np.uint64 if rows.dtype.itemsize % 8 == 0 else np.uint32
    words = rows.view(word).reshape(len(rows), rows.dtype.itemsize // np.dtype(word).itemsize)
    keys = np.zeros(len(rows), np.uint64)
    for column in words.T:
        keys = (keys ^ column) * np.uint64(0x9E3779B97F4A7C15)
        keys ^= keys >> np.uint64(29)
    return keys


def _distinct_rows(pieces):
    """(distinct pieces, id of each piece), the distinct ones in first-seen order."""
    _, first, inverse = np.unique(_piece_rows(pieces), return_index=True, return_inverse=True)
    order = np.argsort(first)
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    return np.ascontiguousarray(pieces[first[order]]), rank[inverse.ravel()].astype(np.int32)


# ------------------------------------------------------------------ dropped windows

class DropChanges(collections.namedtuple("DropChanges", "pieces embeddings weights empty counts")):
    """What some drops change in the undropped window: the distinct pieces
    they remove or add and their embeddings; per drop, each piece's count
    added (removed below 0) times its piece weight (float64 (drops,
    pieces)); per drop whether it leaves no alert; and the counts alone
    (int64 (drops, pieces))."""


class DroppedWindows:
    """The incident's window (its alerts alone as a step sequence, over the
    grid steps first to last) without each of its alerts in turn, by
    position: an alert that shares its step with others leaves its position
    out, one alone in its step leaves an empty step.

    A drop changes only the pieces that hold the dropped alert's position,
    at most seq_length of them; the rest of its window is the undropped
    window's. So what all drops share is kept once: the undropped window's
    distinct pieces that hold an alert (`pieces`, `embeddings`), each one's
    count times its piece weight (`weights`) and their sum (`total`); and
    each drop is its few changes (`changes`). Pieces without alert weigh 0
    and are left out: a window costs its alerts, however many steps it spans."""

    def __init__(self, window, first, last, seq_length, weigh, embed):
        self.seq_length = seq_length
        self.count = len(window)
        self._weigh, self._embed = weigh, embed
        laid_out = window.laid_out(first, last, gap_cap=history_gap_cap(seq_length))
        self._symbols = laid_out.symbols
        holds = laid_out.holds_alert()
        self._positions = np.flatnonzero(holds)  # of the window's alerts, in window order
        _, step_of, alerts_in_step = np.unique(laid_out.steps[holds], return_inverse=True, return_counts=True)
        self._shares_step = alerts_in_step[step_of.ravel()] > 1
        self.pieces, ids = _distinct_rows(laid_out.pieces(seq_length)[laid_out.alert_piece_starts(seq_length)])
        self.counts = np.bincount(ids, minlength=len(self.pieces))
        self.weights = self.counts * weigh(self.pieces)
        self.total = float(self.weights.sum())
        self.embeddings = embed(self.pieces)
        self._key = None

    def changes(self, drops):
        """The DropChanges of the drops numbered `drops`."""
        length = self.seq_length
        drops = list(drops)
        pieces, drop_of, signs = [], [], []
        for d, j in enumerate(drops):
            p = int(self._positions[j])
            # The positions of every piece that holds p: seq_length - 1 on either side.
            begin = max(0, p - length + 1)
            around = self._symbols[begin:p + length]
            if self._shares_step[j]:
                without = np.delete(around, p - begin, axis=0)
            else:
                without = around.copy()
                without[p - begin] = NO_ALERT_SYMBOL
            for part, sign in ((around, -1), (without, 1)):
                found = _alert_pieces(part, length)
                pieces.append(found)
                drop_of.append(np.full(len(found), d))
                signs.append(np.full(len(found), sign))
        count = len(drops)
        empty = np.full(count, self.count == 1)
        if not count or not sum(map(len, pieces)):
            return DropChanges(self.pieces[:0], self.embeddings[:0], np.zeros((count, 0)), empty,
                               np.zeros((count, 0), np.int64))
        distinct, ids = _distinct_rows(np.concatenate(pieces))
        counts = np.zeros((count, len(distinct)), np.int64)
        np.add.at(counts, (np.concatenate(drop_of), ids), np.concatenate(signs))
        return DropChanges(distinct, self._embed(distinct), counts * self._weigh(distinct), empty, counts)

    def keys(self, changes):
        """Per drop of `changes`, the sum of the keys (_piece_keys) of its
        weighted pieces times their counts, wrapping at 2^64: as
        Layout.window_keys makes them for history windows."""
        if self._key is None:  # the undropped window's
            self._key = (self.counts.astype(np.uint64) * _piece_keys(_piece_rows(self.pieces))).sum(dtype=np.uint64)
        changed = changes.counts.astype(np.uint64) * _piece_keys(_piece_rows(changes.pieces))
        return self._key + changed.sum(axis=1, dtype=np.uint64)

    def pieces_of(self, changes, d):
        """(distinct pieces, counts) of the weighted pieces of drop d of `changes`."""
        pieces, ids = _distinct_rows(np.concatenate([self.pieces, changes.pieces]))
        counts = np.zeros(len(pieces), np.int64)
        np.add.at(counts, ids, np.concatenate([self.counts, changes.counts[d]]))
        return pieces[counts != 0], counts[counts != 0]

    def shares(self, changes=None):
        """Every drop whole: (the embeddings of all their distinct pieces,
        per drop each one's share of its weight, float64 (drops, pieces);
        all 0 for a drop that leaves no alert). `changes`: those of every
        drop, when already made."""
        if changes is None:
            changes = self.changes(range(self.count))
        pieces, ids = _distinct_rows(np.concatenate([self.pieces, changes.pieces]))
        weights = np.zeros((self.count, len(pieces)))
        weights[:, ids[:len(self.pieces)]] += self.weights
        weights[:, ids[len(self.pieces):]] += changes.weights
        weights[changes.empty] = 0.0
        totals = weights.sum(axis=1, keepdims=True)
        weights = np.divide(weights, totals, out=np.zeros_like(weights), where=totals > 0)
        # Each distinct piece's embedding as already made (the first of its rows).
        first = np.empty(len(pieces), np.int64)
        first[ids[::-1]] = np.arange(len(ids))[::-1]
        return np.concatenate([self.embeddings, changes.embeddings])[first], weights


class _SpareArrays:
    """Float64 arrays kept from one search (or batch of drops) for the
    next: a fresh array of a hundred megabytes (a long history's
    affinities) costs the kernel's zeroing of every page of it, each time.
    An array taken is no other caller's until it is given back, so threads
    searching at once each get their own. Arrays of more than `most`
    values are not kept: memory between searches stays bounded."""

    def __init__(self, most):
        self._most = most
        self._spare = []

    @contextlib.contextmanager
    def taken(self, shape):
        """An array of `shape` (its values left as they were), given back on leaving."""
        size = math.prod(shape)
        try:
            flat = self._spare.pop()
        except IndexError:
            flat = np.empty(0)
        if flat.size < size:
            flat = np.empty(size)
        try:
            yield flat[:size].reshape(shape)
        finally:
            if flat.size <= self._most:
                self._spare.append(flat)


class _SharedTerms:
    """What all drops of a window share, worked out once: the undropped
    window's pieces as searched (`pieces`), the history's affinities to
    them, each weighing its count times its piece weight (`affinity`, as a
    column), and their kernel sum w G w (`self_term`); with what they were
    made from (`history`, `history_weights`, `alphas`)."""

    def __init__(self, drops, pieces, history, alphas, history_weights):
        self.pieces, self.history, self.alphas, self.history_weights = pieces, history, alphas, history_weights
        self.affinity = _mmd.query_affinity(history, pieces, drops.weights[None], alphas, history_weights)
        self.self_term = drops.weights @ _mmd.query_affinity(pieces, pieces, drops.weights[None], alphas)[:, 0]


def _alert_pieces(symbols, length):
    """The pieces of `length` positions of `symbols` (positions, fields; a
    drop's few around its alert) that hold an alert."""
    if len(symbols) < length:
        return np.zeros((0, length, symbols.shape[1]), symbols.dtype)
    pieces = symbols[np.arange(len(symbols) - length + 1)[:, None] + np.arange(length)]
    return pieces[(pieces != NO_ALERT_SYMBOL).any(axis=(1, 2))]


# ------------------------------------------------------------------ the engine

class SearchAndRankWindowedEmbeddings:
    """Searches an alert history for windows like an incident's alert window
    with each of its alerts dropped in turn (see the module's description)."""

    def __init__(self, *, embedding_mdl_config, alertfn, verbose=True, mmd_alphas, query_constraints=None,
                 emb_database_input_cache_file, pca_dim=None, mmd_lib_version="v2",
                 experimental_operating_mode=None, experimental_static_emb_config=None):
        self.verbose = verbose
        if mmd_lib_version != "v2":
            raise ValueError(f"Unknown mmd version requested: {mmd_lib_version!r}. "
                             "This engine offers \"v2\" (corvane._mmd).")
        self.mmd_alphas = _alphas(mmd_alphas)
        self.pca_dim = None if pca_dim is None else _whole_number(pca_dim, "pca_dim", 1)
        if not isinstance(embedding_mdl_config, dict):
            raise ValueError("embedding_mdl_config must be the parsed config.json of an embedder package")
        config = embedding_mdl_config
        self.seq_length = _whole_number(_config_value(config, "seq_length"), "config.json: seq_length", 1)
        if self.seq_length > MAX_SEQ_LENGTH:
            raise ValueError(f"config.json: seq_length must be at most {MAX_SEQ_LENGTH}, found {self.seq_length}")
        self.time_resolution = check_time_resolution(_config_value(config, "time_resolution"),
                                                     "config.json: time_resolution")
        self.timefield = _config_value(config, "timefield")
        if not isinstance(self.timefield, str):
            raise ValueError(f"config.json: timefield must be text, found {self.timefield!r}")
        # The cache's key is made of the very bytes the engine works from:
        # the Dictionaries file as parsed, the checkpoint files as found both
        # before and after the model is loaded from them, and the alert file
        # as hashed or, when it is read, as parsed (_read_alert_file).
        key = hashlib.sha256(json.dumps([_CACHE_FORMAT, _CACHE_VERSION, config, experimental_operating_mode,
                                         experimental_static_emb_config], sort_keys=True).encode("utf-8"))
        model_files = _model_files(config) if experimental_operating_mode is None else []
        loaded = _files_digest(model_files, key)
        dictsfn = _package_file(config, "dicts_fn")
        if not os.path.exists(dictsfn):
            raise _missing_package_file(dictsfn, "dicts_fn")
        key.update(os.path.basename(dictsfn).encode("utf-8") + b"\0")
        self.dictionaries = read_dictionaries(dictsfn, digest=key)
        if _config_value(config, "fea_descr") != self.dictionaries.input_descr:
            raise ValueError(f"config.json: fea_descr {config['fea_descr']} does not match the Dictionaries "
                             f"file {dictsfn} ({self.dictionaries.input_descr})")
        self._cardinalities = [c for _, c in self.dictionaries.input_descr]

        self.experimental_operating_mode = experimental_operating_mode
        if experimental_operating_mode is None:
            self.embedder = EncodedAlerts(PackagedEncoder(config, self.dictionaries, self.seq_length))
        elif experimental_operating_mode == EXP_ONE_HOT_ENCODINGS:
            self.embedder = OneHotEncodings(self.dictionaries, self.seq_length)
        elif experimental_operating_mode == EXP_STATIC_EMBEDDINGS:
            if experimental_static_emb_config is None:
                raise ValueError("static embeddings need experimental_static_emb_config")
            self.embedder = StaticEmbeddings(experimental_static_emb_config, self.dictionaries, self.seq_length)
        else:
            raise ValueError(f"unknown experimental_operating_mode {experimental_operating_mode!r}: "
                             f"None, {EXP_ONE_HOT_ENCODINGS} (one-hot encodings) or "
                             f"{EXP_STATIC_EMBEDDINGS} (static embeddings)")
        if self.pca_dim is not None and self.pca_dim > self.embedder.dimension:
            raise ValueError(f"pca_dim {self.pca_dim} exceeds the {self.embedder.dimension} dimensions "
                             "of the embeddings")
        self._info(f"INFO: Embedding pieces of {self.seq_length} positions (steps of {self.time_resolution} s) with "
                   f"{self.embedder.name} ({self.embedder.dimension} dimensions)")

        self.alertfn = os.fspath(alertfn)
        self._key_before_alerts = None
        self._cache_set_aside = False
        # The inputs are hashed for the cache's key while the cache file is read.
        with concurrent.futures.ThreadPoolExecutor(1) as hashing:
            key = hashing.submit(self._cache_key, key, config, model_files, loaded)
            self.cache = CacheFile(emb_database_input_cache_file, key, verbose, History, AlertVectors)
            try:
                self.histories, table = self.cache.read(self.seq_length, self._cardinalities,
                                                        self.embedder.dimension,
                                                        isinstance(self.embedder, EncodedAlerts), self._check_cached)
                self.cache.wait_for_key()
            except _PackageChangedError as change:
                # No key names what was loaded: a cache read would be of
                # another model, one written would be kept under another's key.
                print(f"WARN: {change}; cache file {self.cache.path} is neither read nor written in this run")
                self.histories, table, self._cache_set_aside = {}, None, True
        self._wrote_layouts = False
        self._embedding = threading.Lock()
        self._spare_arrays = _SpareArrays(AFFINITIES_PER_SCAN)
        self._positions, self._times_by_constraint = {}, {}
        # A cache made of this very alert file stands in for reading it.
        if table is None:
            self.alerts, self._times = self._read_alert_file()
        else:
            self.alerts, self._times = CachedAlerts(table), table.times
        self._positions = {constraint: history.positions for constraint, history in self.histories.items()}
        self._times_by_constraint = {}
        self._info(f"INFO: Read {len(self.alerts)} alerts from {self.alertfn}")
        self.query_constraint = None
        if query_constraints is not None:
            self._setup_query_constraints(query_constraints)

    def _info(self, text):
        if self.verbose:
            print(text)

    def _check_cached(self, history):
        """Raises ValueError when a cached history's weights or piece vectors
        are not what this engine makes of its alerts and pieces, or its
        windows' self terms lie below what their weights allow. The
        archive's CRCs find damage, not a member rewritten with a matching
        CRC; what is cheap to make again is checked, so that such a cache
        is not searched: the value weights whole, the pieces' weights and
        vectors on a fresh random sample of CACHE_CHECK_SAMPLE pieces (made
        whole, they would cost ten times the cache's read), every window's
        self term against its weights. What costs what the cache saves (the
        encoder's alert embeddings, which alerts the alert file holds) is
        trusted as far as the folder that holds the cache."""
        table = value_weights(history.alerts, self._cardinalities)
        sample = np.random.default_rng().choice(len(history.pieces), min(len(history.pieces), CACHE_CHECK_SAMPLE),
                                                replace=False)
        pieces = history.pieces[sample]
        if not (np.array_equal(table, history.value_weights)
                and np.array_equal(piece_weights(pieces, table, self._cardinalities), history.piece_weights[sample])):
            raise ValueError("weights that are not those of the history's alerts")
        embedded = self.embedder.embed(pieces, history.alert_vectors)
        # Within float32 rounding: the products may be summed in another order.
        scale = float(np.abs(embedded).max(initial=1.0))
        if not np.allclose(history.embeddings[sample], embedded, rtol=1e-5, atol=1e-6 * scale):
            raise ValueError("piece vectors that are not those of the history's pieces")
        # A window's self term is the weighted mean of its pairs' kernels,
        # each between 0 and one per alpha: at least what its pieces' pairs
        # with themselves give, sum(w^2) / sum(w)^2 per alpha.
        for layout in history.layouts():
            window_pieces = layout.positions - self.seq_length + 1
            totals = layout.window_weights(window_pieces, history.piece_weights)
            # Squared weights weigh the same pieces: the same runs of windows.
            squares = _mmd.window_weights(history.piece_weights ** 2, layout.piece_ids, window_pieces, layout.repeats)
            least = np.divide(squares, totals ** 2, out=np.zeros_like(totals), where=totals > 0)
            for (alphas, _), terms in layout.all_self_terms().items():
                if (terms < len(alphas) * least * (1 - 1e-9)).any():
                    raise ValueError("self terms below what their windows' weights give")

    def _cache_key(self, key, config, model_files, loaded):
        """The key: `key` (the settings, the checkpoint files and the
        Dictionaries file, hashed as read) and the alert file. The checkpoint
        files, hashed as `loaded` before the model was loaded from them, must
        be so still: _PackageChangedError otherwise."""
        files_now = _model_files(config) if self.experimental_operating_mode is None else []
        if files_now != model_files or _files_digest(files_now) != loaded:
            raise _PackageChangedError(f"the package's checkpoint files ({config['modelfn']}.*) changed while "
                                       "the model was loaded from them")
        key.update(os.path.basename(self.alertfn).encode("utf-8") + b"\0")
        self._key_before_alerts = key.copy()
        _file_digest(self.alertfn, key)
        return key.hexdigest()

    def _read_alert_file(self):
        """(alerts, times) read from the alert file now. Should the bytes
        parsed not be those the cache's key holds (the file was replaced
        since it was hashed), the histories made of the earlier alerts are
        dropped, and the cache is written under the key of what was read."""
        digest = None if self._key_before_alerts is None else self._key_before_alerts.copy()
        alerts, times = read_alerts_and_times(self.alertfn, self.timefield, digest=digest)
        if digest is not None and digest.hexdigest() != self.cache.wait_for_key():
            if self.histories:
                print(f"WARN: Alert file {self.alertfn} changed since the run began; the histories made of its "
                      "earlier alerts are embedded again")
            self.histories.clear()
            self._positions, self._times_by_constraint = {}, {}
            self.cache.use_key(digest.hexdigest())
        return alerts, times

    # -------------------------------------------------------------- constraint

    def _setup_query_constraints(self, query_constraints):
        """Later searches consider only the alerts whose <field> is <value>
        (the value as the Dictionaries file writes it: text as it is, other
        values as JSON text)."""
        self.query_constraint = parse_constraint(query_constraints)
        return self.query_constraint

    def _constrained(self):
        """Positions of the alerts that meet the constraint, in time order."""
        constraint = self.query_constraint
        if constraint not in self._positions:
            if constraint is None:
                chosen = np.arange(len(self.alerts))
            else:
                if isinstance(self.alerts, CachedAlerts):  # a constraint the cache does not know: read the file
                    self.alerts, self._times = self._read_alert_file()
                field, value = constraint
                chosen = np.array([i for i, a in enumerate(self.alerts)
                                   if field in a and value_text(a[field]) == value], dtype=np.int64)
            self._positions[constraint] = chosen[np.argsort(self._times[chosen], kind="stable")]
        return self._positions[constraint]

    def _constrained_in_time_order(self):
        """(positions, times) of the alerts that meet the constraint, in time
        order; the times kept while the alerts' times are the same."""
        constraint = self.query_constraint
        positions = self._constrained()
        made_from, times = self._times_by_constraint.get(constraint, (None, None))
        if made_from is not self._times:
            times = self._times[positions]
            if (np.diff(times) < 0).any():  # positions as a cache kept them, not in time order
                order = np.argsort(times, kind="stable")
                self._positions[constraint], times = positions[order], times[order]
            self._times_by_constraint[constraint] = (self._times, times)
        return self._positions[constraint], times

    # -------------------------------------------------------------- history

    def _history(self, positions):
        constraint = self.query_constraint
        # Searches at once wait for the one embedding, rather than each
        # embedding the history and the last to finish keeping its own.
        with self._embedding:
            if constraint not in self.histories:
                self.histories[constraint] = self._embed_history(positions)
                self._wrote_layouts = not self._save("the history embeddings")  # one warning for an unwritable file
            return self.histories[constraint]

    def _save(self, what):
        if self._cache_set_aside:
            return False
        try:
            self.cache.write(self.histories, AlertTable.of(self.alerts, self._times))
            self._info(f"INFO: Saved {what} in cache file {self.cache.path}")
            return True
        except OSError as error:
            print(f"WARN: Could not write cache file {self.cache.path} ({reason_of(error)}); {what} are "
                  "kept for this run only")
            return False

    def _embed_history(self, positions):
        alerts = alert_sequence([self.alerts[i] for i in positions], self.dictionaries, timefield=self.timefield,
                                time_resolution=self.time_resolution, times=self._times[positions])
        # The pieces of the history laid out for its shortest windows (one
        # piece) are those of any longer window's layout: embedded once.
        laid_out = alerts.laid_out(gap_cap=history_gap_cap(self.seq_length))
        pieces, ids = _distinct_rows(laid_out.pieces(self.seq_length))
        steps = 0 if not len(alerts) else int(alerts.steps[-1] - alerts.steps[0] + 1)
        self._info(f"INFO: Embedding the history of {self._constraint_text()}: {len(alerts)} alerts over {steps} "
                   f"steps, {len(ids)} pieces ({len(pieces)} distinct)")
        table = value_weights(alerts, self._cardinalities)
        alert_vectors = self.embedder.fit(alerts.symbols)
        return History(self.query_constraint, alerts, pieces, self.embedder.embed(pieces, alert_vectors),
                       np.asarray(positions, np.int64),
                       weights=(table, piece_weights(pieces, table, self._cardinalities)), alert_vectors=alert_vectors)

    def _constraint_text(self):
        return "all alerts" if self.query_constraint is None else ":".join(self.query_constraint)

    # -------------------------------------------------------------- search

    def _window_steps(self, t, window_len, adapt_window_len):
        """(first grid step, steps, first second) of the window of window_len
        seconds before t: the grid steps that cover it, at least one piece."""
        r = self.time_resolution
        end = math.ceil(t / r)
        first = math.floor((t - window_len) / r)
        if end - first >= self.seq_length:
            return first, end - first, t - window_len
        if not adapt_window_len:
            raise ValueError(f"a window of {window_len:g} s covers {end - first} steps of {r} s, fewer than "
                             f"the {self.seq_length} of one piece (adapt_window_len=True widens it)")
        first = end - self.seq_length
        return first, self.seq_length, first * r

    def _window(self, t, window_len, adapt_window_len):
        """(first grid step, steps, positions in self.alerts of its alerts,
        ordered by time and id text) of the incident's window;
        EmptyWindowError when it holds no alert."""
        first, steps, window_start = self._window_steps(t, window_len, adapt_window_len)
        positions, times = self._constrained_in_time_order()
        inside = positions[np.searchsorted(times, window_start):np.searchsorted(times, t)]
        if len(inside) == 0:
            raise EmptyWindowError(f"no alerts of {self._constraint_text()} in the window of {window_len:g} s "
                                   f"before {t:.1f}")
        inside = sorted(inside, key=lambda i: (self._times[i], str(self.alerts[i]["id"])))
        return first, steps, np.array(inside, dtype=np.int64)

    def _window_sequence(self, positions):
        """The window's alerts alone as a step sequence, in window order."""
        return alert_sequence([self.alerts[i] for i in positions], self.dictionaries, timefield=self.timefield,
                              time_resolution=self.time_resolution, times=self._times[positions])

    def search_drop_each(self, t, window_len, subsample_search=1, adapt_window_len=True, alert_hit_list=None):
        """For each alert of the window of `window_len` seconds before time
        `t` (POSIX seconds), the history windows nearest to the window
        without it. Raises EmptyWindowError (a ValueError) when the window
        holds no alert."""
        with _one_intra_op_thread():
            try:
                return self._search_drop_each(t, window_len, subsample_search, adapt_window_len, alert_hit_list)
            except DamagedCacheError as damage:
                # Alert texts of the cache are parsed as searches show them: the
                # alert file stands in from now on, and the cache is written anew.
                print(f"WARN: Cache file {self.cache.path} is damaged ({reason_of(damage)}); reading the "
                      f"alerts from {self.alertfn}")
                self.alerts, self._times = self._read_alert_file()
                self._save("the alerts")
                return self._search_drop_each(t, window_len, subsample_search, adapt_window_len, alert_hit_list)

    def _search_drop_each(self, t, window_len, subsample_search, adapt_window_len, alert_hit_list):
        if (isinstance(t, bool) or not isinstance(t, numbers.Real)
                or not FIRST_SECOND <= t < END_SECOND):  # also refuses NaN
            raise ValueError(f"the incident time must be POSIX seconds of a date of the years 1 to 9999, "
                             f"found {t!r}")
        t = float(t)
        window_len = float(_positive_number(window_len, "window_len"))
        if window_len > END_SECOND - FIRST_SECOND:
            raise ValueError(f"window_len must be at most the {END_SECOND - FIRST_SECOND} s of all dates, "
                             f"found {window_len:g}")
        stride = _whole_number(subsample_search, "subsample_search", 1)
        r = self.time_resolution
        first, steps, positions = self._window(t, window_len, adapt_window_len)
        window = [self.alerts[i] for i in positions]
        result = {"all_window_alerts": [dict(alert) for alert in window]}
        if alert_hit_list is not None and not _any_hit(window, alert_hit_list):
            self._info("INFO: No alert of the window is a hit; ranking nothing")
            return result

        history = self._history(self._constrained())
        sequence = self._window_sequence(positions)
        # Steps as the featurisation counts them, so that rounding at the
        # window's edges can never leave one of its alerts out.
        last = max(first + steps - 1, int(sequence.steps[-1]))
        first = min(first, int(sequence.steps[0]))
        found = self._nearest(history, sequence, first, last - first + 1, stride)
        # What the first search of a start-up lays out is kept for the next
        # start-up; later ones are not, as each write costs the whole file.
        if history.unsaved() and not self._wrote_layouts:
            self._wrote_layouts = True
            self._save("the history's layouts")
        for j, alert in enumerate(window):
            first_steps, last_steps, mmd2 = found[j]
            distances = np.minimum(np.sqrt(np.maximum(mmd2, 0.0) / (2.0 * len(self.mmd_alphas))), _BELOW_ONE)
            result[f"dropped_alert_{j}"] = {
                "scores": [[float(d), float(b * r), float((e + 1) * r)]
                           for d, b, e in zip(distances, first_steps, last_steps)],
                "id": alert["id"]}
        return result

    def _dropped_windows(self, history, window, first, steps):
        """The window (its alerts alone as a step sequence) without each
        alert in turn, over the same steps (DroppedWindows)."""
        return DroppedWindows(window, first, first + steps - 1, self.seq_length,
                              lambda pieces: self._piece_weights(history, pieces),
                              lambda pieces: self._embedded(history, pieces))

    def _embedded(self, history, pieces):
        """The embeddings of `pieces`: the history's own where it holds them,
        the others embedded now."""
        known = history.find(pieces)
        embeddings = np.empty((len(pieces), self.embedder.dimension), np.float32)
        embeddings[known >= 0] = history.embeddings[known[known >= 0]]
        if (known < 0).any():
            embeddings[known < 0] = self.embedder.embed(pieces[known < 0], history.alert_vectors)
        return embeddings

    def _nearest(self, history, window, first, steps, stride):
        """Per dropped alert, (first steps, last steps, squared MMDs) of the
        nearest history windows in rank order."""
        n = len(window) + steps - len(np.unique(window.steps))  # positions of the incident's window
        nothing = (np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0))
        if history.length(n) < n:  # checked before anything of n positions is made
            return [nothing] * len(window)
        layout = history.layout(n)
        # Every stride past the last window start searches the first window
        # alone; the kernel takes the stride as a machine integer.
        stride = min(stride, layout.starts)
        window_pieces = n - self.seq_length + 1
        searched_history = history.searched(self.pca_dim)
        history_weights = self._piece_weights(history)
        alphas = self.mmd_alphas
        self_terms = layout.self_terms(window_pieces, searched_history, alphas, self.pca_dim, history_weights)
        skip_begin, skip_end = _overlapping_starts(layout, first, steps)
        drops = self._dropped_windows(history, window, first, steps)
        self._info(f"INFO: Searching {(layout.starts - 1) // stride + 1} windows of {n} positions "
                   f"for {len(window)} dropped alerts")
        # Pieces only skipped windows hold (a storm in the incident's own
        # window makes many) need no affinities: left 0, they enter and leave
        # the scan's exact sums within the skipped windows.
        rows = _searched_rows(layout.piece_ids, layout.ends(), window_pieces, skip_begin, skip_end,
                              len(searched_history))
        (first_steps, first_starts), (last_steps, last_starts) = layout.start_steps()
        found = []
        # Memory holds the history's affinities to one batch of drops, never to every drop.
        batch = max(MIN_DROPS_PER_SCAN, AFFINITIES_PER_SCAN // max(len(searched_history), 1))
        for affinity, query_self, empty, dropped in self._drop_batches(
                history, drops, searched_history if rows is None else searched_history[rows],
                history_weights if rows is None else history_weights[rows], batch):
            if rows is not None:
                affinity = _spread_rows(affinity, rows, len(searched_history))
            same_terms, same_queries = _same_pieces(history, layout, window_pieces, history_weights, dropped, empty)
            nearest = _mmd.nearest_moments(affinity, layout.piece_ids, window_pieces, self_terms, query_self, stride,
                                           skip_begin, skip_end, NEAREST_WINDOWS, first_steps, last_steps,
                                           layout.window_weights(window_pieces, history_weights), layout.repeats,
                                           layout.window_runs(window_pieces, history_weights), first_starts,
                                           last_starts, CANDIDATES_PER_SCAN, same_terms, same_queries)
            # A drop that left no alert finds nothing.
            found += [nothing if empty[j] else (*layout.window_steps(starts), mmd2)
                      for j, (starts, mmd2) in enumerate(nearest)]
        return found

    def _drop_batches(self, history, drops, searched_history, history_weights, batch):
        """The drops as the scan takes them, `batch` at a time: the
        history's affinities to each drop of the batch (distinct pieces,
        drops), their self terms, whether each leaves no alert, and their
        pieces (_DropPieces)."""
        alphas = self.mmd_alphas
        if drops.count <= WHOLE_DROPS:  # each drop whole, all in one pass over the history
            dropped = _DropPieces(drops)
            changes = drops.changes(range(drops.count))
            dropped.add(changes)
            embeddings, weights = drops.shares(changes)
            queries = history.project(embeddings, self.pca_dim)
            query_self = np.einsum("qi,ij,qj->q", weights, _mmd.rbf_gram(queries, queries, alphas), weights)
            with self._spare_arrays.taken((len(searched_history), len(weights))) as affinity:
                yield (_mmd.query_affinity(searched_history, queries, weights, alphas, history_weights, out=affinity),
                       query_self, ~weights.any(axis=1), dropped)
            return
        shared = _SharedTerms(drops, history.project(drops.embeddings, self.pca_dim), searched_history, alphas,
                              history_weights)
        for lo in range(0, drops.count, batch):
            numbers = range(lo, min(lo + batch, drops.count))
            with self._spare_arrays.taken((len(shared.affinity), len(numbers))) as affinity:
                yield self._drop_queries(history, drops, shared, numbers, affinity)

    def _drop_queries(self, history, drops, shared, numbers, affinity):
        """For the drops numbered `numbers`: the history's affinities to
        them (distinct pieces, drops; written into `affinity`), their self
        terms, whether each leaves no alert, and their pieces (_DropPieces)."""
        query_self = np.empty(len(numbers))
        empty = np.empty(len(numbers), bool)
        dropped = _DropPieces(drops)
        # A few drops at a time: each drop's changed pieces are its own, so
        # the work grows with the drops, not with the drops squared.
        for at in range(0, len(numbers), DROPS_PER_AFFINITY):
            changed = drops.changes(numbers[at:at + DROPS_PER_AFFINITY])
            dropped.add(changed)
            pieces = history.project(changed.embeddings, self.pca_dim)
            # The weights of drop q are the window's plus its changes c_q:
            # its self term (w + c_q) G (w + c_q) / total^2 from the window's
            # w G w, c_q G w and c_q G c_q; its affinities likewise.
            # (Split over the window's pieces, the many, rather than the few changed ones.)
            to_whole = drops.weights @ _mmd.rbf_gram(shared.pieces, pieces, shared.alphas)
            among = np.einsum("qi,ij,qj->q", changed.weights, _mmd.rbf_gram(pieces, pieces, shared.alphas),
                              changed.weights)
            totals = drops.total + changed.weights.sum(axis=1)
            scale = np.where(changed.empty, 0.0, 1.0 / np.where(changed.empty, 1.0, totals))
            columns = slice(at, at + len(changed.empty))
            query_self[columns] = np.maximum(shared.self_term + 2 * (changed.weights @ to_whole) + among,
                                             0.0) * scale ** 2
            affinity[:, columns] = (_mmd.query_affinity(shared.history, pieces, changed.weights, shared.alphas,
                                                        shared.history_weights) + shared.affinity) * scale
            empty[columns] = changed.empty
        return affinity, query_self, empty, dropped

    def _piece_weights(self, history, pieces=None):
        """The weights of `pieces` (by default the history's distinct pieces)."""
        if pieces is None:
            return history.piece_weights
        return piece_weights(pieces, history.value_weights, self._cardinalities)


def _searched_rows(piece_ids, ends, window_pieces, skip_begin, skip_end, distinct):
    """The distinct pieces (sorted ids) that some window of pieces
    (piece_ids[e] up to position ends[e], as Layout.ends gives them)
    outside the skipped starts [skip_begin, skip_end) holds, or None when
    they are more than SEARCHED_ROWS_SHARE of all (then taking them apart
    costs more than it saves)."""
    if skip_end <= skip_begin:
        return None
    n = len(ends)
    # Entries [0, before) and [after, n) are held: those before position
    # skip_begin + window_pieces - 1 and those from position skip_end on.
    before = np.searchsorted(ends, skip_begin + window_pieces - 2, side="right") + 1 if skip_begin > 0 else 0
    after = np.searchsorted(ends, skip_end, side="right") if n and skip_end < ends[-1] - window_pieces + 1 else n
    # A layout holds every distinct piece, so only pieces of the entries
    # between can be missing: when they are few (as for an incident's
    # window in a long history), the answer is known without looking.
    if distinct - max(after - before, 0) > SEARCHED_ROWS_SHARE * distinct:
        return None
    held = np.zeros(distinct, bool)
    held[piece_ids[:before]] = True
    held[piece_ids[after:]] = True
    rows = np.flatnonzero(held)
    return rows if len(rows) <= SEARCHED_ROWS_SHARE * distinct else None


class _DropPieces:
    """The weighted pieces of a batch of drops, as their changes (DropChanges
    of DroppedWindows, in turn) give them: their keys, and each one's
    pieces and counts."""

    def __init__(self, drops):
        self._drops, self._changes, self._keys = drops, [], []

    def add(self, changes):
        self._changes.append(changes)
        self._keys.append(self._drops.keys(changes))

    def keys(self):
        return np.concatenate(self._keys) if self._keys else np.zeros(0, np.uint64)

    def pieces_of(self, q):
        """(distinct pieces, counts) of drop q of the batch."""
        for changes in self._changes:
            if q < len(changes.empty):
                return self._drops.pieces_of(changes, q)
            q -= len(changes.empty)
        raise IndexError(q)


def _same_pieces(history, layout, window_pieces, history_weights, dropped, empty):
    """(terms, queries), terms rising: the runs of history windows
    (window_runs) that hold the very weighted pieces of drop `queries` of
    the batch (_DropPieces), in the very numbers. Such a window is the
    drop's own again: it is at 0 by what it holds, not by three rounded
    terms cancelling. Keys find the candidates, the pieces decide."""
    keys = layout.window_keys(window_pieces, history_weights, history.piece_keys())
    drop_keys = dropped.keys()
    hit_runs = np.flatnonzero(np.isin(keys, drop_keys[~empty]))
    candidates = np.flatnonzero(~empty & np.isin(drop_keys, keys[hit_runs]))
    if not len(candidates):
        return None, None
    runs = layout.window_runs(window_pieces, history_weights)
    first = np.cumsum(runs) - runs
    terms, queries = [], []
    same = {}  # drops of one key (alerts alike, dropped in turn) hold the same pieces: decided once
    for q in candidates:
        pieces, counts = dropped.pieces_of(q)
        ids = history.find(pieces)
        if (ids < 0).any():  # a piece the history does not hold
            continue
        order = np.argsort(ids)
        ids, counts = ids[order], counts[order]
        held = (ids.tobytes(), counts.tobytes())
        if held not in same:
            same[held] = [run for run in hit_runs[keys[hit_runs] == drop_keys[q]]
                          if all(np.array_equal(a, b) for a, b in
                                 zip(layout.window_pieces_at(first[run], window_pieces, history_weights),
                                     (ids, counts)))]
        terms += same[held]
        queries += [q] * len(same[held])
    order = np.lexsort((queries, terms))
    return np.array(terms, np.int64)[order], np.array(queries, np.int64)[order]


def _spread_rows(values, rows, distinct):
    """`values` of the pieces `rows` as rows of all `distinct` pieces, 0 for the others."""
    spread = np.zeros((distinct, values.shape[1]))
    spread[rows] = values
    return spread


def _overlapping_starts(layout, first, steps):
    """[begin, end) of the history window starts whose windows overlap the
    incident's own (steps from grid step `first`) in time: they take no part."""
    begin = _first_start(layout, lambda s: layout.window_steps(s)[1] >= first)
    end = _first_start(layout, lambda s: layout.window_steps(s)[0] > first + steps - 1)
    return begin, max(begin, end)


def _first_start(layout, reached):
    """The first window start at which `reached` (false, then true as
    starts rise) holds, or the number of starts."""
    lo, hi = 0, layout.starts
    while lo < hi:
        mid = (lo + hi) // 2
        if reached(mid):
            hi = mid
        else:
            lo = mid + 1
    return lo


def _any_hit(window, hits):
    """Whether an alert of the window is in the hit list (alert ids, or alerts
    with an "id"; ids compared as text)."""
    texts = {str(h["id"]) if isinstance(h, dict) and "id" in h else str(h) for h in hits}
    return any(str(alert["id"]) in texts for alert in window)
