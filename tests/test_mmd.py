"""corvane._mmd: kernel two-sample distances and the window loops, against
direct NumPy formulas on small sets."""
import os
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


@pytest.mark.parametrize("nj, nq", [(1, 1), (5, 3), (13, 7), (25, 12), (30, 17)])
def test_query_affinity_for_any_count_of_pieces_and_queries(nj, nq):
    # 300 history rows: several blocks and a short last one.
    rng = np.random.default_rng(nj)
    history, queries = points(rng, 300), points(rng, nj)
    weights = rng.dirichlet(np.ones(nj), size=nq)
    expected = rbf(history, queries, [0.2, 0.7]) @ weights.T
    np.testing.assert_allclose(_mmd.query_affinity(history, queries, weights, [0.2, 0.7]), expected, rtol=1e-12)


def test_query_affinity_writes_into_a_given_array():
    rng = np.random.default_rng(4)
    history, queries = points(rng, 300), points(rng, 5)
    weights, piece_weights = rng.dirichlet(np.ones(5), size=3), rng.uniform(0, 1, 300)
    out = np.full((300, 3), np.nan)
    got = _mmd.query_affinity(history, queries, weights, [0.2, 0.7], piece_weights, out=out)
    assert got is out
    np.testing.assert_array_equal(out, _mmd.query_affinity(history, queries, weights, [0.2, 0.7], piece_weights))


def _read_only(array):
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("out, error, text", [
    (np.zeros((300, 3), np.float32), TypeError, "float64 array in C order"),
    (np.zeros((3, 300)).T, TypeError, "float64 array in C order"),
    (np.zeros((300, 4)), ValueError, r"shape \(300, 3\)"),
    (np.zeros(900), ValueError, r"shape \(300, 3\)"),
    (_read_only(np.zeros((300, 3))), ValueError, "writeable"),
    ([[0.0] * 3] * 300, TypeError, "incompatible function arguments"),  # never written into a copy
])
def test_query_affinity_refuses_an_array_it_cannot_write_into(out, error, text):
    rng = np.random.default_rng(4)
    history, queries, weights = points(rng, 300), points(rng, 5), rng.dirichlet(np.ones(5), size=3)
    with pytest.raises(error, match=text):
        _mmd.query_affinity(history, queries, weights, [0.5], out=out)


def test_query_affinity_refuses_to_write_over_its_inputs():
    rng = np.random.default_rng(4)
    history, queries = points(rng, 300), points(rng, 5)
    whole = np.zeros((300, 3))
    weights = whole.ravel()[:15].reshape(3, 5)
    weights[:] = rng.dirichlet(np.ones(5), size=3)
    kept = weights.copy()
    with pytest.raises(ValueError, match="share memory"):
        _mmd.query_affinity(history, queries, weights, [0.5], out=whole)
    np.testing.assert_array_equal(weights, kept)


def test_kernel_values_are_exact_over_the_whole_range_of_distances():
    # From distance 0 to far beyond where exp underflows.
    x = np.zeros((1, 1), np.float32)
    y = np.concatenate([[0.0], np.sqrt(np.geomspace(1e-12, 1e5, 500)), [1e18]]).astype(np.float32)[:, None]
    alphas = [0.1, 0.5, 3.0]
    expected = rbf(y, x, alphas)
    np.testing.assert_allclose(_mmd.rbf_gram(y, x, alphas), expected, rtol=1e-14, atol=1e-300)
    np.testing.assert_allclose(_mmd.query_affinity(y, x, np.ones((1, 1)), alphas), expected, rtol=1e-14, atol=1e-300)


def test_affinity_is_exact_for_equal_and_near_pieces_of_large_length():
    # |x|^2 near 6e5 with differences near 1e-3: |x|^2 + |y|^2 - 2 x.y alone
    # would be off by about 1e-10, which a wide kernel turns into 1e-6.
    rng = np.random.default_rng(5)
    base = (rng.normal(size=(1, 64)) * 100).astype(np.float32)
    near = base + (rng.normal(size=(6, 64)) * 1e-3).astype(np.float32)
    far = points(rng, 3, d=64)
    history = np.concatenate([base, near, far, base])
    queries = np.concatenate([base, near[:1]])
    alphas = [0.5, 1e4]
    got = _mmd.query_affinity(history, queries, np.eye(2), alphas)
    np.testing.assert_allclose(got, rbf(history, queries, alphas), rtol=1e-13, atol=1e-300)
    assert got[0, 0] == got[-1, 0] == got[1, 1] == 2.0  # equal pieces: distance 0, every kernel 1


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


