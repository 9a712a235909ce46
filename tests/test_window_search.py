"""The windowed embedding search engine window_search: restoring the packaged
encoder, the search and its result, ranking on generated histories, query
constraints, subsampling, the hit-list bail-out, the experimental modes and
the cache file."""
import builtins
import calendar
import concurrent.futures
import contextlib
import io
import json
import math
import os
import shutil
import stat
import sys

import numpy as np
import pytest

import corvane.nn as nn
from corvane import _mmd
from conftest import SPECIAL_FILES, folder_state, make_special_file, pipeline_folder

# Imported by their bare names, as the incident runner and the trainer do.
sys.path.insert(0, str(pipeline_folder()))
import search_cache  # noqa: E402
import window_search  # noqa: E402
from dornvale import dornvale  # noqa: E402
from feature_extraction import NO_ALERT_SYMBOL, StepSequence, alert_timestamp, read_dictionaries  # noqa: E402
sys.path.remove(str(pipeline_folder()))

Engine = window_search.SearchAndRankWindowedEmbeddings
STEP = 300          # the generated histories' time resolution
WINDOW = 7200.0     # two hours, as the runner passes it (seconds)


def posix(moment):
    return calendar.timegm(moment.timetuple()) + moment.microsecond / 1e6


@pytest.fixture
def package(embedder_package, monkeypatch):
    """The embedder package, run from the folder that holds it."""
    monkeypatch.chdir(embedder_package.root)
    return embedder_package


def make_engine(package, tmp_path, alertfn=None, verbose=False, **settings):
    options = dict(embedding_mdl_config=package.config, alertfn=str(alertfn or package.history.alertfn),
                   verbose=verbose, mmd_alphas=[0.1, 0.5], query_constraints=None,
                   emb_database_input_cache_file=str(tmp_path / "cache.npz"), pca_dim=None,
                   mmd_lib_version="v2", experimental_operating_mode=None, experimental_static_emb_config=None)
    options.update(settings)
    return Engine(**options)


def quietly(function, *args, **kwargs):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        value = function(*args, **kwargs)
    return value, out.getvalue().splitlines()


def drop_entries(result):
    return [result[f"dropped_alert_{j}"] for j in range(len(result["all_window_alerts"]))]


def alert(alert_id, seconds, datacenter="dc1", alert_type="cpu_load_high", severity="warning",
          component="compute"):
    return {"id": alert_id, "timestamp": seconds, "datacenter": datacenter, "alert_type": alert_type,
            "severity": severity, "component": component}


# ------------------------------------------------------------------ module

def test_module_names():
    assert window_search.EXP_ONE_HOT_ENCODINGS == 1 and window_search.EXP_STATIC_EMBEDDINGS == 2
    assert callable(Engine._setup_query_constraints) and callable(Engine.search_drop_each)


# ------------------------------------------------------------------ restoring the package

def pieces_of_history(package):
    """Some pieces of the package's training data, as symbols."""
    import h5py
    with h5py.File(package.features.feature_file) as features:
        return features["X_dev"][:40].astype(np.int32)


def dictionaries_of(package):
    return read_dictionaries(package.folder / "features.h5.dicts.json")


def encoder_outputs(model_graph, collection, pieces, descr):
    feed = dict(zip(model_graph.get_collection(nn.GraphKeys.INPUTS),
                    dornvale.create_input_feed_list(descr, pieces) * 3))
    [state] = model_graph.get_collection(collection)
    return nn.Session(model_graph).run(state, feed)


def test_restored_encoder_gives_the_trained_models_embeddings(package, tmp_path):
    """The package restored without the building code embeds as the model
    built by that code and loaded from the trained checkpoint does."""
    model, graph = dornvale(package.history.seq_length, package.input_descr).get_model_graph(
        "predict", cell_size=package.CELL_SIZE, checkpoint_path=str(tmp_path / "ck"),
        tensorboard_dir=str(tmp_path) + "/")
    model.load(package.checkpoint)
    pieces = pieces_of_history(package)
    c, h = encoder_outputs(graph, "hidden_state", pieces, package.input_descr)
    encoder = window_search.PackagedEncoder(package.config, dictionaries_of(package), package.history.seq_length)
    assert encoder.kind == "encoder state" and encoder.dimension == 2 * package.CELL_SIZE
    np.testing.assert_allclose(encoder.embed(pieces), np.concatenate([c, h], axis=1), rtol=1e-5, atol=1e-6)
    # Embeddings tell pieces apart.
    assert np.ptp(encoder.embed(pieces), axis=0).max() > 1e-3


def test_a_compressor_embeds_with_its_bottleneck(package, tmp_path):
    seq_length = package.history.seq_length
    model, graph = dornvale(seq_length, package.input_descr, hidden_state_ae_layers=[12, 5, 12]).get_model_graph(
        "predict", cell_size=16, checkpoint_path=str(tmp_path / "ck"), tensorboard_dir=str(tmp_path) + "/")
    model.save(str(tmp_path / "pack" / "ckpt-1"))
    config = dict(package.config, modelfn=str(tmp_path / "pack" / "ckpt-1"))
    encoder = window_search.PackagedEncoder(config, dictionaries_of(package), seq_length)
    pieces = pieces_of_history(package)
    assert encoder.kind == "bottleneck features" and encoder.dimension == 5
    np.testing.assert_allclose(encoder.embed(pieces),
                               encoder_outputs(graph, "bottleneck_features", pieces, package.input_descr),
                               rtol=1e-5, atol=1e-6)


