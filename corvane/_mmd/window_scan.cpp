// The scan of a history's windows for those nearest to each of several
// queries, and the greedy choice of distinct ones among them.
#include <worker_pool.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "mmd.h"
#include "windows.h"

namespace mmd {

using pyext::balanced_chunk;
using pyext::ceil_div;
using pyext::parallel_for;
using pyext::workers_for;

namespace {

// A run of `windows` consecutive windows of a scan from `start` on, all at
// the same squared MMD `value` (the same pieces of weight above 0 slid over
// steps of weight 0: a long window over a sparse history makes long runs).
// Runs are ranked by (value, start), as their windows are.
struct Run {
    double value;
    int64_t start, windows;

    bool operator<(const Run& other) const {
        return value < other.value || (value == other.value && start < other.start);
    }
};

// A squared MMD within this share of its two self terms is their rounding:
// a few units in the last place, as windows of the same weighted pieces
// (the same pieces in other numbers, as an alert alone makes at the edges
// of windows) get terms divided by other totals. Such a squared MMD counts
// as 0, and two that differ by less than this share of their terms as
// equal: equal windows rank by their starts.
constexpr double kRoundingOfTerms = 0x1p-40;

// The `needed` smallest runs offered, and those within `tolerance` of the
// largest of them (equal to it), kept with some slack: most offers are
// turned away by one comparison with the limit. Of runs at one and the same
// value (equal windows in many places) only the `needed` earliest can lead
// the rank order: the others are let go, so that memory never follows how
// many windows tie.
class Nearest {
public:
    using Item = Run;

    Nearest(size_t needed, double tolerance) : needed_(needed), tolerance_(tolerance), slack_(2 * needed + 64) {}

    // Offers above this cannot be among the `needed` smallest nor equal to them.
    double limit() const { return bound_ + tolerance_; }

    // Whether the offer lowered the limit.
    bool offer(const Item& item) {
        if (needed_ == 0 || !(item.value <= limit())) return false;
        items_.push_back(item);
        if (items_.size() < slack_) return false;
        // The `needed` smallest, unordered: the largest of them is the bound;
        // those equal to it stay.
        std::nth_element(items_.begin(), items_.begin() + (needed_ - 1), items_.end());
        bound_ = items_[needed_ - 1].value;
        items_.erase(std::partition(items_.begin() + needed_, items_.end(),
                                    [&](const Item& kept) { return kept.value <= limit(); }),
                     items_.end());
        let_go_of_ties();
        // Many offers near the bound: more room, rather than sorting again at every offer.
        if (items_.size() * 2 > slack_) slack_ = 2 * items_.size();
        return true;
    }

    // The `needed` smallest offered, and those equal to the largest of them,
    // in rank order: by value, values that differ by at most the tolerance
    // from the first of a group equal (each reported at the first of them),
    // equal values by start. `settled`: how many of them lead the rank order
    // of everything offered, whatever was turned away (all, when nothing was).
    std::vector<Item> smallest(size_t* settled = nullptr) const {
        std::vector<Item> kept = items_;
        std::sort(kept.begin(), kept.end());
        // Once there is a bound, what is turned away lies above the largest
        // of the `needed` smallest by more than the tolerance: the groups
        // that begin at or below it are whole, and so is their order.
        const double whole = all_kept() ? std::numeric_limits<double>::infinity() : kept[needed_ - 1].value;
        if (kept.size() > needed_) {
            const double last = kept[needed_ - 1].value + tolerance_;
            kept.erase(std::find_if(kept.begin() + needed_, kept.end(), [&](const Item& i) { return i.value > last; }),
                       kept.end());
        }
        size_t whole_end = 0;
        for (size_t begin = 0, end; begin < kept.size(); begin = end) {
            // Of a value whose later runs were let go, the group is whole up to its last run kept.
            int64_t last_start = std::numeric_limits<int64_t>::max();
            for (end = begin; end < kept.size() && kept[end].value - kept[begin].value <= tolerance_; ++end) {
                for (const auto& cut : cut_)
                    if (cut.value == kept[end].value) last_start = std::min(last_start, cut.start);
                kept[end].value = kept[begin].value;
            }
            std::sort(kept.begin() + begin, kept.begin() + end,
                      [](const Item& x, const Item& y) { return x.start < y.start; });
            if (kept[begin].value > whole) break;
            whole_end = end;
            if (last_start != std::numeric_limits<int64_t>::max()) {
                whole_end = std::upper_bound(kept.begin() + begin, kept.begin() + end, last_start,
                                             [](int64_t s, const Item& x) { return s < x.start; }) -
                            kept.begin();
                break;
            }
        }
        if (settled) *settled = whole_end;
        return kept;
    }

