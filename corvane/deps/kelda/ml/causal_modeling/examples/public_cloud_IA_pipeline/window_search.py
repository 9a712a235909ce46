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

History layout. Only alerts cost positions: a run of empty steps longer
than 2n - 1 keeps its first n and last n - 1 (`history_gap_cap`). Every
distinct window of n positions survives that at its own steps, except that
the all-empty windows inside one long run are merged into the n - 1 across
its middle, each reported as the n empty steps from its first. So memory
and time grow with the number of alerts and of distinct pieces, never with
the time between the first and the last alert. The history's alerts and its
distinct pieces (the same for every n, as n >= seq_length) are embedded once;
the layout for a window length is made from them when needed.

Embeddings. By default a piece's embedding is the packaged encoder's final
state: the `BOTTLENECK_FEATURES` when a compressor was trained, else the
`HIDDEN_STATE` (c and h of every layer, joined). The experimental modes
replace the encoder: `EXP_ONE_HOT_ENCODINGS` takes the piece's one-hot input
itself (positions x fields, joined), `EXP_STATIC_EMBEDDINGS` fixed vectors
per alert value from the static configuration (format in the README): each
position's vector is the sum of the vectors of its alert's values, the piece
the join of its positions. With `pca_dim`, embeddings are projected onto the
first `pca_dim` principal axes of the searched history's pieces.

Distance. Windows are compared by the maximum mean discrepancy with the sum
of RBF kernels k(x, y) = sum over alphas a of exp(-a * |x - y|^2), in its
biased form (corvane._mmd). That is the squared distance between the two
windows' mean embeddings in the kernel's feature space, at most 2 * (number
of alphas); the distance reported is its square root over the square root
of that bound, a number in [0, 1) (capped just below 1 for windows that
share nothing at all): 0 for windows made of the same pieces.

Search. For each alert of the window in turn (ordered by time, then id
text) the window without that alert is compared with every history window;
history windows that overlap the incident's own window in time take no
part, and of windows that overlap each other in time only the nearer is
ranked, so the `NEAREST_WINDOWS` results are distinct moments. Each result
is [distance, window start, window end] in POSIX seconds: from the first
step of its first position to the end of the step of its last.

Cache file. The history's alerts (symbols, steps and places in the alert
file), distinct pieces and embeddings, and the alert file's alerts (compact
JSON texts and times, so that a start-up on the cache parses only the
alerts a search shows) are kept in the cache file (NumPy .npz, no pickles),
with the history laid out for the window lengths the first search of a
start-up used and those windows' self terms (per alphas and `pca_dim`),
under a SHA-256 key of everything they derive from: the package's config.json, its
checkpoint files, its Dictionaries file, the alert file, the experimental
mode and static configuration. A cache made for other inputs (or by an
earlier version of this engine) is re-embedded and replaced; a damaged one
is rebuilt with a "WARN: " line; a file that is no cache of this engine is
refused. Alphas and `pca_dim` are applied after reading, so changing them
keeps the cache.

Timestamps must be dates of the years 1 to 9999; an alert file holding
another is refused with a ValueError naming the alert.