def test_pieces_are_the_sums_of_their_alerts_whitened_encoder_embeddings(package):
    seq_length = package.history.seq_length
    encoder = window_search.PackagedEncoder(package.config, dictionaries_of(package), seq_length)
    alerts = window_search.EncodedAlerts(encoder)
    pieces = pieces_of_history(package)
    history_alerts = pieces.reshape(-1, pieces.shape[2])
    history_alerts = history_alerts[(history_alerts != 0).any(axis=1)]
    fitted = alerts.fit(history_alerts)
    mean, transform = fitted.mean, fitted.transform
    rows = np.unique(history_alerts, axis=0)
    alone = np.zeros((len(rows), seq_length, rows.shape[1]), np.int32)
    alone[:, -1] = rows
    empty = encoder.embed(np.zeros((1, seq_length, rows.shape[1]), np.int32)).astype(np.float64)
    embedded = encoder.embed(alone) - empty
    assert alerts.dimension == encoder.dimension + 1 and mean[-1] == 0
    np.testing.assert_allclose(mean[:-1], embedded.mean(axis=0), rtol=1e-5, atol=1e-6)
    vectors = (np.hstack([embedded, np.ones((len(rows), 1))]) - mean) @ transform
    # Centred on the history's alerts, whitened over the directions they
    # span and scaled: alerts lie ALERT_SPREAD apart at the median; the
    # last coordinate counts the alert.
    np.testing.assert_allclose(vectors[:, -1], window_search.ALERT_COUNT_SCALE)
    vectors = vectors[:, :-1]
    np.testing.assert_allclose(vectors.mean(axis=0), 0, atol=1e-3)  # the encoder's float32, batched otherwise
    # The directions dropped hold no more than rounding's share of the spread.
    spanned = np.linalg.matrix_rank(transform[:-1, :-1])
    centred = embedded - mean[:-1]
    axes = np.linalg.qr(transform[:-1, :spanned])[0]
    assert ((centred - centred @ axes @ axes.T) ** 2).sum() < 1e-5 * (centred ** 2).sum()
    covariance = vectors.T @ vectors / (len(rows) - 1)
    np.testing.assert_allclose(covariance, covariance[0, 0] * np.diag([1.0] * spanned + [0.0] * (len(covariance) - spanned)),
                               atol=1e-3 * covariance[0, 0])
    first, second = np.triu_indices(len(rows), 1)
    assert np.median(((vectors[first] - vectors[second]) ** 2).sum(1)) == pytest.approx(window_search.ALERT_SPREAD)
    # The alerts' embeddings kept are the encoder's (to its float32 rounding,
    # which depends on how the encoder batched them: through the LSTM's steps
    # it reaches about 1e-6 beside coordinates of 0.2, so a coordinate near 0
    # is compared at that scale).
    kept = {tuple(r): e for r, e in zip(fitted.rows, fitted.embedded)}
    np.testing.assert_allclose([kept[tuple(r)][:-1] for r in rows], embedded, rtol=1e-5,
                               atol=5e-5 * np.abs(embedded).max())
    # A piece is the sum of its alerts' vectors, in any order; the empty piece
    # is 0. Compared on the kept embeddings: whitening scales rounding up
    # along the alerts' narrowest directions.
    by_row = {row: (e - mean) @ transform for row, e in kept.items()}
    expected = [sum((by_row[tuple(r)] for r in piece if r.any()), np.zeros(alerts.dimension)) for piece in pieces]
    got = alerts.embed(pieces, fitted)
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(alerts.embed(pieces[:, ::-1], fitted), got, rtol=1e-5, atol=1e-5)
    assert not alerts.embed(np.zeros((1, seq_length, rows.shape[1]), np.int32), fitted).any()
    # An alert the history lacks is embedded when met.
    other = pieces[:1].copy()
    other[0, 0] = [c - 1 for _, c in package.input_descr]
    assert tuple(other[0, 0]) not in by_row
    lone = other[0, 0].copy()
    alone = np.zeros((1, seq_length, len(lone)), np.int32)
    alone[0, -1] = lone
    extra = (np.append(encoder.embed(alone) - empty, 1.0) - mean) @ transform
    np.testing.assert_allclose(alerts.embed(other, fitted), alerts.embed(pieces[:1], fitted) + extra
                               - ([by_row[tuple(pieces[0, 0])]] if pieces[0, 0].any() else 0), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("kinds", [2, 5, 8])
def test_alerts_fewer_than_the_dimensions_keep_their_spread(package, kinds):
    """With fewer distinct alerts than dimensions, the directions they do not
    span are dropped, not blown up: whitened, the alerts are the corners of
    a regular simplex around 0, each pair ALERT_SPREAD apart."""
    seq_length = package.history.seq_length
    encoder = window_search.PackagedEncoder(package.config, dictionaries_of(package), seq_length)
    alerts = window_search.EncodedAlerts(encoder)
    rows = np.unique(pieces_of_history(package).reshape(-1, len(package.input_descr)), axis=0)
    rows = rows[(rows != 0).any(axis=1)][:kinds]
    fitted = alerts.fit(np.repeat(rows, 5, axis=0))
    assert np.linalg.matrix_rank(fitted.transform[:-1, :-1]) == kinds - 1 < encoder.dimension
    one = np.zeros((kinds, seq_length, rows.shape[1]), np.int32)
    one[:, -1] = rows
    vectors = alerts.embed(one, fitted).astype(np.float64)
    np.testing.assert_allclose(vectors[:, :-1].sum(axis=0), 0, atol=1e-4)
    np.testing.assert_allclose(vectors[:, -1], window_search.ALERT_COUNT_SCALE)
    first, second = np.triu_indices(kinds, 1)
    np.testing.assert_allclose(((vectors[first] - vectors[second]) ** 2).sum(axis=1), window_search.ALERT_SPREAD,
                               rtol=1e-4)
    if kinds <= seq_length:  # a piece holding every alert once is their sum: the centre, and their count
        every = np.zeros((1, seq_length, rows.shape[1]), np.int32)
        every[0, -kinds:] = rows
        np.testing.assert_allclose(alerts.embed(every, fitted)[0, :-1], 0, atol=1e-4)
        assert alerts.embed(every, fitted)[0, -1] == pytest.approx(kinds * window_search.ALERT_COUNT_SCALE)


def test_a_diverged_model_is_refused_naming_its_package(package, tmp_path, monkeypatch):
    """A model whose training diverged embeds as NaN: refused when the
    engine loads it, never searched."""
    session = window_search.nn.Session

    class Diverged:
        def __init__(self, graph):
            self._session = session(graph)

        def run(self, fetches, feed):
            return [np.full(np.shape(v), np.nan, np.float32) for v in self._session.run(fetches, feed)]

    monkeypatch.setattr(window_search.nn, "Session", Diverged)
    with pytest.raises(ValueError, match=r"emb1/.*modelfn.*embeddings are not finite"):
        make_engine(package, tmp_path)
    assert not (tmp_path / "cache.npz").exists()


@pytest.mark.parametrize("change, error, text", [
    (lambda c: c.pop("seq_length"), ValueError, "no 'seq_length'"),
    (lambda c: c.update(seq_length=4), ValueError, "encoder input seg0_inputoh:0 takes"),
    (lambda c: c.update(time_resolution=0), ValueError, "time_resolution must be a number of seconds"),
    (lambda c: c.update(fea_descr=[["discrete", 3]]), ValueError, "does not match the Dictionaries"),
    (lambda c: c.update(modelfn="./elsewhere/ckpt-1"), FileNotFoundError, "relative to the folder"),
    (lambda c: c.update(dicts_fn="./emb1/missing.json"), FileNotFoundError, "relative to the folder"),
])
def test_a_package_that_does_not_fit_is_refused(package, tmp_path, change, error, text):
    config = json.loads(json.dumps(package.config))
    change(config)
    with pytest.raises(error, match=text):
        make_engine(package, tmp_path, embedding_mdl_config=config)


def test_package_paths_are_read_from_the_folder_that_holds_the_package(embedder_package, tmp_path, monkeypatch):
    monkeypatch.chdir(embedder_package.folder)
    with pytest.raises(FileNotFoundError, match="emb1/features.h5.dicts.json.*relative to the folder that holds"):
        make_engine(embedder_package, tmp_path)


@pytest.mark.parametrize("settings, text", [
    ({"mmd_lib_version": "v1"}, "Unknown mmd version"),
    ({"mmd_alphas": []}, "at least one"),
    ({"mmd_alphas": [0.1, -1.0]}, "positive"),
    ({"mmd_alphas": [float("inf")]}, "positive"),
    ({"pca_dim": 0}, "at least 1"),
    ({"pca_dim": 34}, "exceeds the 33 dimensions"),
    ({"pca_dim": 2.5}, "integer"),
    ({"experimental_operating_mode": 7}, "unknown experimental_operating_mode 7"),
    ({"experimental_operating_mode": 2}, "need experimental_static_emb_config"),
    ({"query_constraints": "datacenter"}, "<field>:<value>"),
])
def test_bad_settings_are_refused(package, tmp_path, settings, text):
    with pytest.raises(ValueError, match=text):
        make_engine(package, tmp_path, **settings)


# ------------------------------------------------------------------ search and result

@pytest.fixture(scope="module")
def searched(embedder_package, tmp_path_factory):
    """One search for every planted incident of the generated history, on a
    shared engine (one history embedding per datacenter)."""
    old = os.getcwd()
    os.chdir(embedder_package.root)
    try:
        engine = make_engine(embedder_package, tmp_path_factory.mktemp("searched"))
        results = {}
        for incident in embedder_package.history.incidents:
            engine._setup_query_constraints("datacenter:" + incident.datacenter)
            results[incident.incident_id] = engine.search_drop_each(
                posix(incident.opened), window_len=WINDOW, subsample_search=1, adapt_window_len=True,
                alert_hit_list=None)
    finally:
        os.chdir(old)
    return engine, results


def test_searches_at_once_or_in_turn_find_what_each_alone_does(package, tmp_path):
    """Searches share the engine's spare arrays: whatever searched before,
    in turn or in other threads at the same time, a search finds the same."""
    times = [posix(incident.opened) for incident in package.history.incidents[:4]]

    def search(engine, t):
        return engine.search_drop_each(t, window_len=WINDOW, subsample_search=1, adapt_window_len=True,
                                       alert_hit_list=None)
    alone = [search(make_engine(package, tmp_path / str(k)), t) for k, t in enumerate(times)]
    engine = make_engine(package, tmp_path / "shared")
    assert [search(engine, t) for t in times] == alone
    with concurrent.futures.ThreadPoolExecutor(len(times)) as pool:
        assert list(pool.map(lambda t: search(engine, t), times * 2)) == alone * 2


def test_spare_arrays_are_lent_one_caller_at_a_time_and_only_small_ones_kept():
    spare = window_search._SpareArrays(most=100)
    with spare.taken((4, 5)) as first:
        with spare.taken((2, 3)) as second:  # while the first is out: another
            assert not np.shares_memory(first, second)
    with spare.taken((3, 5)) as again:  # one given back, smaller: reused
        assert np.shares_memory(again, first) or np.shares_memory(again, second)
    with spare.taken((20, 6)) as large:
        large[:] = 1.0
    with spare.taken((20, 6)) as after:  # more than 100 values were not kept
        assert not np.shares_memory(after, large)


def test_the_window_is_found_whatever_order_the_kept_positions_are_in(package, tmp_path):
    t = posix(package.history.incidents[0].opened)
    engine = make_engine(package, tmp_path)
    expected = engine.search_drop_each(t, window_len=WINDOW)
    # As a cache could keep them: the same alerts, not in time order.
    engine = make_engine(package, tmp_path)
    engine._positions[None] = np.random.default_rng(0).permutation(engine._positions[None])
    assert engine.search_drop_each(t, window_len=WINDOW) == expected
    assert engine.search_drop_each(t + 3600, window_len=WINDOW)["all_window_alerts"]


def test_result_format_and_window_geometry(searched, embedder_package):
    engine, results = searched
    for incident in embedder_package.history.incidents:
        result = results[incident.incident_id]
        t = posix(incident.opened)
        window = result["all_window_alerts"]
        assert window and all(a["datacenter"] == incident.datacenter for a in window)
        assert all(t - WINDOW <= alert_timestamp(a, "timestamp") < t for a in window)
        assert incident.cause_alert_id in [a["id"] for a in window]
        assert set(result) == {"all_window_alerts"} | {f"dropped_alert_{j}" for j in range(len(window))}
        for entry, dropped in zip(drop_entries(result), window):
            assert entry["id"] == dropped["id"]
            scores = entry["scores"]
            assert len(scores) == window_search.NEAREST_WINDOWS
            distances = [s[0] for s in scores]
            assert distances == sorted(distances) and all(0 <= d < 1 for d in distances)
            first, last = math.floor((t - WINDOW) / STEP) * STEP, math.ceil(t / STEP) * STEP
            positions = sequence_length(engine, incident.datacenter, first, last)
            for distance, start, end in scores:
                assert start % STEP == 0 and end % STEP == 0 and start < end  # whole grid steps
                # As many positions as the incident's window: at most one step per position.
                assert (end - start) / STEP <= positions <= sequence_length(engine, incident.datacenter, start, end)
                assert end <= first or start >= last  # never the incident's own window
            moments = sorted((start, end) for _, start, end in scores)
            assert all(e <= s for (_, e), (s, _) in zip(moments, moments[1:]))  # distinct moments


def sequence_length(engine, datacenter, start, end):
    """Positions of the lossless sequence of a datacenter's alerts in [start, end)."""
    times = [alert_timestamp(a, "timestamp") for a in engine.alerts if a["datacenter"] == datacenter]
    inside = [math.floor(t / STEP) for t in times if start <= t < end]
    return len(inside) + round((end - start) / STEP) - len(set(inside))


def test_dropping_the_alert_that_makes_a_window_special_changes_the_nearest_windows(searched, embedder_package):
    """While an incident's cause alert stays in the window, the nearest
    windows often include one before another incident of the same kind (in
    the same datacenter); once the cause alert is dropped, (nearly) never.
    Rates over all planted incidents, as training is not seeded."""
    engine, results = searched
    incidents = embedder_package.history.incidents
    cause_time = {a["id"]: alert_timestamp(a, "timestamp") for a in engine.alerts}
    kept, dropped = [], []
    for incident in incidents:
        same_kind = [cause_time[i.cause_alert_id] for i in incidents if i is not incident
                     and (i.cause_kind, i.datacenter) == (incident.cause_kind, incident.datacenter)]
        for entry in drop_entries(results[incident.incident_id]):
            nearest = entry["scores"][:3]
            found = any(start <= c < end for _, start, end in nearest for c in same_kind)
            (dropped if entry["id"] == incident.cause_alert_id else kept).append(found)
    assert len(dropped) == len(incidents) and len(kept) >= len(incidents)
    # Dropped, the cause's window is matched by its other alerts, which fall
    # near a same-kind cause about as often as chance has it (3 of 18 windows).
    assert np.mean(kept) >= 0.4 and np.mean(dropped) <= 0.25, (np.mean(kept), np.mean(dropped))


@pytest.fixture
def planted(tmp_path):
    """A hand-made history: at step a a pattern of three alerts and an extra
    one, at step b the same pattern without the extra alert, and background
    alerts far from both."""
    base = 1_780_000_200 // STEP  # a grid step
    a, b = base + 100, base + 400
    pattern = [(0, "cpu_load_high", "warning"), (5, "disk_usage_high", "major"), (23, "ntp_drift", "info")]
    alerts = []
    for where, tag in ((a, "A"), (b, "B")):
        alerts += [alert(f"{tag}{k}", (where + offset) * STEP + 17, alert_type=kind, severity=severity)
                   for k, (offset, kind, severity) in enumerate(pattern)]
    alerts.append(alert("extra", (a + 12) * STEP + 40, alert_type="psu_voltage_critical", severity="critical",
                        component="facility"))
    rng = np.random.default_rng(5)
    kinds = ["memory_pressure", "latency_high", "queue_backlog", "login_failures"]
    for k, step in enumerate(sorted(rng.choice(np.r_[base:a - 30, a + 60:b - 30, b + 60:b + 300], 60,
                                               replace=False))):
        alerts.append(alert(f"bg{k}", int(step) * STEP + 3, alert_type=kinds[k % 4], severity="minor"))
    # A second datacenter whose alerts must never show up in dc1's searches.
    alerts += [alert(f"other{k}", (b + offset) * STEP + 17, datacenter="dc2", alert_type=kind, severity=severity)
               for k, (offset, kind, severity) in enumerate(pattern)]
    path = tmp_path / "planted.json"
    path.write_text(json.dumps(alerts))
    return path, a, b


@pytest.mark.parametrize("settings", [
    {},
    {"pca_dim": 6},
    {"experimental_operating_mode": window_search.EXP_ONE_HOT_ENCODINGS},
])
def test_a_query_equal_to_a_history_window_ranks_it_first_at_distance_zero(package, tmp_path, planted, settings):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1", **settings)
    result = engine.search_drop_each((a + 24) * STEP, window_len=24 * STEP, subsample_search=1)
    window_ids = [x["id"] for x in result["all_window_alerts"]]
    assert window_ids == ["A0", "A1", "extra", "A2"]
    without_extra = result["dropped_alert_2"]
    assert without_extra["id"] == "extra"
    distance, start, end = without_extra["scores"][0]
    assert (start, end) == (b * STEP, (b + 24) * STEP) and distance == 0
    # Another alert dropped: no window matches exactly.
    assert result["dropped_alert_0"]["scores"][0][0] > 10 * distance


def test_pca_to_the_full_dimension_keeps_the_distances(package, tmp_path, planted):
    alertfn, a, b = planted
    plain = make_engine(package, tmp_path / "1", alertfn=alertfn, query_constraints="datacenter:dc1",
                        emb_database_input_cache_file=str(tmp_path / "c1.npz"))
    rotated = make_engine(package, tmp_path / "2", alertfn=alertfn, query_constraints="datacenter:dc1",
                          emb_database_input_cache_file=str(tmp_path / "c2.npz"),
                          pca_dim=plain.embedder.dimension)
    one = plain.search_drop_each((a + 24) * STEP, window_len=24 * STEP)
    two = rotated.search_drop_each((a + 24) * STEP, window_len=24 * STEP)
    for x, y in zip(drop_entries(one), drop_entries(two)):
        np.testing.assert_allclose(np.array(x["scores"]), np.array(y["scores"]), rtol=1e-4, atol=1e-5)


def test_constraint_limits_the_history(package, tmp_path, planted):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn)
    everything = engine.search_drop_each((b + 24) * STEP, window_len=24 * STEP)
    # Without a constraint dc2's copy of the pattern lies in the same window.
    assert len(everything["all_window_alerts"]) == 6
    assert engine._setup_query_constraints("datacenter:dc2") == ("datacenter", "dc2")
    with pytest.raises(ValueError, match="no alerts of datacenter:dc2"):
        engine.search_drop_each((a + 24) * STEP, window_len=24 * STEP)
    engine._setup_query_constraints("datacenter:dc1")
    assert len(engine.search_drop_each((b + 24) * STEP, window_len=24 * STEP)["all_window_alerts"]) == 3
    engine._setup_query_constraints("alert_type:psu_voltage_critical")
    assert [x["id"] for x in engine.search_drop_each((a + 24) * STEP, window_len=24 * STEP)
            ["all_window_alerts"]] == ["extra"]


