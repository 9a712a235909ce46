"""The windowed embedding search's cache file (see window_search).

Cache file. The history's alerts (symbols, steps and places in the alert
file), distinct pieces and embeddings, the weights of its alerts' values
and of its pieces, its alerts' embeddings, their mean and their whitening
(by default), and the alert file's alerts (compact
JSON texts and times, so that a start-up on the cache parses only the
alerts a search shows) are kept in the cache file (NumPy .npz, no pickles),
with the history laid out for the window lengths the first search of a
start-up used and those windows' self terms (per alphas and `pca_dim`),
under a SHA-256 key of everything they derive from: the package's config.json, its
checkpoint files, its Dictionaries file, the alert file, the experimental
mode and static configuration. A cache made for other inputs is
re-embedded and replaced; one written by another version of this engine
too, with a "WARN: " line; a damaged one
(a member that fails its CRC-32, or holds values the engine never writes)
is rebuilt with a "WARN: " line; a file that is no cache of this engine is
refused. The alerts' texts are parsed as searches show them: one that is
no alert raises DamagedCacheError, on which the engine reads the alert file
and writes the cache anew. A path that is a symbolic link is written
through (the file it names is replaced), and a file written anew keeps the
old one's permissions. Alphas and `pca_dim` are applied after reading, so changing them
keeps the cache.
"""
import collections.abc
import concurrent.futures
import io
import json
import math
import operator
import os
import stat
import tokenize
import zipfile
import zlib

import numpy as np

from corvane import _paths

# Imported by its bare name (its folder on sys.path) by the search module when
# that is, or through the package; the step sequences are the extraction's own.
if __package__:
    from .feature_extraction import NO_ALERT_SYMBOL, StepSequence, reason_of, write_atomically
else:
    from feature_extraction import NO_ALERT_SYMBOL, StepSequence, reason_of, write_atomically

_CACHE_FORMAT = "corvane window_search cache"
_CACHE_VERSION = 10
_MANIFEST_MEMBER = b"manifest.npy"
_MANIFEST_SIGNATURE = b"PK\x03\x04"  # a zip archive's first member, here the manifest


def _file_digest(path, *digests, what="the alert file"):
    """Updates each of `digests` with the bytes of the file `path`: at most
    as many as it held when opened, so a file that keeps growing is hashed
    as it was, not read without end."""
    with _paths.open_file(path, what) as stream:
        left = os.fstat(stream.fileno()).st_size
        while left > 0 and (block := stream.read(min(left, 1 << 20))):
            left -= len(block)
            for digest in digests:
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


class DamagedCacheError(ValueError):
    """The cache file holds what this engine never wrote, found only where
    it is used (an alert's text, parsed when a search shows the alert)."""