    // Whether every offer was kept: no bound yet.
    bool all_kept() const { return bound_ == std::numeric_limits<double>::infinity(); }

private:
    // When the runs kept outgrow the room (many at the bound's value): of
    // each value, the `needed` earliest stay, and where the others were let
    // go is marked (cut_: the value and its last start kept; every run of
    // that value up to it is kept).
    void let_go_of_ties() {
        if (items_.size() * 2 <= slack_) return;
        std::sort(items_.begin(), items_.end());
        size_t kept = 0;
        for (size_t begin = 0, end; begin < items_.size(); begin = end) {
            for (end = begin + 1; end < items_.size() && items_[end].value == items_[begin].value; ++end) {}
            const size_t keep = std::min(end - begin, needed_);
            std::move(items_.begin() + begin, items_.begin() + begin + keep, items_.begin() + kept);
            kept += keep;
            if (keep < end - begin) {
                const Item& last = items_[kept - 1];
                auto cut = std::find_if(cut_.begin(), cut_.end(), [&](const Item& c) { return c.value == last.value; });
                if (cut == cut_.end())
                    cut_.push_back(last);
                else
                    cut->start = std::min(cut->start, last.start);
            }
        }
        items_.resize(kept);
        bound_ = items_[needed_ - 1].value;
        cut_.erase(std::remove_if(cut_.begin(), cut_.end(), [&](const Item& c) { return !(c.value <= limit()); }),
                   cut_.end());
    }

    size_t needed_;
    double tolerance_;
    size_t slack_;
    std::vector<Item> items_;
    std::vector<Item> cut_;
    double bound_ = std::numeric_limits<double>::infinity();
};

// One query's Nearest, shared by the workers of a scan. A worker gathers its
// offers in a batch and hands them over under the lock, so every worker
// turns offers away by the bound of all the windows handed over so far (read
// without the lock): workers that each kept a Nearest of their own would
// each take offers up to the bound of their own part of the history, several
// times as many. A full batch waits while another worker holds the lock
// (waiting for a lock costs a system call); a chunk's last one is handed over
// in any case.
class SharedNearest {
public:
    static constexpr size_t kBatch = 64;

    // Needing nothing, it takes no offer.
    SharedNearest(size_t needed, double tolerance) : nearest_(needed, tolerance) {
        if (needed == 0) limit_ = -std::numeric_limits<double>::infinity();
    }

    double limit() const { return limit_.load(std::memory_order_relaxed); }

    // Offers a full batch and empties it, unless the lock is held.
    bool offer_if_free(std::vector<Nearest::Item>& batch) {
        std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
        if (!hold.owns_lock()) return false;
        take(batch);
        return true;
    }

    // Offers the batch and empties it.
    void offer(std::vector<Nearest::Item>& batch) {
        if (batch.empty()) return;
        std::lock_guard<std::mutex> hold(lock_);
        take(batch);
    }

    // The `needed` smallest offered, in order, and how many of them are
    // settled (Nearest::smallest): once every worker is done.
    std::vector<Nearest::Item> smallest(size_t* settled) const { return nearest_.smallest(settled); }
    bool all_kept() const { return nearest_.all_kept(); }

private:
    void take(std::vector<Nearest::Item>& batch) {
        for (const auto& item : batch)
            if (nearest_.offer(item)) limit_.store(nearest_.limit(), std::memory_order_relaxed);
        batch.clear();
    }

    std::mutex lock_;
    Nearest nearest_;
    // On a cache line of its own: read all the time, written at times.
    alignas(64) std::atomic<double> limit_{std::numeric_limits<double>::infinity()};
};

// The scan's sums stay below 2^kScanBits units, so that each affinity
// becomes its units by one add: for |x| < 2^51 the low bits of
// x + 1.5 * 2^52 hold x rounded to an integer, and the difference of two
// such sums' bits is that of the two integers.
constexpr int kScanBits = 50;

inline int64_t shifted_bits(double x) {
    const double t = x + kRoundingShift;
    int64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    return bits;
}

// run[q] += units of entering[q] - units of leaving[q] (to_units: per query).
CORVANE_AVX2 void slide_avx2(const double* entering, const double* leaving, const double* to_units, int64_t nq,
                             int64_t* run) {
    const __m256d shift = _mm256_set1_pd(kRoundingShift);
    int64_t q = 0;
    for (; q + 4 <= nq; q += 4) {
        const __m256d scale = _mm256_loadu_pd(to_units + q);  // a power of two: the products are exact
        const __m256d in = _mm256_fmadd_pd(_mm256_loadu_pd(entering + q), scale, shift);
        const __m256d out = _mm256_fmadd_pd(_mm256_loadu_pd(leaving + q), scale, shift);
        __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + q));
        sum = _mm256_add_epi64(sum, _mm256_sub_epi64(_mm256_castpd_si256(in), _mm256_castpd_si256(out)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(run + q), sum);
    }
    for (; q < nq; ++q) run[q] += shifted_bits(entering[q] * to_units[q]) - shifted_bits(leaving[q] * to_units[q]);
}

void slide_plain(const double* entering, const double* leaving, const double* to_units, int64_t nq, int64_t* run) {
    for (int64_t q = 0; q < nq; ++q)
        run[q] += shifted_bits(entering[q] * to_units[q]) - shifted_bits(leaving[q] * to_units[q]);
}

inline double squared_mmd(double query_self, double self_term, double scale, int64_t sum, double unit) {
    const double v = (query_self + self_term) - (scale * unit) * static_cast<double>(sum);
    return std::fabs(v) <= kRoundingOfTerms * (query_self + self_term) ? 0.0 : v;
}

// value[q] = the squared MMD of a window to query q from its sum in units
// (unit: per query; scale: 2 over the window's total weight); whether any is
// at or below its query's limit. The sums are below 2^51: shifted as in
// shifted_bits, their bits give them as doubles exactly.
CORVANE_AVX2 bool nearer_avx2(const double* query_self, double self_term, double scale, const int64_t* sums,
                              const double* unit, const double* limit, int64_t nq, double* value) {
    const __m256d shift = _mm256_set1_pd(kRoundingShift), self = _mm256_set1_pd(self_term),
                  by = _mm256_set1_pd(scale), share = _mm256_set1_pd(kRoundingOfTerms), sign = _mm256_set1_pd(-0.0);
    const __m256i shift_bits = _mm256_castpd_si256(shift);
    __m256d any = _mm256_setzero_pd();
    int64_t q = 0;
    for (; q + 4 <= nq; q += 4) {
        const __m256i run = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + q));
        const __m256d sum = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(run, shift_bits)), shift);
        const __m256d terms = _mm256_add_pd(_mm256_loadu_pd(query_self + q), self);
        __m256d v = _mm256_fnmadd_pd(_mm256_mul_pd(by, _mm256_loadu_pd(unit + q)), sum, terms);
        const __m256d rounding = _mm256_cmp_pd(_mm256_andnot_pd(sign, v), _mm256_mul_pd(share, terms), _CMP_LE_OQ);
        v = _mm256_andnot_pd(rounding, v);
        _mm256_storeu_pd(value + q, v);
        any = _mm256_or_pd(any, _mm256_cmp_pd(v, _mm256_loadu_pd(limit + q), _CMP_LE_OQ));
    }
    bool found = _mm256_movemask_pd(any) != 0;
    for (; q < nq; ++q) {
        value[q] = squared_mmd(query_self[q], self_term, scale, sums[q], unit[q]);
        found |= value[q] <= limit[q];
    }
    return found;
}