def test_worker_threads_are_kept_and_a_forked_child_starts_its_own(python):
    result = python("""
        import os
        import numpy as np
        from corvane import _mmd

        def threads():  # the kernels' helper threads
            names = [open(f"/proc/self/task/{t}/comm").read() for t in os.listdir("/proc/self/task")]
            return names.count("pyext worker\\n")

        x = np.random.default_rng(0).random((3000, 16), dtype=np.float32)
        expected = _mmd.rbf_gram(x, x, [0.5])
        kept = threads()
        for _ in range(20):
            assert np.array_equal(_mmd.rbf_gram(x, x, [0.5]), expected)
        assert threads() == kept, (kept, threads())
        pid = os.fork()
        if pid == 0:  # the parent's helpers are not here: the child starts its own
            same = np.array_equal(_mmd.rbf_gram(x, x, [0.5]), expected)
            os._exit(0 if same and (len(os.sched_getaffinity(0)) == 1 or threads() > 0) else 1)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        print("kept", kept)
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "kept" in result.stdout


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs three cores")
def test_worker_threads_run_on_the_cores_of_their_caller(python):
    result = python("""
        import os
        import numpy as np
        from corvane import _mmd

        every = os.sched_getaffinity(0)
        narrow = set(sorted(every)[:2])
        x = np.random.default_rng(0).random((3000, 16), dtype=np.float32)

        def helper_cores():
            return [os.sched_getaffinity(int(t)) for t in os.listdir("/proc/self/task")
                    if open(f"/proc/self/task/{t}/comm").read() == "pyext worker\\n"]

        os.sched_setaffinity(0, narrow)  # the first helper is started on two cores
        _mmd.rbf_gram(x, x, [0.5])
        assert narrow in helper_cores()
        os.sched_setaffinity(0, every)
        for _ in range(20):  # until every helper has run a loop of a caller on every core
            _mmd.rbf_gram(x, x, [0.5])
            if narrow not in helper_cores():
                break
        assert narrow not in helper_cores()
        print("done")
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "done" in result.stdout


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


def on_one_core(function):
    previous = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(previous)})
    try:
        return function()
    finally:
        os.sched_setaffinity(0, previous)


@pytest.fixture(scope="module")
def long_sequence():
    """More windows than one block of the window loops, most pieces distinct,
    a frequent one among them."""
    rng = np.random.default_rng(6)
    embeddings = points(rng, 7000, d=8, scale=0.5)
    ids = np.where(rng.random(9000) < 0.2, 0, rng.integers(1, 7000, 9000)).astype(np.int32)
    queries = [embeddings[ids[5000:5006]], embeddings[ids[5000:5006]][1:], points(rng, 6, d=8, scale=0.5)]
    return embeddings, ids, queries


def windows_by_formula(embeddings, ids, queries, m, alphas, skip, count, separation):
    """Every window's squared MMD from exact sums (kernels by lag), then the greedy choice."""
    e = embeddings.astype(np.float64)[ids]
    n = len(ids) - m + 1
    pairs = np.zeros(n)
    for lag in range(1, m):
        k = sum(np.exp(-a * ((e[lag:] - e[:-lag]) ** 2).sum(1)) for a in alphas)
        pairs += np.array([k[s:s + m - lag].sum() for s in range(n)])
    self_terms = (m * len(alphas) + 2 * pairs) / m ** 2
    found = []
    for query in queries:
        cross = rbf(embeddings, query, alphas).mean(1)[ids]
        mmd2 = rbf(query, query, alphas).mean() + self_terms - 2 * np.array([cross[s:s + m].mean() for s in range(n)])
        picked = []
        for s in np.lexsort((np.arange(n), mmd2)):
            if not skip[0] <= s < skip[1] and all(abs(s - p) >= separation for p in picked):
                picked.append(s)
            if len(picked) == count:
                break
        found.append((picked, mmd2[picked]))
    return self_terms, found


def test_long_history_matches_the_formula_on_any_core_count(long_sequence):
    embeddings, ids, queries = long_sequence
    m, alphas, skip = 6, [0.3, 1.0], (4995, 5006)
    self_terms, expected = windows_by_formula(embeddings, ids, queries, m, alphas, skip, 4, m)

    def run():
        return (_mmd.window_self_terms(embeddings, ids, m, alphas),
                search(embeddings, ids, queries, m, alphas, skip=skip, count=4, separation=m))

    one_core, every_core = on_one_core(run), run()
    np.testing.assert_allclose(every_core[0], self_terms, rtol=1e-12)
    for (starts, values), (expected_starts, expected_values) in zip(every_core[1], expected):
        assert starts.tolist() == expected_starts
        np.testing.assert_allclose(values, expected_values, rtol=1e-9, atol=1e-12)
    # The same numbers to the last bit, however many cores share the work.
    np.testing.assert_array_equal(one_core[0], every_core[0])
    for (starts_1, values_1), (starts_n, values_n) in zip(one_core[1], every_core[1]):
        np.testing.assert_array_equal(starts_1, starts_n)
        np.testing.assert_array_equal(values_1, values_n)


def moments_by_widening(affinity, ids, m, self_terms, query_self, stride, skip, count, first, last,
                        window_weights=None):
    """The nearest windows that overlap no nearer one in time, chosen from ever
    more of the nearest windows by position until enough are found."""
    found = []
    for q in range(affinity.shape[1]):
        wanted = count
        while True:
            [(starts, values)] = _mmd.nearest_windows(np.ascontiguousarray(affinity[:, [q]]), ids, m, self_terms,
                                                      query_self[[q]], stride, *skip, wanted, 1, window_weights)
            picked = []
            for i, s in enumerate(starts):
                if len(picked) < count and all(first[s] > last[p] or last[s] < first[p] for p in starts[picked]):
                    picked.append(i)
            if len(picked) == count or len(starts) < wanted:
                break
            wanted *= 2
        found.append((starts[picked], values[picked]))
    return found


