// What the window loops share: sums kept exactly as they slide, and the
// chunks the loops are split in.
#pragma once

#include <immintrin.h>
#include <worker_pool.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inputs.h"

namespace mmd {

// Runs of windows (or entries) per chunk of the window loops, or more for
// long windows (run_chunk, StartChunks). Chunks change no result: the sums
// are exact (FixedPoint).
constexpr int64_t kWindowBlock = 4096;

// Sums over sliding windows kept in fixed point: each value a whole number
// of units (a power of two, so that no sum of at most `bound` reaches 2^62
// of them), added and subtracted exactly. So a window's sum depends on the
// values it holds alone, never on the slide that led to it nor on the
// chunks or the cores: windows of the same pieces get the very same sums,
// and one whose values all are 0 a sum of 0. Rounding each value to a unit
// costs far less than the rounding of a sum in double precision.
class FixedPoint {
public:
    // Sums of at most `bound` below 2^bits units.
    explicit FixedPoint(double bound, int bits = 62) {
        int exponent = 1024;
        if (std::isfinite(bound)) {
            if (bound > 0) std::frexp(bound, &exponent);  // bound < 2^exponent
            else exponent = 0;
        }
        to_units_ = std::ldexp(1.0, bits - exponent);
        unit_ = std::ldexp(1.0, exponent - bits);
    }

    // The factor that takes a value to units (a power of two).
    double to_units() const { return to_units_; }

    // A value (at most the bound in magnitude) in units, rounded to nearest.
    int64_t units(double value) const { return _mm_cvtsd_si64(_mm_set_sd(value * to_units_)); }

    // As units(), but a value above 0 is at least one unit: a weight that
    // counts stays counted.
    int64_t units_counted(double value) const { return value > 0 ? std::max<int64_t>(1, units(value)) : 0; }

    double value(int64_t units) const { return static_cast<double>(units) * unit_; }

private:
    double to_units_ = 1.0, unit_ = 1.0;
};

// The running totals of counts that must each be at least 1 and add up to
// at most `most`, summed on all cores (a search's million entries each
// time): ends[i] = counts[0] + ... + counts[i]; `below_one`: the first
// count below 1 (-1: none); `beyond`: whether the counts pass `most`.
struct RunningTotals {
    std::vector<int64_t> ends;
    int64_t below_one = -1;
    bool beyond = false;

    RunningTotals(const int64_t* counts, int64_t n, int64_t most);
};

// A piece sequence as entries: entry e is the piece ids[e] at ends[e - 1] ..
// ends[e] - 1 (a quiet run is one entry, however long). Without repeats
// each entry is one position.
struct Entries {
    const int32_t* ids = nullptr;
    std::vector<int64_t> ends;
    int64_t length = 0;  // positions

    Entries(const int32_t* ids_in, int64_t entries, const int64_t* repeats);

    int64_t count() const { return static_cast<int64_t>(ends.size()); }
    // The entry holding a position.
    int64_t entry_of(int64_t position) const {
        return std::upper_bound(ends.begin(), ends.end(), position) - ends.begin();
    }
    // Window starts of windows of m pieces.
    int64_t starts(int64_t m) const { return std::max<int64_t>(0, length - m + 1); }
};

// A position of a sequence and the entry holding it, moved forward only.
class Cursor {
public:
    Cursor(const Entries& seq, int64_t position) : seq_(&seq), position_(position), entry_(seq.entry_of(position)) {}
    int64_t position() const { return position_; }
    int32_t id() const { return seq_->ids[entry_]; }
    // Positions from here to the end of the entry.
    int64_t left() const { return seq_->ends[entry_] - position_; }
    void advance(int64_t k) {
        position_ += k;
        while (entry_ < seq_->count() && seq_->ends[entry_] <= position_) ++entry_;
    }

private:
    const Entries* seq_;
    int64_t position_, entry_;
};

// Calls fill(id, k) for each piece of the window of m pieces from start s,
// k: its positions in the window.
template <class Fill>
void fill_window(const Entries& seq, int64_t s, int64_t m, Fill fill) {
    for (Cursor c(seq, s); c.position() < s + m;) {
        const int64_t k = std::min(c.left(), s + m - c.position());
        fill(c.id(), k);
        c.advance(k);
    }
}

// Starts of windows of m pieces in chunks for the window loops, chosen by
// the sequence alone (so never by the core count): each chunk spans the
// starts of about `per` entries, and at least a window's length of them,
// since a chunk's first window is filled in whole.
class StartChunks {
public:
    StartChunks(const Entries& seq, int64_t m) : seq_(&seq), starts_(seq.starts(m)) {
        const int64_t n = seq.count();
        // Entries in a window, on average.
        const double per_window = seq.length == 0 ? 0.0
                                                  : static_cast<double>(n) * static_cast<double>(m) /
                                                        static_cast<double>(seq.length);
        per_ = std::max<int64_t>(kWindowBlock, static_cast<int64_t>(std::ceil(per_window)));
        // Chunks that begin at or past the last start hold nothing.
        count_ = starts_ == 0 ? 0 : std::min(pyext::ceil_div(n, per_), seq.entry_of(starts_ - 1) / per_ + 1);
    }

    int64_t count() const { return count_; }
    // The starts [first, end) of chunk k.
    std::pair<int64_t, int64_t> operator[](int64_t k) const { return {begin(k), begin(k + 1)}; }

private:
    int64_t begin(int64_t k) const {
        if (k >= count_) return starts_;
        const int64_t e = k * per_;
        return e == 0 ? 0 : std::min(seq_->ends[e - 1], starts_);
    }

