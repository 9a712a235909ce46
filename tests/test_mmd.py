"""corvane._mmd: kernel two-sample distances and the window loops, against
direct NumPy formulas on small sets."""
import threading

import numpy as np
import pytest

from corvane import _mmd


def rbf(a, b, alphas):
    d2 = ((a[:, None, :].astype(np.float64) - b[None, :, :].astype(np.float64)) ** 2).sum(-1)
    return sum(np.exp(-alpha * d2) for alpha in alphas)


def mmd2_formula(x, y, alphas):
    return rbf(x, x, alphas).mean() + rbf(y, y, alphas).mean() - 2 * rbf(x, y, alphas).mean()


def points(rng, n, d=5, scale=1.0):
    return (rng.normal(size=(n, d)) * scale).astype(np.float32)


# ------------------------------------------------------------------ set distances

@pytest.mark.parametrize("nx, ny, alphas", [(1, 1, [0.5]), (3, 7, [0.1, 0.5]), (20, 13, [0.01, 1.0, 4.0])])
def test_mmd2_and_gram_match_the_formula(nx, ny, alphas):
    rng = np.random.default_rng(nx * 100 + ny)
    x, y = points(rng, nx), points(rng, ny, scale=1.5)
    assert _mmd.mmd2(x, y, alphas) == pytest.approx(mmd2_formula(x, y, alphas), rel=1e-12, abs=1e-14)
    np.testing.assert_allclose(_mmd.rbf_gram(x, y, alphas), rbf(x, y, alphas), rtol=1e-12)


def test_mmd2_is_zero_for_equal_sets_and_symmetric():
    rng = np.random.default_rng(1)
    x, y = points(rng, 9), points(rng, 4)
    assert _mmd.mmd2(x, x[::-1].copy(), [0.5]) == pytest.approx(0.0, abs=1e-14)
    assert _mmd.mmd2(x, y, [0.1, 0.5]) == pytest.approx(_mmd.mmd2(y, x, [0.1, 0.5]), rel=1e-12)
    # Farther apart means larger; never beyond 2 per kernel.
    assert 0 < _mmd.mmd2(x, y, [0.5]) < _mmd.mmd2(x, y + 3, [0.5]) <= 2


def test_float64_input_is_read_in_single_precision():
    x = np.array([[0.1, 0.2]], dtype=np.float64)
    y = np.array([[0.3, 0.4]], dtype=np.float64)
    expected = mmd2_formula(x.astype(np.float32), y.astype(np.float32), [1.0])
    assert _mmd.mmd2(x, y, [1.0]) == pytest.approx(expected, rel=1e-12)


def test_query_affinity_is_the_weighted_mean_kernel():
    rng = np.random.default_rng(2)
    history, queries = points(rng, 50), points(rng, 6)
    weights = rng.dirichlet(np.ones(6), size=3)
    expected = rbf(history, queries, [0.2, 0.7]) @ weights.T
    np.testing.assert_allclose(_mmd.query_affinity(history, queries, weights, [0.2, 0.7]), expected, rtol=1e-12)