@pytest.mark.parametrize("seed, crowded, stride, skip, count", [
    (0, 0.0, 1, (0, 0), 10),
    (1, 0.3, 1, (20, 60), 10),
    (2, 0.9, 1, (0, 0), 10),      # most alerts in a few steps: many windows share one step
    (3, 0.5, 3, (100, 140), 7),
    (4, 0.0, 2, (0, 0), 500),     # more than there are moments: every one of them
])
def test_nearest_moments_match_choosing_among_the_nearest_windows(seed, crowded, stride, skip, count):
    rng = np.random.default_rng(seed)
    m, alphas = 4, [0.5]
    # Few distinct pieces, so many windows tie.
    embeddings = points(rng, 6, d=3, scale=0.7)
    ids = rng.integers(0, 6, 400).astype(np.int32)
    steps = np.cumsum(np.where(rng.random(400 + m - 1) < crowded, 0, rng.integers(1, 4, 400 + m - 1)))
    first, last = steps[:400 - m + 1].astype(np.int64), steps[m - 1:400].astype(np.int64)
    queries = [embeddings[ids[200:204]], embeddings[[0, 0, 1]], embeddings[[5]]]
    distinct, inverse = np.unique(np.concatenate(queries), axis=0, return_inverse=True)
    weights = np.zeros((len(queries), len(distinct)))
    np.add.at(weights, (np.repeat(np.arange(len(queries)), [len(q) for q in queries]), inverse.ravel()), 1.0)
    weights /= weights.sum(1, keepdims=True)
    gram = _mmd.rbf_gram(distinct, distinct, alphas)
    query_self = np.einsum("qi,ij,qj->q", weights, gram, weights)
    affinity = _mmd.query_affinity(embeddings, distinct, weights, alphas)
    self_terms = _mmd.window_self_terms(embeddings, ids, m, alphas)
    args = (affinity, ids, m, self_terms, query_self, stride, skip, count)
    found = _mmd.nearest_moments(*args[:6], *skip, count, first, last)
    for (starts, values), (expected_starts, expected_values) in zip(found, moments_by_widening(*args, first, last)):
        assert starts.tolist() == expected_starts.tolist()
        np.testing.assert_array_equal(values, expected_values)
        assert all(first[a] > last[b] or last[a] < first[b] for a in starts for b in starts if a != b)


@pytest.fixture(scope="module")
def storm_history():
    """More windows than one block of the window loops, over steps of which
    three hold hundreds of alerts each (storms, their pieces drawn from a few
    of their own, far from all others): the windows of a storm all meet, and
    for a storm's pieces they are the nearest, so the choice passes over them
    by the hundred. Piece 5 fills a run of its own (weightless when weighed)."""
    rng = np.random.default_rng(7)
    n, m = 9000, 4
    embeddings = points(rng, 40, d=3, scale=0.7)
    embeddings[5:] += 10.0
    ids = rng.integers(5, 40, n).astype(np.int32)
    ids[2000:2100] = 5
    advance = rng.integers(1, 3, n)  # steps from one piece to the next
    for storm, size in [(1000, 300), (5000, 200), (7000, 400)]:
        ids[storm:storm + size] = rng.integers(0, 5, size)
        advance[storm + 1:storm + size] = 0
    steps = np.cumsum(advance).astype(np.int64)
    return embeddings, ids, m, steps[:n - m + 1], steps[m - 1:]


def storm_scan(embeddings, ids, m, piece_weights):
    """The window scan's inputs for three queries, the first of a storm's
    pieces, with pieces weighed by piece_weights (None: all alike)."""
    alphas = [0.5]
    queries = [np.array([0, 1, 2, 3]), ids[3000:3004], np.array([0, 0, 7])]
    distinct = np.unique(np.concatenate(queries))
    shares = np.zeros((len(queries), len(distinct)))
    for q, query in enumerate(queries):
        np.add.at(shares[q], np.searchsorted(distinct, query), 1.0 if piece_weights is None else piece_weights[query])
    shares /= shares.sum(1, keepdims=True)
    gram = _mmd.rbf_gram(embeddings[distinct], embeddings[distinct], alphas)
    query_self = np.einsum("qi,ij,qj->q", shares, gram, shares)
    affinity = _mmd.query_affinity(embeddings, embeddings[distinct], shares, alphas, piece_weights)
    self_terms = _mmd.window_self_terms(embeddings, ids, m, alphas, piece_weights)
    totals = None if piece_weights is None else _mmd.window_weights(piece_weights, ids, m)
    return (affinity, ids, m, self_terms, query_self), totals


# Candidates kept per scan: as many as the choice may need, or as few as one
# (each query then keeps its count, found in scan after scan).
@pytest.mark.parametrize("candidates", [None, 1])
@pytest.mark.parametrize("order, stride, weighed", [
    ("in order", 1, False),
    ("in order", 3, False),
    ("in order", 1, True),       # weightless windows are no candidates
    ("out of order", 1, False),
])
def test_nearest_moments_through_storms_match_on_any_core_count(storm_history, order, stride, weighed, candidates):
    embeddings, ids, m, first, last = storm_history
    piece_weights = None
    if weighed:
        piece_weights = 1.0 + np.arange(len(embeddings)) % 3
        piece_weights[5] = 0.0
    scan, totals = storm_scan(embeddings, ids, m, piece_weights)
    if order == "out of order":  # later windows on earlier steps: what meets a window is no range of starts
        first, last = first[::-1].copy(), last[::-1].copy()
    skip, count = (4000, 4100), 10

    def run():
        return _mmd.nearest_moments(*scan, stride, *skip, count, first, last, totals, candidates=candidates)

    found, one_core = run(), on_one_core(run)
    expected = moments_by_widening(*scan, stride, skip, count, first, last, totals)
    if order == "in order":  # one moment of the first storm chosen, its hundreds of other windows passed over
        assert np.count_nonzero((expected[0][0] >= 1000) & (expected[0][0] < 1300)) == 1
    for (starts, values), (starts_1, values_1), (expected_starts, expected_values) in zip(found, one_core, expected):
        assert len(starts) == count
        assert starts.tolist() == expected_starts.tolist() == starts_1.tolist()
        np.testing.assert_array_equal(values, expected_values)
        np.testing.assert_array_equal(values, values_1)
        if weighed:
            assert totals[starts].all()


