// Per window of a piece sequence: its total piece weight and its self term
// (the mean kernel over its pairs of pieces), slid over the sequence.
#include <worker_pool.h>

#include <atomic>
#include <string>

#include "mmd.h"
#include "windows.h"

namespace mmd {

using pyext::balanced_chunk;
using pyext::ceil_div;
using pyext::parallel_for;
using pyext::workers_for;

int64_t most_marked(const int32_t* ids, int64_t length, int64_t m, const std::vector<char>& marked) {
    const int64_t count = std::max<int64_t>(0, length - m + 1);
    std::atomic<int64_t> most{0};
    parallel_for(count, window_chunk(m), [&](int64_t lo, int64_t hi, int64_t) {
        int64_t inside = 0;
        for (int64_t i = lo; i < lo + m; ++i) inside += marked[ids[i]];
        int64_t chunk_most = inside;
        for (int64_t s = lo + 1; s < hi; ++s) {
            inside += marked[ids[s + m - 1]] - marked[ids[s - 1]];
            chunk_most = std::max(chunk_most, inside);
        }
        for (int64_t seen = most.load(); chunk_most > seen && !most.compare_exchange_weak(seen, chunk_most);) {
        }
    });
    return most.load();
}

namespace {

// A history: its distinct pieces' embeddings and, per position, which one.
struct PieceSequence {
    Matrix embeddings;
    const int32_t* ids;
    int64_t length;

    PieceSequence(const Embeddings& emb, const PieceIds& ids_in) : embeddings(matrix(emb, "embeddings")) {
        if (ids_in.ndim() != 1) throw py::value_error("piece_ids must be a 1-D array");
        ids = ids_in.data();
        length = ids_in.shape(0);
        int64_t bad = first_bad_id(ids, length, embeddings.rows);
        if (bad >= 0)
            throw py::value_error("piece_ids: id " + std::to_string(ids[bad]) + " at position " + std::to_string(bad) +
                                  " is outside the " + std::to_string(embeddings.rows) + " embeddings");
    }

    int64_t window_count(int64_t window_pieces) const {
        if (window_pieces < 1) throw py::value_error("window_pieces must be at least 1");
        return std::max<int64_t>(0, length - window_pieces + 1);
    }
};

// Squared distances between the pieces at two ids, with the shortcuts that
// matter in a sparse history: equal ids, and the most frequent piece (mostly
// "no alert") against all others, taken once. A distance does not depend on
// the order of its two pieces nor on the batch it is taken in.
struct PairDistance {
    const Matrix& emb;
    int32_t hot = -1;
    std::vector<double> hot_row;

    explicit PairDistance(const PieceSequence& seq) : emb(seq.embeddings) {
        if (emb.rows == 0 || seq.length == 0) return;
        std::vector<int64_t> counts(emb.rows, 0);
        for (int64_t i = 0; i < seq.length; ++i) ++counts[seq.ids[i]];
        hot = static_cast<int32_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
        hot_row.resize(emb.rows);
        parallel_for(emb.rows, balanced_chunk(emb.rows, emb.cols), [&](int64_t lo, int64_t hi, int64_t) {
            squared_distances(emb.row(hot), [&](int64_t u) { return emb.row(lo + u); }, hi - lo, emb.cols, &hot_row[lo]);
        });
    }

    // out[j] = squared distance between the pieces of ids a and others[j],
    // for j < n; the pairs without a shortcut in one batch.
    void between(int32_t a, const int32_t* others, int64_t n, double* out, std::vector<int64_t>& pending) const {
        pending.clear();
        for (int64_t j = 0; j < n; ++j) {
            const int32_t b = others[j];
            if (a == b)
                out[j] = 0.0;
            else if (a == hot)
                out[j] = hot_row[b];
            else if (b == hot)
                out[j] = hot_row[a];
            else
                pending.push_back(j);
        }
        if (pending.empty()) return;
        std::vector<double> found(pending.size());
        squared_distances(emb.row(a), [&](int64_t q) { return emb.row(others[pending[q]]); }, pending.size(), emb.cols,
                          found.data());
        for (size_t q = 0; q < pending.size(); ++q) out[pending[q]] = found[q];
    }
};

// Each window's total piece weight (exactly 0 for a window whose pieces all
// weigh 0), the pieces of weight above 0 marked, and the most of them in a
// window.
struct WindowWeights {
    std::vector<char> weighted;
    int64_t most = 0;
    std::vector<double> totals;

    WindowWeights(const PieceWeights& weights, int64_t distinct, const int32_t* ids, int64_t length, int64_t m)
        : weighted(distinct), totals(std::max<int64_t>(0, length - m + 1)) {
        double heaviest = 0;
        for (int64_t u = 0; u < distinct; ++u) {
            weighted[u] = weights[u] > 0;
            heaviest = std::max(heaviest, weights[u]);
        }
        most = most_marked(ids, length, m, weighted);
        const FixedPoint sums(heaviest * static_cast<double>(most));
        std::vector<int64_t> units(distinct);
        for (int64_t u = 0; u < distinct; ++u) units[u] = sums.units_counted(weights[u]);
        const int64_t count = static_cast<int64_t>(totals.size());
        parallel_for(count, window_chunk(m), [&](int64_t lo, int64_t hi, int64_t) {
            int64_t total = 0;
            for (int64_t i = lo; i < lo + m; ++i) total += units[ids[i]];
            totals[lo] = sums.value(total);
            for (int64_t s = lo + 1; s < hi; ++s) {
                total += units[ids[s + m - 1]] - units[ids[s - 1]];
                totals[s] = sums.value(total);
            }
        });
    }