@pytest.mark.parametrize("stride", [1, 3, 7, 2**64])  # the last: no machine integer holds it
def test_subsampling_searches_every_nth_window(package, tmp_path, planted, stride):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    result = engine.search_drop_each((a + 24) * STEP, window_len=24 * STEP, subsample_search=stride)
    layout = engine.histories[("datacenter", "dc1")].layout(24)  # one alert per step: 24 positions
    searched = {(first * STEP, (last + 1) * STEP)
                for first, last in zip(*layout.window_steps(np.arange(layout.starts)[::stride]))}
    for entry in drop_entries(result):
        assert entry["scores"]
        assert all((start, end) in searched for _, start, end in entry["scores"])
    if stride == 1:
        assert result["dropped_alert_2"]["scores"][0][1] == b * STEP


def test_a_window_without_alerts_is_a_value_error(package, tmp_path, planted):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    with pytest.raises(ValueError, match="no alerts"):
        engine.search_drop_each((a - 5) * STEP, window_len=10 * STEP)  # the background ends at a - 30
    with pytest.raises(ValueError, match="no alerts"):
        engine.search_drop_each(a * STEP + 17, window_len=24 * STEP)  # the alert at t itself is not before t


# ------------------------------------------------------------------ weights

def test_values_weigh_their_rarity_and_pieces_the_sum_of_their_alerts():
    # Two fields of cardinality 2 + 2 and 2 + 1 known values: alert rows and a gap.
    alerts = StepSequence(np.array([[2, 2], [2, 2], [2, 2], [3, 2]], np.int32), np.arange(4, dtype=np.int64))
    table = window_search.value_weights(alerts, [4, 3])
    # Inverse frequencies (4 + 1) / seen, a value never seen as if seen once; no-alert 0.
    raw = np.array([0, 5, 5 / 3, 5, 0, 5, 5 / 4])
    heaviest = (5 + 5 / 4) / 2  # the alert [3, 2]
    np.testing.assert_allclose(table, raw / heaviest)
    pieces = np.array([[[0, 0], [0, 0]], [[2, 2], [0, 0]], [[3, 2], [2, 2]]], np.int32)
    np.testing.assert_allclose(window_search.piece_weights(pieces, table, [4, 3]),
                               [0.0, (5 / 3 + 5 / 4) / 2 / heaviest, 1.0 + (5 / 3 + 5 / 4) / 2 / heaviest])
    # However common an alert, it keeps a weight, within the range the sums can hold.
    common = StepSequence(np.array([[2, 2]] * 100_000 + [[3, 3]], np.int32), np.arange(100_001, dtype=np.int64))
    light = window_search.piece_weights(np.array([[[2, 2]]], np.int32), window_search.value_weights(common, [4, 4]),
                                        [4, 4])
    assert light[0] == 1.0 / window_search.WEIGHT_RANGE


def window_holds_an_alert(alertfn, start, end, datacenter="dc1"):
    return any(a["datacenter"] == datacenter and start <= a["timestamp"] < end
               for a in json.loads(alertfn.read_text()))


@pytest.mark.parametrize("settings", [{}, {"experimental_operating_mode": window_search.EXP_ONE_HOT_ENCODINGS}])
def test_a_window_without_alerts_is_never_found(package, tmp_path, planted, settings):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1", **settings)
    result = engine.search_drop_each((a + 24) * STEP, window_len=24 * STEP)
    for entry in drop_entries(result):
        assert len(entry["scores"]) == window_search.NEAREST_WINDOWS
        assert all(window_holds_an_alert(alertfn, start, end) for _, start, end in entry["scores"])


def test_dropping_a_windows_only_alert_finds_nothing(package, tmp_path, planted):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    result = engine.search_drop_each(a * STEP + 30, window_len=10 * STEP)  # A0 alone
    assert [x["id"] for x in result["all_window_alerts"]] == ["A0"]
    assert result["dropped_alert_0"]["scores"] == []


@pytest.mark.parametrize("arguments, text", [
    ({"window_len": 0.0}, "window_len"),
    ({"window_len": 7200.0, "subsample_search": 0}, "subsample_search"),
    ({"window_len": 7200.0, "subsample_search": 1.5}, "subsample_search"),
    ({"window_len": 2 * STEP, "adapt_window_len": False}, "adapt_window_len=True widens it"),
])
def test_bad_search_arguments(package, tmp_path, planted, arguments, text):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    with pytest.raises(ValueError, match=text):
        engine.search_drop_each((a + 24) * STEP, **arguments)


def test_a_short_window_is_widened_to_one_piece(package, tmp_path, planted):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    # One step before t holds no alert; six steps (one piece) hold the one at a + 12.
    result = engine.search_drop_each((a + 14) * STEP, window_len=STEP, adapt_window_len=True)
    assert [x["id"] for x in result["all_window_alerts"]] == ["extra"]
    assert all(end - start == 6 * STEP for _, start, end in result["dropped_alert_0"]["scores"])


@pytest.mark.parametrize("hits, ranked", [
    (["C999"], False),
    ([], False),
    (["extra"], True),
    ([{"id": "A1"}], True),
])
def test_hit_list_bail_out(package, tmp_path, planted, hits, ranked):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    result = engine.search_drop_each((a + 24) * STEP, window_len=24 * STEP, alert_hit_list=hits)
    assert len(result["all_window_alerts"]) == 4
    assert ("dropped_alert_0" in result) is ranked
    # Nothing ranked, nothing embedded.
    assert (tmp_path / "cache.npz").exists() is ranked


def test_integer_alert_ids_are_hits_by_their_text(package, tmp_path, planted):
    alertfn, a, b = planted
    alerts = json.loads(alertfn.read_text())
    for k, x in enumerate(alerts):
        x["id"] = 1000 + k
    alertfn.write_text(json.dumps(alerts))
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    result = engine.search_drop_each((a + 24) * STEP, window_len=24 * STEP, alert_hit_list=["1006"])
    assert [e["id"] for e in drop_entries(result)] == [1000, 1001, 1006, 1002]


# ------------------------------------------------------------------ lossless windows

@pytest.fixture
def crowded(tmp_path):
    """A history whose window before step a + 12 holds five alerts, three of
    them in one step (two with equal values); at step b the same alerts but
    the first of that step, and background alerts far from both."""
    base = 1_780_000_200 // STEP
    a, b = base + 100, base + 400
    window = [("w0", 1, 10, "cpu_load_high", "warning"), ("w1", 5, 20, "ntp_drift", "info"),
              ("w2", 5, 30, "disk_usage_high", "major"), ("w3", 5, 31, "disk_usage_high", "major"),
              ("w4", 9, 40, "latency_high", "minor")]
    alerts = [alert(i, (a + step) * STEP + second, alert_type=kind, severity=severity)
              for i, step, second, kind, severity in window]
    alerts += [alert("b" + i, (b + step) * STEP + second, alert_type=kind, severity=severity)
               for i, step, second, kind, severity in window if i != "w1"]
    kinds = ["memory_pressure", "queue_backlog", "login_failures"]
    alerts += [alert(f"bg{k}", (base + 3 * k) * STEP + 7, alert_type=kinds[k % 3], severity="minor")
               for k in range(25)]
    path = tmp_path / "crowded.json"
    path.write_text(json.dumps(alerts))
    return path, a, b


def shares(rows, weights):
    """{row bytes: summed weight}: a window as the pieces (embedded) it is compared by."""
    found = {}
    for row, weight in zip(rows, weights):
        if weight:
            found[row.tobytes()] = round(found.get(row.tobytes(), 0.0) + weight, 9)
    return found


def test_dropping_any_alert_changes_the_pieces_compared(package, tmp_path, crowded):
    alertfn, a, b = crowded
    # One-hot embeddings are the pieces themselves, so equal embeddings mean equal pieces.
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1",
                         experimental_operating_mode=window_search.EXP_ONE_HOT_ENCODINGS)
    first, steps, positions = engine._window((a + 12) * STEP, 12 * STEP, True)
    window = engine._window_sequence(positions)
    assert [engine.alerts[i]["id"] for i in positions] == ["w0", "w1", "w2", "w3", "w4"]
    assert len(set(window.steps.tolist())) == 3  # three of the five alerts share a step
    embeddings, weights = engine._dropped_windows(engine._history(engine._constrained()), window, first,
                                                  steps).shares()
    whole = np.ascontiguousarray(window.laid_out(first, first + steps - 1).pieces(engine.seq_length))
    full = shares(engine.embedder.embed(whole), np.full(len(whole), 1.0 / len(whole)))
    drops = [shares(embeddings, row) for row in weights]
    assert all(abs(sum(drop.values()) - 1) < 1e-6 for drop in drops)
    assert all(drop != full for drop in drops)
    # Alerts of other values give other windows; w2 and w3 are the same alert twice.
    assert len({json.dumps(sorted(drop.items()), default=str) for drop in drops}) == 4
    assert drops[2] == drops[3]


def drops_laid_out_whole(window, first, last, seq_length, weigh):
    """{piece bytes: share} per drop, each drop laid out over all its steps."""
    drops = []
    for j in range(len(window)):
        drop = StepSequence(np.delete(window.symbols, j, axis=0), np.delete(window.steps, j)).laid_out(
            first, last, gap_cap=window_search.history_gap_cap(seq_length))
        pieces = np.ascontiguousarray(drop.pieces(seq_length)[drop.alert_piece_starts(seq_length)])
        drops.append(shares(pieces.reshape(len(pieces), -1), weigh(pieces)) if len(pieces) else {})
    return [{row: share / max(sum(drop.values()), 1e-300) for row, share in drop.items()} for drop in drops]


@pytest.mark.parametrize("seq_length", [1, 2, 6])
@pytest.mark.parametrize("seed", range(6))
def test_each_drop_is_the_window_laid_out_without_its_alert(seq_length, seed):
    """Drops kept as the undropped window and the pieces they change are
    the drops laid out whole: alerts alone in their step, sharing it, at the
    window's edges, the same alert twice, a window of one alert."""
    rng = np.random.default_rng(seed)
    alerts = int(rng.integers(1, 12))
    first, last = 100, 100 + int(rng.integers(seq_length, 30))
    steps = np.sort(np.concatenate([[first, last], rng.integers(first, last + 1, alerts)]))[:alerts]
    symbols = rng.integers(2, 5, (alerts, 2)).astype(np.int32)
    window = StepSequence(symbols, steps.astype(np.int64))
    # A weight per piece that tells its alerts apart; the "embedding" is the piece itself.
    weigh = lambda pieces: pieces.reshape(len(pieces), -1).astype(np.float64).sum(axis=1) / 7.0
    embed = lambda pieces: np.ascontiguousarray(pieces.reshape(len(pieces), -1), dtype=np.float32)
    dropped = window_search.DroppedWindows(window, first, last, seq_length, weigh, embed)
    embeddings, weights = dropped.shares()
    found = [shares(embeddings.astype(np.int32), row) for row in weights]
    expected = drops_laid_out_whole(window, first, last, seq_length, weigh)
    assert [drop.keys() for drop in found] == [drop.keys() for drop in expected]
    assert found == [pytest.approx(drop, abs=1e-8) for drop in expected]
    assert (weights.sum(axis=1) == 0).tolist() == [alerts == 1] * alerts