# ------------------------------------------------------------------ weighted pieces

def weighted_mmd2(x, x_weights, y, y_weights, alphas):
    """The MMD between two weighted sets (weights scaled to sum to 1)."""
    a, b = x_weights / x_weights.sum(), y_weights / y_weights.sum()
    return a @ rbf(x, x, alphas) @ a + b @ rbf(y, y, alphas) @ b - 2 * a @ rbf(x, y, alphas) @ b


@pytest.fixture
def piece_weights(sequence):
    """Piece 0 (the frequent one, as "no alert" is) weighs nothing, the
    others between 0.05 and 1; runs of piece 0 make weightless windows."""
    embeddings, ids = sequence
    ids = ids.copy()
    ids[20:29] = 0
    weights = np.random.default_rng(5).uniform(0.05, 1.0, len(embeddings))
    weights[0] = 0.0
    return embeddings, ids, weights


@pytest.mark.parametrize("m", [1, 4, 9])
def test_weighted_window_terms_match_the_formula(piece_weights, m):
    embeddings, ids, weights = piece_weights
    alphas = [0.3, 1.0]
    totals = _mmd.window_weights(weights, ids, m)
    self_terms = _mmd.window_self_terms(embeddings, ids, m, alphas, weights)
    for s, window in enumerate(window_sets(embeddings, ids, m)):
        w = weights[ids[s:s + m]]
        assert totals[s] == pytest.approx(w.sum(), rel=1e-12)
        if not w.any():  # weightless: exactly 0, however the sums slid there
            assert totals[s] == 0 and self_terms[s] == 0
        else:
            assert self_terms[s] == pytest.approx(w @ rbf(window, window, alphas) @ w / w.sum() ** 2, rel=1e-12)
    assert (totals == 0).any()
    # Weights of 1 give the unweighted terms.
    np.testing.assert_allclose(_mmd.window_self_terms(embeddings, ids, m, alphas, np.ones(len(embeddings))),
                               _mmd.window_self_terms(embeddings, ids, m, alphas), rtol=1e-14)


def weighted_queries(embeddings, weights, queries, alphas):
    """The queries' distinct pieces, each query's weight shares over them,
    and each query's self term, computed directly."""
    distinct = np.unique(np.concatenate(queries))
    shares = np.zeros((len(queries), len(distinct)))
    for q, query in enumerate(queries):
        np.add.at(shares[q], np.searchsorted(distinct, query), weights[query])
    shares /= shares.sum(1, keepdims=True)
    gram = _mmd.rbf_gram(embeddings[distinct], embeddings[distinct], alphas)
    return distinct, shares, np.einsum("qi,ij,qj->q", shares, gram, shares)


