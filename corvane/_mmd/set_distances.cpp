// Distances between whole sets of embeddings, and the affinities between a
// history's pieces and weighted query sets that the window scan sums.
#include <worker_pool.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>
#include <string>

#include "mmd.h"

namespace mmd {

using pyext::balanced_chunk;
using pyext::ceil_div;
using pyext::parallel_for;
using pyext::workers_for;

py::array_t<double> rbf_gram(const Embeddings& x_in, const Embeddings& y_in, const std::vector<double>& alphas) {
    Kernel kernel(alphas);
    Matrix x = matrix(x_in, "x"), y = matrix(y_in, "y");
    same_width(x, y, "rbf_gram");
    py::array_t<double> out({x.rows, y.rows});
    double* o = out.mutable_data();
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        parallel_for(x.rows, balanced_chunk(x.rows, y.rows * x.cols), [&](int64_t lo, int64_t hi, int64_t) {
            for (int64_t i = lo; i < hi; ++i)
                kernel_row(kernel, x.row(i), y, 0, y.rows, o + i * y.rows);
        });
    }
    return out;
}

namespace {

// Mean of k over all pairs of a and b (a == b: all ordered pairs of one set).
double mean_kernel(const Kernel& kernel, const Matrix& a, const Matrix& b, bool same) {
    std::vector<double> rows(a.rows, 0.0);
    parallel_for(a.rows, balanced_chunk(a.rows, b.rows * a.cols), [&](int64_t lo, int64_t hi, int64_t) {
        std::vector<double> k(b.rows);
        for (int64_t i = lo; i < hi; ++i) {
            double s = 0;
            if (same) {
                kernel_row(kernel, a.row(i), b, i + 1, b.rows - i - 1, k.data());
                for (int64_t j = 0; j < b.rows - i - 1; ++j) s += k[j];
                s = 2 * s + kernel.self();
            } else {
                kernel_row(kernel, a.row(i), b, 0, b.rows, k.data());
                for (int64_t j = 0; j < b.rows; ++j) s += k[j];
            }
            rows[i] = s;
        }
    });
    double total = 0;
    for (double r : rows) total += r;  // in row order, so the result does not depend on the core count
    return total / (static_cast<double>(a.rows) * static_cast<double>(b.rows));
}

}  // namespace

double mmd2(const Embeddings& x_in, const Embeddings& y_in, const std::vector<double>& alphas) {
    Kernel kernel(alphas);
    Matrix x = matrix(x_in, "x"), y = matrix(y_in, "y");
    same_width(x, y, "mmd2");
    if (x.rows == 0 || y.rows == 0) throw py::value_error("mmd2: both sets need at least one embedding");
    pyext::LongCall call;
    pyext::WithoutGil unlocked;
    return mean_kernel(kernel, x, x, true) + mean_kernel(kernel, y, y, true) - 2 * mean_kernel(kernel, x, y, false);
}

// affinity[u, q] = w[u] * sum over j of weights[q, j] * k(history[u], queries[j]):
// with weights[q] the share of each distinct piece in query q, the mean kernel
// between history piece u and query q's pieces, times the weight w[u] of
// history piece u (1 without piece_weights).
//
// Blocks of history rows, one block at a time per thread: the squared
// distances as |h|^2 + |x|^2 - 2 h.x (the products as one matrix product),
// the kernels in four lanes, and the weighted sums as a second product. The
// expanded form loses the digits that |h|^2 and |x|^2 share, so a distance
// that comes out small beside them is taken again from the differences:
// pieces equal to a query piece are at distance 0 exactly, near ones at their
// exact distance.
constexpr int64_t kHistoryBlock = 128;

namespace {

bool overlap(const py::array& a, const py::array& b) {
    const auto* a0 = static_cast<const char*>(a.data());
    const auto* b0 = static_cast<const char*>(b.data());
    return a.nbytes() > 0 && b.nbytes() > 0 && a0 < b0 + b.nbytes() && b0 < a0 + a.nbytes();
}

// The array the affinities go to: `out` when given (a search reuses one, as
// a fresh array of this size costs the kernel's zeroing of every page),
// checked to be float64, in C order, writeable, of their shape and apart
// from the inputs; else a new one.
py::array_t<double> affinity_array(const std::optional<py::array>& out, int64_t rows, int64_t nq,
                                   std::initializer_list<const py::array*> inputs) {
    if (!out) return py::array_t<double>({rows, nq});
    if (!py::isinstance<py::array_t<double, py::array::c_style>>(*out))
        throw py::type_error("out must be a float64 array in C order");
    if (!out->writeable()) throw py::value_error("out must be writeable");
    if (out->ndim() != 2 || out->shape(0) != rows || out->shape(1) != nq)
        throw py::value_error("out must be of shape (" + std::to_string(rows) + ", " + std::to_string(nq) + ")");
    for (const py::array* input : inputs)
        if (input && overlap(*out, *input)) throw py::value_error("out must not share memory with an input");
    return py::reinterpret_borrow<py::array_t<double>>(*out);
}

}  // namespace