bool nearer_plain(const double* query_self, double self_term, double scale, const int64_t* sums, const double* unit,
                  const double* limit, int64_t nq, double* value) {
    bool any = false;
    for (int64_t q = 0; q < nq; ++q) {
        value[q] = squared_mmd(query_self[q], self_term, scale, sums[q], unit[q]);
        any |= value[q] <= limit[q];
    }
    return any;
}

// Over the affinity rows [lo, hi) of nq values: each query's largest
// magnitude (raised in `largest`), whether each row holds a value that is
// not 0 (`nonzero`), and whether all are finite. A pass over every
// affinity of a search: written so that it vectorises.
__attribute__((always_inline)) inline bool survey_rows(const double* __restrict affinity, int64_t lo, int64_t hi,
                                                       int64_t nq, double* __restrict largest, char* __restrict nonzero) {
    uint64_t finite = 1;
    for (int64_t u = lo; u < hi; ++u) {
        const double* __restrict row = affinity + u * nq;
        uint64_t bits = 0;  // of the magnitudes: 0 only when all are 0
        for (int64_t q = 0; q < nq; ++q) {
            const double a = std::fabs(row[q]);
            finite &= a <= std::numeric_limits<double>::max();  // NaN fails too
            largest[q] = a > largest[q] ? a : largest[q];
            uint64_t b;
            std::memcpy(&b, &a, sizeof b);
            bits |= b;
        }
        nonzero[u] = bits != 0;
    }
    return finite != 0;
}

CORVANE_AVX2 bool survey_rows_avx2(const double* affinity, int64_t lo, int64_t hi, int64_t nq, double* largest,
                                   char* nonzero) {
    return survey_rows(affinity, lo, hi, nq, largest, nonzero);
}

bool survey_rows_plain(const double* affinity, int64_t lo, int64_t hi, int64_t nq, double* largest, char* nonzero) {
    return survey_rows(affinity, lo, hi, nq, largest, nonzero);
}

// Slides run[q] from the sums of one window to those of the next: `out`
// leaves, `in` enters. Pieces whose affinities are all 0 (`counts` 0) are
// passed over, and so is a piece that enters where an equal one leaves.
inline void slide_sums(const double* __restrict affinity, const char* __restrict counts,
                       const double* __restrict to_units, int64_t nq, int32_t out, int32_t in, bool avx2,
                       int64_t* __restrict run) {
    if (in == out || !(counts[in] | counts[out])) return;
    if (avx2)
        slide_avx2(affinity + in * nq, affinity + out * nq, to_units, nq, run);
    else
        slide_plain(affinity + in * nq, affinity + out * nq, to_units, nq, run);
}

