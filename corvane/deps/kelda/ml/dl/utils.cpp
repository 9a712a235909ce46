// Label bucket-distribution codec: labels in [-1, 1] to one-hot bucket
// distributions over equal buckets, and distributions back to bucket centres.
//
// The per-value workers __get_hist__ and __hist_to_feature__ are read from the
// module namespace at every call of a public function, so a caller may replace
// them. While they are the module's own and the input is a plain numeric
// NumPy array, the whole array is coded in one C++ loop that performs the
// workers' floating-point operations in the same order, giving the same bits.
#include <pyext.h>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;

namespace {

// The module's own workers, to recognise them in the namespace. The module
// lives until the process ends, so these references are never released.
PyObject* own_get_hist = nullptr;
PyObject* own_hist_to_feature = nullptr;

// ---- one value -------------------------------------------------------------

// The bucket position of one finite value; `floor_sum` is a / w + h, never
// negative. floor(s) >= nb exactly when s >= nb, which also keeps huge sums
// out of the integer conversion.
inline long long bucket_of(double floor_sum, long long num_buckets, bool negative) {
    long long ind = floor_sum >= static_cast<double>(num_buckets)
                        ? num_buckets - 1
                        : static_cast<long long>(std::floor(floor_sum));
    return negative ? (num_buckets - 1) - ind : ind;
}

[[noreturn]] void raise_not_finite(double x) {
    if (std::isnan(x)) pyext::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    pyext::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
}

// __get_hist__(feature, num_buckets), with Python's arithmetic and errors for
// any objects: `[0] * num_buckets`, `2.0 / num_buckets`, `math.fabs`, ...
py::object get_hist(py::handle feature, py::handle num_buckets) {
    py::list zero;
    zero.append(0);
    py::object hist = py::reinterpret_steal<py::object>(PyNumber_Multiply(zero.ptr(), num_buckets.ptr()));
    if (!hist) throw py::error_already_set();
    py::object w = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(py::float_(2.0).ptr(), num_buckets.ptr()));
    if (!w) throw py::error_already_set();
    double value = PyFloat_AsDouble(feature.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    double a = std::fabs(value);
    py::object h = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(num_buckets.ptr(), py::float_(2.0).ptr()));
    if (!h) throw py::error_already_set();
    double sum = a / w.cast<double>() + h.cast<double>();
    if (!std::isfinite(sum)) raise_not_finite(sum);
    py::object ind = py::reinterpret_steal<py::object>(PyLong_FromDouble(std::floor(sum)));
    if (!ind) throw py::error_already_set();
    py::int_ one(1);
    if (PyObject_RichCompareBool(ind.ptr(), num_buckets.ptr(), Py_GE) == 1)
        ind = num_buckets - one;
    int negative = PyObject_RichCompareBool(feature.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    py::object position = negative ? (num_buckets - one) - ind : ind;
    if (PyObject_SetItem(hist.ptr(), position.ptr(), py::float_(1.0).ptr()) < 0)
        throw py::error_already_set();
    return hist;
}

// __hist_to_feature__(feat, num_buckets): the centre of the heaviest bucket.
py::object hist_to_feature(py::handle globals_np, py::handle feat, py::handle num_buckets) {
    py::object w = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(py::float_(2.0).ptr(), num_buckets.ptr()));
    if (!w) throw py::error_already_set();
    py::object ind = globals_np.attr("argmax")(feat);
    py::object start = py::float_(-1.0) + w * ind;
    py::object end = start + w;
    return (start + end) / py::int_(2);
}

// ---- whole arrays ----------------------------------------------------------