@pytest.mark.parametrize("stride, count", [(1, 3), (2, 50)])
def test_weighted_search_matches_brute_force_and_skips_weightless_windows(piece_weights, stride, count):
    embeddings, ids, weights = piece_weights
    m, alphas = 4, [0.3, 1.0]
    queries = [ids[12:16], np.array([0, 0, 1, 2]), np.array([3])]
    distinct, shares, query_self = weighted_queries(embeddings, weights, queries, alphas)
    found = _mmd.nearest_windows(_mmd.query_affinity(embeddings, embeddings[distinct], shares, alphas, weights), ids,
                                 m, _mmd.window_self_terms(embeddings, ids, m, alphas, weights), query_self, stride,
                                 0, 0, count, 1, _mmd.window_weights(weights, ids, m))
    for query, (starts, values) in zip(queries, found):
        ranked = sorted((weighted_mmd2(embeddings[query], weights[query], embeddings[ids[s:s + m]],
                                       weights[ids[s:s + m]], alphas), s)
                        for s in range(0, len(ids) - m + 1, stride) if weights[ids[s:s + m]].any())
        # Windows of the same pieces tie up to rounding: each found window at
        # its own distance, the distances those of the nearest.
        by_start = {s: v for v, s in ranked}
        assert len(set(starts.tolist())) == len(starts) and all(s in by_start for s in starts)
        np.testing.assert_allclose(values, [by_start[s] for s in starts], rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(values, [v for v, _ in ranked[:count]], rtol=1e-9, atol=1e-12)


@pytest.fixture(scope="module")
def sparse_history():
    """A long history of pieces that mostly weigh 0 (steps without alerts),
    clusters of weighted ones here and there, and one cluster twice with
    nothing else in a window's reach: windows made of the same pieces."""
    rng = np.random.default_rng(8)
    embeddings = points(rng, 20, d=4)
    weights = rng.uniform(0.05, 1.0, 20)
    weights[0] = 0.0
    ids = np.zeros(40_000, np.int32)
    for start in rng.choice(np.arange(0, 39_000, 50), 150, replace=False):
        size = rng.integers(1, 12)
        ids[start:start + size] = rng.integers(1, 20, size)
    cluster = rng.integers(1, 20, 9).astype(np.int32)
    for at in (12_000, 30_000):  # 3,000 weightless pieces on either side
        ids[at - 3000:at + 3009] = 0
        ids[at:at + 9] = cluster
    return embeddings, ids, weights, cluster


def test_long_sparse_windows_cost_their_weighted_pieces_and_match_the_formula(sparse_history):
    """Windows of thousands of pieces, few of them weighted: the terms of
    the weighted pieces alone, the same on any core count."""
    embeddings, ids, weights, _ = sparse_history
    m, alphas = 2500, [0.3, 1.0]
    run = lambda: (_mmd.window_weights(weights, ids, m), _mmd.window_self_terms(embeddings, ids, m, alphas, weights))
    (totals, self_terms), (totals_1, self_terms_1) = run(), on_one_core(run)
    np.testing.assert_array_equal(totals, totals_1)
    np.testing.assert_array_equal(self_terms, self_terms_1)
    for s in np.random.default_rng(2).choice(len(self_terms), 300, replace=False):
        w = weights[ids[s:s + m]]
        kept = w > 0
        assert totals[s] == pytest.approx(w.sum(), rel=1e-12) and (totals[s] == 0) == (not kept.any())
        window = embeddings[ids[s:s + m][kept]]
        expected = w[kept] @ rbf(window, window, alphas) @ w[kept] / w.sum() ** 2 if kept.any() else 0.0
        assert self_terms[s] == pytest.approx(expected, rel=1e-12, abs=1e-300)


@pytest.mark.parametrize("find", ["windows", "moments"])
def test_windows_of_the_same_pieces_compare_equal(sparse_history, find):
    """Equal windows get the very same terms wherever they are, and a query
    made of their pieces finds them at 0, the earlier first."""
    embeddings, ids, weights, cluster = sparse_history
    m, alphas = 3000, [0.3, 1.0]
    totals = _mmd.window_weights(weights, ids, m)
    self_terms = _mmd.window_self_terms(embeddings, ids, m, alphas, weights)
    # Every window holding the cluster and nothing else, at both places.
    first, second = np.arange(12_009 - m, 12_001), np.arange(30_009 - m, 30_001)
    np.testing.assert_array_equal(self_terms[first], self_terms[second])
    np.testing.assert_array_equal(totals[first], totals[second])
    assert len(np.unique(self_terms[first])) == 1
    distinct, inverse = np.unique(cluster, return_inverse=True)
    shares = np.bincount(inverse, weights=weights[cluster])[None, :] / weights[cluster].sum()
    gram = _mmd.rbf_gram(embeddings[distinct], embeddings[distinct], alphas)
    query_self = np.einsum("qi,ij,qj->q", shares, gram, shares)
    affinity = _mmd.query_affinity(embeddings, embeddings[distinct], shares, alphas, weights)
    if find == "windows":
        [(starts, values)] = _mmd.nearest_windows(affinity, ids, m, self_terms, query_self, 1, 0, 0, 3, m, totals)
    else:
        steps = np.arange(len(ids), dtype=np.int64)
        [(starts, values)] = _mmd.nearest_moments(affinity, ids, m, self_terms, query_self, 1, 0, 0, 3,
                                                  steps[:len(totals)], steps[m - 1:], totals)
    assert starts[:2].tolist() == [first[0], second[0]]
    assert values[0] == values[1] == 0.0 and values[2] > 0


@pytest.mark.parametrize("stride, skip", [(1, (0, 0)), (2, (0, 0)), (1, (150, 180))])
def test_windows_said_to_hold_the_querys_own_pieces_are_at_zero_exactly(sequence, stride, skip):
    """The windows of the terms named with a query are at 0 whatever their
    terms give, rank first by start, and pass over the windows they meet;
    every other window keeps its distance to the bit, and skipped or
    strided-over windows stay out."""
    embeddings, ids = sequence
    ids = np.tile(ids, 4)
    m, alphas, count = 5, [0.5], 8
    queries = [embeddings[[1, 3, 3, 7]], embeddings[[1, 2]]]  # no window's pieces
    distinct, inverse = np.unique(np.concatenate(queries), axis=0, return_inverse=True)
    weights = np.zeros((len(queries), len(distinct)))
    np.add.at(weights, (np.repeat(np.arange(len(queries)), [len(q) for q in queries]), inverse.ravel()), 1.0)
    weights /= weights.sum(1, keepdims=True)
    query_self = np.einsum("qi,ij,qj->q", weights, _mmd.rbf_gram(distinct, distinct, alphas), weights)
    affinity = _mmd.query_affinity(embeddings, distinct, weights, alphas)
    self_terms = _mmd.window_self_terms(embeddings, ids, m, alphas)
    steps = np.arange(len(ids), dtype=np.int64)
    scan = (affinity, ids, m, self_terms, query_self, stride, *skip, count, steps[:len(self_terms)], steps[m - 1:])
    plain = _mmd.nearest_moments(*scan)
    same_terms, same_queries = np.array([30, 31, 160, 170, 200]), np.array([1, 0, 0, 1, 0])
    named = _mmd.nearest_moments(*scan, same_terms=same_terms, same_queries=same_queries)
    for q, ((starts, values), (plain_starts, plain_values)) in enumerate(zip(named, plain)):
        zero = [s for s in same_terms[same_queries == q] if s % stride == 0 and not skip[0] <= s < skip[1]]
        assert starts[:len(zero)].tolist() == zero and not values[:len(zero)].any()
        assert (values[len(zero):] > 0).all()
        # The others as the plain search has them, less those the zeros' windows meet.
        kept = [(s, v) for s, v in zip(plain_starts, plain_values) if all(abs(s - z) >= m for z in zero)]
        assert list(zip(starts[len(zero):], values[len(zero):])) == kept[:count - len(zero)]


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("weight", [0.3, 0.123, 0.01])
@pytest.mark.parametrize("find", ["windows", "moments"])
def test_equal_windows_tie_by_start(seed, weight, find):
    """An alert alone sits in each of the pieces at its offsets, all one
    vector: the windows holding 1 to 6 of those pieces are one weighted
    distribution at different totals. They rank by start, the first window
    to reach the alert ahead of the others, at one distance."""
    rng = np.random.default_rng(seed)
    alone, other = points(rng, 2, d=4)
    embeddings = np.vstack([np.zeros((1, 4), np.float32), np.tile(alone, (6, 1)), other[None]])
    weights = np.array([0.0] + [weight] * 6 + [0.4])
    ids = np.concatenate([np.zeros(20, np.int32), np.arange(1, 7, dtype=np.int32), np.zeros(20, np.int32)])
    m, alphas = 9, [0.3, 1.0]
    # The query: the alert with another one, so the distance is not 0.
    shares = np.array([[weight, 0.4]]) / (weight + 0.4)
    gram = _mmd.rbf_gram(np.vstack([alone, other]), np.vstack([alone, other]), alphas)
    query_self = np.einsum("qi,ij,qj->q", shares, gram, shares)
    affinity = _mmd.query_affinity(embeddings, np.vstack([alone, other]), shares, alphas, weights)
    self_terms = _mmd.window_self_terms(embeddings, ids, m, alphas, weights)
    totals = _mmd.window_weights(weights, ids, m)
    if find == "windows":
        [(starts, values)] = _mmd.nearest_windows(affinity, ids, m, self_terms, query_self, 1, 0, 0, 2, 1, totals)
    else:
        steps = np.arange(len(ids), dtype=np.int64)
        [(starts, values)] = _mmd.nearest_moments(affinity, ids, m, self_terms, query_self, 1, 0, 0, 1,
                                                  steps[:len(totals)], steps[m - 1:], totals)
    holding = np.flatnonzero(totals > 0)
    assert starts.tolist() == holding[:len(starts)].tolist()
    assert values[0] > 0 and len(set(values.tolist())) == 1
    assert values[0] == pytest.approx(weighted_mmd2(embeddings[1:2], np.ones(1), np.vstack([alone, other]),
                                                    np.array([weight, 0.4]), alphas), rel=1e-9)


@pytest.mark.parametrize("candidates", [None, 1, 25])
@pytest.mark.parametrize("stride, skip", [(1, (0, 0)), (7, (11_000, 12_500))])
def test_nearest_moments_through_long_runs_of_equal_windows(sparse_history, stride, skip, candidates):
    """Windows sliding over weightless pieces repeat their distances for
    hundreds of starts: the choice is still that among every window."""
    embeddings, ids, weights, cluster = sparse_history
    m, alphas, count = 400, [0.3, 1.0], 10
    totals = _mmd.window_weights(weights, ids, m)
    self_terms = _mmd.window_self_terms(embeddings, ids, m, alphas, weights)
    queries = [np.unique(cluster), np.array([3, 7, 7, 11])]
    distinct, shares, query_self = weighted_queries(embeddings, weights, queries, alphas)
    affinity = _mmd.query_affinity(embeddings, embeddings[distinct], shares, alphas, weights)
    steps = np.cumsum(np.random.default_rng(3).integers(1, 3, len(ids)))
    first, last = steps[:len(totals)].astype(np.int64), steps[m - 1:].astype(np.int64)
    found = _mmd.nearest_moments(affinity, ids, m, self_terms, query_self, stride, *skip, count, first, last, totals,
                                 candidates=candidates)
    expected = moments_by_widening(affinity, ids, m, self_terms, query_self, stride, skip, count, first, last, totals)
    for (starts, values), (expected_starts, expected_values) in zip(found, expected):
        assert starts.tolist() == expected_starts.tolist() and len(starts) == count
        np.testing.assert_array_equal(values, expected_values)
    assert_moments_by_numpy(found, affinity, ids, m, self_terms, query_self, stride, skip, count, first, last, totals)


def assert_moments_by_numpy(found, affinity, ids, m, self_terms, query_self, stride, skip, count, first, last,
                            totals):
    """`found` is, by NumPy alone, every window's distance from cumulative
    sums (to ten places, so that equal windows tie), then the greedy choice."""
    sums = np.concatenate([np.zeros((1, affinity.shape[1])), np.cumsum(affinity[ids], axis=0)])
    starts = np.arange(0, len(totals), stride)
    starts = starts[((starts < skip[0]) | (starts >= skip[1])) & (totals[starts] > 0)]
    for q, (found_starts, found_values) in enumerate(found):
        mmd2 = query_self[q] + self_terms[starts] - 2 * (sums[starts + m, q] - sums[starts, q]) / totals[starts]
        picked = []
        for i in np.lexsort((starts, np.round(mmd2, 10))):
            if all(first[starts[i]] > last[p] or last[starts[i]] < first[p] for p in picked):
                picked.append(starts[i])
            if len(picked) == count:
                break
        assert found_starts.tolist() == picked
        np.testing.assert_allclose(found_values, mmd2[np.searchsorted(starts, picked)], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("candidates", [None, 1])
@pytest.mark.parametrize("query", [[1], [1, 2]])
@pytest.mark.parametrize("apart", [12, 3])  # 3: tied windows meet those of the next piece
def test_thousands_of_tied_windows_keep_the_earliest(query, candidates, apart):
    """Thousands of windows hold one piece alone, all at one distance to
    the query: only the earliest can lead, and those are chosen, in start
    order, however many a scan keeps (runs of a value past the earliest
    are let go, so memory does not follow the ties)."""
    rng = np.random.default_rng(11)
    embeddings = points(rng, 4, d=3)
    weights = np.array([0.0, 0.3, 1.0, 0.8])
    ids = np.zeros(60_000, np.int32)
    ids[5::apart] = 1                              # the lone piece, thousands of times
    ids[rng.choice(np.arange(7, 60_000, apart), 40, replace=False)] = 3  # some windows hold another
    m, alphas, count = 4, [0.3, 1.0], 10
    totals = _mmd.window_weights(weights, ids, m)
    self_terms = _mmd.window_self_terms(embeddings, ids, m, alphas, weights)
    distinct, shares, query_self = weighted_queries(embeddings, weights, [np.array(query)], alphas)
    affinity = _mmd.query_affinity(embeddings, embeddings[distinct], shares, alphas, weights)
    steps = np.arange(len(ids), dtype=np.int64)
    first, last = steps[:len(totals)], steps[m - 1:]
    found = _mmd.nearest_moments(affinity, ids, m, self_terms, query_self, 1, 0, 0, count, first, last, totals,
                                 candidates=candidates)
    assert_moments_by_numpy(found, affinity, ids, m, self_terms, query_self, 1, (0, 0), count, first, last, totals)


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
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(57), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(56)), ValueError, "one per window start"),
    (lambda e, i: _mmd.query_affinity(e, e, np.ones((2, 4)), [1.0]), ValueError, "weights"),
    (lambda e, i: _mmd.query_affinity(e, e, np.ones((1, 12)), [1.0], np.r_[np.ones(11), np.nan]), ValueError,
     "piece_weights must be finite and not negative"),
    (lambda e, i: _mmd.window_weights(np.r_[np.ones(11), -1.0], i, 2), ValueError, "finite and not negative"),
    (lambda e, i: _mmd.window_weights(np.ones(5), i, 2), ValueError, "outside the 5 piece weights"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(57), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), np.r_[np.ones(56), np.inf]), ValueError,
     "window_weights must be finite"),
    (lambda e, i: _mmd.query_affinity(np.concatenate([np.zeros((300, 3)), [[0, np.nan, 0]]]), e, np.ones((1, 12)),
                                      [1.0]), ValueError, "history holds a value that is not finite"),
    (lambda e, i: _mmd.nearest_windows(np.ones((12, 1)), i, 4, np.r_[np.zeros(56), np.nan], np.zeros(1), 1, 0, 0, 1,
                                       1), ValueError, "self_terms holds a value that is not finite"),
    (lambda e, i: _mmd.nearest_windows(np.r_[np.ones(11), np.inf][:, None], i, 4, np.zeros(57), np.zeros(1), 1, 0,
                                       0, 1, 1), ValueError, "affinity holds a value that is not finite"),
    # Pieces in entries: each repeated at least once, the runs of windows covering every start.
    (lambda e, i: _mmd.window_weights(np.ones(12), i, 2, np.r_[np.ones(59), 0]), ValueError, "fewer than once"),
    (lambda e, i: _mmd.window_self_terms(e, i, 2, [1.0], None, np.ones(59)), ValueError, "one count per piece id"),
    (lambda e, i: _mmd.window_weights(np.ones(12), i, 2, np.full(60, 2 ** 60)), ValueError,
     "more than a history holds"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(57), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), None, np.ones(60)), ValueError, "go together"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(56), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), None, np.ones(60), np.r_[np.ones(55), 1]), ValueError,
     "adding up to the 57 window starts"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(2), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), None, np.ones(60), np.array([56, 2])), ValueError,
     "adding up to the 57 window starts"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(3), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), None, np.ones(60), np.array([2 ** 62, 2 ** 62, -2 ** 63 + 57])),
     ValueError, "adding up to the 57 window starts"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(3), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), None, np.ones(60), np.array([57, 0, 0])), ValueError,
     "adding up to the 57 window starts"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(57), np.zeros(1), 1, 0, 0, 1, np.zeros(2),
                                       np.zeros(57), None, np.ones(60), np.ones(57), np.array([0, 0])), ValueError,
     "first_step_starts must rise from 0"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(57), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), candidates=0), ValueError, "candidates must be at least 1"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(57), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), same_terms=np.zeros(1)), ValueError, "go together"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(57), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), same_terms=np.zeros(2), same_queries=np.zeros(1)), ValueError,
     "of the same length"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(57), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), same_terms=np.array([3, 2]), same_queries=np.zeros(2)),
     ValueError, "rising order"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(57), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), same_terms=np.array([57]), same_queries=np.zeros(1)),
     ValueError, "below 57"),
    (lambda e, i: _mmd.nearest_moments(np.ones((12, 1)), i, 4, np.zeros(57), np.zeros(1), 1, 0, 0, 1, np.zeros(57),
                                       np.zeros(57), same_terms=np.array([5]), same_queries=np.array([1])),
     ValueError, "below 1"),
])
def test_bad_input_is_refused_with_a_clear_error(sequence, call, error, text):
    embeddings, ids = sequence
    with pytest.raises(error, match=text):
        call(embeddings, ids)


