// Kernel two-sample distances between sets of embeddings, and the sliding
// window loops of the windowed embedding search: the maximum mean
// discrepancy (MMD) with a sum of RBF kernels
//
//     k(x, y) = sum over alphas a of exp(-a * |x - y|^2),
//
// in its biased (V-statistic) form, which is the squared distance between the
// two sets' mean embeddings in the kernel's feature space and so never below
// zero. Every loop runs with the GIL released (through the helper layer, so
// a daemon thread in here cannot abort the interpreter's exit), split over
// the cores this process may use. Embeddings are read in single precision; distances and
// sums are computed in double precision.
#include <pyext.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using Embeddings = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
// Only safe casts into the piece ids: a wider integer is refused, not truncated.
using PieceIds = py::array_t<int32_t, py::array::c_style>;

// ------------------------------------------------------------------ threads

int usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs body(lo, hi) over [0, n) in contiguous chunks of at least `grain`
// items, one per core. When no thread can be started the rest runs here.
// Callers size `grain` so that a chunk is worth a thread (about
// kChunkWork elementary steps): small jobs stay on the calling thread.
constexpr int64_t kChunkWork = 1 << 18;

int64_t grain_for(int64_t work_per_item) { return std::max<int64_t>(1, kChunkWork / std::max<int64_t>(work_per_item, 1)); }

template <class Body>
void parallel_for(int64_t n, int64_t grain, Body body) {
    if (n <= 0) return;
    int64_t chunks = std::min<int64_t>(usable_cores(), (n + grain - 1) / std::max<int64_t>(grain, 1));
    if (chunks <= 1) {
        body(int64_t{0}, n);
        return;
    }
    int64_t size = (n + chunks - 1) / chunks;
    std::vector<std::thread> threads;
    int64_t lo = 0;
    try {
        for (; lo + size < n; lo += size) {
            int64_t hi = lo + size;
            threads.emplace_back([&body, lo, hi] { body(lo, hi); });
        }
    } catch (const std::exception&) {
        // Out of threads: this thread takes over what was not handed out.
    }
    body(lo, n);
    for (auto& t : threads) t.join();
}

// ------------------------------------------------------------------ inputs

struct Matrix {
    const float* data;
    int64_t rows, cols;
    const float* row(int64_t i) const { return data + i * cols; }
};

Matrix matrix(const Embeddings& a, const char* name) {
    if (a.ndim() != 2) throw py::value_error(std::string(name) + " must be a 2-D array (items, dimensions)");
    Matrix m{a.data(), a.shape(0), a.shape(1)};
    for (int64_t i = 0; i < m.rows * m.cols; ++i)
        if (!std::isfinite(m.data[i])) throw py::value_error(std::string(name) + " holds a value that is not finite");
    return m;
}

void same_width(const Matrix& a, const Matrix& b, const char* what) {
    if (a.cols != b.cols)
        throw py::value_error(std::string(what) + ": embeddings of different dimensions (" + std::to_string(a.cols) +
                              " and " + std::to_string(b.cols) + ")");
}

const double* vector_of(const Doubles& a, int64_t size, const char* name) {
    if (a.ndim() != 1 || a.shape(0) != size)
        throw py::value_error(std::string(name) + " must be a 1-D array of " + std::to_string(size) + " values");
    return a.data();
}

// The sum of RBF kernels, one per alpha (its inverse squared width).
struct Kernel {
    std::vector<double> alphas;

    explicit Kernel(const std::vector<double>& given) : alphas(given) {
        if (alphas.empty()) throw py::value_error("alphas: at least one kernel width is needed");
        for (double a : alphas)
            if (!(std::isfinite(a) && a > 0)) throw py::value_error("alphas must be finite and positive, got " + std::to_string(a));
    }

    // k(x, x): every kernel is 1 at distance 0.
    double self() const { return static_cast<double>(alphas.size()); }

    double operator()(const float* x, const float* y, int64_t d) const {
        double s = squared_distance(x, y, d);
        double v = 0;
        for (double a : alphas) v += std::exp(-a * s);
        return v;
    }

    // Eight independent partial sums: one running sum would make every
    // addition wait for the one before it.
    static double squared_distance(const float* x, const float* y, int64_t d) {
        double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int64_t k = 0;
        for (; k + 8 <= d; k += 8)
            for (int l = 0; l < 8; ++l) {
                double t = static_cast<double>(x[k + l]) - static_cast<double>(y[k + l]);
                part[l] += t * t;
            }
        for (; k < d; ++k) {
            double t = static_cast<double>(x[k]) - static_cast<double>(y[k]);
            part[0] += t * t;
        }
        return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
    }
};

