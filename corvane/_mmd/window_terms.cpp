// Per window of a piece sequence: its total piece weight and its self term
// (the mean kernel over its pairs of pieces), slid over the sequence from
// one run of equal windows to the next.
#include <worker_pool.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <string>

#include "mmd.h"
#include "windows.h"

namespace mmd {

using pyext::balanced_chunk;
using pyext::parallel_for;

RunningTotals::RunningTotals(const int64_t* counts, int64_t n, int64_t most) : ends(n) {
    const int64_t chunk = balanced_chunk(n, 1);
    const int64_t chunks = pyext::ceil_div(n, chunk);
    std::vector<int64_t> sums(chunks, 0);
    std::atomic<int64_t> first_below{n};
    std::atomic<bool> passed{false};
    // Each chunk's sum, stopped before it could pass `most`; then their running totals; then the ends.
    parallel_for(chunks, 1, [&](int64_t k, int64_t, int64_t) {
        int64_t sum = 0;
        for (int64_t i = k * chunk, end = std::min(n, (k + 1) * chunk); i < end; ++i) {
            if (counts[i] < 1) {
                pyext::lower_to(first_below, i);
                return;
            }
            if (counts[i] > most - sum) {
                passed = true;
                return;
            }
            sum += counts[i];
        }
        sums[k] = sum;
    });
    below_one = first_below == n ? -1 : first_below.load();
    beyond = passed;
    if (below_one >= 0 || beyond) return;
    for (int64_t k = 0, total = 0; k < chunks; ++k) {
        if (sums[k] > most - total) {
            beyond = true;
            return;
        }
        const int64_t sum = sums[k];
        sums[k] = total;  // before the chunk
        total += sum;
    }
    parallel_for(chunks, 1, [&](int64_t k, int64_t, int64_t) {
        int64_t total = sums[k];
        for (int64_t i = k * chunk, end = std::min(n, (k + 1) * chunk); i < end; ++i) ends[i] = total += counts[i];
    });
}

// The most positions a history laid out for the search can hold: one per
// alert and one per step without alerts, so fewer than the steps of one
// microsecond (the finest time resolution) from the year 1 to the year 9999
// plus 2^45 alerts (each takes four bytes at least in a 47-bit address
// space). Far below 2^62, so that positions plus a window never overflow.
constexpr int64_t kMostPositions = 315'537'897'600'000'000 + (int64_t{1} << 45);

Entries::Entries(const int32_t* ids_in, int64_t entries, const int64_t* repeats) : ids(ids_in) {
    if (!repeats) {
        ends.resize(entries);
        std::iota(ends.begin(), ends.end(), int64_t{1});
        length = entries;
        return;
    }
    RunningTotals totals(repeats, entries, kMostPositions);
    if (totals.below_one >= 0)
        throw py::value_error("repeats: entry " + std::to_string(totals.below_one) + " repeats its piece " +
                              std::to_string(repeats[totals.below_one]) + " times, fewer than once");
    if (totals.beyond)
        throw py::value_error("repeats: more than " + std::to_string(kMostPositions) +
                              " positions in all, more than a history holds (one per alert and per step without "
                              "alerts, in microsecond steps over the years 1 to 9999)");
    ends = std::move(totals.ends);
    length = entries == 0 ? 0 : ends.back();
}

Entries entries_of(const PieceIds& ids, const std::optional<Steps>& repeats, int64_t distinct,
                   const std::string& outside) {
    if (ids.ndim() != 1) throw py::value_error("piece_ids must be a 1-D array");
    const int64_t count = ids.shape(0);
    const int64_t bad = first_bad_id(ids.data(), count, distinct);
    if (bad >= 0)
        throw py::value_error("piece_ids: id " + std::to_string(ids.data()[bad]) + (repeats ? " at entry " : " at position ") +
                              std::to_string(bad) + " " + outside);
    if (repeats && (repeats->ndim() != 1 || repeats->shape(0) != count))
        throw py::value_error("repeats must be a 1-D array of one count per piece id");
    return Entries(ids.data(), count, repeats ? repeats->data() : nullptr);
}

std::vector<int64_t> window_runs(const Entries& seq, int64_t m, const std::vector<char>& marked) {
    std::vector<int64_t> runs;
    slide_windows(
        seq, m, marked, TermRuns::one(), 0, seq.starts(m), [](int32_t, int64_t) {},
        [&](int64_t a, int64_t b, int64_t) { runs.push_back(b - a); }, [](int32_t, int32_t) {});
    return runs;
}

StartRuns::StartRuns(const std::vector<int64_t>& lengths) : begins(lengths.size() + 1, 0) {
    for (size_t r = 0; r < lengths.size(); ++r) begins[r + 1] = begins[r] + lengths[r];
}

int64_t most_marked(const Entries& seq, int64_t m, const std::vector<char>& marked) {
    const StartChunks chunks(seq, m);
    std::atomic<int64_t> most{0};
    parallel_for(chunks.count(), 1, [&](int64_t chunk, int64_t, int64_t) {
        int64_t inside = 0, chunk_most = 0;
        const auto [first, end] = chunks[chunk];
        slide_windows(
            seq, m, marked, TermRuns::one(), first, end, [&](int32_t id, int64_t k) { inside += marked[id] * k; },
            [&](int64_t, int64_t, int64_t) { chunk_most = std::max(chunk_most, inside); },
            [&](int32_t out, int32_t in) { inside += marked[in] - marked[out]; });
        pyext::raise_to(most, chunk_most);
    });
    return most.load();
}

namespace {

// A history: its distinct pieces' embeddings and its entries.
struct PieceSequence {
    Matrix embeddings;
    Entries entries;