// The search's inputs, checked: window w starts at piece s = w * stride and
// holds pieces s .. s + m - 1 of the sequence (piece ids, each repeated
// repeats[e] times when repeats are given); its squared MMD to query q is
//     query_self[q] + self_term(s) - 2 * sum over its pieces of affinity[id, q] / total(s),
// with total(s) its pieces' total weight (window_weights), or m when the
// pieces are not weighted. Self terms and totals come one per start, or
// with repeats one per run of starts (window_runs). Windows starting in
// [skip_begin, skip_end), and windows of total weight 0, take no part.
// The scan steps from one run of windows of the same pieces (as the
// affinities and the terms see them) to the next.
struct WindowScan {
    const double* affinity;
    const double* self_terms;
    const double* query_self;
    const double* totals = nullptr;
    double largest_self = 0;  // the largest self term: what equal distances are told apart within
    Entries seq;
    int64_t nq, m, stride, starts, windows, skip_begin, skip_end;
    int64_t term_count = 0;                  // self terms (and totals): per start, or per run of starts
    TermRuns terms = TermRuns::per_start();  // the runs of starts the terms come in
    std::vector<char> counts;                // per distinct piece: whether any of its affinities is not 0
    std::vector<FixedPoint> units;           // per query: the window sums' units
    std::vector<double> to_units;            // per query: its units' factor
    std::vector<double> unit;                // per query: its unit

    WindowScan(const Doubles& affinity_in, const PieceIds& piece_ids, int64_t window_pieces, const Doubles& self_terms_in,
               const Doubles& query_self_in, int64_t stride_in, int64_t skip_begin_in, int64_t skip_end_in,
               const std::optional<Doubles>& window_weights_in, const std::optional<Steps>& repeats = std::nullopt,
               const std::optional<Steps>& window_runs_in = std::nullopt)
        : seq(entries_of(piece_ids, repeats, affinity_rows(affinity_in),
                         "has no row in affinity (" + std::to_string(affinity_rows(affinity_in)) + " rows)")) {
        if (stride_in < 1) throw py::value_error("stride must be at least 1");
        const int64_t distinct = affinity_in.shape(0);
        nq = affinity_in.shape(1);
        if (window_pieces < 1) throw py::value_error("window_pieces must be at least 1");
        m = window_pieces;
        stride = stride_in;
        skip_begin = skip_begin_in;
        skip_end = skip_end_in;
        starts = seq.starts(m);
        affinity = affinity_in.data();
        if (repeats.has_value() != window_runs_in.has_value())
            throw py::value_error("repeats and window_runs go together");
        term_count = starts;
        if (window_runs_in) {
            if (window_runs_in->ndim() != 1) throw py::value_error("window_runs must be a 1-D array");
            term_count = window_runs_in->shape(0);
            RunningTotals totals(window_runs_in->data(), term_count, starts);
            if (totals.below_one >= 0 || totals.beyond || (term_count ? totals.ends.back() : 0) != starts)
                throw py::value_error("window_runs must be lengths of at least 1 adding up to the " +
                                      std::to_string(starts) + " window starts");
            terms = TermRuns(std::move(totals.ends));
        }
        self_terms = finite_vector(self_terms_in, term_count, "self_terms", &largest_self);
        largest_self = std::max(largest_self, 0.0);
        double most_query_self = 0;
        query_self = finite_vector(query_self_in, nq, "query_self", &most_query_self);
        within_doubles(most_query_self + largest_self, "query_self plus self_terms");
        if (window_weights_in) totals = weights_of(*window_weights_in, term_count, "window_weights");
        double least_total = static_cast<double>(m);
        for (int64_t t = 0; totals && t < term_count; ++t)
            if (totals[t] > 0) least_total = std::min(least_total, totals[t]);
        windows = starts == 0 ? 0 : (starts - 1) / stride + 1;
        choose_units(distinct, least_total);
    }

    static int64_t affinity_rows(const Doubles& affinity_in) {
        if (affinity_in.ndim() != 2) throw py::value_error("affinity must be a 2-D array (distinct pieces, queries)");
        return affinity_in.shape(0);
    }

    // Each query's sums in fixed point, bounded by its largest affinity
    // times the most pieces of affinities not all 0 in a window.
    void choose_units(int64_t distinct, double least_total) {
        counts.assign(distinct, 0);
        std::vector<double> largest(nq, 0.0);
        std::mutex lock;
        std::atomic<bool> finite{true};
        const bool avx2 = has_avx2_fma();
        parallel_for(distinct, balanced_chunk(distinct, nq), [&](int64_t lo, int64_t hi, int64_t) {
            std::vector<double> own(nq, 0.0);
            if (!(avx2 ? survey_rows_avx2 : survey_rows_plain)(affinity, lo, hi, nq, own.data(), counts.data()))
                finite = false;
            std::lock_guard<std::mutex> hold(lock);
            for (int64_t q = 0; q < nq; ++q) largest[q] = std::max(largest[q], own[q]);
        });
        if (!finite) not_finite("affinity");
        const double most = static_cast<double>(most_marked(seq, m, counts));
        // A window's term from its affinities: their sum times 2 over its total weight.
        for (int64_t q = 0; q < nq; ++q)
            within_doubles(largest[q] * most * (2 / least_total), "affinity: a window's sum of affinities over its "
                                                                  "total weight (query " + std::to_string(q) + ")");
        for (int64_t q = 0; q < nq; ++q) {
            units.emplace_back(largest[q] * most, kScanBits);
            to_units.push_back(units.back().to_units());
            unit.push_back(units.back().value(1));
        }
    }