Relative paths in the package's config.json are read from the folder that
holds the package (run from there), as the packager writes them.
"""
import collections.abc
import concurrent.futures
import glob
import hashlib
import io
import json
import math
import numbers
import operator
import os
import stat
import tokenize
import zipfile
import zlib

import numpy as np

import corvane.nn as nn
from corvane import _mmd

# Imported by its bare name (its folder on sys.path) by the incident runner,
# or through the package; the featurisation is the extraction's own either way.
if __package__:
    from .feature_extraction import (END_SECOND, FIRST_SECOND, MAX_SEQ_LENGTH, NO_ALERT_SYMBOL, StepSequence,
                                     alert_sequence, check_time_resolution, read_alerts_and_times,
                                     read_dictionaries, value_text, write_atomically)
else:
    from feature_extraction import (END_SECOND, FIRST_SECOND, MAX_SEQ_LENGTH, NO_ALERT_SYMBOL, StepSequence,
                                    alert_sequence, check_time_resolution, read_alerts_and_times,
                                    read_dictionaries, value_text, write_atomically)

EXP_ONE_HOT_ENCODINGS = 1
EXP_STATIC_EMBEDDINGS = 2


class EmptyWindowError(ValueError):
    """The incident's window holds no alerts: the one ValueError of a search
    that means "nothing to rank" (the runner skips the task on it; any other
    ValueError of the engine is a bad argument and must not be skipped)."""

NEAREST_WINDOWS = 10       # windows ranked per dropped alert
EMBEDDING_BATCH = 2048     # pieces per run of the encoder

# The autoencoder's collections, by the names its checkpoints keep them under
# (the graph keys get these names only once the autoencoder module is loaded).
HIDDEN_STATE = "hidden_state"
BOTTLENECK_FEATURES = "bottleneck_features"

_BELOW_ONE = np.nextafter(1.0, 0.0)
_CACHE_FORMAT = "corvane window_search cache"
_CACHE_VERSION = 4
_MANIFEST_MEMBER = b"manifest.npy"
_MANIFEST_SIGNATURE = b"PK\x03\x04"  # a zip archive's first member, here the manifest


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
        prefix = _package_file(config, "modelfn")
        if not os.path.exists(prefix + ".meta"):
            raise _missing_package_file(prefix + ".meta", "modelfn")
        self.files = sorted(glob.glob(glob.escape(prefix) + ".*"))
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
        return np.ascontiguousarray(np.concatenate(parts), dtype=np.float32)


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

    def embed(self, pieces):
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

    def embed(self, pieces):
        steps = sum(table[pieces[:, :, j]] for j, table in enumerate(self._tables))
        return np.ascontiguousarray(steps.reshape(len(pieces), -1), dtype=np.float32)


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
    """The history laid out for windows of `positions` positions: its step
    sequence's steps, the distinct-piece id of each piece position, per
    window start its first and last step, and the windows' self terms per
    kernel (alphas) and projection (pca_dim)."""

    def __init__(self, steps, piece_ids, positions, self_terms=None):
        self.positions = positions
        self.steps = steps
        self.piece_ids = piece_ids
        count = max(len(self.steps) - positions + 1, 0)
        self.first_steps = self.steps[:count]
        # A window across the middle of a capped run holds no alert: it
        # stands for the real window of `positions` empty steps from its first.
        self.last_steps = np.minimum(self.steps[positions - 1:], self.first_steps + (positions - 1))
        self.saved_self_terms = dict(self_terms or {})  # {(alphas tuple, pca_dim): self terms} as the cache holds them
        self.new_self_terms = {}                        # those made since

    def self_terms(self, window_pieces, searched_embeddings, alphas, pca_dim):
        kind = (tuple(alphas), pca_dim)
        terms = self.saved_self_terms.get(kind, self.new_self_terms.get(kind))
        if terms is None:
            terms = self.new_self_terms[kind] = _mmd.window_self_terms(searched_embeddings, self.piece_ids,
                                                                       window_pieces, alphas)
        return terms

    def all_self_terms(self):
        return {**self.saved_self_terms, **self.new_self_terms}


class History:
    """The searchable history of one constraint: its alerts as a step
    sequence of one position each (`alerts`), the distinct pieces of its
    laid-out sequence and their embeddings."""

    def __init__(self, constraint, alerts, pieces, embeddings, positions=None, index=None, layouts=()):
        self.constraint = constraint
        self.alerts = alerts               # StepSequence of the alerts alone, in order
        self.positions = positions         # int64: each of those alerts' place in the alert file
        self.pieces = pieces               # int32 (distinct, seq_length, fields)
        self.embeddings = embeddings       # float32 (distinct, dimension), as embedded
        self.seq_length = pieces.shape[1]
        # Pieces sorted by a hash of their symbols, to find them fast; rows
        # of equal hash (equal pieces, or a rare collision) are told apart whole.
        self._rows = _piece_rows(pieces)
        if index is None:
            keys = _piece_keys(self._rows)
            self._order = np.argsort(keys, kind="stable")
            self._sorted_keys = keys[self._order]
        else:  # as the cache kept it
            self._order, self._sorted_keys = index
        shared = np.flatnonzero(self._sorted_keys[1:] == self._sorted_keys[:-1])
        if len(shared) and len(np.unique(self._rows[self._order[np.union1d(shared, shared + 1)]])) < len(
                np.union1d(shared, shared + 1)):
            raise ValueError("the distinct pieces repeat a piece")
        self._layouts = {layout.positions: layout for layout in layouts}
        self.new_layouts = set()  # window lengths laid out since the cache was read or written
        self._quiet_runs = None
        self._projection = None
        self._searched = None

    @property
    def piece_ids(self):
        """The distinct-piece ids of the history laid out for windows of one piece."""
        return self.layout(self.seq_length).piece_ids

    def length(self, positions):
        """The positions of the history laid out for windows of `positions`
        positions, counted without laying it out."""
        if self._quiet_runs is None:  # every search asks: the runs are found once
            self._quiet_runs = np.diff(np.unique(self.alerts.steps)) - 1
        return len(self.alerts) + int(np.minimum(self._quiet_runs, history_gap_cap(positions)).sum())

    def layout(self, positions):
        """The history laid out for windows of `positions` positions (a few
        kept in memory)."""
        if positions not in self._layouts:
            sequence = self.alerts.laid_out(gap_cap=history_gap_cap(positions))
            if len(self._layouts) >= _LAYOUTS_KEPT:
                del self._layouts[next(iter(self._layouts))]
            self._layouts[positions] = Layout(sequence.steps, self.ids_of(sequence.pieces(self.seq_length)),
                                              positions)
            self.new_layouts.add(positions)
        return self._layouts[positions]

    def layouts(self):
        """The layouts kept in memory."""
        return list(self._layouts.values())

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
            counts = np.bincount(self.piece_ids, minlength=len(self.embeddings)).astype(np.float64)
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


# ------------------------------------------------------------------ cache file

def _file_digest(path, digest):
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)


class AlertTable:
    """The alert file's alerts as the cache keeps them: each alert's compact
    JSON text and its time, so that a start-up on the cache parses only the
    alerts a search shows, not the whole file."""

    def __init__(self, texts, offsets, times):
        self.texts = texts                 # uint8: the alerts' JSON texts, one after another
        self.offsets = offsets             # int64 (alerts + 1): where each text starts, then the end
        self.times = times                 # float64 (alerts,): POSIX seconds

    @classmethod
    def of(cls, alerts, times):
        if isinstance(alerts, CachedAlerts):
            return alerts.table
        texts = [json.dumps(alert, ensure_ascii=False, separators=(",", ":")).encode("utf-8") for alert in alerts]
        offsets = np.zeros(len(texts) + 1, np.int64)
        np.cumsum([len(t) for t in texts], out=offsets[1:])
        return cls(np.frombuffer(b"".join(texts), np.uint8), offsets, np.asarray(times, np.float64))

    def arrays(self):
        return {"alert_texts": self.texts, "alert_offsets": self.offsets, "alert_times": self.times}


class CachedAlerts(collections.abc.Sequence):
    """The alerts of an AlertTable as a read-only list of dicts, each parsed
    when first asked for."""

    def __init__(self, table):
        self.table = table
        self._parsed = {}

    def __len__(self):
        return len(self.table.times)

    def __getitem__(self, i):
        i = operator.index(i)
        if i < 0:
            i += len(self)
        if not 0 <= i < len(self):
            raise IndexError("alert index out of range")
        if i not in self._parsed:
            self._parsed[i] = json.loads(self.table.texts[self.table.offsets[i]:self.table.offsets[i + 1]].tobytes())
        return self._parsed[i]


# CRC-32 (the zip archive's, reflected polynomial 0xEDB88320) of a buffer
# taken in slices on several threads (zlib.crc32 releases the GIL for large
# buffers) and joined as zlib's crc32_combine joins them.
_CRC_POLYNOMIAL = 0xEDB88320
_CRC_SLICE = 8 << 20


def _crc_multiply(a, b):
    """a * b modulo the CRC polynomial, both in reflected bit order."""
    product, bit = 0, 1 << 31
    while a:
        if a & bit:
            product ^= b
            a ^= bit
        bit >>= 1
        b = (b >> 1) ^ _CRC_POLYNOMIAL if b & 1 else b >> 1
    return product


def _crc_squares():
    square, squares = 1 << 30, []  # x^1, then x^2, x^4, ... (x^(2^k))
    for _ in range(32):
        squares.append(square)
        square = _crc_multiply(square, square)
    return squares


_CRC_X_SQUARES = _crc_squares()


def _crc_combine(crc1, crc2, length2):
    """The CRC-32 of a + b from crc1 of a, crc2 of b and the length of b in bytes."""
    shift, k, bits = 1 << 31, 0, 8 * length2  # x^0, times x^(8 * length2)
    while bits:
        if bits & 1:
            shift = _crc_multiply(_CRC_X_SQUARES[k % 32], shift)
        bits >>= 1
        k += 1
    return _crc_multiply(shift, crc1) ^ crc2


def _crc32(data, threads, start=0):
    """zlib.crc32(data, start) of a bytes-like object, in slices on `threads` (an executor)."""
    view = memoryview(data).cast("B")
    if len(view) < 2 * _CRC_SLICE:
        return zlib.crc32(view, start)
    slices = [view[lo:lo + _CRC_SLICE] for lo in range(0, len(view), _CRC_SLICE)]
    crc = start
    for piece, piece_crc in zip(slices, threads.map(zlib.crc32, slices)):
        crc = _crc_combine(crc, piece_crc, len(piece))
    return crc


class _StoredArrays:
    """The arrays of an .npz archive whose members are stored uncompressed
    (as numpy.savez writes them), each read straight into its array and
    checked against the archive's CRC-32 of the member; no pickled objects.
    A member that is compressed, damaged or not an array raises ValueError
    (a damaged archive also zipfile.BadZipFile)."""

    def __init__(self, path):
        self._stream = open(path, "rb", buffering=0)
        try:
            with zipfile.ZipFile(self._stream) as archive:
                self._members = {info.filename: info for info in archive.infolist()}
        except BaseException as error:
            self._stream.close()
            if isinstance(error, NotImplementedError):  # what zipfile says of an entry of an unknown zip version
                raise zipfile.BadZipFile(str(error)) from error
            raise
        self._threads = concurrent.futures.ThreadPoolExecutor(min(8, len(os.sched_getaffinity(0))))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._threads.shutdown()
        self._stream.close()

    def _read_exactly(self, offset, view):
        done = 0
        while done < len(view):
            got = os.preadv(self._stream.fileno(), [view[done:]], offset + done)
            if not got:
                raise EOFError("the archive ends inside a member")
            done += got

    def __getitem__(self, name):
        info = self._members.get(name + ".npy")
        if info is None:
            raise KeyError(f"{name} is not in the archive")
        if info.compress_type != zipfile.ZIP_STORED or info.flag_bits & 0x1:
            raise ValueError(f"member {name} is compressed or encrypted")
        local = bytearray(30)
        self._read_exactly(info.header_offset, memoryview(local))
        if local[:4] != b"PK\x03\x04":
            raise zipfile.BadZipFile(f"member {name} has no local header")
        start = info.header_offset + 30 + int.from_bytes(local[26:28], "little") + int.from_bytes(local[28:30], "little")
        head = bytearray(min(info.file_size, 1 << 16))
        self._read_exactly(start, memoryview(head))
        header = io.BytesIO(head)
        version = np.lib.format.read_magic(header)
        if version not in ((1, 0), (2, 0)):  # what numpy.save writes for arrays of plain dtypes
            raise ValueError(f"member {name} has an array header of version {version}")
        read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
        try:
            shape, fortran_order, dtype = read_header(header)
        except tokenize.TokenError as error:  # what numpy's parser lets out of some damaged headers
            raise ValueError(f"member {name} has a damaged array header") from error
        if dtype.hasobject:
            raise ValueError(f"member {name} holds objects")
        header_length = header.tell()
        size = math.prod(shape) * dtype.itemsize
        if header_length + size != info.file_size:  # checked before any memory is taken for it
            raise ValueError(f"member {name} holds {info.file_size - header_length} bytes for {size} of array")
        array = np.empty(shape[::-1] if fortran_order else shape, dtype)
        data = memoryview(array.reshape(-1).view(np.uint8)) if size else memoryview(b"")
        self._read_exactly(start + header_length, data)
        if _crc32(data, self._threads, zlib.crc32(head[:header_length])) != info.CRC:
            raise ValueError(f"member {name} fails its CRC-32 check")
        return array.T if fortran_order else array


class CacheFile:
    """The history cache: an .npz archive (read without pickles) of a JSON
    manifest, the alert file's AlertTable and, per history, its alerts'
    symbols, steps and places in the alert file, distinct pieces and
    embeddings, the index that finds its pieces, and the layouts (with
    their windows' self terms) its searches made. Every member carries the
    archive's own CRC-32, checked as it is read. Written whole or not at all."""

    _ARRAYS = (("alert_symbols", np.int32), ("alert_steps", np.int64), ("alert_positions", np.int64),
               ("pieces", np.int32), ("embeddings", np.float32), ("piece_order", np.int64),
               ("piece_keys", np.uint64))
    _LAYOUT = (("steps", np.int64), ("piece_ids", np.int32))
    _TABLE = (("alert_texts", np.uint8), ("alert_offsets", np.int64), ("alert_times", np.float64))

    def __init__(self, path, key, verbose):
        """`key`: the key of the inputs the cache must have been made of, or
        a future of it (worked out while the file is read)."""
        self.path = os.fspath(path)
        self._key = key
        self.verbose = verbose

    def wait_for_key(self):
        """The key, once worked out; the error of working it out, if any."""
        if isinstance(self._key, concurrent.futures.Future):
            self._key = self._key.result()
        return self._key

    def _info(self, text):
        if self.verbose:
            print(text)

    def read(self, seq_length, cardinalities, dimension):
        """(the valid histories of the file by constraint, its AlertTable):
        ({}, None) when it must be rebuilt. The file is read while the key
        is worked out, and compared with it once read; an error working out
        the key comes before any of the cache file."""
        try:
            mode = os.stat(self.path).st_mode
        except (OSError, ValueError):  # no such file, as os.path.exists counts it
            return {}, None
        if stat.S_ISDIR(mode):
            self.wait_for_key()
            raise IsADirectoryError(f"cache file {self.path} is a directory")
        if not stat.S_ISREG(mode):  # a FIFO or a device would block the read or never end it
            self.wait_for_key()
            raise ValueError(f"cache file {self.path} is not a regular file; name another cache file")
        with open(self.path, "rb") as stream:
            head = stream.read(30 + len(_MANIFEST_MEMBER))
        # Ours starts with its manifest; any other file is left alone, never overwritten.
        if not _MANIFEST_SIGNATURE.startswith(head[:4]) or not _MANIFEST_MEMBER.startswith(head[30:]):
            self.wait_for_key()
            raise ValueError(f"{self.path} is not a cache file of the windowed search; "
                             "remove it or name another cache file")
        manifest = None
        try:
            with _StoredArrays(self.path) as archive:
                manifest = json.loads(bytes(archive["manifest"]).decode("utf-8"))
                if manifest.get("format") != _CACHE_FORMAT:
                    raise ValueError("unknown format")
                if manifest.get("version") != _CACHE_VERSION:
                    return self._made_for_other_inputs()
                table = AlertTable(*self._arrays(archive, "", self._TABLE).values())
                texts, offsets, times = table.texts, table.offsets, table.times
                if (offsets.shape != (len(times) + 1,) or times.ndim != 1 or texts.ndim != 1
                        or offsets[0] != 0 or offsets[-1] != len(texts) or (np.diff(offsets) <= 0).any()
                        or not np.isfinite(times).all()):
                    raise ValueError("an alert table of inconsistent shapes")
                histories = {}
                for entry in manifest["histories"]:
                    history = self._history(archive, entry, seq_length, cardinalities, dimension, len(times))
                    histories[history.constraint] = history
        except (OSError, ValueError, KeyError, TypeError, IndexError, AttributeError, MemoryError, EOFError,
                RecursionError, zipfile.BadZipFile) as error:
            damage = error
        else:
            damage = None
        key = self.wait_for_key()
        if isinstance(manifest, dict) and manifest.get("format") == _CACHE_FORMAT and manifest.get("key") != key:
            return self._made_for_other_inputs()  # arrays of other inputs need not fit these
        if damage is not None:
            print(f"WARN: Cache file {self.path} is damaged ({damage or type(damage).__name__}); "
                  "re-embedding the history")
            return {}, None
        self._info(f"INFO: Read the embeddings of {len(histories)} histories from cache file {self.path}")
        return histories, table

    def _made_for_other_inputs(self):
        self.wait_for_key()
        self._info(f"INFO: Cache file {self.path} was made for other inputs; re-embedding the history")
        return {}, None

    @staticmethod
    def _arrays(archive, prefix, names):
        arrays = {}
        for name, dtype in names:
            array = archive[f"{prefix}{name}"]
            if array.dtype != dtype:
                raise ValueError(f"{prefix}{name} holds {array.dtype}")
            arrays[name] = array
        return arrays

    @classmethod
    def _history(cls, archive, entry, seq_length, cardinalities, dimension, alert_count):
        prefix = entry["arrays"] + "_"
        arrays = cls._arrays(archive, prefix, cls._ARRAYS)
        symbols, steps, positions = arrays["alert_symbols"], arrays["alert_steps"], arrays["alert_positions"]
        pieces, embeddings = arrays["pieces"], arrays["embeddings"]
        order, keys = arrays["piece_order"], arrays["piece_keys"]
        fields = len(cardinalities)
        if (symbols.shape != (len(steps), fields) or steps.ndim != 1
                or (len(steps) and ((np.diff(steps) < 0).any() or not _symbols_in_range(symbols, cardinalities)
                                    or not (symbols != NO_ALERT_SYMBOL).any(axis=1).all()))
                or positions.shape != steps.shape
                or (len(positions) and not 0 <= positions.min() <= positions.max() < alert_count)
                or pieces.shape[1:] != (seq_length, fields)
                or embeddings.shape != (len(pieces), dimension) or not np.isfinite(embeddings).all()
                or order.shape != (len(pieces),) or keys.shape != order.shape
                or (len(order) and (np.bincount(order, minlength=len(order)) != 1).any())
                or (np.diff(keys) < 0).any()):
            raise ValueError("arrays of inconsistent shapes")
        constraint = entry["constraint"]
        if constraint is not None:
            if not (isinstance(constraint, list) and len(constraint) == 2 and all(isinstance(c, str) for c in constraint)):
                raise ValueError("bad constraint")
            constraint = tuple(constraint)
        layouts = [cls._layout(archive, prefix, kept, seq_length, len(pieces)) for kept in entry["layouts"]]
        return History(constraint, StepSequence(symbols, steps), pieces, embeddings, positions, (order, keys), layouts)

    @classmethod
    def _layout(cls, archive, prefix, kept, seq_length, distinct):
        positions = kept["positions"]
        if isinstance(positions, bool) or not isinstance(positions, int) or positions < seq_length:
            raise ValueError("bad layout")
        own = f"{prefix}n{positions}_"
        arrays = cls._arrays(archive, own, cls._LAYOUT)
        steps, ids = arrays["steps"], arrays["piece_ids"]
        if (steps.ndim != 1 or (np.diff(steps) < 0).any() or ids.shape != (max(len(steps) - seq_length + 1, 0),)
                or (len(ids) and not 0 <= ids.min() <= ids.max() < distinct)):
            raise ValueError("a layout of inconsistent shapes")
        self_terms = {}
        for number, terms in enumerate(kept["self_terms"]):
            alphas, pca_dim = terms["alphas"], terms["pca_dim"]
            if (not isinstance(alphas, list) or not all(isinstance(a, float) for a in alphas)
                    or not (pca_dim is None or isinstance(pca_dim, int))):
                raise ValueError("bad self terms")
            values = archive[f"{own}self{number}"]
            if values.dtype != np.float64 or values.shape != (max(len(steps) - positions + 1, 0),):
                raise ValueError("self terms of inconsistent shapes")
            self_terms[(tuple(alphas), pca_dim)] = values
        return Layout(steps, ids, positions, self_terms)

    def write(self, histories, table):
        arrays, entries = {"manifest": None}, []  # the manifest first: it marks the file as ours
        arrays.update(table.arrays())
        for number, history in enumerate(histories.values()):
            prefix = f"h{number}_"
            order, keys = history.index()
            own = {"alert_symbols": history.alerts.symbols, "alert_steps": history.alerts.steps,
                   "alert_positions": history.positions, "pieces": history.pieces, "embeddings": history.embeddings,
                   "piece_order": order, "piece_keys": keys}
            arrays.update({prefix + name: array for name, array in own.items()})
            layouts = []
            for layout in history.layouts():
                own = f"{prefix}n{layout.positions}_"
                arrays[own + "steps"], arrays[own + "piece_ids"] = layout.steps, layout.piece_ids
                kinds = list(layout.all_self_terms().items())
                for k, (_, values) in enumerate(kinds):
                    arrays[f"{own}self{k}"] = values
                layouts.append({"positions": layout.positions,
                                "self_terms": [{"alphas": list(alphas), "pca_dim": pca_dim}
                                               for (alphas, pca_dim), _ in kinds]})
            entries.append({"constraint": history.constraint, "arrays": f"h{number}", "layouts": layouts})
        manifest = {"format": _CACHE_FORMAT, "version": _CACHE_VERSION, "key": self.wait_for_key(),
                    "histories": entries}
        arrays["manifest"] = np.frombuffer(json.dumps(manifest).encode("utf-8"), dtype=np.uint8)

        def write(temporary):
            with open(temporary, "wb") as stream:
                np.savez(stream, **arrays)

        write_atomically(self.path, write)  # synced, renamed into place, the rename made durable
        for history in histories.values():
            history.mark_saved()


def _symbols_in_range(symbols, cardinalities):
    """Whether every column of `symbols` (rows of fields) holds symbols of its field."""
    return bool(symbols.min() >= 0 and (symbols < np.asarray(cardinalities, np.int32)).all())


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
        dictsfn = _package_file(config, "dicts_fn")
        if not os.path.exists(dictsfn):
            raise _missing_package_file(dictsfn, "dicts_fn")
        self.dictionaries = read_dictionaries(dictsfn)
        if _config_value(config, "fea_descr") != self.dictionaries.input_descr:
            raise ValueError(f"config.json: fea_descr {config['fea_descr']} does not match the Dictionaries "
                             f"file {dictsfn} ({self.dictionaries.input_descr})")

        self.experimental_operating_mode = experimental_operating_mode
        if experimental_operating_mode is None:
            self.embedder = PackagedEncoder(config, self.dictionaries, self.seq_length)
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
        # The inputs are hashed for the cache's key while the cache file is read.
        with concurrent.futures.ThreadPoolExecutor(1) as hashing:
            key = hashing.submit(self._cache_key, config, dictsfn, experimental_static_emb_config)
            self.cache = CacheFile(emb_database_input_cache_file, key, verbose)
            self.histories, table = self.cache.read(self.seq_length, [c for _, c in self.dictionaries.input_descr],
                                                    self.embedder.dimension)
            self.cache.wait_for_key()
        self._wrote_layouts = False
        # A cache made of this very alert file stands in for reading it.
        if table is None:
            self.alerts, self._times = read_alerts_and_times(self.alertfn, self.timefield)
        else:
            self.alerts, self._times = CachedAlerts(table), table.times
        self._positions = {constraint: history.positions for constraint, history in self.histories.items()}
        self._info(f"INFO: Read {len(self.alerts)} alerts from {self.alertfn}")
        self.query_constraint = None
        if query_constraints is not None:
            self._setup_query_constraints(query_constraints)

    def _info(self, text):
        if self.verbose:
            print(text)

    def _cache_key(self, config, dictsfn, static_config):
        digest = hashlib.sha256()
        digest.update(json.dumps([_CACHE_FORMAT, _CACHE_VERSION, config, self.experimental_operating_mode,
                                  static_config], sort_keys=True).encode("utf-8"))
        for path in [*self.embedder.files, dictsfn, self.alertfn]:
            digest.update(os.path.basename(path).encode("utf-8") + b"\0")
            _file_digest(path, digest)
        return digest.hexdigest()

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
                    self.alerts, self._times = read_alerts_and_times(self.alertfn, self.timefield)
                field, value = constraint
                chosen = np.array([i for i, a in enumerate(self.alerts)
                                   if field in a and value_text(a[field]) == value], dtype=np.int64)
            self._positions[constraint] = chosen[np.argsort(self._times[chosen], kind="stable")]
        return self._positions[constraint]

    # -------------------------------------------------------------- history

    def _history(self, positions):
        constraint = self.query_constraint
        if constraint not in self.histories:
            self.histories[constraint] = self._embed_history(positions)
            self._wrote_layouts = not self._save("the history embeddings")  # one warning for an unwritable file
        return self.histories[constraint]

    def _save(self, what):
        try:
            self.cache.write(self.histories, AlertTable.of(self.alerts, self._times))
            self._info(f"INFO: Saved {what} in cache file {self.cache.path}")
            return True
        except OSError as error:
            print(f"WARN: Could not write cache file {self.cache.path} ({error}); {what} are kept for this run only")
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
        return History(self.query_constraint, alerts, pieces, self.embedder.embed(pieces),
                       np.asarray(positions, np.int64))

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
        positions = self._constrained()
        times = self._times[positions]
        inside = positions[(times >= window_start) & (times < t)]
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
        alert in turn, over the same steps: the embeddings of their distinct
        pieces, and per dropped alert the share of each."""
        last = first + steps - 1
        drops = [StepSequence(np.delete(window.symbols, j, axis=0), np.delete(window.steps, j)).laid_out(first, last)
                 for j in range(len(window))]
        counts = [len(drop) - self.seq_length + 1 for drop in drops]
        distinct, ids = _distinct_rows(np.concatenate([drop.pieces(self.seq_length) for drop in drops]))
        weights = np.zeros((len(window), len(distinct)))
        np.add.at(weights, (np.repeat(np.arange(len(window)), counts), ids),
                  np.repeat(1.0 / np.array(counts, dtype=np.float64), counts))
        # Pieces the history holds keep their embeddings; the rest are embedded now.
        known = history.find(distinct)
        embeddings = np.empty((len(distinct), self.embedder.dimension), np.float32)
        embeddings[known >= 0] = history.embeddings[known[known >= 0]]
        if (known < 0).any():
            embeddings[known < 0] = self.embedder.embed(distinct[known < 0])
        return embeddings, weights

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
        stride = min(stride, len(layout.first_steps))
        window_pieces = n - self.seq_length + 1
        embeddings, weights = self._dropped_windows(history, window, first, steps)
        searched_history = history.searched(self.pca_dim)
        queries = history.project(embeddings, self.pca_dim)
        gram = _mmd.rbf_gram(queries, queries, self.mmd_alphas)
        query_self = np.einsum("qi,ij,qj->q", weights, gram, weights)
        affinity = _mmd.query_affinity(searched_history, queries, weights, self.mmd_alphas)
        self_terms = layout.self_terms(window_pieces, searched_history, self.mmd_alphas, self.pca_dim)
        skip_begin, skip_end = _overlapping_starts(layout, first, steps)
        self._info(f"INFO: Searching {(len(layout.first_steps) - 1) // stride + 1} windows of {n} positions "
                   f"for {len(window)} dropped alerts")
        nearest = _mmd.nearest_moments(affinity, layout.piece_ids, window_pieces, self_terms, query_self, stride,
                                       skip_begin, skip_end, NEAREST_WINDOWS, layout.first_steps, layout.last_steps)
        return [(layout.first_steps[starts], layout.last_steps[starts], mmd2) for starts, mmd2 in nearest]


def _overlapping_starts(layout, first, steps):
    """[begin, end) of the history window starts whose windows overlap the
    incident's own (steps from grid step `first`) in time: they take no part."""
    begin = int(np.searchsorted(layout.last_steps, first, side="left"))
    end = int(np.searchsorted(layout.first_steps, first + steps - 1, side="right"))
    return begin, max(begin, end)


def _any_hit(window, hits):
    """Whether an alert of the window is in the hit list (alert ids, or alerts
    with an "id"; ids compared as text)."""
    texts = {str(h["id"]) if isinstance(h, dict) and "id" in h else str(h) for h in hits}
    return any(str(alert["id"]) in texts for alert in window)
