// The arrays the MMD functions take from Python, checked: shapes, finite
// values, weights, piece ids; and the kernel they are compared with.
#pragma once

#include <pyext.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arithmetic.h"

namespace mmd {

namespace py = pybind11;

using Embeddings = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
// Only safe casts into the piece ids: a wider integer is refused, not truncated.
using PieceIds = py::array_t<int32_t, py::array::c_style>;
using Steps = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

struct Matrix {
    const float* data;
    int64_t rows, cols;
    const float* row(int64_t i) const { return data + i * cols; }
};

[[noreturn]] void not_finite(const char* name);

// A 2-D array's rows, unchecked values.
Matrix shape_of(const Embeddings& a, const char* name);

// A 2-D array's rows, each value finite.
Matrix matrix(const Embeddings& a, const char* name);

void same_width(const Matrix& a, const Matrix& b, const char* what);

// A 1-D array of `size` values.
const double* vector_of(const Doubles& a, int64_t size, const char* name);

// A 1-D array of `size` finite values; with `largest`, the largest of them
// goes there (-inf for none).
const double* finite_vector(const Doubles& a, int64_t size, const char* name, double* largest = nullptr);

// A 1-D array of `size` weights, each finite and not negative; with
// `largest`, the largest of them goes there (0 for none).
const double* weights_of(const Doubles& a, int64_t size, const char* name, double* largest = nullptr);

// The largest sum of magnitudes of a row of a 2-D array whose values are
// all finite (ValueError naming it otherwise); infinite when such a sum
// passes the largest double.
double widest_row(const Doubles& a, const char* name);

// ValueError unless `bound`, the most a result can reach in magnitude, is
// finite: `what` says what would pass the largest double.
void within_doubles(double bound, const std::string& what);

// Per distinct piece, its weight in the windows that hold it: none given
// (None) weighs every piece 1; weights must be finite and not negative.
struct PieceWeights {
    const double* values = nullptr;

    double largest = 1.0;  // of the weights (0 for none)

    PieceWeights(const std::optional<Doubles>& given, int64_t distinct) {
        if (!given) return;
        values = weights_of(*given, distinct, "piece_weights", &largest);
    }

    double operator[](int64_t id) const { return values ? values[id] : 1.0; }
};

// The first position whose id is not in [0, limit), or -1.
int64_t first_bad_id(const int32_t* ids, int64_t length, int64_t limit);

// The sum of RBF kernels, one per alpha (its inverse squared width).
struct Kernel {
    Widths widths;

    explicit Kernel(const std::vector<double>& given);

    // k(x, x): every kernel is 1 at distance 0.
    double self() const { return static_cast<double>(widths.alphas.size()); }
};

// out[j] = k(x, rows[first + j]) for j < count: the loop every set distance runs.
void kernel_row(const Kernel& kernel, const float* x, const Matrix& rows, int64_t first, int64_t count, double* out);

}  // namespace mmd