# What a history can hold: one position per alert and per step without
# alerts, in microsecond steps from the year 1 to 9999 (and 2^45 alerts).
MOST_POSITIONS = 315_537_897_600_000_000 + 2 ** 45


def scan(call, affinity=np.ones((12, 1)), self_terms=np.zeros(57), query_self=np.zeros(1), window_weights=None,
         repeats=None, **steps):
    """nearest_windows or nearest_moments over the `sequence` fixture's ids
    (57 windows of 4 pieces), with what a case changes."""
    def run(e, i):
        if call == "windows":
            return _mmd.nearest_windows(affinity, i, 4, self_terms, query_self, 1, 0, 0, 3, 1, window_weights)
        runs = None if repeats is None else np.ones(len(self_terms), np.int64)
        return _mmd.nearest_moments(affinity, i, 4, self_terms, query_self, 1, 0, 0, 3,
                                    steps.get("first", np.arange(57)), steps.get("last", np.arange(57) + 3),
                                    window_weights, repeats, runs, steps.get("first_starts"),
                                    steps.get("last_starts"))
    return run


@pytest.mark.parametrize("call, text", [
    # Weights of the queries: finite, and summing (times the kernels) to a double.
    (lambda e, i: _mmd.query_affinity(e, e, np.r_[np.ones(11), np.nan][None], [1.0]),
     "weights holds a value that is not finite"),
    (lambda e, i: _mmd.query_affinity(e, e, np.r_[-np.inf, np.ones(11)][None], [1.0]),
     "weights holds a value that is not finite"),
    (lambda e, i: _mmd.query_affinity(e, e, np.full((1, 12), 1e307), [0.1, 0.5]),
     "weights: the sum of a query's weights times the 2 kernels would pass the largest double"),
    (lambda e, i: _mmd.query_affinity(e, e, np.ones((2, 12)), [1.0], np.full(12, 1e308)),
     "piece_weights: an affinity .* would pass the largest double"),
    # A window's total weight must be a double.
    (lambda e, i: _mmd.window_weights(np.full(12, 1e308), i, 2),
     "piece_weights: the total weight of a window of 2 weighted pieces .* would pass the largest double"),
    (lambda e, i: _mmd.window_self_terms(e, i, 4, [1.0], np.full(12, 1e308)), "piece_weights: the total weight"),
    # Positions beyond what a history holds: a scan over them would never end.
    (lambda e, i: _mmd.window_runs(np.ones(12), i, 2, np.r_[np.ones(59, np.int64), MOST_POSITIONS - 58]),
     f"repeats: more than {MOST_POSITIONS} positions in all, more than a history holds"),
    (scan("moments", self_terms=np.zeros(60), repeats=np.r_[np.ones(59, np.int64), 2 ** 61]),
     "more than a history holds"),
    # The scans' terms: a squared MMD made of them must be a double.
    (scan("windows", query_self=np.full(1, 1e308), self_terms=np.full(57, 1e308)), "query_self plus self_terms"),
    (scan("moments", affinity=np.full((12, 1), 1e308)), "affinity: a window's sum of affinities"),
    (scan("windows", window_weights=np.full(57, 1e-308)), "affinity: a window's sum of affinities over its total"),
    (scan("moments", first=np.array([2 ** 63 - 10]), first_starts=np.zeros(1, np.int64)),
     "first_steps: step 9223372036854775798 at start 0 counts past the largest 64-bit integer"),
])
def test_what_cannot_give_a_right_result_is_refused_where_it_enters(sequence, call, text):
    embeddings, ids = sequence
    with pytest.raises(ValueError, match=text):
        call(embeddings, ids)