def test_drops_searched_by_their_changes_in_small_batches_find_what_whole_drops_find(package, tmp_path, crowded,
                                                                                    monkeypatch):
    alertfn, a, b = crowded
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    whole = engine.search_drop_each((a + 12) * STEP, window_len=12 * STEP)
    monkeypatch.setattr(window_search, "WHOLE_DROPS", 0)
    monkeypatch.setattr(window_search, "AFFINITIES_PER_SCAN", 1)
    monkeypatch.setattr(window_search, "MIN_DROPS_PER_SCAN", 2)
    monkeypatch.setattr(window_search, "DROPS_PER_AFFINITY", 1)
    batched = engine.search_drop_each((a + 12) * STEP, window_len=12 * STEP)
    for entry, again in zip(drop_entries(whole), drop_entries(batched)):
        assert entry["id"] == again["id"]
        assert [s[1:] for s in entry["scores"]] == [s[1:] for s in again["scores"]]
        np.testing.assert_allclose([s[0] for s in entry["scores"]], [s[0] for s in again["scores"]], rtol=1e-9)


@pytest.mark.parametrize("window_pieces, skip", [(1, (0, 5)), (4, (0, 5)), (4, (10, 30)), (7, (33, 40)),
                                                 (7, (3, 3)), (12, (20, 40))])
def test_the_searched_rows_are_the_pieces_of_the_windows_not_skipped(window_pieces, skip, monkeypatch):
    monkeypatch.setattr(window_search, "SEARCHED_ROWS_SHARE", 1.0)
    rng = np.random.default_rng(window_pieces)
    entries = rng.permutation(np.arange(30, dtype=np.int32) % 45)
    repeats = rng.integers(1, 4, len(entries))  # pieces repeated as quiet runs are
    piece_ids = np.repeat(entries, repeats)
    starts = [s for s in range(len(piece_ids) - window_pieces + 1) if not skip[0] <= s < skip[1]]
    held = sorted({int(i) for s in starts for i in piece_ids[s:s + window_pieces]})
    rows = window_search._searched_rows(entries, np.cumsum(repeats), window_pieces, *skip, 45)
    assert (rows is None) == (skip[0] == skip[1])
    if rows is not None:
        assert rows.tolist() == held


def test_affinities_of_the_searched_windows_pieces_alone_find_the_same(package, tmp_path, crowded, monkeypatch):
    alertfn, a, b = crowded
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    every_piece = engine.search_drop_each((a + 12) * STEP, window_len=12 * STEP)
    monkeypatch.setattr(window_search, "SEARCHED_ROWS_SHARE", 1.0)
    searched_pieces = engine.search_drop_each((a + 12) * STEP, window_len=12 * STEP)
    for entry, again in zip(drop_entries(every_piece), drop_entries(searched_pieces)):
        assert [s[1:] for s in entry["scores"]] == [s[1:] for s in again["scores"]] and entry["scores"]
        np.testing.assert_allclose([s[0] for s in entry["scores"]], [s[0] for s in again["scores"]], rtol=1e-9)


def test_a_window_without_one_of_a_steps_alerts_finds_its_match(package, tmp_path, crowded):
    alertfn, a, b = crowded
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1",
                         experimental_operating_mode=window_search.EXP_ONE_HOT_ENCODINGS)
    result = engine.search_drop_each((a + 12) * STEP, window_len=12 * STEP)
    best = {entry["id"]: entry["scores"][0] for entry in drop_entries(result)}
    # Without w1 the window is b's copy and one position shorter than a
    # history window: the nearest is a window around the copy, nearer than
    # any found without another alert.
    distance, start, end = best["w1"]
    assert start <= (b + 1) * STEP and end >= (b + 10) * STEP
    assert all(best[i][0] > distance + 0.05 for i in ("w0", "w2", "w3", "w4"))


def laid_out_history(steps, seq_length, seed=0):
    """A History of alerts at `steps` (pieces of seq_length positions) and
    random piece vectors and weights, the empty piece weighing 0."""
    rng = np.random.default_rng(seed)
    alerts = StepSequence(rng.integers(2, 4, (len(steps), 2)).astype(np.int32), np.sort(steps).astype(np.int64))
    short = alerts.laid_out(gap_cap=window_search.history_gap_cap(seq_length))
    pieces, _ = window_search._distinct_rows(short.pieces(seq_length))
    history = window_search.History(None, alerts, pieces, rng.normal(size=(len(pieces), 3)).astype(np.float32))
    weights = rng.uniform(0.5, 2.0, len(pieces))
    weights[(pieces == NO_ALERT_SYMBOL).all(axis=(1, 2))] = 0.0
    return history, alerts, weights


LAYOUT_HISTORIES = {
    "sparse": np.concatenate([np.arange(0, 40, 3), [1000, 1001, 1001, 1009, 5000, 5003, 90_000]]),
    "dense": np.repeat(np.arange(60), 2),
    "mixed": np.concatenate([np.random.default_rng(3).integers(0, 40, 30), np.arange(1000, 1010),
                             [5000, 5003], np.arange(20_000, 20_400, 37)]),
}


@pytest.mark.parametrize("history_steps", LAYOUT_HISTORIES.values(), ids=LAYOUT_HISTORIES.keys())
@pytest.mark.parametrize("positions", [2, 3, 6, 40])
def test_the_history_layout_is_the_capped_sequence_in_entries(history_steps, positions):
    seq_length = 2
    history, alerts, _ = laid_out_history(history_steps, seq_length)
    layout = history.layout(positions)
    capped = alerts.laid_out(gap_cap=window_search.history_gap_cap(positions))
    assert layout.length == len(capped) == history.length(positions)
    assert np.array_equal(layout.steps_at(np.arange(len(capped))), capped.steps)
    assert np.array_equal(layout.dense_piece_ids(), history.ids_of(capped.pieces(seq_length)))
    starts = np.arange(layout.starts)
    first, last = layout.window_steps(starts)
    assert np.array_equal(first, capped.steps[:layout.starts])
    assert np.array_equal(last, np.minimum(capped.steps[positions - 1:], first + positions - 1))
    # As the scan takes them: each step for its start, one more per start up to the next.
    for (values, begins), expected in zip(layout.start_steps(), (first, last)):
        spread = np.repeat(values - begins, np.diff(np.append(begins, layout.starts))) + starts
        assert np.array_equal(spread, expected)
    # Entries follow the alerts, not the steps between them.
    assert len(layout.piece_ids) <= len(history.layout(seq_length).piece_ids)


@pytest.mark.parametrize("positions", [1, 2, 3, 6])
def test_the_history_layout_keeps_every_distinct_window_at_its_own_steps(positions):
    rng = np.random.default_rng(positions)
    steps = np.sort(np.concatenate([rng.integers(0, 40, 30), rng.integers(1000, 1010, 8), [5000, 5003]]))
    history, alerts, _ = laid_out_history(steps, 1, seed=positions)
    lossless = alerts.laid_out()
    capped = alerts.laid_out(gap_cap=window_search.history_gap_cap(positions))
    layout = history.layout(positions)

    def windows(sequence):
        return [sequence.symbols[p:p + positions].tobytes() for p in range(len(sequence) - positions + 1)]
    assert set(windows(capped)) == set(windows(lossless))
    # Each window of the layout is a real window: at the steps reported for it,
    # the lossless sequence holds a window of the same content.
    real = {}
    for p, content in enumerate(windows(lossless)):
        real.setdefault((lossless.steps[p], lossless.steps[p + positions - 1]), set()).add(content)
    first, last = layout.window_steps(np.arange(layout.starts))
    for p, content in enumerate(windows(capped)):
        assert content in real[(first[p], last[p])]
    # Positions grow with the alerts, not with the steps between them.
    assert len(capped) <= len(steps) + (len(set(steps.tolist())) + 1) * (2 * positions - 1) < len(lossless)


def nearest_both_ways(history, weights, positions, stride, skip):
    """The scan of a history's layout, once position by position and once
    entry by entry: (per-start terms, nearest) each way."""
    alphas, m = [0.5, 2.0], positions - history.seq_length + 1
    layout = history.layout(positions)
    rng = np.random.default_rng(positions + stride)
    shares = rng.uniform(0, 1, (3, 4))
    shares /= shares.sum(axis=1, keepdims=True)
    queries = history.embeddings[rng.integers(0, len(history.embeddings), 4)]
    affinity = _mmd.query_affinity(history.embeddings, queries, shares, alphas, weights)
    query_self = np.einsum("qi,ij,qj->q", shares, _mmd.rbf_gram(queries, queries, alphas), shares)
    ids = layout.dense_piece_ids()
    first, last = layout.window_steps(np.arange(layout.starts))
    dense_terms = (_mmd.window_self_terms(history.embeddings, ids, m, alphas, weights),
                   _mmd.window_weights(weights, ids, m))
    dense = _mmd.nearest_moments(affinity, ids, m, dense_terms[0], query_self, stride, *skip, 5, first, last,
                                 dense_terms[1])
    runs = layout.window_runs(m, weights)
    terms = (layout.self_terms(m, history.embeddings, alphas, None, weights), layout.window_weights(m, weights))
    (first_steps, first_starts), (last_steps, last_starts) = layout.start_steps()
    entries = _mmd.nearest_moments(affinity, layout.piece_ids, m, terms[0], query_self, stride, *skip, 5, first_steps,
                                   last_steps, terms[1], layout.repeats, runs, first_starts, last_starts)
    return (dense_terms, dense), (tuple(np.repeat(t, runs) for t in terms), entries)


# Thousands of alerts, some in one step, some far apart: the scan's loops
# split it in many chunks, at entries on the one side and at positions on the other.
SEARCHED_HISTORIES = {**LAYOUT_HISTORIES,
                      "long": np.cumsum(np.random.default_rng(4).choice([0, 1, 2, 9, 40], 6000))}


@pytest.mark.parametrize("history_steps", SEARCHED_HISTORIES.values(), ids=SEARCHED_HISTORIES.keys())
@pytest.mark.parametrize("positions, stride, skip", [(3, 1, (0, 0)), (6, 3, (0, 0)), (40, 1, (30, 90)),
                                                     (40, 7, (0, 0)), (12, 50, (5, 6))])
def test_searching_entry_by_entry_finds_what_position_by_position_does(history_steps, positions, stride, skip):
    history, _, weights = laid_out_history(history_steps, 2, seed=positions)
    (dense_terms, dense), (terms, entries) = nearest_both_ways(history, weights, positions, stride, skip)
    for made, expected in zip(terms, dense_terms):
        assert np.array_equal(made, expected)
    assert len(entries) == len(dense) == 3
    for (starts, values), (dense_starts, dense_values) in zip(entries, dense):
        assert len(starts) and np.array_equal(starts, dense_starts) and np.array_equal(values, dense_values)


@pytest.mark.parametrize("hash_collides", [False, True])
def test_history_pieces_are_found_whole(monkeypatch, hash_collides):
    if hash_collides:  # every piece under one key: only their symbols tell them apart
        monkeypatch.setattr(window_search, "_piece_keys", lambda rows: np.zeros(len(rows), np.uint64))
    pieces = np.random.default_rng(7).integers(0, 3, (40, 2, 2)).astype(np.int32)
    pieces = pieces[np.unique(pieces.reshape(40, -1), axis=0, return_index=True)[1]]
    history = window_search.History(None, StepSequence(np.zeros((0, 2), np.int32), np.zeros(0, np.int64)),
                                    pieces, np.zeros((len(pieces), 1), np.float32))
    asked = np.concatenate([pieces[::-1], np.full((1, 2, 2), 9, np.int32)])
    assert history.find(asked).tolist() == list(range(len(pieces)))[::-1] + [-1]
    with pytest.raises(ValueError, match="not among its distinct pieces"):
        history.ids_of(asked)
    with pytest.raises(ValueError, match="repeat a piece"):
        window_search.History(None, history.alerts, pieces[[0, 1, 0]], np.zeros((3, 1), np.float32))