    // Windows (by number) a query is not offered: sorted, disjoint [first, end).
    using Spans = std::vector<std::pair<int64_t, int64_t>>;

    // Calls pick(q, candidates, settled, all) for each query with needed[q]
    // above 0, with its needed[q] nearest windows outside excluded[q] in
    // order of (squared MMD, start): the first `settled` lead the rank order
    // of all those windows; `all`: they are all of them. Called with the GIL
    // released.
    template <class Pick>
    void nearest(const std::vector<size_t>& needed, const std::vector<Spans>& excluded, Pick pick) const {
        if (std::all_of(needed.begin(), needed.end(), [](size_t n) { return n == 0; })) return;  // no scan
        const StartChunks chunks(seq, m);
        const int64_t workers = workers_for(chunks.count(), 1);
        std::vector<std::unique_ptr<SharedNearest>> found(nq);
        for (int64_t q = 0; q < nq; ++q)
            found[q] = std::make_unique<SharedNearest>(needed[q], kRoundingOfTerms * (query_self[q] + largest_self));
        const double unweighted_scale = 2.0 / static_cast<double>(m);
        const bool avx2 = has_avx2_fma();
        const int64_t zero = shifted_bits(0.0);
        parallel_for(chunks.count(), 1, workers, [&](int64_t chunk, int64_t, int64_t) {
            std::vector<int64_t> sums(nq, 0);
            std::vector<double> value(nq), limit(nq), run(nq);
            std::vector<std::vector<Nearest::Item>> batch(nq);
            for (int64_t q = 0; q < nq; ++q) limit[q] = found[q]->limit();
            // The run of windows at the values `run`: from window run_first, run_windows of them.
            int64_t run_first = 0, run_windows = 0;
            auto offer = [&](int64_t q, int64_t first, int64_t n) {
                batch[q].push_back(Run{run[q], first * stride, n});
                if (batch[q].size() >= SharedNearest::kBatch && found[q]->offer_if_free(batch[q]))
                    limit[q] = found[q]->limit();
            };
            auto offer_run = [&] {
                for (int64_t q = 0; run_windows > 0 && q < nq; ++q) {
                    if (!(run[q] <= limit[q])) continue;
                    int64_t w = run_first;
                    const int64_t end = run_first + run_windows;
                    for (const auto& [a, b] : excluded[q]) {
                        if (a >= end) break;
                        if (b <= w) continue;
                        if (a > w) offer(q, w, a - w);
                        w = b;
                    }
                    if (w < end) offer(q, w, end - w);
                }
                run_windows = 0;
            };
            // Windows [first, first + n) at the values `value`, `near` whether any is within its limit.
            auto take = [&](int64_t first, int64_t n, bool near) {
                if (n <= 0) return;
                if (run_windows > 0 && first == run_first + run_windows && value == run) {
                    run_windows += n;
                    return;
                }
                offer_run();
                if (near) run = value, run_first = first, run_windows = n;
            };
            // The windows of starts [a, b).
            auto windows_of = [&](int64_t a, int64_t b) {
                const int64_t first = ceil_div(a, stride);
                return std::make_pair(first, ceil_div(b, stride) - first);
            };
            const auto [chunk_first, chunk_end] = chunks[chunk];
            slide_windows(
                seq, m, counts, terms, chunk_first, chunk_end,
                [&](int32_t id, int64_t k) {
                    if (!counts[id]) return;
                    const double* row = affinity + id * nq;
                    for (int64_t q = 0; q < nq; ++q) sums[q] += (shifted_bits(row[q] * to_units[q]) - zero) * k;
                },
                [&](int64_t a, int64_t b, int64_t term) {
                    const auto [first, n] = windows_of(a, b);
                    if (n == 0) return;
                    if (totals && totals[term] == 0) {
                        offer_run();
                        return;
                    }
                    const double scale = totals ? 2.0 / totals[term] : unweighted_scale;
                    bool near = (avx2 ? nearer_avx2 : nearer_plain)(query_self, self_terms[term], scale, sums.data(),
                                                                    unit.data(), limit.data(), nq, value.data());
                    near |= same_as_queries(term, value.data(), limit.data());
                    // The skipped starts split the run's windows.
                    const int64_t cut_a = std::clamp(skip_begin, a, b), cut_b = std::clamp(skip_end, cut_a, b);
                    const auto [before_first, before] = windows_of(a, cut_a);
                    const auto [after_first, after] = windows_of(cut_b, b);
                    take(before_first, before, near);
                    if (before + after < n) offer_run();  // skipped windows between
                    take(after_first, after, near);
                },
                [&](int32_t out, int32_t in) {
                    slide_sums(affinity, counts.data(), to_units.data(), nq, out, in, avx2, sums.data());
                });
            offer_run();
            for (int64_t q = 0; q < nq; ++q) found[q]->offer(batch[q]);
        });
        parallel_for(nq, 1, [&](int64_t lo, int64_t hi, int64_t) {
            for (int64_t q = lo; q < hi; ++q) {
                if (needed[q] == 0) continue;
                size_t settled = 0;
                const auto candidates = found[q]->smallest(&settled);
                pick(q, candidates, settled, found[q]->all_kept());
            }
        });
    }