def test_repeats_up_to_what_a_history_holds_are_taken():
    # Two quiet runs as long as a history can hold: the runs of windows and
    # their weights, without a step for each position.
    repeats = np.array([1, MOST_POSITIONS // 2 - 2, 1, MOST_POSITIONS // 2 - 2, 1])
    weights, ids = np.array([0.0, 1.0]), np.array([1, 0, 1, 0, 1], np.int32)
    runs = _mmd.window_runs(weights, ids, 3, repeats)
    assert runs.sum() == repeats.sum() - 2
    np.testing.assert_array_equal(_mmd.window_weights(weights, ids, 3, repeats), [1, 0, 1, 0, 1])


@pytest.mark.parametrize("scale", [2.0 ** -700, 2.0 ** -40, 2.0 ** 520])
def test_self_terms_do_not_change_with_the_scale_of_the_weights(piece_weights, scale):
    """Weights scaled alike weigh windows alike: tiny weights, whose squares
    vanish, and large ones, whose squares overflow, give the same bits."""
    embeddings, ids, weights = piece_weights
    expected = _mmd.window_self_terms(embeddings, ids, 5, [0.1, 0.5], weights)
    np.testing.assert_array_equal(_mmd.window_self_terms(embeddings, ids, 5, [0.1, 0.5], weights * scale), expected)


@pytest.mark.parametrize("bad, text", [
    (None, None),
    ((500_000, 0), "entry 500000 repeats its piece 0 times"),
    ((500_000, -3), "entry 500000 repeats its piece -3 times"),
    ((700_000, 2 ** 61), "more than a history holds"),
])
def test_entries_over_many_chunks_are_summed_and_checked(bad, text):
    """A million entries, summed on all cores in chunks: the same positions
    as one by one, and a bad count found wherever it is."""
    rng = np.random.default_rng(6)
    ids = rng.integers(0, 5, 1_000_000).astype(np.int32)
    repeats = rng.integers(1, 4, len(ids))
    weights = np.array([0.0, 1.0, 0.5, 2.0, 0.25])
    if bad is None:
        runs = _mmd.window_runs(weights, ids, 50, repeats)
        np.testing.assert_array_equal(np.repeat(_mmd.window_weights(weights, ids, 50, repeats), runs),
                                      _mmd.window_weights(weights, np.repeat(ids, repeats), 50))
        return
    repeats[bad[0]] = bad[1]
    with pytest.raises(ValueError, match=text):
        _mmd.window_weights(weights, ids, 50, repeats)