def test_a_far_away_alert_costs_no_more_than_any_other(package, tmp_path, planted):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path / "near", alertfn=alertfn, query_constraints="datacenter:dc1",
                         emb_database_input_cache_file=str(tmp_path / "near.npz"))
    near = engine.search_drop_each((a + 24) * STEP, window_len=24 * STEP)
    alerts = json.loads(alertfn.read_text()) + [alert("far", "9999-12-31T23:59:59Z")]
    alertfn.write_text(json.dumps(alerts))
    far_engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    far = far_engine.search_drop_each((a + 24) * STEP, window_len=24 * STEP)
    # The same window; its distance, near 0, to within the encoder's rounding
    # (the square root makes 1e-15 of squared MMD some 1e-8).
    (near_distance, *near_window), (far_distance, *far_window) = (
        near["dropped_alert_2"]["scores"][0], far["dropped_alert_2"]["scores"][0])
    assert far_window == near_window and far_distance == pytest.approx(near_distance, abs=1e-6)
    # One alert and one capped run of empty steps more.
    lengths = [e.histories[("datacenter", "dc1")].layout(24).length for e in (engine, far_engine)]
    assert lengths[1] == lengths[0] + 1 + window_search.history_gap_cap(24)


@pytest.mark.parametrize("value", [253_402_300_800, -62_135_596_801, 10 ** 30, 1e300, float("nan"),
                                   float("inf"), "0001-01-01T00:00:00+05:00"])
def test_an_alert_that_is_no_date_is_refused_naming_it(package, tmp_path, planted, value):
    alertfn, a, b = planted
    alertfn.write_text(json.dumps(json.loads(alertfn.read_text()) + [alert("odd-one", value)]))
    with pytest.raises(ValueError, match="alert 'odd-one'.*no date of the years 1 to 9999"):
        make_engine(package, tmp_path, alertfn=alertfn)


def test_an_alert_id_that_utf8_cannot_hold_is_refused_naming_it(package, tmp_path, planted):
    """A lone surrogate in an id (the cache keeps the alerts as UTF-8) is
    refused as the alert file is read, not met by the cache's encoder."""
    alertfn, a, b = planted
    alertfn.write_text(json.dumps(json.loads(alertfn.read_text()) + [alert("odd\ud800", (b + 200) * STEP)]))
    with pytest.raises(ValueError, match=r"alert 'odd\\ud800': field 'id' holds the value 'odd\\ud800', "
                                         "which UTF-8 cannot hold"):
        make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    assert not (tmp_path / "cache.npz").exists()


def test_an_alert_file_nested_past_the_reader_is_a_value_error_naming_it(package, tmp_path):
    alertfn = tmp_path / "deep.json"
    alertfn.write_text("[" * 100_000)
    with pytest.raises(ValueError, match=f"{alertfn}: not a JSON alert file"):
        make_engine(package, tmp_path, alertfn=alertfn)


@pytest.mark.parametrize("t, window_len, text", [
    (1e300, 7200.0, "incident time"), (float("nan"), 7200.0, "incident time"),
    (-1e12, 7200.0, "incident time"), (1.78e9, 1e300, "window_len must be at most"),
])
def test_times_beyond_all_dates_are_refused(package, tmp_path, planted, t, window_len, text):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    with pytest.raises(ValueError, match=text) as caught:
        engine.search_drop_each(t, window_len=window_len)
    assert not isinstance(caught.value, window_search.EmptyWindowError)


# ------------------------------------------------------------------ experimental modes

STATIC = {"dimension": 2, "vectors": {"alert_type": {"cpu_load_high": [1.0, 0.0], "ntp_drift": [0.0, 1.0],
                                                     "psu_voltage_critical": [3.0, 3.0]},
                                      "severity": {"major": [0.5, 0.5]}}}


def test_static_embeddings_sum_the_values_vectors_per_step(package, tmp_path, planted):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1",
                         experimental_operating_mode=window_search.EXP_STATIC_EMBEDDINGS,
                         experimental_static_emb_config=STATIC)
    dictionaries = dictionaries_of(package)
    symbols = dictionaries.symbols
    piece = np.zeros((1, 6, 3), np.int32)
    piece[0, 1] = [symbols["alert_type"]["cpu_load_high"], symbols["severity"]["major"], 1]
    piece[0, 4] = [symbols["alert_type"]["disk_usage_high"], symbols["severity"]["info"], 2]
    expected = np.zeros((6, 2))
    expected[1] = [1.5, 0.5]
    np.testing.assert_array_equal(engine.embedder.embed(piece), expected.reshape(1, -1))
    result = engine.search_drop_each((a + 24) * STEP, window_len=24 * STEP)
    distance, start, _ = result["dropped_alert_2"]["scores"][0]
    assert start == b * STEP and distance < 1e-6


@pytest.mark.parametrize("static, text", [
    ({"dimension": 2}, "exactly the keys"),
    ({"dimension": 0, "vectors": {}}, "dimension must be at least 1"),
    ({"dimension": 2, "vectors": {"alert_type": {"ntp_drift": [1.0]}}}, "must be 2 finite numbers"),
    ({"dimension": 2, "vectors": {"alert_type": {"ntp_drift": [1.0, "x"]}}}, "must be 2 finite numbers"),
    ({"dimension": 2, "vectors": {"alert_type": {"ntp_drift": [1.0, float("nan")]}}}, "finite"),
    ({"dimension": 2, "vectors": {"hostname": {}}}, "not feature fields"),
    ({"dimension": 2, "vectors": []}, "must map feature fields"),
])
def test_bad_static_configurations_are_refused(package, tmp_path, static, text):
    with pytest.raises(ValueError, match=text):
        make_engine(package, tmp_path, experimental_operating_mode=window_search.EXP_STATIC_EMBEDDINGS,
                    experimental_static_emb_config=static)


def test_one_hot_encodings_are_the_pieces_inputs(package, tmp_path):
    engine = make_engine(package, tmp_path, experimental_operating_mode=window_search.EXP_ONE_HOT_ENCODINGS)
    cards = [c for _, c in package.input_descr]
    piece = np.zeros((1, 6, 3), np.int32)
    piece[0, 2] = [4, 3, 2]
    got = engine.embedder.embed(piece).reshape(6, sum(cards))
    assert engine.embedder.dimension == 6 * sum(cards)
    assert got.sum() == 18 and got[2, 4] == got[2, cards[0] + 3] == got[2, cards[0] + cards[1] + 2] == 1
    assert got[0, 0] == got[0, cards[0]] == 1  # symbol 0: no alert


# ------------------------------------------------------------------ cache file

def count_embeddings(monkeypatch):
    calls = []
    original = Engine._embed_history
    monkeypatch.setattr(Engine, "_embed_history", lambda self, positions: calls.append(1) or original(self, positions))
    return calls


def search_planted(package, tmp_path, alertfn, a, **settings):
    """A new engine's search of the planted window; (result, printed lines)."""
    def run():
        engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1", verbose=True,
                             **settings)
        return engine.search_drop_each((a + 24) * STEP, window_len=24 * STEP)
    return quietly(run)


def test_cache_is_reused_when_nothing_changed(package, tmp_path, planted, monkeypatch):
    alertfn, a, b = planted
    calls = count_embeddings(monkeypatch)
    first, lines = search_planted(package, tmp_path, alertfn, a)
    assert calls == [1] and any("Saved the history embeddings" in line for line in lines)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".cache")] == []  # no temporary left
    # Other alphas and PCA reuse the cached embeddings too.
    for settings in ({}, {"mmd_alphas": [0.3]}, {"pca_dim": 4}):
        again, lines = search_planted(package, tmp_path, alertfn, a, **settings)
        assert calls == [1] and not any("WARN" in line for line in lines)
    again, _ = search_planted(package, tmp_path, alertfn, a)
    assert again == first


def test_a_start_up_reuses_the_layout_and_self_terms_the_first_search_kept(package, tmp_path, planted,
                                                                           monkeypatch):
    alertfn, a, b = planted
    first, lines = search_planted(package, tmp_path, alertfn, a)
    assert any("Saved the history's layouts" in line for line in lines)
    with np.load(tmp_path / "cache.npz", allow_pickle=False) as archive:
        kept = set(archive.files)
    built = []
    original = window_search._mmd.window_self_terms
    monkeypatch.setattr(window_search._mmd, "window_self_terms", lambda *args: built.append(1) or original(*args))
    with monkeypatch.context() as patch:
        patch.setattr(window_search.History, "ids_of", lambda *args: pytest.fail("history laid out again"))
        again, lines = search_planted(package, tmp_path, alertfn, a)
    assert again == first and built == [] and not any("Saved" in line for line in lines)
    (tmp_path / "fresh").mkdir()
    # Other alphas or a projection: their own self terms over the same layout,
    # as a search without any cache finds them; kept for the next start-up.
    for settings in ({"mmd_alphas": [0.3]}, {"pca_dim": 4}):
        cached, lines = search_planted(package, tmp_path, alertfn, a, **settings)
        assert built == [1] and any("Saved the history's layouts" in line for line in lines)
        fresh, _ = search_planted(package, tmp_path / "fresh", alertfn, a, **settings)
        assert cached == fresh
        built.clear()
        search_planted(package, tmp_path, alertfn, a, **settings)
        assert built == []
    with np.load(tmp_path / "cache.npz", allow_pickle=False) as archive:
        assert kept < set(archive.files)


def test_a_start_up_on_the_cache_parses_the_alert_file_only_for_a_new_constraint(package, tmp_path, planted,
                                                                                  monkeypatch):
    alertfn, a, b = planted
    first, _ = search_planted(package, tmp_path, alertfn, a)
    monkeypatch.setattr(window_search, "read_alerts_and_times", lambda *args: pytest.fail("alert file parsed"))
    again, lines = search_planted(package, tmp_path, alertfn, a)
    assert again == first and not any("WARN" in line for line in lines)
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    assert sorted(alert["id"] for alert in engine.alerts) == sorted(a["id"] for a in json.loads(alertfn.read_text()))
    # A constraint the cache holds no history of is chosen from the alert file itself.
    monkeypatch.undo()
    engine._setup_query_constraints("datacenter:dc2")
    result = engine.search_drop_each((b + 24) * STEP, window_len=24 * STEP)
    assert [alert["id"] for alert in result["all_window_alerts"]] == ["other0", "other1", "other2"]


@pytest.mark.parametrize("change", ["alert file", "config.json", "Dictionaries file", "checkpoint", "mode"])
def test_cache_is_rebuilt_when_an_input_changed(package, tmp_path, planted, monkeypatch, change):
    alertfn, a, b = planted
    search_planted(package, tmp_path, alertfn, a)
    calls = count_embeddings(monkeypatch)
    settings = {}
    if change == "alert file":
        alerts = json.loads(alertfn.read_text())
        alerts.append(alert("late", (b + 200) * STEP))
        alertfn.write_text(json.dumps(alerts))
    elif change == "config.json":
        settings["embedding_mdl_config"] = dict(package.config, origin_info="moved")
    elif change == "mode":
        settings["experimental_operating_mode"] = window_search.EXP_ONE_HOT_ENCODINGS
    else:
        # A copy of the package with one of its files changed, run from its own root.
        shutil.copytree(package.folder, tmp_path / "copy" / "emb1")
        monkeypatch.chdir(tmp_path / "copy")
        if change == "checkpoint":  # the same model retrained: other weights
            model, _ = dornvale(package.history.seq_length, package.input_descr).get_model_graph(
                "train", cell_size=16, checkpoint_path=str(tmp_path / "ck"), tensorboard_dir=str(tmp_path) + "/")
            model.save(str(tmp_path / "copy" / package.config["modelfn"]))
        else:
            dicts = tmp_path / "copy" / "emb1" / "features.h5.dicts.json"
            dicts.write_text(dicts.read_text() + "\n")
    _, lines = search_planted(package, tmp_path, alertfn, a, **settings)
    assert calls == [1]
    assert any("made for other inputs" in line for line in lines)
    calls.clear()
    search_planted(package, tmp_path, alertfn, a, **settings)
    assert calls == []