    const Entries* seq_;
    int64_t starts_, per_ = kWindowBlock, count_ = 0;
};

// The runs of window starts over which the terms a window loop takes per
// window (self terms, total weights) stay the same: given by where each
// ends, one run per start, or one run of all starts (no terms, or terms
// that change only where the marked pieces do).
class TermRuns {
public:
    static TermRuns per_start() { return TermRuns(true); }
    static TermRuns one() { return TermRuns(false); }
    // ends: the start after the last of each run, rising to the starts' end.
    explicit TermRuns(std::vector<int64_t> ends) : ends_(std::move(ends)) {}

    // The run holding start s.
    int64_t of(int64_t s) const {
        if (!ends_.empty()) return std::upper_bound(ends_.begin(), ends_.end(), s) - ends_.begin();
        return per_start_ ? s : 0;
    }
    // The start after the last of run t.
    int64_t end(int64_t t) const {
        if (!ends_.empty()) return ends_[t];
        return per_start_ ? t + 1 : std::numeric_limits<int64_t>::max();
    }

private:
    explicit TermRuns(bool per_start) : per_start_(per_start) {}

    std::vector<int64_t> ends_;
    bool per_start_ = false;
};

// Steps the windows of m pieces over the starts [first, end) run by run.
// Within a run the window keeps the marked pieces it holds (between two
// runs a marked piece enters or leaves in place of another piece), and so
// gets the same sums over them, and it stays within one run of `terms`.
// Calls fill(id, k) for each piece of the window at `first` (k: its
// positions), then visit(a, b, t) for each run [a, b) of starts with the
// run of terms t it lies in, and between one run and the next
// change(leaving id, entering id). Runs are found as the window slides, so
// a quiet stretch costs its entries, not its positions.
template <class Fill, class Visit, class Change>
void slide_windows(const Entries& seq, int64_t m, const std::vector<char>& marked, const TermRuns& terms,
                   int64_t first, int64_t end, Fill fill, Visit visit, Change change) {
    if (first >= end) return;
    fill_window(seq, first, m, fill);
    // back: the first piece of the window at the run's last start; front:
    // the piece after that window. Sliding on leaves the one, enters the other.
    Cursor back(seq, first), front(seq, first + m);
    for (int64_t a = first, term = terms.of(first); a < end;) {
        const int64_t limit = std::min(end, terms.end(term));
        int64_t b = a + 1;
        while (b < limit) {
            const int32_t out = back.id(), in = front.id();
            if (out != in && (marked[out] || marked[in])) break;
            const int64_t k = std::min({back.left(), front.left(), limit - b});
            back.advance(k);
            front.advance(k);
            b += k;
        }
        visit(a, b, term);
        if (b < end) {
            change(back.id(), front.id());
            back.advance(1);
            front.advance(1);
        }
        a = b;
        while (terms.end(term) <= a) ++term;
    }
}

// Runs of window starts over which a window of m pieces keeps the marked
// pieces it holds (as slide_windows steps them): their lengths, in order.
// Each run's windows hold the same marked pieces, so they get the same
// terms, and the window loops step from run to run, not from start to start.
std::vector<int64_t> window_runs(const Entries& seq, int64_t m, const std::vector<char>& marked);

// Runs of starts as the loops take them: the start each run begins at.
struct StartRuns {
    std::vector<int64_t> begins;  // one more than the runs: the last is the starts' end
    explicit StartRuns(const std::vector<int64_t>& lengths);
    int64_t count() const { return static_cast<int64_t>(begins.size()) - 1; }
};

// Runs per chunk of a loop over runs: a chunk's first window is filled in
// whole, so a chunk spans about a window's length of starts or more.
inline int64_t run_chunk(const StartRuns& runs, int64_t m) {
    const int64_t starts = runs.begins.back();
    if (starts == 0) return kWindowBlock;
    const double per_window = static_cast<double>(runs.count()) * static_cast<double>(m) / static_cast<double>(starts);
    return std::max<int64_t>(kWindowBlock, static_cast<int64_t>(std::ceil(per_window)));
}

// For runs [lo, hi): the window at run lo filled in by fill_window, then visit(r) for each run and, between one run and the
// next, change(leaving id, entering id).
template <class Fill, class Visit, class Change>
void slide_runs(const Entries& seq, int64_t m, const StartRuns& runs, int64_t lo, int64_t hi, Fill fill, Visit visit,
                Change change) {
    if (lo >= hi) return;
    fill_window(seq, runs.begins[lo], m, fill);
    // The piece leaving and the one entering after the run's last start.
    Cursor leaving(seq, runs.begins[lo]), entering(seq, runs.begins[lo] + m);
    for (int64_t r = lo; r < hi; ++r) {
        visit(r);
        if (r + 1 < hi) {
            const int64_t last = runs.begins[r + 1] - 1;
            leaving.advance(last - leaving.position());
            entering.advance(last + m - entering.position());
            change(leaving.id(), entering.id());
        }
    }
}

// The most positions of any window of m positions whose id is marked.
int64_t most_marked(const Entries& seq, int64_t m, const std::vector<char>& marked);

// Entries from Python: piece ids and, optionally, their repeats (each at
// least 1); ValueError naming what is wrong.
// `distinct`: the ids' bound, `outside`: what the message says of an id not below it.
Entries entries_of(const PieceIds& ids, const std::optional<Steps>& repeats, int64_t distinct,
                   const std::string& outside);

inline std::string outside_the(int64_t distinct, const char* what) {
    return "is outside the " + std::to_string(distinct) + " " + what;
}

}  // namespace mmd