def test_calls_from_several_threads_agree():
    rng = np.random.default_rng(3)
    x, y = points(rng, 300), points(rng, 300)
    expected = _mmd.mmd2(x, y, [0.5])
    results = []
    threads = [threading.Thread(target=lambda: results.append(_mmd.mmd2(x, y, [0.5]))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


def test_interpreter_exits_cleanly_while_daemon_threads_compute(python):
    result = python("""
        import threading, time
        import numpy as np
        from corvane import _mmd
        x = np.random.default_rng(0).random((2000, 64), dtype=np.float32)
        running = threading.Event()
        def work():
            while True:
                running.set()
                _mmd.rbf_gram(x, x, [0.5, 1.0])
        for _ in range(4):
            threading.Thread(target=work, daemon=True).start()
        running.wait()
        time.sleep(0.3)
        print("main thread done")
    """)
    assert result.returncode == 0, result.stderr
    assert "main thread done" in result.stdout and "terminate" not in result.stderr


# ------------------------------------------------------------------ windows

def window_sets(embeddings, ids, m):
    return [embeddings[ids[s:s + m]] for s in range(len(ids) - m + 1)]


@pytest.fixture
def sequence():
    """A history of 60 pieces over 12 distinct embeddings, piece 0 frequent
    (as "no alert" is); varied enough that no two windows tie."""
    rng = np.random.default_rng(4)
    embeddings = points(rng, 12, d=3)
    ids = np.where(rng.random(60) < 0.5, 0, rng.integers(1, 12, 60)).astype(np.int32)
    return embeddings, ids


@pytest.mark.parametrize("m", [1, 4, 60])
def test_window_self_terms_match_the_formula(sequence, m):
    embeddings, ids = sequence
    got = _mmd.window_self_terms(embeddings, ids, m, [0.3, 1.0])
    expected = [rbf(w, w, [0.3, 1.0]).mean() for w in window_sets(embeddings, ids, m)]
    np.testing.assert_allclose(got, expected, rtol=1e-12)


def brute_force_nearest(embeddings, ids, query, m, alphas, stride=1, skip=(0, 0), count=3, separation=1):
    ranked = sorted((mmd2_formula(query, w, alphas), s) for s, w in enumerate(window_sets(embeddings, ids, m))
                    if s % stride == 0 and not skip[0] <= s < skip[1])
    picked = []
    for value, start in ranked:
        if len(picked) < count and all(abs(start - p) >= separation for _, p in picked):
            picked.append((value, start))
    return picked


def search(embeddings, ids, queries, m, alphas, **options):
    """The engine's use of the kernels: distinct query pieces, their shares per query."""
    distinct, inverse = np.unique(np.concatenate(queries), axis=0, return_inverse=True)
    weights = np.zeros((len(queries), len(distinct)))
    row = np.repeat(np.arange(len(queries)), [len(q) for q in queries])
    np.add.at(weights, (row, inverse.ravel()), 1.0)
    weights /= weights.sum(1, keepdims=True)
    gram = _mmd.rbf_gram(distinct, distinct, alphas)
    query_self = np.einsum("qi,ij,qj->q", weights, gram, weights)
    return _mmd.nearest_windows(_mmd.query_affinity(embeddings, distinct, weights, alphas), ids, m,
                                _mmd.window_self_terms(embeddings, ids, m, alphas), query_self,
                                options.get("stride", 1), *options.get("skip", (0, 0)),
                                options.get("count", 3), options.get("separation", 1))


@pytest.mark.parametrize("options", [
    {},
    {"stride": 3},
    {"stride": 7, "count": 20},  # stride beyond the window: each window summed afresh
    {"skip": (10, 30), "count": 5},
    {"separation": 5, "count": 4},
    {"count": 0},
])
def test_nearest_windows_match_brute_force(sequence, options):
    embeddings, ids = sequence
    m, alphas = 5, [0.3, 1.0]
    queries = [embeddings[ids[12:17]], embeddings[[0, 0, 1, 2, 0]], embeddings[[3]]]
    found = search(embeddings, ids, queries, m, alphas, **options)
    assert len(found) == len(queries)
    for query, (starts, values) in zip(queries, found):
        expected = brute_force_nearest(embeddings, ids, query, m, alphas, **options)
        assert starts.tolist() == [s for _, s in expected]
        np.testing.assert_allclose(values, [v for v, _ in expected], rtol=1e-9, atol=1e-12)


def test_a_query_equal_to_a_window_finds_it_first_at_zero(sequence):
    embeddings, ids = sequence
    [(starts, values)] = search(embeddings, ids, [embeddings[ids[40:48]]], 8, [0.5], separation=8)
    assert starts[0] == 40 and abs(values[0]) < 1e-12
    assert np.all(np.diff(values) >= 0)
    gaps = np.abs(starts[:, None] - starts[None, :])[~np.eye(len(starts), dtype=bool)]
    assert np.all(gaps >= 8)


def test_history_shorter_than_a_window_has_no_windows(sequence):
    embeddings, ids = sequence
    assert _mmd.window_self_terms(embeddings, ids[:3], 4, [1.0]).shape == (0,)
    [(starts, values)] = _mmd.nearest_windows(np.ones((12, 1)), ids[:3], 4, np.zeros(0), np.zeros(1), 1, 0, 0, 5, 1)
    assert starts.shape == values.shape == (0,)


# ------------------------------------------------------------------ refusals

@pytest.mark.parametrize("call, error, text", [
    (lambda e, i: _mmd.mmd2(e, e[:, :2], [1.0]), ValueError, "different dimensions"),
    (lambda e, i: _mmd.mmd2(e[:0], e, [1.0]), ValueError, "at least one"),
    (lambda e, i: _mmd.mmd2(e, e, []), ValueError, "at least one kernel"),
    (lambda e, i: _mmd.mmd2(e, e, [0.0]), ValueError, "positive"),
    (lambda e, i: _mmd.mmd2(e, e, [float("nan")]), ValueError, "positive"),
    (lambda e, i: _mmd.rbf_gram(e[0], e, [1.0]), ValueError, "2-D"),
    (lambda e, i: _mmd.rbf_gram(np.full((2, 3), np.inf), e, [1.0]), ValueError, "not finite"),
    (lambda e, i: _mmd.window_self_terms(e, i + 12, 2, [1.0]), ValueError, "outside the 12 embeddings"),
    (lambda e, i: _mmd.window_self_terms(e, i.astype(np.int64), 2, [1.0]), TypeError, ""),
    (lambda e, i: _mmd.window_self_terms(e, i, 0, [1.0]), ValueError, "at least 1"),
    (lambda e, i: _mmd.nearest_windows(np.ones((12, 1)), i, 4, np.zeros(3), np.zeros(1), 1, 0, 0, 1, 1),
     ValueError, "self_terms"),
    (lambda e, i: _mmd.nearest_windows(np.ones((2, 1)), i, 4, np.zeros(57), np.zeros(1), 1, 0, 0, 1, 1),
     ValueError, "no row in affinity"),
    (lambda e, i: _mmd.nearest_windows(np.ones((12, 1)), i, 4, np.zeros(57), np.zeros(1), 0, 0, 0, 1, 1),
     ValueError, "stride"),
    (lambda e, i: _mmd.query_affinity(e, e, np.ones((2, 4)), [1.0]), ValueError, "weights"),
])
def test_bad_input_is_refused_with_a_clear_error(sequence, call, error, text):
    embeddings, ids = sequence
    with pytest.raises(error, match=text):
        call(embeddings, ids)