    // The windows of the terms `same_terms` hold the very weighted pieces
    // of the queries beside them (both rising with the terms): 0 exactly.
    void same_pieces(const std::optional<Steps>& same_terms_in, const std::optional<Steps>& same_queries_in) {
        if (!same_terms_in && !same_queries_in) return;
        if (!same_terms_in || !same_queries_in)
            throw py::value_error("same_terms and same_queries go together");
        if (same_terms_in->ndim() != 1 || same_queries_in->ndim() != 1 ||
            same_terms_in->shape(0) != same_queries_in->shape(0))
            throw py::value_error("same_terms and same_queries must be 1-D arrays of the same length");
        same_count = same_terms_in->shape(0);
        same_terms = same_terms_in->data();
        same_queries = same_queries_in->data();
        for (int64_t k = 0; k < same_count; ++k) {
            if (same_terms[k] < 0 || same_terms[k] >= term_count || (k > 0 && same_terms[k] < same_terms[k - 1]))
                throw py::value_error("same_terms must be terms (below " + std::to_string(term_count) +
                                      ") in rising order");
            if (same_queries[k] < 0 || same_queries[k] >= nq)
                throw py::value_error("same_queries must be queries, below " + std::to_string(nq));
        }
    }

private:
    const int64_t* same_terms = nullptr;
    const int64_t* same_queries = nullptr;
    int64_t same_count = 0;

    // Sets value[q] to 0 for the queries whose pieces the windows of `term`
    // hold; whether any of them is within its limit.
    bool same_as_queries(int64_t term, double* value, const double* limit) const {
        if (same_count == 0) return false;
        bool near = false;
        for (int64_t k = std::lower_bound(same_terms, same_terms + same_count, term) - same_terms;
             k < same_count && same_terms[k] == term; ++k) {
            value[same_queries[k]] = 0.0;
            near |= 0.0 <= limit[same_queries[k]];
        }
        return near;
    }
};

using Picked = std::vector<std::pair<double, int64_t>>;

// The greedy choice: the windows of the first `settled` candidate runs in
// rank order, each taken unless it meets one taken before (those of
// `picked` first), until `count` are. past(p, s): a start after s before
// which every window from s on meets the taken window p (which s meets), so
// the windows between are passed over at once.
template <class Meet, class Past>
Picked choose(const std::vector<Nearest::Item>& candidates, size_t settled, int64_t count, int64_t stride, Meet meet,
              Past past, Picked picked = {}) {
    for (size_t i = 0; i < settled && static_cast<int64_t>(picked.size()) < count; ++i) {
        const auto& run = candidates[i];
        for (int64_t k = 0; k < run.windows && static_cast<int64_t>(picked.size()) < count;) {
            const int64_t s = run.start + k * stride;
            auto taken = std::find_if(picked.begin(), picked.end(), [&](const auto& p) { return meet(p.second, s); });
            if (taken == picked.end()) {
                picked.emplace_back(run.value, s);
                ++k;
            } else {
                k = std::max(k + 1, ceil_div(past(taken->second, s) - run.start, stride));
            }
        }
    }
    return picked;
}

py::list picked_lists(const std::vector<Picked>& chosen) {
    py::list result;
    for (auto& picked : chosen) {
        py::array_t<int64_t> window_starts(static_cast<py::ssize_t>(picked.size()));
        py::array_t<double> values(static_cast<py::ssize_t>(picked.size()));
        for (size_t i = 0; i < picked.size(); ++i) {
            window_starts.mutable_data()[i] = picked[i].second;
            values.mutable_data()[i] = picked[i].first;
        }
        result.append(py::make_tuple(window_starts, values));
    }
    return result;
}

}  // namespace

// The nearest windows of a history for each of several queries (see
// WindowScan). For each query the `count` nearest windows are chosen
// greedily, nearest first, passing over a window that starts fewer than
// `separation` pieces from one already chosen (so overlapping windows do not
// crowd each other out). Returns per query (starts, squared MMDs) in rank
// order; equal distances rank the earlier start first.
py::list nearest_windows(const Doubles& affinity_in, const PieceIds& piece_ids, int64_t window_pieces,
                         const Doubles& self_terms_in, const Doubles& query_self_in, int64_t stride, int64_t skip_begin,
                         int64_t skip_end, int64_t count, int64_t separation, const std::optional<Doubles>& window_weights) {
    if (count < 0) throw py::value_error("count must not be negative");
    WindowScan scan(affinity_in, piece_ids, window_pieces, self_terms_in, query_self_in, stride, skip_begin, skip_end,
                    window_weights);
    count = std::min(count, scan.windows);
    // Greedy choice needs at most this many of the nearest candidates:
    // each chosen window passes over fewer than 2 * span others.
    const int64_t span = std::min(ceil_div(std::max<int64_t>(separation, 1), stride), scan.windows + 1);
    const size_t needed = count == 0 ? 0 : static_cast<size_t>(std::min(count * 2 * span + 1, scan.windows));
    std::vector<Picked> chosen(scan.nq);
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        scan.nearest(std::vector<size_t>(scan.nq, needed), std::vector<WindowScan::Spans>(scan.nq),
                     [&](int64_t q, const std::vector<Nearest::Item>& candidates, size_t settled, bool) {
                         chosen[q] = choose(candidates, settled, count, stride,
                                            [&](int64_t a, int64_t b) { return std::llabs(a - b) < separation; },
                                            [&](int64_t p, int64_t) { return p + separation; });
                     });
    }
    return picked_lists(chosen);
}