// out[j] = k(x, rows[first + j]) for j < count: the loop every set
// distance runs. Built twice, for AVX2 machines and any x86-64; the loader
// picks the one the processor runs.
__attribute__((target_clones("arch=haswell", "default")))
void kernel_row(const Kernel& kernel, const float* x, const Matrix& rows, int64_t first, int64_t count, double* out) {
    for (int64_t j = 0; j < count; ++j) out[j] = Kernel::squared_distance(x, rows.row(first + j), rows.cols);
    for (int64_t j = 0; j < count; ++j) {
        double v = 0;
        for (double a : kernel.alphas) v += std::exp(-a * out[j]);
        out[j] = v;
    }
}

// ------------------------------------------------------------------ set distances

py::array_t<double> rbf_gram(const Embeddings& x_in, const Embeddings& y_in, const std::vector<double>& alphas) {
    Kernel kernel(alphas);
    Matrix x = matrix(x_in, "x"), y = matrix(y_in, "y");
    same_width(x, y, "rbf_gram");
    py::array_t<double> out({x.rows, y.rows});
    double* o = out.mutable_data();
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        parallel_for(x.rows, grain_for(y.rows * x.cols), [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i)
                kernel_row(kernel, x.row(i), y, 0, y.rows, o + i * y.rows);
        });
    }
    return out;
}