def retrained_package(package, folder):
    """A copy of the package under `folder`/emb1 whose model is another
    training of the same network: the same config.json text, other weights
    (as `trelling -f` leaves it after retraining with the same options)."""
    shutil.copytree(package.folder, folder / "emb1")
    model, _ = dornvale(package.history.seq_length, package.input_descr).get_model_graph(
        "train", cell_size=16, checkpoint_path=str(folder / "ck"), tensorboard_dir=str(folder) + "/")
    model.save(str(folder / package.config["modelfn"]))
    return folder / "emb1"


def test_a_package_replaced_while_its_model_loads_leaves_no_cache_of_the_old_model(package, tmp_path, planted,
                                                                                   monkeypatch):
    """The package is replaced between the load of its model and the hashing
    of its files: the cache would hold the old model's embeddings under the
    new package's key, read by every later run without a word."""
    alertfn, a, b = planted
    shutil.copytree(package.folder, tmp_path / "root" / "emb1")
    retrained = retrained_package(package, tmp_path / "retrained")
    monkeypatch.chdir(tmp_path / "root")
    load = window_search.nn.import_meta_graph

    def load_then_repackage(prefix):
        graph = load(prefix)
        os.rename(tmp_path / "root" / "emb1", tmp_path / "old")
        os.rename(retrained, tmp_path / "root" / "emb1")
        return graph

    with monkeypatch.context() as patch:
        patch.setattr(window_search.nn, "import_meta_graph", load_then_repackage)
        old_model, lines = search_planted(package, tmp_path, alertfn, a)
    assert any(line.startswith("WARN: the package's checkpoint files (./emb1/") and
               line.endswith("is neither read nor written in this run") for line in lines), lines
    assert not (tmp_path / "cache.npz").exists()
    calls = count_embeddings(monkeypatch)
    new_model, _ = search_planted(package, tmp_path, alertfn, a)
    assert calls == [1]  # nothing of the old model was kept
    (tmp_path / "fresh").mkdir()
    assert new_model == search_planted(package, tmp_path / "fresh", alertfn, a)[0] != old_model


def test_an_alert_file_replaced_before_it_is_read_keys_the_cache_by_what_was_read(package, tmp_path, planted,
                                                                                  monkeypatch):
    """Hashed for the key, then replaced, then read: the cache must be kept
    under the key of the alerts it was made of."""
    alertfn, a, b = planted
    read = window_search.read_alerts_and_times
    later = json.loads(alertfn.read_text()) + [alert("late", (b + 200) * STEP)]

    def replace_then_read(*args, **kwargs):
        alertfn.write_text(json.dumps(later))
        return read(*args, **kwargs)

    with monkeypatch.context() as patch:
        patch.setattr(window_search, "read_alerts_and_times", replace_then_read)
        first, _ = search_planted(package, tmp_path, alertfn, a)
    calls = count_embeddings(monkeypatch)
    again, lines = search_planted(package, tmp_path, alertfn, a)
    assert calls == [] and not any("other inputs" in line for line in lines)
    (tmp_path / "fresh").mkdir()
    assert again == first == search_planted(package, tmp_path / "fresh", alertfn, a)[0]


