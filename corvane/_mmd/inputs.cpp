/*
 * Checks arrays handed in from Python and gives the numeric loops their data pointers and shapes,
 * raising ValueError when a shape or value does not fit. The parallel scans let each chunk work
 * out its own answer and then merge it into a shared atomic or, under a mutex, a shared maximum;
 * errors are thrown only after the loop has returned. Kernel refuses unusable alphas, and
 * kernel_row joins distances and kernel sums for a run of rows.
 */
#include "inputs.h"

#include <worker_pool.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace mmd {

using pyext::balanced_chunk;
using pyext::parallel_for;

[[noreturn]] void not_finite(const char* name) {
    throw py::value_error(std::string(name) + " holds a value that is not finite");
}

Matrix shape_of(const Embeddings& a, const char* name) {
    if (a.ndim() != 2) throw py::value_error(std::string(name) + " must be a 2-D array (items, dimensions)");
    return Matrix{a.data(), a.shape(0), a.shape(1)};
}

namespace {

bool all_finite(const float* values, int64_t n) {
    bool finite = true;
    for (int64_t i = 0; i < n; ++i) finite &= std::isfinite(values[i]);
    return finite;
}

}  // namespace

Matrix matrix(const Embeddings& a, const char* name) {
    Matrix m = shape_of(a, name);
    std::atomic<bool> finite{true};
    parallel_for(m.rows, balanced_chunk(m.rows, m.cols), [&](int64_t lo, int64_t hi, int64_t) {
        // Reads the chunk as one run, so rows must lie back to back: rows 2 to 4 of width 4 are 12
        // values from row(2).
        if (!all_finite(m.row(lo), (hi - lo) * m.cols)) finite = false;
    });
    if (!finite) not_finite(name);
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
    // Points into the array's own memory, so the array must outlive every use of the result.
    return a.data();
}

namespace {

// Whether good(v) holds for each of n values; checked on all cores, as a
// search checks a million of them each time.
template <class Good>
bool all_values(const double* values, int64_t n, Good good) {
    std::atomic<bool> valid{true};
    parallel_for(n, balanced_chunk(n, 1), [&](int64_t lo, int64_t hi, int64_t) {
        bool ok = true;
        for (int64_t i = lo; i < hi; ++i) ok &= good(values[i]);
        if (!ok) valid = false;
    });
    return valid;
}

}  // namespace

const double* finite_vector(const Doubles& a, int64_t size, const char* name, double* largest) {
    const double* values = vector_of(a, size, name);
    // Checked, and the largest found, in one pass on all cores.
    std::atomic<bool> valid{true};
    std::mutex lock;
    // Starting at minus infinity lets an all-negative vector report its true largest. An empty
    // vector reports minus infinity, whereas weights_of reports 0.
    double most = -std::numeric_limits<double>::infinity();
    parallel_for(size, balanced_chunk(size, 1), [&](int64_t lo, int64_t hi, int64_t) {
        bool ok = true;
        double own = -std::numeric_limits<double>::infinity();
        for (int64_t i = lo; i < hi; ++i) {
            ok &= std::isfinite(values[i]);
            own = values[i] > own ? values[i] : own;
        }
        if (!ok) valid = false;
        std::lock_guard<std::mutex> hold(lock);
        most = std::max(most, own);
    });
    if (!valid) not_finite(name);
    if (largest) *largest = most;
    return values;
}

const double* weights_of(const Doubles& a, int64_t size, const char* name, double* largest) {
    const double* values = vector_of(a, size, name);
    // NaN fails both comparisons.
    if (!all_values(values, size, [](double v) { return (v >= 0) & (v <= std::numeric_limits<double>::max()); }))
        throw py::value_error(std::string(name) + " must be finite and not negative");
    if (largest) *largest = size ? *std::max_element(values, values + size) : 0.0;
    return values;
}

// Returns the largest sum of absolute values over the rows: {1, -2} and {0.5, 0.5} give 3, and no
// rows give 0. Finite values can still add up to infinity, which is returned as it is;
// within_doubles refuses such a bound.
double widest_row(const Doubles& a, const char* name) {
    if (a.ndim() != 2) throw py::value_error(std::string(name) + " must be a 2-D array");
    const int64_t rows = a.shape(0), cols = a.shape(1);
    const double* values = a.data();
    std::atomic<bool> finite{true};
    std::mutex lock;
    double widest = 0;
    parallel_for(rows, balanced_chunk(rows, cols), [&](int64_t lo, int64_t hi, int64_t) {
        bool ok = true;
        double own = 0;
        for (int64_t r = lo; r < hi; ++r) {
            double sum = 0;
            for (int64_t j = 0; j < cols; ++j) {
                ok &= std::isfinite(values[r * cols + j]);
                sum += std::fabs(values[r * cols + j]);
            }
            own = std::max(own, sum);
        }
        if (!ok) finite = false;
        std::lock_guard<std::mutex> hold(lock);
        widest = std::max(widest, own);
    });
    if (!finite) not_finite(name);
    return widest;
}

void within_doubles(double bound, const std::string& what) {
    // Written as a negation so that NaN, for which <= is false, is refused along with infinity.
    if (!(bound <= std::numeric_limits<double>::max()))
        throw py::value_error(what + " would pass the largest double (" + std::to_string(bound) + ")");
}

// Returns the lowest index whose id lies outside 0 to limit - 1, or -1 if there is none: ids {3,
// 7, -1} with limit 5 give 1. Inside the loop, length stands for none, as it is no valid index.
int64_t first_bad_id(const int32_t* ids, int64_t length, int64_t limit) {
    std::atomic<int64_t> first{length};
    parallel_for(length, balanced_chunk(length, 1), [&](int64_t lo, int64_t hi, int64_t) {
        for (int64_t i = lo; i < hi; ++i)
            if (ids[i] < 0 || ids[i] >= limit) {
                pyext::lower_to(first, i);
                // Ends this chunk only: its later indexes are higher, but another chunk may still
                // find a lower one.
                return;
            }
    });
    return first == length ? -1 : first.load();
}

// widths is built before this body runs, so its constructor has to cope with empty or zero alphas.
// Positive alphas keep the exponents at or below 0, as exp_avx2 requires.
Kernel::Kernel(const std::vector<double>& given) : widths(given) {
    if (given.empty()) throw py::value_error("alphas: at least one kernel width is needed");
    for (double a : given)
        if (!(std::isfinite(a) && a > 0)) throw py::value_error("alphas must be finite and positive, got " + std::to_string(a));
}

// out holds the distances first and is then overwritten by the kernel sums, so one buffer of count
// values is enough. x must have rows.cols values, and first + count must stay within the matrix;
// neither is checked.
void kernel_row(const Kernel& kernel, const float* x, const Matrix& rows, int64_t first, int64_t count, double* out) {
    squared_distances(x, [&](int64_t j) { return rows.row(first + j); }, count, rows.cols, out);
    kernel_values(out, count, kernel.widths, out);
}

}  // namespace mmd
