// The operations of graph mode: static shape inference, evaluation on
// libtorch, the evaluator, and the Python functions and operators that add
// operations to a graph.
#include "graph.h"
#include "../kernels.h"
#include "gil.h"
#include "objects.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvane_nn {
namespace graph {

namespace {

// Maps an axis in [-rank, rank) to [0, rank), as Python counts from the end: axis -1 at rank 3
// gives 2. Rank 0 leaves an empty range, so a scalar refuses whatever axis it is given. `what`
// names the operation in the error text.
int64_t normalise_axis(int64_t axis, size_t rank, const std::string& what) {
    int64_t r = static_cast<int64_t>(rank);
    if (axis < -r || axis >= r)
        throw py::value_error(what + ": axis " + std::to_string(axis) + " is out of range for rank " +
                              std::to_string(rank));
    return axis < 0 ? axis + r : axis;
}

// An input is a pair of source operation and output index. The result is a reference into the
// source's own shape list, so it lasts as long as that list is left alone; callers that edit a
// shape copy it first.
const Shape& in_shape(const Operation& op, size_t i) {
    const auto& [src, index] = op.inputs.at(i);
    return src->shapes.at(index);
}

// Static broadcasting by NumPy's rule: shapes are aligned at their last dimension and missing
// leading ones count as 1. For example [32, 1, 8] with [5, 8] gives [32, 5, 8].
Shape broadcast(const Shape& a, const Shape& b, const std::string& type) {
    size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (size_t i = 0; i < n; ++i) {
        int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
        int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
        // The tests for 1 come before those for kUnknown because a 1 stretches to whatever the
        // other side turns out to be, so 1 with unknown must stay unknown. Unknown with 8 can be
        // settled as 8: at run time the unknown side has to be 8 or 1, and both give 8.
        if (da == 1) out[i] = db;
        else if (db == 1) out[i] = da;
        else if (da == kUnknown) out[i] = db;
        else if (db == kUnknown || da == db) out[i] = da;
        else
            throw py::value_error("Dimensions must be equal, but are " + std::to_string(da) + " and " +
                                  std::to_string(db) + " for '" + type + "' with input shapes: " +
                                  shape_text(a) + ", " + shape_text(b) + ".");
    }
    return out;
}

// One entry of a slicing key: kind 0 slice, 1 index, 2 ellipsis, 3 new axis;
// flags bit 0 start given, bit 1 stop given.
enum SliceKind : int64_t { kSlice = 0, kIndex = 1, kEllipsis = 2, kNewAxis = 3 };
// The five fields in order are kind, start (or the index), stop, step and flags. The code that
// builds, checks, shapes and evaluates a key shares this layout, so a change has to reach all of
// them.
constexpr size_t kSliceFields = 5;
// Magnitudes beyond any real size: libtorch reads values near the int64
// limits as symbolic sizes, so bounds stay within this.
constexpr int64_t kFarBound = int64_t(1) << 62;

// A slicing key as the Python side builds it. Keys also come from graph
// descriptions on disk, so everything the shape and the evaluation rely on
// is checked here: whole entries, known kinds, one ellipsis at most, steps
// of 1 or more, bounds no farther than kFarBound, no flag bits but the two.
void check_slice_spec(const std::vector<int64_t>& spec) {
    // Rejecting partial entries first is what makes reading f[0] to f[4] in the loop stay inside
    // the vector.
    if (spec.size() % kSliceFields != 0) throw py::value_error("a slice spec holds entries of 5 numbers");
    bool seen_ellipsis = false;
    for (size_t e = 0; e < spec.size(); e += kSliceFields) {
        const int64_t* f = &spec[e];
        if (f[0] < kSlice || f[0] > kNewAxis) throw py::value_error("unknown slice entry kind " + std::to_string(f[0]));
        if (f[0] == kEllipsis) {
            if (seen_ellipsis) throw py::value_error("an index can only have a single ellipsis ('...')");
            seen_ellipsis = true;
        }
        // The step matters for slices alone; the other kinds carry a filler of 1. A step of 0
        // would otherwise reach the division in slice_shape.
        if (f[0] == kSlice && f[3] < 1) throw py::value_error("slice step " + std::to_string(f[3]) + " is not positive");
        // Start, stop and step are range-checked for all kinds, including fields a kind does not
        // use. With this limit, adding a dimension size to a bound stays clear of int64 overflow.
        for (int k = 1; k <= 3; ++k)
            if (f[k] < -kFarBound || f[k] > kFarBound)
                throw py::value_error("slice bound " + std::to_string(f[k]) + " is out of range");
        if (f[4] < 0 || f[4] > 3) throw py::value_error("bad slice flags " + std::to_string(f[4]));
    }
}

// Works in two passes. The first counts the entries that use up an input dimension, because an
// ellipsis covers whatever those leave over. For [?, 10, 4] and the key [..., 1:8:3, 0], two
// entries consume, the ellipsis spans one dimension, and the result is [?, 3].
Shape slice_shape(const Shape& in, const std::vector<int64_t>& spec) {
    check_slice_spec(spec);
    size_t entries = spec.size() / kSliceFields;
    size_t consuming = 0;
    bool has_ellipsis = false;
    for (size_t e = 0; e < entries; ++e) {
        int64_t kind = spec[e * kSliceFields];
        // Slices and indices each take one input dimension; a new axis adds an output dimension
        // without taking any.
        if (kind == kSlice || kind == kIndex) ++consuming;
        if (kind == kEllipsis) has_ellipsis = true;
    }
    // This guard keeps later in[dim++] reads in range, and also stops the unsigned in.size() -
    // consuming from wrapping round to a huge span.
    if (consuming > in.size()) throw py::index_error("too many indices for a tensor of rank " + std::to_string(in.size()));
    Shape out;
    size_t dim = 0;
    for (size_t e = 0; e < entries; ++e) {
        const int64_t* f = &spec[e * kSliceFields];
        if (f[0] == kEllipsis) {
            size_t span = in.size() - consuming;
            for (size_t k = 0; k < span; ++k) out.push_back(in[dim++]);
        } else if (f[0] == kNewAxis) {
            out.push_back(1);
        } else if (f[0] == kIndex) {
            // An index consumes its dimension and pushes nothing, which is how the rank drops.
            // Against an unknown size it cannot be judged yet, so it passes here and is left to
            // evaluation.
            int64_t d = in[dim++];
            if (d != kUnknown && (f[1] >= d || f[1] < -d))
                throw py::index_error("index " + std::to_string(f[1]) + " is out of bounds for dimension of size " + std::to_string(d));
        } else {
            int64_t d = in[dim++];
            // The length of a slice depends on the size being cut, so an unknown dimension stays
            // unknown, whatever the bounds.
            if (d == kUnknown) {
                out.push_back(kUnknown);
                continue;
            }
            // Python's rule for a positive step: negative bounds count from
            // the end, then both are clamped to [0, d].
            auto bound = [d](int64_t v) { return std::clamp<int64_t>(v < 0 ? std::max<int64_t>(v, -d) + d : v, 0, d); };
            // With d = 10, a start of -3 becomes 7 and a start of -20 is held at 0. A bound whose
            // flag bit is clear takes the default end of the range, and its stored number is
            // ignored.
            int64_t start = (f[4] & 1) ? bound(f[1]) : 0;
            int64_t stop = (f[4] & 2) ? bound(f[2]) : d;
            // This is a division rounded up, written to avoid adding the step, which may be very
            // large. 1:8:3 gives 1 + 6 / 3 = 3 elements (1, 4, 7). A stop at or before the start
            // gives an empty dimension, not an error.
            out.push_back(stop > start ? 1 + (stop - start - 1) / f[3] : 0);
        }
    }
    // A key shorter than the rank keeps the remaining dimensions whole. With an ellipsis nothing
    // remains, since its span has already taken up the difference.
    if (!has_ellipsis)
        while (dim < in.size()) out.push_back(in[dim++]);
    return out;
}

// Translates the same spec into libtorch indices. It does no checking of its own and relies on
// slice_shape having accepted the spec; the two must agree on what each kind does, or the static
// shape would differ from the evaluated one.
torch::Tensor apply_slice(const torch::Tensor& x, const std::vector<int64_t>& spec) {
    using namespace torch::indexing;
    std::vector<TensorIndex> index;
    for (size_t e = 0; e < spec.size() / kSliceFields; ++e) {
        const int64_t* f = &spec[e * kSliceFields];
        switch (f[0]) {
            case kEllipsis: index.emplace_back(Ellipsis); break;
            case kNewAxis: index.emplace_back(None); break;
            case kIndex: index.emplace_back(f[1]); break;
            default: {
                // A missing bound has to stay an empty optional so that libtorch applies its own
                // default. The stored filler 0 would be read as a real bound, and for stop that
                // would select nothing.
                c10::optional<int64_t> start, stop;
                if (f[4] & 1) start = f[1];
                if (f[4] & 2) stop = f[2];
                index.emplace_back(Slice(start, stop, f[3]));
            }
        }
    }
    return x.index(index);
}

// The attributes an operation needs, read with a clear error when one is
// missing or out of range: descriptions read from disk meet these checks
// before anything is shaped or evaluated.
[[noreturn]] void bad_attribute(const Operation& op, const std::string& what) {
    // Puts the operation type in front of the message. Being noreturn, it lets the readers below
    // use their iterator straight after the check.
    throw py::value_error(op.type + ": " + what);
}

// A missing key is an error here, unlike in flag_attribute; use this for numbers that have no
// sensible default.
int64_t int_attribute(const Operation& op, const char* key) {
    auto it = op.ints.find(key);
    if (it == op.ints.end()) bad_attribute(op, std::string("missing integer attribute '") + key + "'");
    return it->second;
}

// Absent and zero both read as false, so a description may leave out flags that are off.
bool flag_attribute(const Operation& op, const char* key) {
    auto it = op.ints.find(key);
    return it != op.ints.end() && it->second != 0;
}

// Hands back a reference into the operation's own map, valid while that entry exists. Callers that
// change the list take a copy.
const std::vector<int64_t>& list_attribute(const Operation& op, const char* key) {
    auto it = op.lists.find(key);
    if (it == op.lists.end()) bad_attribute(op, std::string("missing list attribute '") + key + "'");
    return it->second;
}

// A count that sizes outputs or allocations (units, widths, output counts);
// no graph of ours comes near the bound.
int64_t count_attribute(const Operation& op, const char* key, int64_t least) {
    // The limit is 1048576. It also keeps products such as 4 * units (at most 4194304) far from
    // overflow, and bounds how many output shapes Unpack can create.
    constexpr int64_t kMaxCount = int64_t(1) << 20;
    int64_t value = int_attribute(op, key);
    if (value < least || value > kMaxCount)
        bad_attribute(op, std::string("'") + key + "' is " + std::to_string(value) + ", outside [" +
                              std::to_string(least) + ", " + std::to_string(kMaxCount) + "]");
    return value;
}

// Evaluation casts this number straight to the enum, so it has to be checked beforehand. The range
// test relies on Softmax being the highest enumerator: one added after it would be refused until
// this line changes.
void check_activation(const Operation& op) {
    int64_t a = int_attribute(op, "activation");
    if (a < 0 || a > static_cast<int64_t>(kernels::Activation::Softmax))
        bad_attribute(op, "unknown activation " + std::to_string(a));
}

// A static shape given as an attribute: every dimension known (at least 0),
// or also free (kUnknown) where `free_allowed`.
const Shape& shape_attribute(const Operation& op, bool free_allowed) {
    // With `free_allowed` the lowest accepted value is kUnknown itself, otherwise 0. A size of 0
    // is valid in both cases.
    const Shape& s = list_attribute(op, "shape");
    for (int64_t d : s)
        if (d < (free_allowed ? kUnknown : 0)) bad_attribute(op, "bad dimension " + std::to_string(d) + " in shape " + shape_text(s));
    return s;
}

// `actual` fits `expected` where each known dimension agrees (kUnknown in
// either matches anything).
void expect_shape(const Operation& op, size_t input, const Shape& expected, const char* what) {
    // The rank must match exactly, since unknown stands for a size and not for a number of
    // dimensions. [?, 64] fits [32, 64], while [64] does not.
    const Shape& actual = in_shape(op, input);
    bool fits = actual.size() == expected.size();
    for (size_t d = 0; fits && d < actual.size(); ++d)
        fits = actual[d] == kUnknown || expected[d] == kUnknown || actual[d] == expected[d];
    if (!fits) bad_attribute(op, std::string(what) + " has shape " + shape_text(actual) + ", expected " + shape_text(expected));
}

}  // namespace

// How many inputs each operation type takes; -1: one or more.
int arity(const std::string& t) {
    // Built once, on first use. A new operation type needs an entry here as well as a branch in
    // infer_shapes and one in run_operation; without the entry it is refused as unknown.
    static const std::map<std::string, int> table = {
        {"Placeholder", 0}, {"VariableV2", 0}, {"Const", 0}, {"Add", 2}, {"Sub", 2}, {"Mul", 2}, {"RealDiv", 2},
        {"Neg", 1}, {"Square", 1}, {"Exp", 1}, {"Log", 1}, {"Sigmoid", 1}, {"Tanh", 1}, {"Relu", 1},
        {"Softmax", 1}, {"OnesLike", 1}, {"ZerosLike", 1}, {"Identity", 1}, {"ConcatV2", -1}, {"Unpack", 1},
        {"Pack", -1}, {"Sum", 1}, {"Mean", 1}, {"SoftmaxCrossEntropyWithLogits", 2}, {"MatMul", 2},
        {"LSTMBlock", 5}, {"GRUBlock", 6}, {"Dense", 3}, {"StridedSlice", 1}, {"BatchZeros", 1}, {"Reshape", 1}};
    auto it = table.find(t);
    if (it == table.end()) throw py::value_error("unknown operation type " + t);
    return it->second;
}

// Returns one shape per output, and run_operation has to return its tensors in the same number and
// order. Python's num_outputs is read from the stored shapes too.
std::vector<Shape> infer_shapes(const Operation& op) {
    const std::string& t = op.type;
    // An unknown type already throws in arity. Checking the input count before the branches is
    // what lets each of them ask for its inputs by fixed position.
    int expected = arity(t);
    if ((expected >= 0 && op.inputs.size() != static_cast<size_t>(expected)) || (expected < 0 && op.inputs.empty()))
        throw py::value_error("operation " + t + " got " + std::to_string(op.inputs.size()) + " inputs");
    // A placeholder may leave dimensions free until it is fed, but a variable must have all of its
    // sizes known.
    if (t == "Placeholder" || t == "VariableV2") return {shape_attribute(op, t == "Placeholder")};
    // A constant has no shape attribute: its shape is read from the stored tensor, so the value
    // has to be set before shapes are inferred.
    if (t == "Const") return {Shape(op.value.sizes().begin(), op.value.sizes().end())};
    if (t == "Add" || t == "Sub" || t == "Mul" || t == "RealDiv")
        return {broadcast(in_shape(op, 0), in_shape(op, 1), t)};
    if (t == "Neg" || t == "Square" || t == "Exp" || t == "Log" || t == "Sigmoid" || t == "Tanh" ||
        t == "Relu" || t == "Softmax" || t == "OnesLike" || t == "ZerosLike" || t == "Identity")
        return {in_shape(op, 0)};
    if (t == "ConcatV2") {
        // A copy, because it gathers what the inputs together reveal. Joining [?, 3] and [8, 5] on
        // axis 1 gives [8, 8]: the second input settles the batch and the widths add up.
        Shape out = in_shape(op, 0);
        int64_t axis = normalise_axis(int_attribute(op, "axis"), out.size(), "concat");
        for (size_t i = 1; i < op.inputs.size(); ++i) {
            const Shape& s = in_shape(op, i);
            if (s.size() != out.size())
                throw py::value_error("Shape must be rank " + std::to_string(out.size()) + " but is rank " +
                                      std::to_string(s.size()) + " for 'concat'");
            for (size_t d = 0; d < s.size(); ++d) {
                if (static_cast<int64_t>(d) == axis) {
                    // One unknown part makes the whole sum unknown, and it stays so whatever the
                    // later inputs hold.
                    out[d] = (out[d] == kUnknown || s[d] == kUnknown) ? kUnknown : out[d] + s[d];
                } else if (out[d] == kUnknown) {
                    out[d] = s[d];
                } else if (s[d] != kUnknown && s[d] != out[d]) {
                    throw py::value_error("Dimension " + std::to_string(d) + " in both shapes must be equal, but are " +
                                          std::to_string(out[d]) + " and " + std::to_string(s[d]) + " for 'concat'");
                }
            }
        }
        return {out};
    }
    if (t == "Unpack") {
        Shape in = in_shape(op, 0);
        int64_t axis = normalise_axis(int_attribute(op, "axis"), in.size(), "unstack");
        // The number of outputs must be fixed when the graph is built, so it is an attribute even
        // where the dimension itself is unknown. A known dimension has to equal it.
        int64_t num = count_attribute(op, "num", 0);
        if (in[axis] != kUnknown && in[axis] != num) throw py::value_error("unstack: bad number of outputs");
        in.erase(in.begin() + axis);
        return std::vector<Shape>(static_cast<size_t>(num), in);
    }
    if (t == "Pack") {
        // Starts from the first input and fills its unknown sizes from the others, so [?, 3]
        // stacked with [8, ?] is treated as two tensors of [8, 3].
        Shape first = in_shape(op, 0);
        for (size_t i = 1; i < op.inputs.size(); ++i) {
            Shape s = in_shape(op, i);
            if (s.size() != first.size())
                throw py::value_error("Shapes of all inputs to stack must match: " + shape_text(first) + " != " + shape_text(s));
            for (size_t d = 0; d < s.size(); ++d)
                if (first[d] == kUnknown) first[d] = s[d];
                else if (s[d] != kUnknown && s[d] != first[d])
                    throw py::value_error("Shapes of all inputs to stack must match: " + shape_text(first) + " != " + shape_text(s));
        }
        // The new dimension may also go after the last one, hence rank + 1. Two inputs of [8, 3]
        // at axis -1 resolve to axis 2 and give [8, 3, 2].
        int64_t axis = normalise_axis(int_attribute(op, "axis"), first.size() + 1, "stack");
        first.insert(first.begin() + axis, static_cast<int64_t>(op.inputs.size()));
        return {first};
    }
    if (t == "Sum" || t == "Mean") {
        Shape in = in_shape(op, 0);
        bool keep = flag_attribute(op, "keepdims");
        // With `all` set the axes list is never looked up, so it may be absent. The result is a
        // scalar, or one 1 per input dimension when keepdims is on.
        if (flag_attribute(op, "all")) return {keep ? Shape(in.size(), 1) : Shape{}};
        std::vector<int64_t> axes = list_attribute(op, "axes");
        for (auto& a : axes) a = normalise_axis(a, in.size(), "reduce");
        // Duplicates are searched for after normalising, because 1 and -1 name the same axis of a
        // matrix. Sorting puts equal entries side by side for adjacent_find.
        std::vector<int64_t> sorted = axes;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            throw py::value_error("reduce: an axis is named twice");
        Shape out;
        for (size_t d = 0; d < in.size(); ++d) {
            bool reduced = std::find(axes.begin(), axes.end(), static_cast<int64_t>(d)) != axes.end();
            if (!reduced) out.push_back(in[d]);
            else if (keep) out.push_back(1);
        }
        return {out};
    }
    if (t == "SoftmaxCrossEntropyWithLogits") {
        // Input 0 holds the labels and input 1 the logits. The loss is taken over the last
        // dimension, which is then dropped: two inputs of [32, 10] give [32].
        Shape s = broadcast(in_shape(op, 0), in_shape(op, 1), t);
        if (s.empty()) throw py::value_error("softmax cross entropy needs logits of rank 1 or more");
        s.pop_back();
        return {s};
    }
    if (t == "MatMul") {
        const Shape& a = in_shape(op, 0);
        const Shape& b = in_shape(op, 1);
        // Stricter than torch::matmul, which would also accept vectors and batches; the static
        // rule covers plain matrices alone.
        if (a.size() != 2 || b.size() != 2) throw py::value_error("matmul needs two matrices");
        if (a[1] != kUnknown && b[0] != kUnknown && a[1] != b[0])
            throw py::value_error("Dimensions must be equal, but are " + std::to_string(a[1]) + " and " +
                                  std::to_string(b[0]) + " for 'MatMul'");
        return {{a[0], b[1]}};
    }
    if (t == "LSTMBlock" || t == "GRUBlock") {
        // LSTM: x, c, h, kernel [width + units, 4 units], bias -> c', h'.
        // GRU: x, h, gates kernel [width + units, 2 units], gates bias,
        // candidate kernel [width + units, units], candidate bias -> h'.
        int64_t units = count_attribute(op, "units", 1);
        check_activation(op);
        // NaN stands in for a missing value, so a single finiteness test catches absent, infinite
        // and NaN biases alike.
        if (t == "LSTMBlock" && !std::isfinite(op.floats.count("forget_bias") ? op.floats.at("forget_bias") : NAN))
            bad_attribute(op, "missing or non-finite 'forget_bias'");
        const Shape& x = in_shape(op, 0);
        // The width has to be known because it fixes the number of kernel rows; the batch size may
        // stay free.
        if (x.size() != 2 || x[1] == kUnknown) bad_attribute(op, "inputs must be [batch, width], got " + shape_text(x));
        // With x of [?, 10] and 32 units there are 42 rows, so the LSTM kernel is [42, 128] with a
        // bias of [128], and the GRU gates kernel is [42, 64].
        int64_t batch = x[0], rows = x[1] + units;
        if (t == "LSTMBlock") {
            expect_shape(op, 1, {batch, units}, "the cell state");
            expect_shape(op, 2, {batch, units}, "the hidden state");
            expect_shape(op, 3, {rows, 4 * units}, "the kernel");
            expect_shape(op, 4, {4 * units}, "the bias");
            // The cell state comes first and the hidden state second, the order in which
            // run_operation returns them. The batch is taken from x, so it stays unknown if x
            // leaves it free, even when a state input knows it.
            return {{batch, units}, {batch, units}};
        }
        expect_shape(op, 1, {batch, units}, "the state");
        expect_shape(op, 2, {rows, 2 * units}, "the gates kernel");
        expect_shape(op, 3, {2 * units}, "the gates bias");
        expect_shape(op, 4, {rows, units}, "the candidate kernel");
        expect_shape(op, 5, {units}, "the candidate bias");
        return {{batch, units}};
    }
    if (t == "Dense") {  // x [batch, in], kernel [in, out], bias [out]
        check_activation(op);
        const Shape& x = in_shape(op, 0);
        const Shape& k = in_shape(op, 1);
        // The ranks are tested first so that x[1] and k[0] exist. An unknown input width is let
        // through and left to evaluation.
        if (x.size() != 2 || k.size() != 2 || (x[1] != kUnknown && x[1] != k[0]))
            throw py::value_error("a dense step needs x [batch, " + (k.empty() ? std::string("?") : std::to_string(k[0])) +
                                  "], got " + shape_text(x));
        expect_shape(op, 2, {k[1]}, "the bias");
        return {{x[0], k[1]}};
    }
    if (t == "StridedSlice") return {slice_shape(in_shape(op, 0), list_attribute(op, "spec"))};
    if (t == "BatchZeros") {
        int64_t width = count_attribute(op, "width", 0);
        // Only the leading dimension of the input is used, so its rank does not matter beyond
        // being at least 1.
        if (in_shape(op, 0).empty()) throw py::value_error("BatchZeros: the batch reference has no dimensions");
        return {{in_shape(op, 0)[0], width}};
    }
    if (t == "Reshape") {
        const Shape& s = shape_attribute(op, true);
        // One free dimension can be worked out from the element count, two cannot. Whether the
        // counts agree is not tested here: reshaping 12 elements to [5, ?] fails only when
        // libtorch evaluates it.
        if (std::count(s.begin(), s.end(), kUnknown) > 1) bad_attribute(op, "more than one free dimension in " + shape_text(s));
        return {s};
    }
    // The table lookup has already refused unknown names, so this is reached by a type that has an
    // arity but no branch above.
    throw py::value_error("unknown operation type " + t);
}

// Computes the outputs from input values given in the order of op.inputs. Attributes are read with
// plain at() and cast without checks, so the operation must have passed infer_shapes first.
std::vector<torch::Tensor> run_operation(const Operation& op, const std::vector<torch::Tensor>& in) {
    const std::string& t = op.type;
    // A placeholder has no value of its own, so being asked to compute one means that nothing was
    // fed. The message reads shapes[0], which must be filled in by then.
    if (t == "Placeholder")
        throw py::value_error("You must feed a value for placeholder tensor '" + op.name + "' with dtype float and shape " +
                              shape_text(op.shapes[0]));
    // The returned tensor shares storage with the stored value, as copying a torch::Tensor copies
    // a handle. Writing into the result in place would change the constant or variable itself.
    if (t == "Const" || t == "VariableV2") return {op.value};
    if (t == "Add") return {in[0] + in[1]};
    if (t == "Sub") return {in[0] - in[1]};
    if (t == "Mul") return {in[0] * in[1]};
    if (t == "RealDiv") return {in[0] / in[1]};
    if (t == "Neg") return {-in[0]};
    if (t == "Square") return {in[0] * in[0]};
    if (t == "Exp") return {torch::exp(in[0])};
    if (t == "Log") return {torch::log(in[0])};
    if (t == "Sigmoid") return {torch::sigmoid(in[0])};
    if (t == "Tanh") return {torch::tanh(in[0])};
    if (t == "Relu") return {torch::relu(in[0])};
    // Normalises over the last dimension, whatever the rank.
    if (t == "Softmax") return {torch::softmax(in[0], -1)};
    if (t == "Identity") return {in[0]};
    if (t == "OnesLike") return {torch::ones_like(in[0])};
    if (t == "ZerosLike") return {torch::zeros_like(in[0])};
    // The axis may still be negative in a description, since infer_shapes normalises a local copy.
    // libtorch counts negative axes the same way, for stack against rank + 1 as well.
    if (t == "ConcatV2") return {torch::cat(in, op.ints.at("axis"))};
    if (t == "Unpack") {
        auto parts = torch::unbind(in[0], op.ints.at("axis"));
        return std::vector<torch::Tensor>(parts.begin(), parts.end());
    }
    if (t == "Pack") return {torch::stack(in, op.ints.at("axis"))};
    if (t == "Sum" || t == "Mean") {
        bool keep = op.ints.count("keepdims") && op.ints.at("keepdims");
        if (op.ints.count("all") && op.ints.at("all")) {
            torch::Tensor r = t == "Sum" ? in[0].sum() : in[0].mean();
            // The full reduction yields a scalar, so the kept dimensions are put back by
            // reshaping: a rank 3 input gives [1, 1, 1], matching the inferred shape.
            if (keep) r = r.reshape(std::vector<int64_t>(in[0].dim(), 1));
            return {r};
        }
        const auto& axes = op.lists.at("axes");
        return {t == "Sum" ? in[0].sum(axes, keep) : in[0].mean(axes, keep)};
    }
    // The operands are swapped on purpose: the graph stores labels then logits, while the kernel
    // is called with logits first.
    if (t == "SoftmaxCrossEntropyWithLogits")
        return {kernels::softmax_cross_entropy_with_logits(in[1], in[0])};
    if (t == "MatMul") return {torch::matmul(in[0], in[1])};
    if (t == "LSTMBlock") {
        // Gate columns of the kernel: input, candidate, forget, output. The
        // input and hidden rows are applied apart, so no gradient is spent on
        // inputs that need none (fed data).
        int64_t n_in = in[0].size(1);
        // With width 10 and 32 units, kernel rows 0 to 9 multiply x and rows 10 to 41 multiply the
        // hidden state. addmm adds the second product to the first. The bias goes in with the x
        // part alone, or it would count twice.
        torch::Tensor z = torch::addmm(kernels::dense(in[0], in[3].narrow(0, 0, n_in), in[4]), in[2],
                                       in[3].narrow(0, n_in, in[3].size(0) - n_in));
        auto gates = z.chunk(4, 1);
        auto act = static_cast<kernels::Activation>(op.ints.at("activation"));
        // The forget columns come third in the kernel but are passed second, before the candidate.
        // The forget bias is added here at each evaluation, so the stored bias variable does not
        // contain it.
        auto [h, c] = kernels::lstm_update(gates[0], gates[2] + op.floats.at("forget_bias"), gates[1],
                                           gates[3], in[1], act);
        // lstm_update yields the hidden state first; the outputs are put back in the graph's order
        // of cell state, then hidden state.
        return {c, h};
    }
    if (t == "GRUBlock") {  // x, h, gate kernel, gate bias, candidate kernel, candidate bias
        // One product gives both gates. The first half of the columns scales the state that enters
        // the candidate, and the second half blends the old state with that candidate.
        torch::Tensor gates = torch::sigmoid(kernels::dense(torch::cat({in[0], in[1]}, 1), in[2], in[3]));
        auto ru = gates.chunk(2, 1);
        auto act = static_cast<kernels::Activation>(op.ints.at("activation"));
        torch::Tensor candidate =
            kernels::activate(kernels::dense(torch::cat({in[0], ru[0] * in[1]}, 1), in[4], in[5]), act);
        // The gate is the share of the old state that is kept. At 0.75, with a state of 2 and a
        // candidate of -2, the new state is 1.5 - 0.5 = 1.
        return {ru[1] * in[1] + (1 - ru[1]) * candidate};
    }
    if (t == "Dense")
        return {kernels::activate(kernels::dense(in[0], in[1], in[2]),
                                  static_cast<kernels::Activation>(op.ints.at("activation")))};
    if (t == "StridedSlice") return {apply_slice(in[0], op.lists.at("spec"))};
    // Reads nothing but the batch size at run time, so zeros follow the size actually fed and no
    // gradient flows back to the reference.
    if (t == "BatchZeros") return {torch::zeros({in[0].size(0), op.ints.at("width")})};
    if (t == "Reshape") {
        // A free dimension is handed on as kUnknown, which therefore has to equal the -1 that
        // libtorch takes as the size to infer.
        std::vector<int64_t> dims = op.lists.at("shape");
        return {in[0].reshape(dims)};
    }
    throw py::value_error("unknown operation type " + t);
}

// Turns a Python value into a float32 tensor that fits the static shape of `t`. It calls into
// Python and so needs the GIL.
torch::Tensor feed_value(const Tensor& t, py::handle value) {
    py::object np = py::module_::import("numpy");
    // Lists, other number types and strided views all become one dense row-major float32 block,
    // the layout from_blob assumes when it is given no strides.
    py::array array = np.attr("ascontiguousarray")(value, "float32");
    std::vector<int64_t> dims(array.shape(), array.shape() + array.ndim());
    const Shape& s = t.shape();
    bool fits = dims.size() == s.size();
    // Free dimensions accept any size: [?, 3] takes [7, 3] but not [7, 4]. No broadcasting is done
    // on feeds.
    for (size_t d = 0; fits && d < s.size(); ++d) fits = s[d] == kUnknown || s[d] == dims[d];
    if (!fits)
        throw py::value_error("Cannot feed value of shape " + shape_text(Shape(dims.begin(), dims.end())) +
                              " for Tensor '" + t.name() + "', which has shape " + shape_text(s));
    // from_blob merely borrows NumPy's memory, which may go away once `array` is released. The
    // clone gives the tensor storage of its own and keeps it apart from later edits to the
    // caller's array.
    return torch::from_blob(const_cast<void*>(array.data()), dims, torch::kFloat32).clone();
}

// ---------------------------------------------------------- Python side

namespace {

// The graph comes from the first operand that is a tensor, so in 2.0 - x the number joins the
// graph of x and not the default one. Operand order is kept, which Sub and RealDiv depend on; the
// reflected operators pass theirs swapped.
Tensor binary(const std::string& type, py::handle a, py::handle b, const std::string& name = "") {
    GraphPtr g = is_tensor(a) ? unwrap(a).graph : is_tensor(b) ? unwrap(b).graph : default_graph();
    Tensor x = to_tensor(a, g), y = to_tensor(b, g);
    return add_op(g, type, name, {x, y});
}

Tensor unary(const std::string& type, py::handle a, const std::string& name = "") {
    return add_op(type, name, {to_tensor(a)});
}

std::string name_or(py::handle name, const std::string& fallback) {
    // None means that the caller gave no name; other values go through Python's str().
    return name.is_none() ? fallback : std::string(py::str(name));
}

// Looks for the first tensor before converting anything: in [1.0, x] the number has to be placed
// in the graph of x. Without a tensor the default graph is used, and an empty input gives an empty
// list, which the callers refuse.
std::vector<Tensor> tensor_list(py::handle values, const GraphPtr& g = nullptr) {
    std::vector<Tensor> out;
    GraphPtr graph = g;
    if (!graph)
        for (auto v : values)
            if (is_tensor(v)) {
                graph = unwrap(v).graph;
                break;
            }
    if (!graph) graph = default_graph();
    for (auto v : values) out.push_back(to_tensor(v, graph));
    return out;
}

// An index or slice bound as Python's sequences take it: a slice bound
// beyond the C++ range is clamped (`overflow` null), an index raises
// `overflow`. Magnitudes beyond any real size are clamped to kFarBound.
int64_t slice_bound(py::handle value, PyObject* overflow) {
    // -1 is a valid bound as well as the error return, so the pending Python exception is what
    // tells them apart.
    Py_ssize_t bound = PyNumber_AsSsize_t(value.ptr(), overflow);
    if (bound == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Uses the same limit as check_slice_spec, so keys built here do not fail its range test.
    // x[:10**30] ends up with a stop of 2^62 and takes the whole dimension.
    return std::clamp<int64_t>(bound, -kFarBound, kFarBound);
}

// Flattens a Python key into entries of five numbers. x[:, -1] becomes 0, 0, 0, 1, 0 for the slice
// and 1, -1, 0, 1, 0 for the index. Sizes are not consulted; that is left to slice_shape.
std::vector<int64_t> slice_spec(py::handle key) {
    // Python passes a lone key bare and several as a tuple; wrapping the lone one lets a single
    // loop serve both.
    py::tuple items = py::isinstance<py::tuple>(key) ? py::reinterpret_borrow<py::tuple>(key) : py::make_tuple(key);
    std::vector<int64_t> spec;
    bool seen_ellipsis = false;
    for (auto item : items) {
        if (item.is(py::ellipsis())) {
            if (seen_ellipsis) throw py::index_error("an index can only have a single ellipsis ('...')");
            seen_ellipsis = true;
            spec.insert(spec.end(), {kEllipsis, 0, 0, 1, 0});
        } else if (item.is_none()) {
            spec.insert(spec.end(), {kNewAxis, 0, 0, 1, 0});
        } else if (py::isinstance<py::slice>(item)) {
            py::object start = item.attr("start"), stop = item.attr("stop"), step = item.attr("step");
            int64_t st = step.is_none() ? 1 : slice_bound(step, nullptr);
            // libtorch has no negative slice steps, so x[::-1] is refused here, while the key is
            // being read.
            if (st <= 0) throw py::value_error("slice steps must be positive");
            // The flags keep x[:0], which is empty, apart from x[:], which is everything; both
            // store a stop of 0.
            int64_t flags = (start.is_none() ? 0 : 1) | (stop.is_none() ? 0 : 2);
            spec.insert(spec.end(), {kSlice, start.is_none() ? 0 : slice_bound(start, nullptr),
                                     stop.is_none() ? 0 : slice_bound(stop, nullptr), st, flags});
        } else if (py::isinstance<py::int_>(item)) {
            // A number too large for the platform raises IndexError instead of being clamped,
            // since a clamped index would mean another element.
            spec.insert(spec.end(), {kIndex, slice_bound(item, PyExc_IndexError), 0, 1, 0});
        } else {
            throw py::type_error("only integers, slices, ellipsis and None are valid tensor indices");
        }
    }
    return spec;
}

// Records the axes as the caller gave them, negatives included; infer_shapes normalises them and
// refuses repeats.
Tensor reduce(const std::string& type, py::handle input, py::handle axis, bool keepdims, py::handle name) {
    Tensor x = to_tensor(input);
    return add_op(x.graph, type, name_or(name, type), {x}, [&](Operation& op) {
        op.ints["keepdims"] = keepdims ? 1 : 0;
        // No axis means a reduction over all dimensions. It is stored as a flag, so the operation
        // needs no axes list and does not depend on the rank.
        if (axis.is_none()) {
            op.ints["all"] = 1;
        } else if (py::isinstance<py::int_>(axis)) {
            op.lists["axes"] = {pyext::index_value(axis, "axis")};
        } else {
            op.lists["axes"] = shape_from(axis, "axis");
        }
    });
}

}  // namespace

void register_ops(py::module_ m) {
    // The OpPtr holder means that Python shares ownership of the operation, so a handle kept by a
    // script stays usable.
    py::class_<Operation, OpPtr>(m, "Operation", "A named operation of a graph.")
        .def_property_readonly("name", [](const Operation& op) { return op.name; })
        .def_property_readonly("type", [](const Operation& op) { return op.type; })
        .def_property_readonly("num_outputs", [](const Operation& op) { return op.shapes.size(); })
        .def("__repr__", [](const Operation& op) { return "<corvane.nn.Operation '" + op.name + "' type=" + op.type + ">"; });

    // Tensors are bound by value, so two Python objects may stand for the same graph output.
    // Equality and hashing below therefore compare the operation and output index, not object
    // identity.
    py::class_<Tensor>(m, "Tensor", "One output of a graph operation.")
        .def_property_readonly("name", &Tensor::name)
        .def_property_readonly("op", [](const Tensor& t) { return t.op; })
        .def_property_readonly("graph", [](const Tensor& t) { return t.graph; })
        .def_property_readonly("value_index", [](const Tensor& t) { return t.index; })
        .def_property_readonly("dtype", [](const Tensor&) { return py::module_::import("corvane.nn").attr("float32"); })
        .def_property_readonly("shape", [](const Tensor& t) { return shape_tuple(t.shape()); })
        .def("get_shape", [](const Tensor& t) { return shape_tuple(t.shape()); })
        .def("__repr__", [](const Tensor& t) {
            return "<corvane.nn.Tensor '" + t.name() + "' shape=" + shape_text(t.shape()) + " dtype=float32>";
        })
        .def("__hash__", [](const Tensor& t) { return std::hash<const void*>()(t.op.get()) ^ static_cast<size_t>(t.index); })
        .def("__eq__", [](const Tensor& t, py::handle other) {
            // Comparison answers at once with a plain bool and adds no operation to the graph. It
            // uses the same two fields as the hash, so equal handles find the same dictionary
            // entry.
            if (!is_tensor(other)) return false;
            Tensor o = unwrap(other);
            return o.op == t.op && o.index == t.index;
        })
        .def("__bool__", [](const Tensor&) -> bool {
            // Without this, Python would fall back on __len__ for a truth test, and `if x:` would
            // quietly ask whether the first dimension is nonzero.
            throw py::type_error("Using a graph Tensor as a Python bool is not allowed: it has no value until it is run.");
        })
        .def("__len__", [](const Tensor& t) -> int64_t {
            if (t.shape().empty() || t.shape()[0] == kUnknown)
                throw py::type_error("len is not well defined for a tensor whose first dimension is not known");
            return t.shape()[0];
        })
        .def("__add__", [](py::object a, py::object b) { return binary("Add", a, b, "add"); }, py::is_operator())
        .def("__radd__", [](py::object a, py::object b) { return binary("Add", b, a, "add"); }, py::is_operator())
        .def("__sub__", [](py::object a, py::object b) { return binary("Sub", a, b, "sub"); }, py::is_operator())
        .def("__rsub__", [](py::object a, py::object b) { return binary("Sub", b, a, "sub"); }, py::is_operator())
        .def("__mul__", [](py::object a, py::object b) { return binary("Mul", a, b, "mul"); }, py::is_operator())
        .def("__rmul__", [](py::object a, py::object b) { return binary("Mul", b, a, "mul"); }, py::is_operator())
        .def("__truediv__", [](py::object a, py::object b) { return binary("RealDiv", a, b, "truediv"); }, py::is_operator())
        .def("__rtruediv__", [](py::object a, py::object b) { return binary("RealDiv", b, a, "truediv"); }, py::is_operator())
        .def("__neg__", [](py::object a) { return unary("Neg", a, "neg"); })
        .def("__getitem__", [](const Tensor& t, py::object key) {
            // The key is decoded before add_op is called, so a malformed one raises without
            // touching the graph.
            auto spec = slice_spec(key);
            return add_op(t.graph, "StridedSlice", "strided_slice", {t}, [&](Operation& op) { op.lists["spec"] = spec; });
        });

    m.def("placeholder", [](py::object dtype, py::object shape, py::object name) {
        // The dtype object is fetched when the function is called, not when it is registered. It
        // is matched by identity, with the string "float32" as the one alternative.
        py::object float32 = py::module_::import("corvane.nn").attr("float32");
        if (!dtype.is(float32) && !(py::isinstance<py::str>(dtype) && std::string(py::str(dtype)) == "float32"))
            throw py::type_error("placeholders hold float32 values only, got dtype " + std::string(py::repr(dtype)));
        // Although the signature defaults to None, a shape has to be given; a placeholder of
        // unknown rank is not supported.
        if (shape.is_none()) throw py::value_error("a placeholder needs a shape");
        Shape s = shape_from(shape, "shape");
        // kUnknown itself passes as a free dimension; anything below it is an error.
        for (int64_t d : s)
            if (d < kUnknown) throw py::value_error("Dimension " + std::to_string(d) + " must be >= 0");
        return add_op(default_graph(), "Placeholder", name_or(name, "Placeholder"), {},
                      [&](Operation& op) { op.lists["shape"] = s; });
    }, py::arg("dtype"), py::arg("shape") = py::none(), py::arg("name") = py::none());

    m.def("constant", [](py::object value, py::object name) {
        if (is_tensor(value)) throw py::type_error("constant() takes numbers or arrays, not a Tensor");
        (void)name;
        // The name argument has no effect. The value goes to the default graph, as there is no
        // tensor operand to take a graph from.
        return to_tensor(value, default_graph());
    }, py::arg("value"), py::arg("name") = py::none());
    m.def("concat", [](py::object values, int64_t axis, py::object name) {
        auto parts = tensor_list(values);
        // Must come before parts.front(), which is undefined on an empty vector.
        if (parts.empty()) throw py::value_error("concat needs at least one tensor");
        return add_op(parts.front().graph, "ConcatV2", name_or(name, "concat"), parts, [&](Operation& op) {
            // Stored already normalised against the rank of the first part, so -1 on matrices is
            // recorded as 1. The remaining ranks are compared in infer_shapes.
            op.ints["axis"] = normalise_axis(axis, parts.front().shape().size(), "concat");
        });
    }, py::arg("values"), py::arg("axis"), py::arg("name") = py::none());
    m.def("unstack", [](py::object value, py::object num, int64_t axis, py::object name) {
        Tensor x = to_tensor(value);
        int64_t a = normalise_axis(axis, x.shape().size(), "unstack");
        // The count comes from the static shape unless `num` is given. Where the dimension is
        // unknown `num` is required, and where both are known they must agree.
        int64_t n = x.shape()[a];
        if (!num.is_none()) n = pyext::index_value(num, "num");
        if (n == kUnknown) throw py::value_error("Cannot infer argument `num` from shape " + shape_text(x.shape()));
        if (x.shape()[a] != kUnknown && x.shape()[a] != n)
            throw py::value_error("`num` " + std::to_string(n) + " differs from the dimension " + std::to_string(x.shape()[a]));
        // One operation yields all the pieces: add_op returns a tensor of it, and the loop below
        // makes a handle for each output index. Unstacking [8, 3] on axis 1 gives three tensors of
        // [8].
        Tensor first = add_op(x.graph, "Unpack", name_or(name, "unstack"), {x}, [&](Operation& op) {
            op.ints["axis"] = a;
            op.ints["num"] = n;
        });
        py::list out;
        for (int64_t i = 0; i < n; ++i) out.append(output(first, static_cast<int>(i)));
        return out;
    }, py::arg("value"), py::arg("num") = py::none(), py::arg("axis") = 0, py::arg("name") = py::none());
    m.def("stack", [](py::object values, int64_t axis, py::object name) {
        auto parts = tensor_list(values);
        if (parts.empty()) throw py::value_error("stack needs at least one tensor");
        // The axis is stored as given, because its valid range is that of the result, one rank
        // higher than the parts; infer_shapes checks it there.
        return add_op(parts.front().graph, "Pack", name_or(name, "stack"), parts, [&](Operation& op) { op.ints["axis"] = axis; });
    }, py::arg("values"), py::arg("axis") = 0, py::arg("name") = py::none());
    m.def("ones_like", [](py::object x, py::object dtype, py::object name) {
        (void)dtype;
        // The dtype argument is accepted but ignored: the result takes the type of its input.
        return unary("OnesLike", x, name_or(name, "ones_like"));
    }, py::arg("tensor"), py::arg("dtype") = py::none(), py::arg("name") = py::none());
    m.def("zeros_like", [](py::object x, py::object dtype, py::object name) {
        (void)dtype;
        return unary("ZerosLike", x, name_or(name, "zeros_like"));
    }, py::arg("tensor"), py::arg("dtype") = py::none(), py::arg("name") = py::none());
    m.def("identity", [](py::object x, py::object name) { return unary("Identity", x, name_or(name, "Identity")); },
          py::arg("input"), py::arg("name") = py::none());
    for (auto [py_name, type] : std::vector<std::pair<const char*, const char*>>{
             {"add", "Add"}, {"subtract", "Sub"}, {"multiply", "Mul"}, {"divide", "RealDiv"}, {"matmul", "MatMul"}}) {
        // The registered function outlives this loop iteration, so it captures strings of its own
        // by value.
        std::string op_type = type, fallback = py_name == std::string("multiply") ? "Mul" : type;
        m.def(py_name, [op_type, fallback](py::object x, py::object y, py::object name) {
            return binary(op_type, x, y, name_or(name, fallback));
        }, py::arg("x"), py::arg("y"), py::arg("name") = py::none());
    }
    for (auto [py_name, type] : std::vector<std::pair<const char*, const char*>>{
             {"square", "Square"}, {"exp", "Exp"}, {"log", "Log"}, {"sigmoid", "Sigmoid"},
             {"tanh", "Tanh"}, {"relu", "Relu"}, {"softmax", "Softmax"}, {"negative", "Neg"}}) {
        std::string op_type = type;
        // The operation type doubles as the default name, so square(x) without a name asks for
        // "Square".
        m.def(py_name, [op_type](py::object x, py::object name) { return unary(op_type, x, name_or(name, op_type)); },
              py::arg("x"), py::arg("name") = py::none());
    }
    m.def("reduce_sum", [](py::object input, py::object axis, bool keepdims, py::object name) {
        return reduce("Sum", input, axis, keepdims, name);
    }, py::arg("input_tensor"), py::arg("axis") = py::none(), py::arg("keepdims") = false, py::arg("name") = py::none());
    m.def("reduce_mean", [](py::object input, py::object axis, bool keepdims, py::object name) {
        return reduce("Mean", input, axis, keepdims, name);
    }, py::arg("input_tensor"), py::arg("axis") = py::none(), py::arg("keepdims") = false, py::arg("name") = py::none());
    m.def("softmax_cross_entropy_with_logits", [](py::object labels, py::object logits, py::object name) {
        // Both arguments default to None so that leaving one out meets this message. They are
        // keyword-only, which keeps a caller from swapping them by position.
        if (labels.is_none() || logits.is_none())
            throw py::value_error("softmax_cross_entropy_with_logits needs both labels and logits");
        // Labels become input 0 and logits input 1; run_operation depends on this order when it
        // calls the kernel.
        return binary("SoftmaxCrossEntropyWithLogits", labels, logits,
                      name_or(name, "softmax_cross_entropy_with_logits"));
    }, py::kw_only(), py::arg("labels") = py::none(), py::arg("logits") = py::none(), py::arg("name") = py::none());
}

}  // namespace graph
}  // namespace corvane_nn