py::array_t<double> query_affinity(const Embeddings& history_in, const Embeddings& queries_in, const Doubles& weights_in,
                                   const std::vector<double>& alphas, const std::optional<Doubles>& piece_weights,
                                   const std::optional<py::array>& out_in) {
    Kernel kernel(alphas);
    Matrix history = shape_of(history_in, "history"), queries = matrix(queries_in, "queries");
    const PieceWeights history_weights(piece_weights, history.rows);
    same_width(history, queries, "query_affinity");
    if (weights_in.ndim() != 2 || weights_in.shape(1) != queries.rows)
        throw py::value_error("weights must be a 2-D array (queries, " + std::to_string(queries.rows) + " distinct pieces)");
    const int64_t nq = weights_in.shape(0), nj = queries.rows, d = history.cols, rows = history.rows;
    // An affinity is at most a history piece's weight times its query's
    // weights' magnitudes, times k <= the number of kernels.
    const double widest = widest_row(weights_in, "weights") * kernel.self();
    within_doubles(widest, "weights: the sum of a query's weights times the " +
                               std::to_string(kernel.widths.alphas.size()) + " kernels");
    within_doubles(widest * history_weights.largest, "piece_weights: an affinity (the heaviest piece's weight times "
                                                     "the widest query's weights)");
    const double* weights = weights_in.data();
    py::array_t<double> out = affinity_array(out_in, rows, nq,
                                             {&history_in, &queries_in, &weights_in, piece_weights ? &*piece_weights : nullptr});
    double* o = out.mutable_data();
    if (nq == 0 || nj == 0) {
        matrix(history_in, "history");
        std::fill(o, o + rows * nq, 0.0);
        return out;
    }
    pyext::LongCall call;
    pyext::WithoutGil unlocked;
    // Queries as columns in double precision, padded to whole tiles with zeros.
    const int64_t njp = round_up(nj, kLaneWidth), nqp = round_up(nq, kLaneWidth);
    std::vector<double> x(nj * d), xn(njp, 0.0), xt(d * njp, 0.0), wt(nj * nqp, 0.0);
    load_rows(queries.data, nj, d, x.data(), xn.data());
    for (int64_t j = 0; j < nj; ++j) {
        for (int64_t k = 0; k < d; ++k) xt[k * njp + j] = x[j * d + k];
        for (int64_t q = 0; q < nq; ++q) wt[j * nqp + q] = weights[q * nj + j];
    }

    struct Scratch {
        std::vector<double> h, hn, d2, k, sums;
    };
    const int64_t workers = workers_for(rows, kHistoryBlock);
    std::vector<Scratch> scratch(workers);
    std::atomic<bool> finite{true};
    parallel_for(rows, kHistoryBlock, workers, [&](int64_t lo, int64_t hi, int64_t worker) {
        Scratch& s = scratch[worker];
        const int64_t n = hi - lo, np = round_up(n, kTileRows);
        if (s.h.empty()) {  // padding rows stay zero
            s.h.resize(kHistoryBlock * d, 0.0);
            s.hn.resize(kHistoryBlock, 0.0);
            s.d2.resize(kHistoryBlock * njp);
            s.k.resize(kHistoryBlock * njp);
            s.sums.resize(kHistoryBlock * nqp);
        }
        load_rows(history.row(lo), n, d, s.h.data(), s.hn.data());
        if (!std::all_of(s.hn.begin(), s.hn.begin() + n, [](double v) { return std::isfinite(v); })) {
            finite = false;
            return;
        }
        if (n < np) {  // a short last block: its padding rows again zero
            std::fill(s.h.begin() + n * d, s.h.begin() + np * d, 0.0);
            std::fill(s.hn.begin() + n, s.hn.begin() + np, 0.0);
        }
        multiply(s.h.data(), d, np, d, xt.data(), njp, s.d2.data());
        for (int64_t r = 0; r < np; ++r) {
            double* d2 = s.d2.data() + r * njp;
            if (!expand(d2, s.hn[r], xn.data(), njp) || r >= n) continue;
            for (int64_t j = 0; j < nj; ++j)
                if (expanded_too_small(d2[j], s.hn[r], xn[j]))
                    d2[j] = squared_distance(history.row(lo + r), queries.row(j), d);
        }
        kernel_values(s.d2.data(), np * njp, kernel.widths, s.k.data());
        multiply(s.k.data(), njp, np, nj, wt.data(), nqp, s.sums.data());
        for (int64_t r = 0; r < n; ++r) {
            const double w = history_weights[lo + r];
            for (int64_t q = 0; q < nq; ++q) o[(lo + r) * nq + q] = w * s.sums[r * nqp + q];
        }
    });
    if (!finite) not_finite("history");
    return out;
}

}  // namespace mmd