    PieceSequence(const Embeddings& emb, const PieceIds& ids, const std::optional<Steps>& repeats)
        : embeddings(matrix(emb, "embeddings")), entries(entries_of(ids, repeats, embeddings.rows, outside_the(embeddings.rows, "embeddings"))) {}
};

// Squared distances between the pieces at two ids, with the shortcuts that
// matter in a sparse history: equal ids, and the piece of the most
// positions (mostly "no alert") against all others, taken once. A distance
// does not depend on the order of its two pieces nor on the batch it is
// taken in.
struct PairDistance {
    const Matrix& emb;
    int32_t hot = -1;
    std::vector<double> hot_row;

    explicit PairDistance(const PieceSequence& seq) : emb(seq.embeddings) {
        const Entries& entries = seq.entries;
        if (emb.rows == 0 || entries.length == 0) return;
        std::vector<int64_t> counts(emb.rows, 0);
        for (int64_t e = 0, begin = 0; e < entries.count(); begin = entries.ends[e++])
            counts[entries.ids[e]] += entries.ends[e] - begin;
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

// Each window run's total piece weight (exactly 0 for windows whose pieces
// all weigh 0), the pieces of weight above 0 marked, the runs of windows
// that hold the same of them, and the most of them in a window.
struct WindowWeights {
    std::vector<char> weighted;
    StartRuns runs;
    int64_t most = 0;
    std::vector<double> totals;  // per run

    WindowWeights(const PieceWeights& weights, int64_t distinct, const Entries& seq, int64_t m)
        : weighted(marks(weights, distinct)), runs(window_runs(seq, m, weighted)), totals(runs.count()) {
        double heaviest = 0;
        for (int64_t u = 0; u < distinct; ++u) heaviest = std::max(heaviest, weights[u]);
        most = most_marked(seq, m, weighted);
        within_doubles(heaviest * static_cast<double>(most),
                       "piece_weights: the total weight of a window of " + std::to_string(most) +
                           " weighted pieces (the heaviest weighing " + std::to_string(heaviest) + ")");
        const FixedPoint sums(heaviest * static_cast<double>(most));
        std::vector<int64_t> units(distinct);
        for (int64_t u = 0; u < distinct; ++u) units[u] = sums.units_counted(weights[u]);
        parallel_for(runs.count(), run_chunk(runs, m), [&](int64_t lo, int64_t hi, int64_t) {
            int64_t total = 0;
            slide_runs(
                seq, m, runs, lo, hi, [&](int32_t id, int64_t k) { total += units[id] * k; },
                [&](int64_t r) { totals[r] = sums.value(total); },
                [&](int32_t out, int32_t in) { total += units[in] - units[out]; });
        });
    }

    static std::vector<char> marks(const PieceWeights& weights, int64_t distinct) {
        std::vector<char> weighted(distinct);
        for (int64_t u = 0; u < distinct; ++u) weighted[u] = weights[u] > 0;
        return weighted;
    }

    double heaviest_window() const { return totals.empty() ? 0.0 : *std::max_element(totals.begin(), totals.end()); }
};

// Values per run as Python gets them: per run with repeats given, else one per start.
py::array_t<double> per_run_or_start(const std::vector<double>& values, const StartRuns& runs, bool per_run) {
    if (per_run) return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
    py::array_t<double> out(runs.begins.back());
    double* o = out.mutable_data();
    for (int64_t r = 0; r < runs.count(); ++r) std::fill(o + runs.begins[r], o + runs.begins[r + 1], values[r]);
    return out;
}

int64_t window_pieces_of(int64_t window_pieces) {
    if (window_pieces < 1) throw py::value_error("window_pieces must be at least 1");
    return window_pieces;
}

int64_t weights_count(const Doubles& piece_weights) {
    if (piece_weights.ndim() != 1) throw py::value_error("piece_weights must be a 1-D array");
    return piece_weights.shape(0);
}

// Piece weights and the sequence of pieces they weigh, as Python gives them, checked.
struct WeighedSequence {
    int64_t distinct, m;
    PieceWeights weights;
    Entries seq;

    WeighedSequence(const Doubles& piece_weights, const PieceIds& piece_ids, int64_t window_pieces,
                    const std::optional<Steps>& repeats)
        : distinct(weights_count(piece_weights)),
          m(window_pieces_of(window_pieces)),
          weights(piece_weights, distinct),
          seq(entries_of(piece_ids, repeats, distinct, outside_the(distinct, "piece weights"))) {}
};

}  // namespace

// The lengths of the runs of window starts whose windows hold the same
// pieces of weight above 0.
py::array_t<int64_t> window_run_lengths(const Doubles& piece_weights, const PieceIds& piece_ids,
                                        int64_t window_pieces, const std::optional<Steps>& repeats) {
    const WeighedSequence in(piece_weights, piece_ids, window_pieces, repeats);
    std::vector<int64_t> runs;
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        runs = window_runs(in.seq, in.m, WindowWeights::marks(in.weights, in.distinct));
    }
    return py::array_t<int64_t>(static_cast<py::ssize_t>(runs.size()), runs.data());
}

// total[s] = sum of the weights of pieces s .. s + m - 1.
py::array_t<double> window_weights(const Doubles& piece_weights, const PieceIds& piece_ids, int64_t window_pieces,
                                   const std::optional<Steps>& repeats) {
    const WeighedSequence in(piece_weights, piece_ids, window_pieces, repeats);
    std::optional<WindowWeights> windows;
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        windows.emplace(in.weights, in.distinct, in.seq, in.m);
    }
    return per_run_or_start(windows->totals, windows->runs, repeats.has_value());
}

// self[s] = mean of k over all ordered pairs of pieces s .. s + m - 1, each
// pair weighing the product of its pieces' weights (0 for a window whose
// pieces all weigh 0).
//
// Only pieces of weight above 0 take part, so a window costs what its
// weighted pieces cost, however many pieces of weight 0 (steps without
// alerts) lie between them, and the windows of one run (the same weighted
// pieces) are one. The weighted pieces inside the window are kept in a bag
// (each id with its count); one entering is paired with those in the bag,
// one leaving with those still in it, each pair's term (kernel times both
// weights) in fixed point, so that what leaves is exactly what entered and
// equal windows get equal self terms.
py::array_t<double> window_self_terms(const Embeddings& embeddings, const PieceIds& piece_ids, int64_t window_pieces,
                                      const std::vector<double>& alphas, const std::optional<Doubles>& piece_weights,
                                      const std::optional<Steps>& repeats) {
    Kernel kernel(alphas);
    const int64_t m = window_pieces_of(window_pieces);
    PieceSequence seq(embeddings, piece_ids, repeats);
    const PieceWeights weights(piece_weights, seq.embeddings.rows);
    std::optional<WindowWeights> windows;
    std::vector<double> terms;
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        windows.emplace(weights, seq.embeddings.rows, seq.entries, m);
        terms.resize(windows->runs.count());
        // A self term does not change when every weight is scaled alike:
        // scaled by a power of two (exactly), so that the heaviest window
        // weighs from 1/2 to 1 and squared weights neither overflow nor vanish.
        int exponent = 0;
        if (windows->heaviest_window() > 0) std::frexp(windows->heaviest_window(), &exponent);
        const double to_one = std::ldexp(1.0, -exponent);
        const double heaviest = windows->heaviest_window() * to_one;
        const FixedPoint sums(kernel.self() * heaviest * heaviest);
        PairDistance distance(seq);
        parallel_for(windows->runs.count(), run_chunk(windows->runs, m), [&](int64_t lo, int64_t hi, int64_t) {
            // The weighted pieces in the window: each id once, with its count.
            std::vector<int32_t> bag;
            std::vector<int64_t> bag_counts;
            std::vector<double> d2;
            std::vector<int64_t> pending;
            int64_t total = 0;  // in units, all ordered pairs
            // The units of the pairs of piece `id` with those in the bag.
            auto pairs_with = [&](int32_t id) {
                const int64_t n = static_cast<int64_t>(bag.size());
                d2.resize(n);
                distance.between(id, bag.data(), n, d2.data(), pending);
                kernel_values(d2.data(), n, kernel.widths, d2.data());
                const double w = weights[id] * to_one;
                int64_t pairs = 0;
                for (int64_t j = 0; j < n; ++j)
                    pairs += bag_counts[j] * sums.units(d2[j] * (w * (weights[bag[j]] * to_one)));
                return sums.units(w * w * kernel.self()) + 2 * pairs;
            };
            auto enter = [&](int32_t id) {
                total += pairs_with(id);
                const auto at = std::find(bag.begin(), bag.end(), id);
                if (at != bag.end()) {
                    ++bag_counts[at - bag.begin()];
                } else {
                    bag.push_back(id);
                    bag_counts.push_back(1);
                }
            };
            auto leave = [&](int32_t id) {
                const int64_t j = std::find(bag.begin(), bag.end(), id) - bag.begin();
                if (--bag_counts[j] == 0) {
                    bag.erase(bag.begin() + j);
                    bag_counts.erase(bag_counts.begin() + j);
                }
                total -= pairs_with(id);
            };
            slide_runs(
                seq.entries, m, windows->runs, lo, hi,
                [&](int32_t id, int64_t k) {
                    if (windows->weighted[id])
                        for (int64_t j = 0; j < k; ++j) enter(id);
                },
                [&](int64_t r) {
                    const double w = windows->totals[r] * to_one;
                    terms[r] = w > 0 ? sums.value(total) / (w * w) : 0.0;
                },
                [&](int32_t out, int32_t in) {
                    if (windows->weighted[out]) leave(out);
                    if (windows->weighted[in]) enter(in);
                });
        });
    }
    return per_run_or_start(terms, windows->runs, repeats.has_value());
}

}  // namespace mmd