namespace {

// Each window start's first (or last) grid step: per start, or from start
// begins[k] on steps[k] and one more per start up to the next begin.
class StartSteps {
public:
    StartSteps(const Steps& steps, const std::optional<Steps>& begins, int64_t starts, const char* name) {
        const std::string what = name;
        if (steps.ndim() != 1) throw py::value_error(what + " must be a 1-D array");
        values_ = steps.data();
        pieces_ = steps.shape(0);
        if (!begins) {
            if (pieces_ != starts)
                throw py::value_error("first_steps and last_steps must be 1-D arrays of " + std::to_string(starts) +
                                      " steps, one per window start");
            return;
        }
        if (begins->ndim() != 1 || begins->shape(0) != pieces_)
            throw py::value_error(what + "_starts must be a 1-D array of one start per step");
        begins_ = begins->data();
        bool ok = pieces_ > 0 ? begins_[0] == 0 && begins_[pieces_ - 1] < starts : starts == 0;
        for (int64_t k = 1; ok && k < pieces_; ++k) ok = begins_[k] > begins_[k - 1];
        if (!ok)
            throw py::value_error(what + "_starts must rise from 0 and stay below the " + std::to_string(starts) +
                                  " window starts");
        // Each step counts on from its start to the next: never past the largest int64.
        for (int64_t k = 0, last_step; k < pieces_; ++k)
            if (__builtin_add_overflow(values_[k], (k + 1 < pieces_ ? begins_[k + 1] : starts) - 1 - begins_[k],
                                       &last_step))
                throw py::value_error(what + "s: step " + std::to_string(values_[k]) + " at start " +
                                      std::to_string(begins_[k]) + " counts past the largest 64-bit integer");
    }

    int64_t operator()(int64_t s) const {
        if (!begins_) return values_[s];
        const int64_t k = std::upper_bound(begins_, begins_ + pieces_, s) - begins_ - 1;
        return values_[k] + (s - begins_[k]);
    }

    bool non_decreasing() const {
        for (int64_t k = 1; k < pieces_; ++k) {
            const int64_t before = begins_ ? values_[k - 1] + (begins_[k] - 1 - begins_[k - 1]) : values_[k - 1];
            if (values_[k] < before) return false;
        }
        return true;
    }

private:
    const int64_t* values_ = nullptr;
    const int64_t* begins_ = nullptr;
    int64_t pieces_ = 0;
};

// The first index from `i` on where before(at(index)) no longer holds, for
// `before` true on a prefix of [i, n): a gallop, then a bisection.
template <class At, class Before>
int64_t first_not_before(const At& at, int64_t n, int64_t i, Before before) {
    if (i >= n || !before(at(i))) return i;
    int64_t step = 1, hi = i + 1;
    while (hi < n && before(at(hi))) i = hi, step *= 2, hi = i + step;
    int64_t lo = i + 1, end = std::min(hi, n);  // before holds below lo, fails at end (or end is n)
    while (lo < end) {
        const int64_t mid = lo + (end - lo) / 2;
        if (before(at(mid)))
            lo = mid + 1;
        else
            end = mid;
    }
    return lo;
}

// At least the most windows of a scan that the steps of one window meet,
// besides itself, when first and last steps never decrease. Then the
// windows meeting window s are the starts from the first whose last step
// reaches first(s) to the last whose first step is within last(s); each
// block of windows is bounded at once, from its first window's first start
// to its last window's last: at most the block's width above the most of
// any of its windows.
int64_t windows_met_bound(const WindowScan& scan, const StartSteps& first, const StartSteps& last) {
    constexpr int64_t kBlock = 16;
    const int64_t starts = scan.starts, stride = scan.stride, blocks = ceil_div(scan.windows, kBlock);
    std::atomic<int64_t> most{0};
    parallel_for(blocks, balanced_chunk(blocks, 64), [&](int64_t lo, int64_t hi, int64_t) {
        int64_t from = 0, to = 0, chunk_most = 0;
        for (int64_t k = lo; k < hi; ++k) {
            const int64_t a = k * kBlock * stride, b = (std::min((k + 1) * kBlock, scan.windows) - 1) * stride;
            const int64_t first_a = first(a), last_b = last(b);
            from = first_not_before(last, starts, from, [&](int64_t step) { return step < first_a; });
            to = first_not_before(first, starts, std::max(to, from), [&](int64_t step) { return step <= last_b; });
            chunk_most = std::max(chunk_most, ceil_div(to, stride) - ceil_div(from, stride));
        }
        pyext::raise_to(most, chunk_most);
    });
    return most.load();
}

}  // namespace