class CachedAlerts(collections.abc.Sequence):
    """The alerts of an AlertTable as a read-only list of dicts, each parsed
    when first asked for: a text that is no alert (not UTF-8, not JSON,
    nested beyond the parser, not an object with an id) raises
    DamagedCacheError."""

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
            text = self.table.texts[self.table.offsets[i]:self.table.offsets[i + 1]].tobytes()
            try:
                alert = json.loads(text.decode("utf-8"))
            except (ValueError, RecursionError) as error:  # UnicodeDecodeError is a ValueError
                raise DamagedCacheError(f"the text of alert {i} is no JSON ({type(error).__name__})") from None
            if not isinstance(alert, dict) or "id" not in alert:
                raise DamagedCacheError(f"the text of alert {i} is no alert")
            self._parsed[i] = alert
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
        self._stream = _paths.open_file(path, "the cache file")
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
    embeddings, the index that finds its pieces, its value and piece
    weights, its AlertVectors, the piece ids of its layout for one piece
    (every other layout is made from it), and per window length its
    searches laid it out for, the windows' self terms. Every member carries the
    archive's own CRC-32, checked as it is read. Written whole or not at all."""

    _ARRAYS = (("alert_symbols", np.int32), ("alert_steps", np.int64), ("alert_positions", np.int64),
               ("pieces", np.int32), ("embeddings", np.float32), ("piece_order", np.int64),
               ("piece_keys", np.uint64), ("value_weights", np.float64), ("piece_weights", np.float64),
               ("alert_rows", np.int32), ("alert_embeddings", np.float64), ("alert_mean", np.float64),
               ("transform", np.float64), ("piece_ids", np.int32))
    _TABLE = (("alert_texts", np.uint8), ("alert_offsets", np.int64), ("alert_times", np.float64))

    def __init__(self, path, key, verbose, history_type, alert_vectors_type):
        """`key`: the key of the inputs the cache must have been made of, or
        a future of it (worked out while the file is read). `history_type`,
        `alert_vectors_type`: the search's History and AlertVectors, which a
        read makes (given, as the search module imports this one)."""
        self.path = os.fspath(path)
        # The folder the cache is written in, when there is one now: should
        # it be gone at the write (a peer run that made it removed it while
        # it was empty), it is made again.
        self._folder = os.path.dirname(os.path.realpath(self.path))
        self._folder_existed = os.path.isdir(self._folder)
        self._key = key
        self.verbose = verbose
        self._history_type = history_type
        self._alert_vectors_type = alert_vectors_type

    def wait_for_key(self):
        """The key, once worked out; the error of working it out, if any."""
        if isinstance(self._key, concurrent.futures.Future):
            self._key = self._key.result()
        return self._key

    def use_key(self, key):
        """Later writes go under `key`: that of the inputs as they were read after all."""
        self._key = key

    def _info(self, text):
        if self.verbose:
            print(text)

    def read(self, seq_length, cardinalities, dimension, with_alert_vectors, check=None):
        """(the valid histories of the file by constraint, its AlertTable):
        ({}, None) when it must be rebuilt. `with_alert_vectors`: whether
        the embedder keeps AlertVectors (every history must hold them, or
        none may); `check(history)`, when given, raises ValueError for a
        history whose members the engine would not have made. The file is read while the key
        is worked out, and compared with it once read; an error working out
        the key comes before any of the cache file."""
        try:
            mode = os.stat(self.path).st_mode
        except (OSError, ValueError):  # no such file, as os.path.exists counts it
            return {}, None
        if stat.S_ISDIR(mode):
            self.wait_for_key()
            raise IsADirectoryError(f"cache file {self.path} is a directory")
        if _paths.special_file_kind(self.path) is not None:  # it would block the read or never end it
            self.wait_for_key()
            raise ValueError(f"cache file {self.path} is not a regular file; name another cache file")
        with _paths.open_file(self.path, "the cache file") as stream:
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
                    return self._made_by_another_version(manifest.get("version"))
                table = AlertTable(*self._arrays(archive, "", self._TABLE).values())
                texts, offsets, times = table.texts, table.offsets, table.times
                if (offsets.shape != (len(times) + 1,) or times.ndim != 1 or texts.ndim != 1
                        or offsets[0] != 0 or offsets[-1] != len(texts) or (np.diff(offsets) <= 0).any()
                        or not np.isfinite(times).all()):
                    raise ValueError("an alert table of inconsistent shapes")
                histories = {}
                for entry in manifest["histories"]:
                    history = self._history(archive, entry, seq_length, cardinalities, dimension, len(times),
                                            with_alert_vectors)
                    if check is not None:
                        check(history)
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
            print(f"WARN: Cache file {self.path} is damaged ({reason_of(damage)}); "
                  "re-embedding the history")
            return {}, None
        self._info(f"INFO: Read the embeddings of {len(histories)} histories from cache file {self.path}")
        return histories, table

    def _made_by_another_version(self, version):
        self.wait_for_key()
        print(f"WARN: Cache file {self.path} was written by another version of the engine (cache version "
              f"{version!r}, this engine's is {_CACHE_VERSION}); re-embedding the history")
        return {}, None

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

    def _history(self, archive, entry, seq_length, cardinalities, dimension, alert_count, with_alert_vectors):
        prefix = entry["arrays"] + "_"
        arrays = self._arrays(archive, prefix, self._ARRAYS)
        symbols, steps, positions = arrays["alert_symbols"], arrays["alert_steps"], arrays["alert_positions"]
        pieces, embeddings = arrays["pieces"], arrays["embeddings"]
        order, keys = arrays["piece_order"], arrays["piece_keys"]
        value_weights, piece_weights = arrays["value_weights"], arrays["piece_weights"]
        alert_rows, alert_embeddings = arrays["alert_rows"], arrays["alert_embeddings"]
        alert_mean, transform = arrays["alert_mean"], arrays["transform"]
        piece_ids = arrays["piece_ids"]
        fields = len(cardinalities)
        if (symbols.shape != (len(steps), fields) or steps.ndim != 1
                or (len(steps) and ((np.diff(steps) < 0).any() or not _symbols_in_range(symbols, cardinalities)
                                    or not (symbols != NO_ALERT_SYMBOL).any(axis=1).all()))
                or positions.shape != steps.shape
                or (len(positions) and not 0 <= positions.min() <= positions.max() < alert_count)
                or len(np.unique(positions)) != len(positions)
                or pieces.shape[1:] != (seq_length, fields)
                or embeddings.shape != (len(pieces), dimension) or not np.isfinite(embeddings).all()
                or order.shape != (len(pieces),) or keys.shape != order.shape
                or (len(order) and (np.bincount(order, minlength=len(order)) != 1).any())
                or (np.diff(keys) < 0).any()
                or value_weights.shape != (sum(cardinalities),) or piece_weights.shape != (len(pieces),)
                or piece_ids.ndim != 1 or (len(piece_ids) and not 0 <= piece_ids.min() <= piece_ids.max() < len(pieces))
                or not _alert_vectors_fit(alert_rows, alert_embeddings, alert_mean, transform, cardinalities,
                                          dimension)):
            raise ValueError("arrays of inconsistent shapes")
        if not _weights_fit(value_weights, piece_weights, pieces, cardinalities):
            raise ValueError("weights that are not a history's")
        if bool(transform.size) != with_alert_vectors:
            raise ValueError("alert vectors missing" if with_alert_vectors else "alert vectors of another embedder")
        constraint = entry["constraint"]
        if constraint is not None:
            if not (isinstance(constraint, list) and len(constraint) == 2 and all(isinstance(c, str) for c in constraint)):
                raise ValueError("bad constraint")
            constraint = tuple(constraint)
        history = self._history_type(constraint, StepSequence(symbols, steps), pieces, embeddings, positions,
                                     (order, keys), (value_weights, piece_weights),
                                     self._alert_vectors_type(alert_rows, alert_embeddings, alert_mean, transform)
                                     if transform.size else None, piece_ids)
        # Layouts are made again from the alerts (at what their alerts
        # cost); what their searches kept is their self terms.
        for kept in entry["layouts"]:
            self._self_terms(archive, prefix, kept, seq_length, history)
        return history

    def _self_terms(self, archive, prefix, kept, seq_length, history):
        positions = kept["positions"]
        if isinstance(positions, bool) or not isinstance(positions, int) or positions < seq_length:
            raise ValueError("bad layout")
        layout = history.layout(positions, saved=True)
        runs = len(layout.window_runs(positions - seq_length + 1, history.piece_weights))
        own = f"{prefix}n{positions}_"
        for number, terms in enumerate(kept["self_terms"]):
            alphas, pca_dim = terms["alphas"], terms["pca_dim"]
            if (not isinstance(alphas, list) or not alphas
                    or not all(isinstance(a, float) and math.isfinite(a) and a > 0 for a in alphas)
                    or not (pca_dim is None or (type(pca_dim) is int and pca_dim >= 1))):
                raise ValueError("bad self terms")
            values = archive[f"{own}self{number}"]
            if values.dtype != np.float64 or values.shape != (runs,):
                raise ValueError("self terms of inconsistent shapes")
            # A mean of kernels each between 0 and the number of alphas (to its rounding).
            if not (np.isfinite(values).all() and (values >= 0).all()
                    and (values <= len(alphas) * (1 + 1e-9)).all()):
                raise ValueError("self terms out of their range")
            layout.saved_self_terms[(tuple(alphas), pca_dim)] = values

    def write(self, histories, table):
        arrays, entries = {"manifest": None}, []  # the manifest first: it marks the file as ours
        arrays.update(table.arrays())
        for number, history in enumerate(histories.values()):
            prefix = f"h{number}_"
            order, keys = history.index()
            own = {"alert_symbols": history.alerts.symbols, "alert_steps": history.alerts.steps,
                   "alert_positions": history.positions, "pieces": history.pieces, "embeddings": history.embeddings,
                   "piece_order": order, "piece_keys": keys, "value_weights": history.value_weights,
                   "piece_weights": history.piece_weights, "piece_ids": history.piece_ids(),
                   **_alert_vector_arrays(history.alert_vectors, history.alerts.symbols.shape[1])}
            arrays.update({prefix + name: array for name, array in own.items()})
            layouts = []
            for layout in history.layouts():
                own = f"{prefix}n{layout.positions}_"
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

        # A link is written through: its target is replaced, in the target's
        # folder, and keeps its permissions (a read-only cache stays read-only).
        target = os.path.realpath(self.path)
        try:
            mode = stat.S_IMODE(os.stat(target).st_mode)
        except FileNotFoundError:
            mode = None

        def write(temporary):
            with open(temporary, "wb") as stream:
                np.savez(stream, **arrays)
            if mode is not None:
                os.chmod(temporary, mode)

        if self._folder_existed:
            _paths.remake_folder(self._folder)
        write_atomically(target, write)  # synced, renamed into place, the rename made durable
        for history in histories.values():
            history.mark_saved()