// An exact int in (0, 2**53), where double arithmetic on it is exact.
bool bucket_count(py::handle n, long long& out) {
    if (!PyLong_CheckExact(n.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    if (overflow != 0 || v <= 0 || v >= (1LL << 53)) return false;
    out = v;
    return true;
}

// Calls `run` with a pointer to the C-contiguous elements of `in` for the
// element types the C++ loops code exactly as the workers would (float64,
// float32, int64, int32, bool); false for any other element type.
template <class Run>
bool with_elements(const py::array& in, Run&& run) {
    auto as = [&](auto tag) {
        using T = decltype(tag);
        run(py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(in).data());
        return true;
    };
    const char kind = in.dtype().kind();
    const auto size = in.dtype().itemsize();
    if (kind == 'f' && size == 8) return as(double{});
    if (kind == 'f' && size == 4) return as(float{});
    if (kind == 'i' && size == 8) return as(std::int64_t{});
    if (kind == 'i' && size == 4) return as(std::int32_t{});
    if (kind == 'b') return as(bool{});
    return false;
}

template <class T>
void encode_values(const T* values, size_t count, long long nb, double* out) {
    const double w = 2.0 / static_cast<double>(nb);
    const double h = static_cast<double>(nb) / 2.0;
    for (size_t i = 0; i < count; ++i) {
        const T v = values[i];
        const double sum = std::fabs(static_cast<double>(v)) / w + h;
        if (!std::isfinite(sum)) raise_not_finite(sum);
        out[i * nb + bucket_of(sum, nb, v < 0)] = 1.0;
    }
}

// The encoded array, or a null object when the input is not one the C++ loop
// codes exactly like the workers (the caller then takes the general road).
py::object encode_array(py::handle labels, py::handle num_buckets) {
    long long nb = 0;
    if (!py::isinstance<py::array>(labels) || !bucket_count(num_buckets, nb)) return py::object();
    auto in = py::reinterpret_borrow<py::array>(labels);
    if (in.ndim() != 3 || in.shape(0) == 0 || in.shape(1) == 0 || in.shape(2) == 0)
        return py::object();
    py::array_t<double> out({in.shape(0), in.shape(1), in.shape(2), static_cast<py::ssize_t>(nb)});
    std::memset(out.mutable_data(), 0, out.nbytes());
    const size_t count = static_cast<size_t>(in.size());
    bool coded = with_elements(in, [&](const auto* values) {
        encode_values(values, count, nb, out.mutable_data());
    });
    return coded ? py::object(std::move(out)) : py::object();
}

// np.argmax of every row of `rows` rows of `nb` entries: the first largest
// entry, a NaN counting as larger than any number (the first NaN wins).
// A branch per entry mispredicts on every new maximum, and a running maximum
// read back through its index waits on memory at every entry, so several
// rows go in the lanes of SIMD registers at once (every x86-64 processor has
// 16-byte ones) in two branch-free passes: each row's maximum and whether it
// holds a NaN, then the number of entries before the first one equal to that
// maximum (or, in a row with a NaN, before the first NaN). Every element
// type coded here converts to the lane type exactly, keeping its order.
// Calls store(row, position) once or more for every row.
template <class T, class Store>
void argmax_rows(const T* values, size_t rows, size_t nb, Store&& store) {
    using Lane = std::conditional_t<std::is_same_v<T, std::int64_t>, std::int64_t, double>;
    typedef Lane Values __attribute__((vector_size(16)));
    typedef std::int64_t Mask __attribute__((vector_size(16)));
    constexpr int kLanes = 16 / sizeof(Lane);
    constexpr int kGroups = 2;  // independent registers per pass, to overlap their latencies
    constexpr size_t kRows = kLanes * kGroups;
    for (size_t first = 0; first < rows; first += kRows) {
        // The last block ends at the last row, redoing a few rows; with
        // fewer rows than lanes, the last row fills the spare lanes.
        const size_t start = rows >= kRows ? std::min(first, rows - kRows) : 0;
        const T* row[kRows];
#pragma GCC unroll 8
        for (size_t l = 0; l < kRows; ++l) row[l] = values + std::min(start + l, rows - 1) * nb;
        auto entries = [&](int group, size_t k) {
            Values x;
#pragma GCC unroll 8
            for (int l = 0; l < kLanes; ++l) x[l] = static_cast<Lane>(row[group * kLanes + l][k]);
            return x;
        };
        Values top[kGroups];
        Mask nan[kGroups] = {};
#pragma GCC unroll 8
        for (int g = 0; g < kGroups; ++g) top[g] = entries(g, 0);
        for (size_t k = 0; k < nb; ++k) {  // from 0: entry 0 may be a NaN
#pragma GCC unroll 8
            for (int g = 0; g < kGroups; ++g) {
                const Values x = entries(g, k);
                top[g] = x > top[g] ? x : top[g];
                if constexpr (std::is_floating_point_v<Lane>) nan[g] |= x != x;
            }
        }
        if constexpr (std::is_floating_point_v<Lane>) {
            // A row with a NaN looks for its first NaN, which equals nothing.
            const Mask nan_bits = reinterpret_cast<Mask>(Values{} + std::numeric_limits<double>::quiet_NaN());
#pragma GCC unroll 8
            for (int g = 0; g < kGroups; ++g)
                top[g] = reinterpret_cast<Values>(reinterpret_cast<Mask>(top[g]) | (nan[g] & nan_bits));
        }
        Mask found[kGroups] = {}, before[kGroups] = {};
        for (size_t k = 0; k < nb; ++k) {
#pragma GCC unroll 8
            for (int g = 0; g < kGroups; ++g) {
                const Values x = entries(g, k);
                Mask hit = x == top[g];
                if constexpr (std::is_floating_point_v<Lane>) hit |= (x != x) & nan[g];
                found[g] |= hit;     // all ones from the first hit on
                before[g] += 1 + found[g];
            }
        }
#pragma GCC unroll 8
        for (size_t l = 0; l < kRows; ++l) store(std::min(start + l, rows - 1), before[l / kLanes][l % kLanes]);
    }
}

template <class T>
void decode_vectors(const T* values, size_t vectors, size_t nb, double* out) {
    const double w = 2.0 / static_cast<double>(nb);
    argmax_rows(values, vectors, nb, [&](size_t v, std::int64_t best) {
        const double start = -1.0 + w * static_cast<double>(best);
        const double end = start + w;
        out[v] = (start + end) / 2;
    });
}

py::object decode_array(py::handle distribution) {
    if (!py::isinstance<py::array>(distribution)) return py::object();
    auto in = py::reinterpret_borrow<py::array>(distribution);
    if (in.ndim() != 4) return py::object();
    for (int axis = 0; axis < 4; ++axis)
        if (in.shape(axis) == 0) return py::object();
    const size_t nb = static_cast<size_t>(in.shape(3));
    const size_t vectors = static_cast<size_t>(in.size()) / nb;
    py::array_t<double> out({in.shape(0), in.shape(1), in.shape(2)});
    bool coded = with_elements(in, [&](const auto* values) {
        decode_vectors(values, vectors, nb, out.mutable_data());
    });
    return coded ? py::object(std::move(out)) : py::object();
}

// Applies `worker` to every innermost element of a three-level nested
// iterable, collecting the results in lists of the same nesting.
template <class Worker>
py::list map_three_levels(py::handle nested, Worker&& worker) {
    py::list samples;
    for (py::handle sample : nested) {
        py::list steps;
        for (py::handle step : sample) {
            py::list values;
            for (py::handle value : step) values.append(worker(value));
            steps.append(std::move(values));
        }
        samples.append(std::move(steps));
    }
    return samples;
}

}  // namespace

PYEXT_MODULE(utils, "Bucket-distribution codec for forecast labels in [-1, 1].") {
    m.attr("np") = py::module_::import("numpy");
    m.attr("math") = py::module_::import("math");

    pyext::def(m, "transform_labels_to_distribution", {arg("labels"), arg("num_buckets")},
               "Encode labels (samples, steps, features) in [-1, 1] as one-hot bucket\n"
               "distributions of shape (samples, steps, features, num_buckets).",
               [](Arguments& a) -> py::object {
                   py::handle labels = a[0], num_buckets = a[1];
                   py::object worker = a.global("__get_hist__");
                   if (worker.ptr() == own_get_hist) {
                       if (py::object fast = encode_array(labels, num_buckets)) return fast;
                       return a.global("np").attr("array")(map_three_levels(
                           labels, [&](py::handle v) { return get_hist(v, num_buckets); }));
                   }
                   return a.global("np").attr("array")(map_three_levels(
                       labels, [&](py::handle v) { return worker(v, num_buckets); }));
               });

    own_get_hist = pyext::def(m, "__get_hist__", {arg("feature"), arg("num_buckets")},
                              "The one-hot histogram list of one value.",
                              [](Arguments& a) { return get_hist(a[0], a[1]); })
                       .release()
                       .ptr();

    pyext::def(m, "transform_distribution_to_labels", {arg("distribution")},
               "Decode bucket distributions (samples, steps, features, buckets) into the\n"
               "centres of their heaviest buckets, shape (samples, steps, features).",
               [](Arguments& a) -> py::object {
                   py::handle distribution = a[0];
                   py::object nb = distribution.attr("shape")[py::int_(3)];
                   py::object worker = a.global("__hist_to_feature__");
                   py::object np = a.global("np");
                   if (worker.ptr() == own_hist_to_feature) {
                       if (py::object fast = decode_array(distribution)) return fast;
                       return np.attr("array")(map_three_levels(
                           distribution, [&](py::handle v) { return hist_to_feature(np, v, nb); }));
                   }
                   return np.attr("array")(map_three_levels(
                       distribution, [&](py::handle v) { return worker(v, nb); }));
               });

    own_hist_to_feature =
        pyext::def(m, "__hist_to_feature__", {arg("feat"), arg("num_buckets")},
                   "The centre of the heaviest bucket of one bucket vector.",
                   [](Arguments& a) { return hist_to_feature(a.global("np"), a[0], a[1]); })
            .release()
            .ptr();
}