def test_an_alert_file_changed_while_the_cache_stands_in_for_it_is_searched_as_it_is(package, tmp_path, planted,
                                                                                     monkeypatch):
    """A constraint the cache holds no history of makes the engine read the
    alert file: changed since it was hashed, its histories are embedded
    anew from what was read, and the cache is kept under that file's key."""
    alertfn, a, b = planted
    search_planted(package, tmp_path, alertfn, a)
    engine, _ = quietly(make_engine, package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1")
    alerts = json.loads(alertfn.read_text())
    alertfn.write_text(json.dumps([x for x in alerts if x["id"] != "extra"]))
    engine._setup_query_constraints("datacenter:dc2")
    result, lines = quietly(engine.search_drop_each, (b + 24) * STEP, window_len=24 * STEP)
    assert any(line.startswith(f"WARN: Alert file {alertfn} changed since the run began") for line in lines)
    engine._setup_query_constraints("datacenter:dc1")
    changed, _ = quietly(engine.search_drop_each, (a + 24) * STEP, window_len=24 * STEP)
    (tmp_path / "fresh").mkdir()
    assert changed == search_planted(package, tmp_path / "fresh", alertfn, a)[0]
    assert "extra" not in [x["id"] for x in changed["all_window_alerts"]]
    calls = count_embeddings(monkeypatch)
    assert search_planted(package, tmp_path, alertfn, a)[0] == changed and calls == []


def test_a_cache_of_an_earlier_engine_is_rebuilt_with_a_warning(package, tmp_path, planted, monkeypatch):
    """Its members need not mean what this engine's do (an earlier one kept
    no mean of the alerts' embeddings): re-embedded, and said so."""
    alertfn, a, b = planted
    first, _ = search_planted(package, tmp_path, alertfn, a)
    path = tmp_path / "cache.npz"
    with np.load(path, allow_pickle=False) as archive:
        arrays = {name: archive[name] for name in archive.files}
    manifest = json.loads(arrays.pop("manifest").tobytes())
    manifest["version"] = search_cache._CACHE_VERSION - 1
    arrays.pop("h0_alert_mean")
    with open(path, "wb") as stream:
        np.savez(stream, manifest=np.frombuffer(json.dumps(manifest).encode(), np.uint8), **arrays)
    calls = count_embeddings(monkeypatch)
    again, lines = search_planted(package, tmp_path, alertfn, a)
    assert calls == [1] and again == first
    assert any(line.startswith("WARN: ") and "another version" in line for line in lines)
    with np.load(path, allow_pickle=False) as archive:
        assert json.loads(archive["manifest"].tobytes())["version"] == search_cache._CACHE_VERSION


def member_data(path, member):
    """(the archive's bytes, where the member's data starts in them)."""
    import zipfile
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(member)
    return bytearray(path.read_bytes()), info.header_offset + 30 + len(info.filename) + len(info.extra)


def damage_member(path, member, offset=200):
    """Flips a byte inside a member's data of the cache archive."""
    data, start = member_data(path, member)
    data[start + offset] ^= 0x55
    path.write_bytes(bytes(data))


def unclose_array_header(path, member):
    """Blanks the closing brace of a member's array header, which numpy's header parser cannot tokenise."""
    data, start = member_data(path, member)
    end = data.index(b"}", start)
    data[end] = ord(" ")
    path.write_bytes(bytes(data))


def claim_zip_version(path, version):
    """Sets the zip version needed to extract the first member, in the central directory."""
    data = bytearray(path.read_bytes())
    entry = data.index(b"PK\x01\x02")
    data[entry + 6:entry + 8] = version.to_bytes(2, "little")
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("damage", [
    lambda p: damage_member(p, "h0_embeddings.npy"),
    lambda p: damage_member(p, "h0_alert_steps.npy", offset=130),
    lambda p: damage_member(p, "manifest.npy", offset=140),
    lambda p: damage_member(p, layout_member(p, "_self0") + ".npy"),
    lambda p: p.write_bytes(p.read_bytes()[: len(p.read_bytes()) // 2]),
    lambda p: p.write_bytes(p.read_bytes()[:40]),
    lambda p: p.write_bytes(b""),
    lambda p: np.savez(p, manifest=np.frombuffer(b"[" * 200_000, np.uint8)),  # nested too deep to read
    lambda p: unclose_array_header(p, "h0_alert_steps.npy"),
    lambda p: claim_zip_version(p, 128),
])
def test_a_damaged_cache_is_rebuilt_never_trusted(package, tmp_path, planted, monkeypatch, damage):
    alertfn, a, b = planted
    first, _ = search_planted(package, tmp_path, alertfn, a)
    damage(tmp_path / "cache.npz")
    calls = count_embeddings(monkeypatch)
    again, lines = search_planted(package, tmp_path, alertfn, a)
    assert calls == [1] and again == first
    assert any(line.startswith("WARN: Cache file") and "damaged" in line for line in lines)
    calls.clear()
    search_planted(package, tmp_path, alertfn, a)
    assert calls == []  # the rebuilt cache is whole again


def layout_member(path, suffix):
    """The name (as np.load lists it) of the first layout member of the cache archive ending in `suffix`."""
    with np.load(path, allow_pickle=False) as archive:
        return next(name for name in archive.files if name.startswith("h0_n") and name.endswith(suffix))


@pytest.fixture
def large_archive(tmp_path):
    """An archive of a member larger than one slice of the threaded CRC check, and a small Fortran-order one."""
    path = tmp_path / "arrays.npz"
    arrays = {"large": np.random.default_rng(5).integers(0, 256, 20 * 2 ** 20 + 3, dtype=np.uint8),
              "fortran": np.asfortranarray(np.arange(12.0).reshape(3, 4))}
    np.savez(path, **arrays)
    return path, arrays


def test_the_archive_reader_gives_the_arrays_numpy_wrote(large_archive):
    path, arrays = large_archive
    with search_cache._StoredArrays(path) as archive:
        for name, array in arrays.items():
            read = archive[name]
            assert read.dtype == array.dtype and read.shape == array.shape and np.array_equal(read, array)
        with pytest.raises(KeyError):
            archive["absent"]


@pytest.mark.parametrize("offset", [60, 12 * 2 ** 20, 20 * 2 ** 20 + 100])  # header, a middle slice, the last byte
def test_the_archive_reader_checks_every_slice_of_a_large_member(large_archive, offset):
    path, _ = large_archive
    damage_member(path, "large.npy", offset=offset)
    with search_cache._StoredArrays(path) as archive, pytest.raises(ValueError, match="CRC-32|header"):
        archive["large"]


@pytest.mark.parametrize("write, error", [
    (lambda p: np.savez_compressed(p, a=np.arange(10)), "compressed"),
    (lambda p: np.savez(p, a=np.array([{}, []], dtype=object)), "objects"),
])
def test_the_archive_reader_refuses_what_the_cache_never_holds(tmp_path, write, error):
    path = tmp_path / "arrays.npz"
    write(path)
    with search_cache._StoredArrays(path) as archive, pytest.raises(ValueError, match=error):
        archive["a"]


def test_the_archive_reader_refuses_a_member_longer_than_its_array(tmp_path):
    import zipfile
    path = tmp_path / "arrays.npz"
    buffer = io.BytesIO()
    np.save(buffer, np.arange(4, dtype=np.int64))
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("a.npy", buffer.getvalue() + b"\0" * 8)
    with search_cache._StoredArrays(path) as archive, pytest.raises(ValueError, match="bytes for"):
        archive["a"]


@pytest.mark.parametrize("member, change", [
    ("h0_alert_symbols", lambda a: a + 10 ** 6),               # symbols of no field's dictionary
    ("h0_piece_order", lambda a: np.zeros_like(a)),           # an index that is no order of the pieces
    ("h0_piece_keys", lambda a: a // 2),                      # or that finds none of them
    ("_self0", lambda a: a[1:]),                              # self terms of another layout
    ("_self0", lambda a: np.full_like(a, np.nan)),            # self terms that are no numbers
    ("_self0", lambda a: -a - 1.0),                           # or out of their range
    ("h0_piece_weights", np.zeros_like),                      # pieces that weigh nothing
    ("h0_piece_weights", lambda a: -a),
    ("h0_piece_weights", lambda a: np.full_like(a, np.nan)),
    ("h0_value_weights", lambda a: np.full_like(a, np.inf)),
    ("h0_piece_weights", lambda a: a / 2),                    # weights rewritten, in their range
    ("h0_value_weights", lambda a: a * 2),
    ("h0_embeddings", lambda a: a * 2),                       # piece vectors scaled
    ("_self0", np.zeros_like),                                # self terms zeroed
    ("h0_alert_positions", np.zeros_like),                    # the same alert over and over
    ("h0_alert_positions", lambda a: a + 10 ** 6),            # alerts the alert file does not hold
])
def test_a_cache_with_inconsistent_arrays_is_rebuilt(package, tmp_path, planted, monkeypatch, member, change):
    """Arrays whose CRCs match but that do not fit together (as a buggy
    writer might leave them) are not trusted either."""
    def one_member(arrays, path):
        name = member if member.startswith("h0_") else layout_member(path, member)
        arrays[name] = change(arrays[name])
    rebuilt_from(package, tmp_path, planted, monkeypatch, one_member)


def no_alert_vectors(arrays, path):
    arrays["h0_alert_rows"] = np.zeros((0, arrays["h0_alert_rows"].shape[1]), np.int32)
    arrays["h0_alert_embeddings"] = arrays["h0_transform"] = np.zeros((0, 0))


def test_a_cache_whose_members_disagree_with_the_history_is_rebuilt(package, tmp_path, planted, monkeypatch):
    rebuilt_from(package, tmp_path, planted, monkeypatch, no_alert_vectors)


def rebuilt_from(package, tmp_path, planted, monkeypatch, change):
    """A first search, its cache changed by change(arrays, path), then a
    search that must rebuild the cache with a WARN and find the same."""
    alertfn, a, b = planted
    first, _ = search_planted(package, tmp_path, alertfn, a)
    path = tmp_path / "cache.npz"
    with np.load(path, allow_pickle=False) as archive:
        arrays = {name: archive[name] for name in archive.files}
    change(arrays, path)
    with open(path, "wb") as stream:
        np.savez(stream, manifest=arrays.pop("manifest"), **arrays)
    calls = count_embeddings(monkeypatch)
    again, lines = search_planted(package, tmp_path, alertfn, a)
    assert calls == [1] and again == first and any("damaged" in line for line in lines)


@pytest.mark.parametrize("cache", [
    None,                                            # none yet
    lambda p: p.mkdir(),                             # a folder
    lambda p: p.write_bytes(b"not a cache\n"),       # another file
    "valid",                                         # one made of the alert file before it went
])
def test_a_missing_alert_file_is_reported_before_anything_of_the_cache(package, tmp_path, planted, cache):
    """The inputs' key is worked out while the cache is read; its error still comes first."""
    alertfn, a, b = planted
    path = tmp_path / "cache.npz"
    if cache == "valid":
        search_planted(package, tmp_path, alertfn, a)
    elif cache is not None:
        cache(path)
    before = path.read_bytes() if path.is_file() else None
    os.remove(alertfn)
    with pytest.raises(FileNotFoundError, match=str(alertfn)):
        quietly(lambda: make_engine(package, tmp_path, alertfn=alertfn, verbose=True))
    assert (path.read_bytes() if path.is_file() else None) == before


@pytest.mark.parametrize("content", [b"not a cache\n", b"PK\x03\x04" + b"\0" * 26 + b"[Content_Types].xml"])
def test_a_file_that_is_no_cache_is_refused_and_left_alone(package, tmp_path, planted, content):
    alertfn, a, b = planted
    (tmp_path / "cache.npz").write_bytes(content)
    with pytest.raises(ValueError, match="not a cache file"):
        make_engine(package, tmp_path, alertfn=alertfn)
    assert (tmp_path / "cache.npz").read_bytes() == content


def test_a_cache_path_that_is_no_regular_file_is_refused_unopened(package, tmp_path, planted, monkeypatch):
    """Reading a FIFO would wait for a writer forever."""
    alertfn, a, b = planted
    fifo = tmp_path / "cache.npz"
    os.mkfifo(fifo)
    plain_open = builtins.open

    def guarded_open(file, *args, **kwargs):
        assert isinstance(file, int) or os.fspath(file) != str(fifo), "the FIFO was opened"
        return plain_open(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", guarded_open)
    with pytest.raises(ValueError, match=f"cache file {fifo} is not a regular file"):
        make_engine(package, tmp_path, alertfn=alertfn)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


@pytest.mark.parametrize("text", [
    b"\xff\xfe{}",                              # not UTF-8
    b"{not JSON",
    b"[" * 100_000 + b"]" * 100_000,            # nested beyond the parser
    b"[1, 2]",                                  # JSON, but no alert
    b'{"no id": 1}',
])
def test_alert_texts_that_are_no_alerts_are_read_again_from_the_alert_file(package, tmp_path, planted, monkeypatch,
                                                                           text):
    """The cache's alert texts are parsed as a search shows them: one that
    is no alert is found then, warned of, and the cache written anew."""
    alertfn, a, b = planted
    first, _ = search_planted(package, tmp_path, alertfn, a)
    path = tmp_path / "cache.npz"
    with np.load(path, allow_pickle=False) as archive:
        arrays = {name: archive[name] for name in archive.files}
    count = len(arrays["alert_times"])
    arrays["alert_texts"] = np.frombuffer(text * count, np.uint8)
    arrays["alert_offsets"] = np.arange(count + 1, dtype=np.int64) * len(text)
    with open(path, "wb") as stream:
        np.savez(stream, manifest=arrays.pop("manifest"), **arrays)
    calls = count_embeddings(monkeypatch)
    again, lines = search_planted(package, tmp_path, alertfn, a)
    assert again == first and calls == []
    assert any(line.startswith("WARN: Cache file") and "damaged" in line for line in lines)
    again, lines = search_planted(package, tmp_path, alertfn, a)
    assert again == first and not any("WARN" in line for line in lines)


def test_a_cache_named_by_a_link_is_written_through_it(package, tmp_path, planted, monkeypatch):
    alertfn, a, b = planted
    (tmp_path / "kept").mkdir()
    target = tmp_path / "kept" / "cache.npz"
    (tmp_path / "cache.npz").symlink_to(target)  # a link to no file yet
    first, _ = search_planted(package, tmp_path, alertfn, a)
    assert (tmp_path / "cache.npz").is_symlink() and [p.name for p in target.parent.iterdir()] == ["cache.npz"]
    calls = count_embeddings(monkeypatch)
    again, lines = search_planted(package, tmp_path, alertfn, a)
    assert again == first and calls == [] and not any("WARN" in line for line in lines)


def test_a_cache_written_anew_keeps_its_mode(package, tmp_path, planted):
    alertfn, a, b = planted
    search_planted(package, tmp_path, alertfn, a)
    path = tmp_path / "cache.npz"
    os.chmod(path, 0o440)
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc2", verbose=True)
    _, lines = quietly(engine.search_drop_each, (b + 24) * STEP, window_len=24 * STEP)
    assert any("Saved the history embeddings" in line for line in lines)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o440


def test_an_unwritable_cache_only_warns(package, tmp_path, planted):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1", verbose=True,
                         emb_database_input_cache_file=str(tmp_path / "missing" / "cache.npz"))
    result, lines = quietly(engine.search_drop_each, (a + 24) * STEP, window_len=24 * STEP)
    assert result["dropped_alert_2"]["scores"][0][1] == b * STEP
    assert any(line.startswith("WARN: Could not write cache file") for line in lines)


def test_a_cache_folder_removed_before_the_save_is_made_again(package, tmp_path, planted):
    """A peer run that made the folder and failed removes it while it is empty."""
    alertfn, a, b = planted
    (tmp_path / "shared").mkdir()
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1", verbose=True,
                         emb_database_input_cache_file=str(tmp_path / "shared" / "cache.npz"))
    (tmp_path / "shared").rmdir()
    _, lines = quietly(engine.search_drop_each, (a + 24) * STEP, window_len=24 * STEP)
    assert any("Saved the history embeddings" in line for line in lines) and not any("WARN" in line for line in lines)
    assert os.listdir(tmp_path / "shared") == ["cache.npz"]


@pytest.mark.parametrize("owner, failing, error, shown", [
    (search_cache.CacheFile, "_history", KeyError(), "is damaged (KeyError); re-embedding the history"),
    (Engine, "_search_drop_each", search_cache.DamagedCacheError(), "is damaged (DamagedCacheError); reading the"),
    (search_cache.CacheFile, "write", OSError(), "(OSError); the history embeddings are kept for this run only"),
])
def test_a_failure_without_text_is_named_by_its_type(package, tmp_path, planted, monkeypatch, owner, failing, error,
                                                     shown):
    """Its empty text gave the warning "damaged ()"."""
    alertfn, a, b = planted
    search_planted(package, tmp_path, alertfn, a)  # a cache to read
    original = getattr(owner, failing)

    def fail_once(*args, **kwargs):
        monkeypatch.setattr(owner, failing, original)
        raise error

    monkeypatch.setattr(owner, failing, fail_once)

    def search():
        engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc2", verbose=True)
        return engine.search_drop_each((b + 24) * STEP, window_len=24 * STEP)

    result, lines = quietly(search)
    assert [alert["id"] for alert in result["all_window_alerts"]] == ["other0", "other1", "other2"]
    assert any(line.startswith("WARN: ") and shown in line for line in lines), lines


@pytest.mark.parametrize("kind, what", SPECIAL_FILES)
def test_a_special_file_put_at_the_cache_path_is_never_replaced(package, tmp_path, planted, kind, what):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn, query_constraints="datacenter:dc1", verbose=True)
    make_special_file(tmp_path / "cache.npz", kind)
    before = folder_state(tmp_path)
    result, lines = quietly(engine.search_drop_each, (a + 24) * STEP, window_len=24 * STEP)
    assert result["dropped_alert_2"]["scores"][0][1] == b * STEP
    assert any(line.startswith("WARN: Could not write cache file") and "never replaces" in line for line in lines)
    assert folder_state(tmp_path) == before


def test_histories_of_several_constraints_share_the_cache(package, tmp_path, planted, monkeypatch):
    alertfn, a, b = planted
    engine = make_engine(package, tmp_path, alertfn=alertfn)
    for constraint in ("datacenter:dc1", "datacenter:dc2"):
        engine._setup_query_constraints(constraint)
        engine.search_drop_each((b + 24) * STEP, window_len=24 * STEP)
    calls = count_embeddings(monkeypatch)
    again = make_engine(package, tmp_path, alertfn=alertfn)
    assert set(again.histories) == {("datacenter", "dc1"), ("datacenter", "dc2")}
    again._setup_query_constraints("datacenter:dc2")
    again.search_drop_each((b + 24) * STEP, window_len=24 * STEP)
    assert calls == []


# ------------------------------------------------------------------ the same bits on any machine

STORM_STEP = 60


@pytest.fixture
def storm(package, tmp_path):
    """1,000 alerts a minute apart, then 300 more in 14 minutes: a storm
    whose 15-minute window holds more alerts than are compared whole.
    Returns (alert file, the incident time, the package's config with
    one-minute steps)."""
    symbols = dictionaries_of(package).symbols
    values = {field: sorted(symbols[field]) for field in ("alert_type", "severity", "component")}
    rng = np.random.default_rng(3)
    start = 1_780_000_020

    def random_alert(alert_id, seconds):
        return {"id": alert_id, "timestamp": seconds, "datacenter": "dc1",
                **{field: options[rng.integers(len(options))] for field, options in values.items()}}
    alerts = [random_alert(f"h{k}", start + STORM_STEP * k + 7) for k in range(1000)]
    storm_start = start + STORM_STEP * 1100
    alerts += [random_alert(f"s{k}", storm_start + STORM_STEP * int(rng.integers(14)) + 3) for k in range(300)]
    path = tmp_path / "storm.json"
    path.write_text(json.dumps(alerts))
    return path, storm_start + 15 * STORM_STEP, dict(package.config, time_resolution=STORM_STEP)


STORM_STATIC = {"dimension": 3, "vectors": {
    "alert_type": {text: [math.sin(k), math.cos(3 * k), 0.1 * k] for k, text in enumerate(
        ["cpu_load_high", "ntp_drift", "disk_usage_high", "latency_high", "memory_pressure", "queue_backlog"])},
    "severity": {"major": [0.5, -0.5, 0.25], "critical": [1.0, 0.0, -1.0]}}}

# A search in a process of its own, its CPUs chosen before anything reads
# them: (scores of every drop, as exact texts) and its cache file.
SEARCH_ELSEWHERE = """
import json, os, sys
one_cpu, settings = sys.argv[1] == "one", json.loads(sys.argv[2])
if one_cpu:
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path.insert(0, settings.pop("folder"))
import window_search
t = settings.pop("t")
engine = window_search.SearchAndRankWindowedEmbeddings(**settings)
result = engine.search_drop_each(t, window_len=900.0)
drops = [result[f"dropped_alert_{j}"]["scores"] for j in range(len(result["all_window_alerts"]))]
print(json.dumps([[[value.hex() for value in score] for score in scores] for scores in drops]))
"""


@pytest.mark.parametrize("settings", [
    {"experimental_operating_mode": window_search.EXP_STATIC_EMBEDDINGS,
     "experimental_static_emb_config": STORM_STATIC},
    {"experimental_operating_mode": window_search.EXP_STATIC_EMBEDDINGS,
     "experimental_static_emb_config": STORM_STATIC, "pca_dim": 5},
    {"experimental_operating_mode": window_search.EXP_ONE_HOT_ENCODINGS},
    {},  # the packaged encoder
], ids=["static", "static-pca", "one-hot", "encoder"])
def test_a_search_gives_the_same_bits_on_one_cpu_or_all_and_any_openmp_threads(package, tmp_path, storm, python,
                                                                               settings):
    alertfn, t, config = storm
    runs = {"one cpu": ("one", {}), "all cpus": ("all", {}),
            "OMP_NUM_THREADS=1": ("all", {"OMP_NUM_THREADS": "1"}),
            "OMP_NUM_THREADS=8": ("one", {"OMP_NUM_THREADS": "8"})}
    found, caches = {}, {}
    for name, (cpus, env) in runs.items():
        cache = tmp_path / f"cache-{len(found)}.npz"
        run = python(SEARCH_ELSEWHERE, cpus, json.dumps({
            "folder": str(pipeline_folder()), "t": t, "embedding_mdl_config": config, "alertfn": str(alertfn),
            "verbose": False, "mmd_alphas": [0.1, 0.5], "emb_database_input_cache_file": str(cache), **settings}),
            cwd=package.root, env=env)
        assert run.returncode == 0, run.stderr
        found[name] = json.loads(run.stdout)
        with np.load(cache, allow_pickle=False) as archive:
            caches[name] = {member: archive[member] for member in archive.files}
    assert sum(map(len, found["one cpu"])) > 100  # drops that found windows
    for name in runs:
        assert found[name] == found["one cpu"], name
        assert caches[name].keys() == caches["one cpu"].keys()
        for member, array in caches[name].items():
            np.testing.assert_array_equal(array, caches["one cpu"][member], err_msg=f"{name}: {member}")


def test_searches_at_once_on_a_fresh_engine_embed_the_history_once_as_a_serial_run_does(package, tmp_path,
                                                                                      monkeypatch):
    """Threads start with the machine's OpenMP setting: the history embedded
    in any of them, once, while the others wait, is the serial run's, and
    so is the cache they write."""
    t = posix(package.history.incidents[0].opened)

    def search(engine):
        return engine.search_drop_each(t, window_len=WINDOW, subsample_search=1, adapt_window_len=True,
                                       alert_hit_list=None)
    for folder in ("serial", "at once"):
        (tmp_path / folder).mkdir()
    expected = search(make_engine(package, tmp_path / "serial"))
    fits = []
    fit = window_search.EncodedAlerts.fit
    monkeypatch.setattr(window_search.EncodedAlerts, "fit", lambda self, alerts: fits.append(1) or fit(self, alerts))
    engine = make_engine(package, tmp_path / "at once")
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert list(pool.map(lambda _: search(engine), range(8))) == [expected] * 8
    assert len(fits) == 1
    with np.load(tmp_path / "serial" / "cache.npz", allow_pickle=False) as one, \
            np.load(tmp_path / "at once" / "cache.npz", allow_pickle=False) as other:
        assert one.files == other.files
        for member in one.files:
            np.testing.assert_array_equal(other[member], one[member], err_msg=member)


# ------------------------------------------------------------------ windows of the query's own pieces

@pytest.mark.parametrize("history_steps", LAYOUT_HISTORIES.values(), ids=LAYOUT_HISTORIES.keys())
@pytest.mark.parametrize("positions", [2, 3, 6, 40])
def test_window_keys_and_pieces_are_those_of_the_windows_position_by_position(history_steps, positions):
    seq_length = 2
    history, _, weights = laid_out_history(history_steps, seq_length)
    layout = history.layout(positions)
    m = positions - seq_length + 1
    keys = layout.window_keys(m, weights, history.piece_keys())
    runs = layout.window_runs(m, weights)
    dense = layout.dense_piece_ids()
    piece_keys = np.where(weights > 0, history.piece_keys(), np.uint64(0))
    for run, start in enumerate(np.cumsum(runs) - runs):
        window = dense[start:start + m]
        assert keys[run] == piece_keys[window].sum(dtype=np.uint64)
        ids, counts = np.unique(window[weights[window] > 0], return_counts=True)
        found_ids, found_counts = layout.window_pieces_at(start, m, weights)
        assert found_ids.tolist() == ids.tolist() and found_counts.tolist() == counts.tolist()


def lonely_alerts(step, origin, frequent, heavy, field="alert_type", at_the_edges=False, **values):
    """A frequent, light alert alone in many windows (20 lone ones, then a
    run of 400 in a row) and heavier windows of rarer alerts; the incident's
    window ends on two more of the frequent alert. Dropping one of those
    leaves a window that the lone ones' windows equal. `at_the_edges`: a
    lone one is also the history's first alert."""
    def at(alert_id, k, value=frequent):
        return {"id": alert_id, "timestamp": origin + k * step + 2.0, "datacenter": "dc1", field: value, **values}
    lone = [100 * k + 50 for k in range(20)] + ([-40] if at_the_edges else [])
    return ([at(f"L{k:03d}", s) for k, s in enumerate(lone)] + [at(f"R{k:04d}", 2500 + k) for k in range(400)]
            + [at(f"H{k:02d}", 10 + k // 3, heavy[k % len(heavy)]) for k in range(9)]
            + [at("Z1", 5000), at("Z2", 5001)])


TYPES = [f"t{i}" for i in range(10)]


def own_engine(tmp_path, package, alerts, time_resolution, **settings):
    """An engine on `alerts` (alert types TYPES) with dictionaries and static
    embeddings of its own."""
    (tmp_path / "alerts.json").write_text(json.dumps(alerts))
    (tmp_path / "dicts.json").write_text(json.dumps(
        {"fields": ["alert_type"], "symbols": {"alert_type": {t: 2 + i for i, t in enumerate(TYPES)}}}))
    config = {"seq_length": 3, "time_resolution": time_resolution, "timefield": "timestamp",
              "dicts_fn": str(tmp_path / "dicts.json"), "fea_descr": [["discrete", 12]]}
    static = {"dimension": 2, "vectors": {"alert_type": {t: [i % 3 - 1, i % 2] for i, t in enumerate(TYPES)}}}
    settings = {"embedding_mdl_config": config, "experimental_operating_mode": window_search.EXP_STATIC_EMBEDDINGS,
                "experimental_static_emb_config": static, **settings}
    return make_engine(package, tmp_path, alertfn=tmp_path / "alerts.json", **settings)


def lonely_engine(tmp_path, package, kind, settings):
    """An engine on a lonely_alerts history and the incident time: the
    history's own dictionaries, as in the issue that found the fault, or the
    package's (with its encoder, or the experimental modes)."""
    at_the_edges = settings.pop("at_the_edges", False)
    if kind == "own dictionaries":
        origin = 1699920000
        return (own_engine(tmp_path, package, lonely_alerts(60, origin, "t0", TYPES[1:], at_the_edges=at_the_edges),
                           60, **settings), origin + 5002 * 60)
    origin = 1_780_000_200 - 1_780_000_200 % STEP
    alerts = lonely_alerts(STEP, origin, "cpu_load_high", ["disk_usage_high", "ntp_drift", "latency_high"],
                           at_the_edges=at_the_edges, severity="warning", component="compute")
    (tmp_path / "alerts.json").write_text(json.dumps(alerts))
    return make_engine(package, tmp_path, alertfn=tmp_path / "alerts.json", **settings), origin + 5002 * STEP


@pytest.mark.parametrize("kind, settings", [
    ("own dictionaries", {}),
    ("own dictionaries", {"pca_dim": 2}),
    ("own dictionaries", {"at_the_edges": True}),
    ("package", {"experimental_operating_mode": window_search.EXP_STATIC_EMBEDDINGS,
                 "experimental_static_emb_config": STATIC}),
    ("package", {"experimental_operating_mode": window_search.EXP_ONE_HOT_ENCODINGS}),
    ("package", {}),
    ("package", {"pca_dim": 6, "at_the_edges": True}),
])
@pytest.mark.parametrize("stride", [1, 3])
def test_windows_of_the_querys_own_pieces_are_at_zero_exactly(package, tmp_path, monkeypatch, kind, settings,
                                                                stride):
    """Windows holding the very weighted pieces of a drop are at 0.0, not at
    the rounding of three terms, tied in start order; every other window
    keeps its place and distance."""
    engine, t = lonely_engine(tmp_path, package, kind, dict(settings))
    found = engine.search_drop_each(t, window_len=10.0 * engine.time_resolution, subsample_search=stride)
    monkeypatch.setattr(window_search, "_same_pieces", lambda *args: (None, None))
    rounded = engine.search_drop_each(t, window_len=10.0 * engine.time_resolution, subsample_search=stride)
    zeros = 0
    for entry, before in zip(drop_entries(found), drop_entries(rounded)):
        assert [s[1:] for s in entry["scores"]] == [s[1:] for s in before["scores"]]
        for (distance, start, _), (distance_before, _, _) in zip(entry["scores"], before["scores"]):
            if distance == 0.0:
                assert distance_before < 1e-5
                zeros += 1
            else:
                assert distance == pytest.approx(distance_before, rel=1e-12)
        at_zero = [s[1] for s in entry["scores"] if s[0] == 0.0]
        assert at_zero == sorted(at_zero) and entry["scores"][:len(at_zero)] == [s for s in entry["scores"]
                                                                              if s[0] == 0.0]
    # Without the first of the incident's two alerts its window is a lone
    # alert's: every one of them searched, however far, in start order.
    scores = found["dropped_alert_0"]["scores"]
    at_zero = [s for s in scores if s[0] == 0.0]
    assert len(scores) == window_search.NEAREST_WINDOWS and (len(at_zero) == len(scores) if stride == 1 else at_zero)
    if kind == "own dictionaries" and not settings:  # the history: 1.7e-6 by rounding
        assert rounded["dropped_alert_0"]["scores"][0][0] > 1e-7


def stormy_alerts(storm, seed=1):
    """Half a year of alerts at 1-second steps, a storm of `storm` alerts in
    one second and one like it before: windows that meet thousands of
    others; and the time just after the storm."""
    rng = np.random.default_rng(seed)
    origin = 1_780_000_200
    times = list(origin + np.sort(rng.uniform(0, 180 * 86400, 400)).round(1))
    times += [origin + 150 * 86400 + 7.5] * storm + [origin + 40 * 86400 + 5.5] * storm
    return ([{"id": f"A{k:05d}", "timestamp": float(t), "datacenter": "dc1", "alert_type": TYPES[rng.integers(10)]}
             for k, t in enumerate(times)], origin + 150 * 86400 + 8.5)


def test_drop_each_with_candidates_bounded_to_one_finds_what_the_default_bound_does(package, tmp_path, monkeypatch):
    """A storm's windows all meet: each drop needs many candidates. Kept at
    most one run of windows per scan, every drop still finds what it finds
    with the default bound (found in scan after scan)."""
    alerts, t = stormy_alerts(150)
    engine = own_engine(tmp_path, package, alerts, 1)
    found = engine.search_drop_each(t, window_len=3600.0)
    monkeypatch.setattr(window_search, "CANDIDATES_PER_SCAN", 1)
    bounded = engine.search_drop_each(t, window_len=3600.0)
    assert len(drop_entries(found)) == 150
    for entry, again in zip(drop_entries(found), drop_entries(bounded)):
        assert len(entry["scores"]) == window_search.NEAREST_WINDOWS
        assert entry["scores"] == again["scores"]