def _alert_vector_arrays(alert_vectors, fields):
    """The members that keep a history's AlertVectors (empty when it has none)."""
    if alert_vectors is None:
        return {"alert_rows": np.zeros((0, fields), np.int32), "alert_embeddings": np.zeros((0, 0)),
                "alert_mean": np.zeros(0), "transform": np.zeros((0, 0))}
    return {"alert_rows": alert_vectors.rows, "alert_embeddings": alert_vectors.embedded,
            "alert_mean": alert_vectors.mean, "transform": alert_vectors.transform}


def _alert_vectors_fit(rows, embedded, mean, transform, cardinalities, dimension):
    """Whether the members of a history's AlertVectors are of the shapes and values they must be."""
    if transform.size == 0:
        return rows.shape == (0, len(cardinalities)) and embedded.size == 0 and mean.size == 0
    return (transform.shape == (dimension, dimension) and rows.shape[1:] == (len(cardinalities),)
            and embedded.shape == (len(rows), dimension) and (not len(rows) or _symbols_in_range(rows, cardinalities))
            and mean.shape == (dimension,)
            and np.isfinite(transform).all() and np.isfinite(embedded).all() and np.isfinite(mean).all())


def _weights_fit(value_weights, piece_weights, pieces, cardinalities):
    """Whether a history's weights are what value_weights and piece_weights
    make: each value's finite and above 0 but the no-alert symbol's, which
    is 0; each piece's above 0 exactly when it holds an alert, at most 1
    per alert."""
    no_alert = np.zeros(len(value_weights), bool)
    no_alert[np.concatenate([[0], np.cumsum(cardinalities)[:-1]]).astype(np.int64) + NO_ALERT_SYMBOL] = True
    holds = (pieces != NO_ALERT_SYMBOL).any(axis=2)
    return bool(np.isfinite(value_weights).all() and (value_weights[no_alert] == 0).all()
                and (value_weights[~no_alert] > 0).all()
                and np.isfinite(piece_weights).all() and ((piece_weights > 0) == holds.any(axis=1)).all()
                and (piece_weights <= holds.sum(axis=1)).all())


def _symbols_in_range(symbols, cardinalities):
    """Whether every column of `symbols` (rows of fields) holds symbols of its field."""
    return bool(symbols.min() >= 0 and (symbols < np.asarray(cardinalities, np.int32)).all())