    double heaviest_window() const { return totals.empty() ? 0.0 : *std::max_element(totals.begin(), totals.end()); }
};

}  // namespace

// total[s] = sum of the weights of pieces s .. s + m - 1.
py::array_t<double> window_weights(const Doubles& piece_weights, const PieceIds& piece_ids, int64_t window_pieces) {
    if (piece_weights.ndim() != 1) throw py::value_error("piece_weights must be a 1-D array");
    const int64_t distinct = piece_weights.shape(0);
    const PieceWeights weights(piece_weights, distinct);
    if (piece_ids.ndim() != 1) throw py::value_error("piece_ids must be a 1-D array");
    const int32_t* ids = piece_ids.data();
    const int64_t length = piece_ids.shape(0), m = window_pieces;
    if (m < 1) throw py::value_error("window_pieces must be at least 1");
    int64_t bad = first_bad_id(ids, length, distinct);
    if (bad >= 0)
        throw py::value_error("piece_ids: id " + std::to_string(ids[bad]) + " at position " + std::to_string(bad) +
                              " is outside the " + std::to_string(distinct) + " piece weights");
    std::optional<WindowWeights> windows;
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        windows.emplace(weights, distinct, ids, length, m);
    }
    return py::array_t<double>(static_cast<py::ssize_t>(windows->totals.size()), windows->totals.data());
}

// self[s] = mean of k over all ordered pairs of pieces s .. s + m - 1, each
// pair weighing the product of its pieces' weights (0 for a window whose
// pieces all weigh 0).
//
// Only pieces of weight above 0 take part, so a window costs what its
// weighted pieces cost, however many pieces of weight 0 (steps without
// alerts) lie between them: the window slides over those at no cost. The
// weighted pieces inside the window are kept in a ring; one entering is
// paired with those in the ring, one leaving with those still in it, each
// pair's term (kernel times both weights) in fixed point, so that what
// leaves is exactly what entered and equal windows get equal self terms.
py::array_t<double> window_self_terms(const Embeddings& embeddings, const PieceIds& piece_ids, int64_t window_pieces,
                                      const std::vector<double>& alphas, const std::optional<Doubles>& piece_weights) {
    Kernel kernel(alphas);
    PieceSequence seq(embeddings, piece_ids);
    const PieceWeights weights(piece_weights, seq.embeddings.rows);
    const int64_t m = window_pieces, count = seq.window_count(m);
    py::array_t<double> out(count);
    double* o = out.mutable_data();
    pyext::LongCall call;
    pyext::WithoutGil unlocked;
    const WindowWeights windows(weights, seq.embeddings.rows, seq.ids, seq.length, m);
    const double heaviest = windows.heaviest_window();
    const FixedPoint sums(kernel.self() * heaviest * heaviest);
    PairDistance distance(seq);
    const int32_t* ids = seq.ids;
    const int64_t capacity = windows.most;
    parallel_for(count, window_chunk(m), [&](int64_t lo, int64_t hi, int64_t) {
        // The weighted pieces in the window, oldest first: entries
        // [oldest, next) at slot entry % capacity.
        std::vector<int32_t> ring(std::max<int64_t>(capacity, 1)), others(capacity);
        std::vector<double> d2(capacity);
        std::vector<int64_t> pending;
        int64_t oldest = 0, next = 0, total = 0;  // total: in units, all ordered pairs
        // The units of the pairs of piece `id` with the others in the ring.
        auto pairs_with = [&](int32_t id, int64_t from, int64_t to) {
            const int64_t n = to - from;
            for (int64_t e = from; e < to; ++e) others[e - from] = ring[e % capacity];
            distance.between(id, others.data(), n, d2.data(), pending);
            kernel_values(d2.data(), n, kernel.widths, d2.data());
            const double w = weights[id];
            int64_t pairs = 0;
            for (int64_t j = 0; j < n; ++j) pairs += sums.units(d2[j] * (w * weights[others[j]]));
            return sums.units(w * w * kernel.self()) + 2 * pairs;
        };
        auto enter = [&](int64_t i) {
            total += pairs_with(ids[i], oldest, next);
            ring[next++ % capacity] = ids[i];
        };
        auto leave = [&] {
            const int32_t id = ring[oldest++ % capacity];
            total -= pairs_with(id, oldest, next);
        };
        auto mean = [&](int64_t s) {
            const double w = windows.totals[s];
            return w > 0 ? sums.value(total) / (w * w) : 0.0;
        };
        for (int64_t i = lo; i < lo + m; ++i)
            if (windows.weighted[ids[i]]) enter(i);
        o[lo] = mean(lo);
        for (int64_t s = lo + 1; s < hi; ++s) {
            if (windows.weighted[ids[s - 1]]) leave();
            if (windows.weighted[ids[s + m - 1]]) enter(s + m - 1);
            o[s] = mean(s);
        }
    });
    return out;
}

}  // namespace mmd