// Mean of k over all pairs of a and b (a == b: all ordered pairs of one set).
double mean_kernel(const Kernel& kernel, const Matrix& a, const Matrix& b, bool same) {
    std::vector<double> rows(a.rows, 0.0);
    parallel_for(a.rows, grain_for(b.rows * a.cols), [&](int64_t lo, int64_t hi) {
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

double mmd2(const Embeddings& x_in, const Embeddings& y_in, const std::vector<double>& alphas) {
    Kernel kernel(alphas);
    Matrix x = matrix(x_in, "x"), y = matrix(y_in, "y");
    same_width(x, y, "mmd2");
    if (x.rows == 0 || y.rows == 0) throw py::value_error("mmd2: both sets need at least one embedding");
    pyext::LongCall call;
    pyext::WithoutGil unlocked;
    return mean_kernel(kernel, x, x, true) + mean_kernel(kernel, y, y, true) - 2 * mean_kernel(kernel, x, y, false);
}

// affinity[u, q] = sum over j of weights[q, j] * k(history[u], queries[j]):
// with weights[q] the share of each distinct piece in query q, the mean kernel
// between history piece u and query q's pieces.
py::array_t<double> query_affinity(const Embeddings& history_in, const Embeddings& queries_in, const Doubles& weights_in,
                                   const std::vector<double>& alphas) {
    Kernel kernel(alphas);
    Matrix history = matrix(history_in, "history"), queries = matrix(queries_in, "queries");
    same_width(history, queries, "query_affinity");
    if (weights_in.ndim() != 2 || weights_in.shape(1) != queries.rows)
        throw py::value_error("weights must be a 2-D array (queries, " + std::to_string(queries.rows) + " distinct pieces)");
    const int64_t nq = weights_in.shape(0), nj = queries.rows;
    const double* weights = weights_in.data();
    py::array_t<double> out({history.rows, nq});
    double* o = out.mutable_data();
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        parallel_for(history.rows, grain_for(nj * (history.cols + nq)), [&](int64_t lo, int64_t hi) {
            std::vector<double> k(nj);
            for (int64_t u = lo; u < hi; ++u) {
                kernel_row(kernel, history.row(u), queries, 0, nj, k.data());
                for (int64_t q = 0; q < nq; ++q) {
                    double s = 0;
                    const double* w = weights + q * nj;
                    for (int64_t j = 0; j < nj; ++j) s += w[j] * k[j];
                    o[u * nq + q] = s;
                }
            }
        });
    }
    return out;
}

// ------------------------------------------------------------------ windows over a piece sequence

// A history: its distinct pieces' embeddings and, per position, which one.
struct PieceSequence {
    Matrix embeddings;
    const int32_t* ids;
    int64_t length;

    PieceSequence(const Embeddings& emb, const PieceIds& ids_in) : embeddings(matrix(emb, "embeddings")) {
        if (ids_in.ndim() != 1) throw py::value_error("piece_ids must be a 1-D array");
        ids = ids_in.data();
        length = ids_in.shape(0);
        for (int64_t i = 0; i < length; ++i)
            if (ids[i] < 0 || ids[i] >= embeddings.rows)
                throw py::value_error("piece_ids: id " + std::to_string(ids[i]) + " at position " + std::to_string(i) +
                                      " is outside the " + std::to_string(embeddings.rows) + " embeddings");
    }

    int64_t window_count(int64_t window_pieces) const {
        if (window_pieces < 1) throw py::value_error("window_pieces must be at least 1");
        return std::max<int64_t>(0, length - window_pieces + 1);
    }
};

// k between the pieces at two ids, with the shortcuts that matter in a sparse
// history: equal ids, and the most frequent piece (mostly "no alert").
struct PairKernel {
    const Kernel& kernel;
    const Matrix& emb;
    int32_t hot;
    std::vector<double> hot_row;

    PairKernel(const Kernel& k, const PieceSequence& seq) : kernel(k), emb(seq.embeddings), hot(-1) {
        if (emb.rows == 0 || seq.length == 0) return;
        std::vector<int64_t> counts(emb.rows, 0);
        for (int64_t i = 0; i < seq.length; ++i) ++counts[seq.ids[i]];
        hot = static_cast<int32_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
        hot_row.resize(emb.rows);
        parallel_for(emb.rows, grain_for(emb.cols), [&](int64_t lo, int64_t hi) {
            for (int64_t u = lo; u < hi; ++u) hot_row[u] = kernel(emb.row(hot), emb.row(u), emb.cols);
        });
    }

    double operator()(int32_t a, int32_t b) const {
        if (a == b) return kernel.self();
        if (a == hot) return hot_row[b];
        if (b == hot) return hot_row[a];
        return kernel(emb.row(a), emb.row(b), emb.cols);
    }
};

// self[s] = mean of k over all ordered pairs of pieces s .. s + m - 1.
py::array_t<double> window_self_terms(const Embeddings& embeddings, const PieceIds& piece_ids, int64_t window_pieces,
                                      const std::vector<double>& alphas) {
    Kernel kernel(alphas);
    PieceSequence seq(embeddings, piece_ids);
    const int64_t m = window_pieces, count = seq.window_count(m);
    py::array_t<double> out(count);
    double* o = out.mutable_data();
    pyext::LongCall call;
    pyext::WithoutGil unlocked;
    PairKernel k(kernel, seq);
    const int32_t* ids = seq.ids;
    const double scale = 1.0 / (static_cast<double>(m) * static_cast<double>(m));
    const int64_t emb_cost = std::max<int64_t>(seq.embeddings.cols / 4, 1);  // most pairs hit a shortcut
    // The sum over pairs slides: leaving piece s and entering piece s + m
    // each touch the m - 1 pieces they share the window with.
    parallel_for(count, std::max<int64_t>(grain_for(2 * m * emb_cost), 4 * m), [&](int64_t lo, int64_t hi) {
        double total = m * kernel.self();
        for (int64_t i = lo; i < lo + m; ++i)
            for (int64_t j = i + 1; j < lo + m; ++j) total += 2 * k(ids[i], ids[j]);
        o[lo] = total * scale;
        for (int64_t s = lo + 1; s < hi; ++s) {
            double leaving = 0, entering = 0;
            for (int64_t j = s; j < s + m - 1; ++j) {
                leaving += k(ids[s - 1], ids[j]);
                entering += k(ids[s + m - 1], ids[j]);
            }
            total += 2 * (entering - leaving);
            o[s] = total * scale;
        }
    });
    return out;
}

// The nearest windows of a history for each of several queries.
//
// Window w starts at piece s = w * stride and holds pieces s .. s + m - 1;
// its squared MMD to query q is
//     query_self[q] + self_terms[s] - 2 * mean over its pieces of affinity[id, q].
// Windows starting in [skip_begin, skip_end) take no part. For each query the
// `count` nearest windows are chosen greedily, nearest first, passing over a
// window that starts fewer than `separation` pieces from one already chosen
// (so overlapping windows do not crowd each other out). Returns per query
// (starts, squared MMDs) in rank order; equal distances rank the earlier start first.
py::list nearest_windows(const Doubles& affinity_in, const PieceIds& piece_ids, int64_t window_pieces,
                         const Doubles& self_terms_in, const Doubles& query_self_in, int64_t stride, int64_t skip_begin,
                         int64_t skip_end, int64_t count, int64_t separation) {
    if (affinity_in.ndim() != 2) throw py::value_error("affinity must be a 2-D array (distinct pieces, queries)");
    if (stride < 1) throw py::value_error("stride must be at least 1");
    if (count < 0) throw py::value_error("count must not be negative");
    const int64_t distinct = affinity_in.shape(0), nq = affinity_in.shape(1), m = window_pieces;
    if (piece_ids.ndim() != 1) throw py::value_error("piece_ids must be a 1-D array");
    const int64_t length = piece_ids.shape(0);
    const int32_t* ids = piece_ids.data();
    for (int64_t i = 0; i < length; ++i)
        if (ids[i] < 0 || ids[i] >= distinct)
            throw py::value_error("piece_ids: id " + std::to_string(ids[i]) + " at position " + std::to_string(i) +
                                  " has no row in affinity (" + std::to_string(distinct) + " rows)");
    if (m < 1) throw py::value_error("window_pieces must be at least 1");
    const int64_t starts = std::max<int64_t>(0, length - m + 1);
    const double* affinity = affinity_in.data();
    const double* self_terms = vector_of(self_terms_in, starts, "self_terms");
    const double* query_self = vector_of(query_self_in, nq, "query_self");
    const int64_t windows = starts == 0 ? 0 : (starts - 1) / stride + 1;
    count = std::min(count, windows);

    std::vector<double> mmd(static_cast<size_t>(nq * windows));  // [query][window]
    std::vector<std::vector<std::pair<double, int64_t>>> chosen(nq);
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        parallel_for(windows, std::max<int64_t>(grain_for(nq * std::min(stride, m)), 2 * m), [&](int64_t lo, int64_t hi) {
            std::vector<double> run(nq, 0.0);
            int64_t s = lo * stride;
            for (int64_t i = s; i < s + m; ++i)
                for (int64_t q = 0; q < nq; ++q) run[q] += affinity[ids[i] * nq + q];
            for (int64_t w = lo; w < hi; ++w) {
                if (w > lo) {
                    int64_t next = w * stride;
                    if (stride < m) {  // slide: drop the pieces left behind, add those entered
                        for (int64_t i = s; i < next; ++i)
                            for (int64_t q = 0; q < nq; ++q) run[q] += affinity[ids[i + m] * nq + q] - affinity[ids[i] * nq + q];
                    } else {
                        std::fill(run.begin(), run.end(), 0.0);
                        for (int64_t i = next; i < next + m; ++i)
                            for (int64_t q = 0; q < nq; ++q) run[q] += affinity[ids[i] * nq + q];
                    }
                    s = next;
                }
                for (int64_t q = 0; q < nq; ++q)
                    mmd[q * windows + w] = query_self[q] + self_terms[s] - 2 * run[q] / static_cast<double>(m);
            }
        });

        // Greedy choice needs at most this many of the nearest candidates:
        // each chosen window passes over fewer than 2 * span others.
        const int64_t span = (std::max<int64_t>(separation, 1) + stride - 1) / stride;
        parallel_for(nq, grain_for(windows * 4), [&](int64_t lo, int64_t hi) {
            for (int64_t q = lo; q < hi; ++q) {
                std::vector<std::pair<double, int64_t>> candidates;
                candidates.reserve(windows);
                for (int64_t w = 0; w < windows; ++w) {
                    int64_t start = w * stride;
                    if (start >= skip_begin && start < skip_end) continue;
                    candidates.emplace_back(mmd[q * windows + w], start);
                }
                size_t needed = static_cast<size_t>(std::min<int64_t>(count * 2 * span + 1, candidates.size()));
                std::nth_element(candidates.begin(), candidates.begin() + needed, candidates.end());
                std::sort(candidates.begin(), candidates.begin() + needed);
                auto& picked = chosen[q];
                for (size_t c = 0; c < needed && static_cast<int64_t>(picked.size()) < count; ++c) {
                    bool clear = true;
                    for (auto& p : picked)
                        if (std::llabs(p.second - candidates[c].second) < separation) clear = false;
                    if (clear) picked.push_back(candidates[c]);
                }
            }
        });
    }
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

PYEXT_MODULE(_mmd, "Kernel two-sample (MMD) distances between sets of embeddings and the windowed search loops.") {
    m.def("rbf_gram", &rbf_gram, py::arg("x"), py::arg("y"), py::arg("alphas"),
          "K[i, j] = sum over alphas a of exp(-a * |x[i] - y[j]|^2).");
    m.def("mmd2", &mmd2, py::arg("x"), py::arg("y"), py::arg("alphas"),
          "Squared maximum mean discrepancy (biased form) between the sets of rows of x and y.");
    m.def("query_affinity", &query_affinity, py::arg("history"), py::arg("queries"), py::arg("weights"),
          py::arg("alphas"),
          "A[u, q] = sum over j of weights[q, j] * k(history[u], queries[j]).");
    m.def("window_self_terms", &window_self_terms, py::arg("embeddings"), py::arg("piece_ids"),
          py::arg("window_pieces"), py::arg("alphas"),
          "Mean kernel over all pairs of pieces of each window of window_pieces consecutive pieces.");
    m.def("nearest_windows", &nearest_windows, py::arg("affinity"), py::arg("piece_ids"), py::arg("window_pieces"),
          py::arg("self_terms"), py::arg("query_self"), py::arg("stride"), py::arg("skip_begin"),
          py::arg("skip_end"), py::arg("count"), py::arg("separation"),
          "The `count` nearest windows per query, as (starts, squared MMDs) in rank order.");
}