// The nearest distinct moments of a history for each of several queries (see
// WindowScan): window starts s cover the grid steps first(s) .. last(s)
// (StartSteps). The `count` nearest windows are chosen greedily, nearest
// first, passing over a window whose steps meet those of one already chosen.
// Returns per query (starts, squared MMDs) in rank order; equal distances
// rank the earlier start first. `candidates`: the most runs of windows kept
// at once over all queries (None: as many as the choice may need);
// same_terms/same_queries: see WindowScan::same_pieces.
py::list nearest_moments(const Doubles& affinity_in, const PieceIds& piece_ids, int64_t window_pieces,
                         const Doubles& self_terms_in, const Doubles& query_self_in, int64_t stride, int64_t skip_begin,
                         int64_t skip_end, int64_t count, const Steps& first_steps_in, const Steps& last_steps_in,
                         const std::optional<Doubles>& window_weights, const std::optional<Steps>& repeats,
                         const std::optional<Steps>& window_runs, const std::optional<Steps>& first_step_starts,
                         const std::optional<Steps>& last_step_starts, const std::optional<int64_t>& candidates,
                         const std::optional<Steps>& same_terms, const std::optional<Steps>& same_queries) {
    if (count < 0) throw py::value_error("count must not be negative");
    if (candidates && *candidates < 1) throw py::value_error("candidates must be at least 1");
    WindowScan scan(affinity_in, piece_ids, window_pieces, self_terms_in, query_self_in, stride, skip_begin, skip_end,
                    window_weights, repeats, window_runs);
    scan.same_pieces(same_terms, same_queries);
    const StartSteps first(first_steps_in, first_step_starts, scan.starts, "first_step");
    const StartSteps last(last_steps_in, last_step_starts, scan.starts, "last_step");
    count = std::min(count, scan.windows);
    std::vector<Picked> chosen(scan.nq);
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        // Every window the greedy choice passes over meets one it chose
        // before, so it reaches its count within count * (1 + most met) of
        // the nearest. (A step that holds many alerts makes many windows meet.)
        int64_t enough = 0;
        if (count > 0) {
            const int64_t met = windows_met_bound(scan, first, last);
            enough = met + 1 >= ceil_div(scan.windows, count) ? scan.windows : count * (met + 1);
        }
        // With steps in order, the windows that meet window p are the starts
        // between two bounds, and those from s on end where the first steps
        // pass p's last.
        const bool in_order = first.non_decreasing() && last.non_decreasing();
        auto meet = [&](int64_t a, int64_t b) { return first(b) <= last(a) && last(b) >= first(a); };
        auto past = [&](int64_t p, int64_t s) {
            if (!in_order) return s + 1;
            const int64_t last_p = last(p);
            return first_not_before(first, scan.starts, s + 1, [&](int64_t step) { return step <= last_p; });
        };
        // The windows (by number) that meet those chosen: never chosen after them.
        auto met_by = [&](const Picked& picked) {
            WindowScan::Spans spans;
            for (const auto& [value, p] : picked) {
                const int64_t first_p = first(p), last_p = last(p);
                const int64_t from =
                    first_not_before(last, scan.starts, 0, [&](int64_t step) { return step < first_p; });
                const int64_t to =
                    first_not_before(first, scan.starts, from, [&](int64_t step) { return step <= last_p; });
                spans.emplace_back(ceil_div(from, stride), ceil_div(to, stride));
            }
            std::sort(spans.begin(), spans.end());
            WindowScan::Spans merged;
            for (const auto& span : spans)
                if (!merged.empty() && span.first <= merged.back().second)
                    merged.back().second = std::max(merged.back().second, span.second);
                else
                    merged.push_back(span);
            return merged;
        };
        // Memory holds at most `candidates` runs of windows: a query that
        // needs more finds them in several scans, each passing over the
        // windows that meet those chosen in the scans before. Steps out of
        // order (never those of a laid-out history) have no such bounds:
        // then every window is a candidate of a second scan.
        int64_t each = enough;
        if (candidates && in_order) each = std::min(enough, std::max(count, *candidates / std::max<int64_t>(scan.nq, 1)));
        std::vector<size_t> needed(scan.nq, static_cast<size_t>(each));
        std::vector<WindowScan::Spans> excluded(scan.nq);
        while (std::any_of(needed.begin(), needed.end(), [](size_t n) { return n > 0; })) {
            const std::vector<size_t> asked = needed;
            scan.nearest(asked, excluded, [&](int64_t q, const std::vector<Nearest::Item>& found, size_t settled,
                                              bool all) {
                chosen[q] = choose(found, settled, count, stride, meet, past, std::move(chosen[q]));
                if (static_cast<int64_t>(chosen[q].size()) >= count || all) {
                    needed[q] = 0;
                } else if (!in_order) {
                    chosen[q].clear();
                    needed[q] = static_cast<size_t>(scan.windows);
                } else {
                    excluded[q] = met_by(chosen[q]);
                }
            });
        }
    }
    return picked_lists(chosen);
}

}  // namespace mmd
