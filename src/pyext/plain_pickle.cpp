#include "plain_pickle.h"

#include "errors.h"
#include "function.h"
#include "objects.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pyext {

namespace {

using namespace pybind11::literals;

// What the loader must know of a global to check the calls made with it.
enum class Role { Set, Bytes, Encode, Reconstruct, Scalar, FromBuffer, ArrayClass, DtypeClass };

// The globals that pickles of plain data refer to: sets (protocols below 4),
// bytes (protocols below 3), bytearrays (protocols below 5, which has an
// opcode of its own for them), and NumPy's array, dtype and scalar rebuilders
// under NumPy 1 and NumPy 2 module names.
struct Global {
    const char* module;
    const char* name;
    Role role;
};
constexpr Global kPlainDataGlobals[] = {
    {"builtins", "set", Role::Set},
    {"builtins", "frozenset", Role::Set},
    {"builtins", "bytes", Role::Bytes},
    {"builtins", "bytearray", Role::Bytes},  // built from its arguments as bytes() is
    {"_codecs", "encode", Role::Encode},
    {"numpy", "ndarray", Role::ArrayClass},
    {"numpy", "dtype", Role::DtypeClass},
    {"numpy.core.multiarray", "_reconstruct", Role::Reconstruct},
    {"numpy.core.multiarray", "scalar", Role::Scalar},
    {"numpy.core.numeric", "_frombuffer", Role::FromBuffer},
    {"numpy._core.multiarray", "_reconstruct", Role::Reconstruct},
    {"numpy._core.multiarray", "scalar", Role::Scalar},
    {"numpy._core.numeric", "_frombuffer", Role::FromBuffer},
};

const Global* plain_data_global(const std::string& module, const std::string& name) {
    for (const Global& g : kPlainDataGlobals)
        if (module == g.module && name == g.name) return &g;
    return nullptr;
}

// The name a protocol 0 to 2 pickle written by Python 2 stands for (the
// unpickler maps "__builtin__.set" to "builtins.set", for instance).
std::pair<std::string, std::string> python3_name(const std::string& module, const std::string& name) {
    py::object compat = py::module_::import("_compat_pickle");
    py::object renamed = compat.attr("NAME_MAPPING").attr("get")(py::make_tuple(module, name));
    if (!renamed.is_none()) return {py::str(renamed[py::int_(0)]), py::str(renamed[py::int_(1)])};
    py::object moved = compat.attr("IMPORT_MAPPING").attr("get")(module);
    return {moved.is_none() ? module : std::string(py::str(moved)), name};
}

// Containers may nest this deep. Plain data is shallow, and the bound stays
// far below the depth at which hashing nested tuples (a C recursion the
// interpreter does not guard) overflows the stack.
constexpr int kMaxNesting = 100;

// Pickles of protocols 0 to 2 write bytes, and NumPy's raw data in them, as
// `_codecs.encode(text, "latin1")`. No other codec is needed, and some take
// time far beyond their input's size.
constexpr const char* kPickleCodec = "latin1";

// What a file may build, per byte of it, with a shared object counted each
// time it is reachable (as printing, hashing or copying the result visits
// it). A record of ids and texts costs a few elements for its twenty-odd
// bytes and NumPy data a byte per byte, so real files stay far below; the
// allowance lets small files share a little more.
constexpr uint64_t kElementsPerFileByte = 100, kElementAllowance = uint64_t{1} << 20;
constexpr uint64_t kBytesPerFileByte = 1000, kByteAllowance = uint64_t{1} << 24;

// The most axes NumPy gives an array.
constexpr size_t kMaxAxes = 32;

// The highest Unicode code point; NumPy stores text as 32-bit units and
// fails inside the interpreter (SystemError) on a unit beyond it.
constexpr unsigned long kMaxCodePoint = 0x10FFFF;

uint64_t add_saturating(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t multiply_saturating(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Elements and bytes of data; a count that overflows stays at the maximum,
// which every budget refuses.
struct Amount {
    uint64_t elements = 0, bytes = 0;

    Amount& operator+=(const Amount& other) {
        elements = add_saturating(elements, other.elements);
        bytes = add_saturating(bytes, other.bytes);
        return *this;
    }
};

// What a value reaches: its nesting height (0 for a scalar) and everything
// below it, a shared object counted each time it is reachable.
struct Reach {
    int height = 0;
    Amount amount;
};

std::string text(py::handle value) { return py::str(value); }

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `value` as a 64-bit integer when it is a whole number (operator.index),
// else nothing.
std::optional<long long> whole_number(py::handle value) {
    if (!PyIndex_Check(value.ptr())) return std::nullopt;
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // a NumPy array of more than one element, say
        return std::nullopt;
    }
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0) return std::nullopt;
    return result;
}

// The numbers of a tuple or list of at most as many whole numbers as an
// array has axes, or nothing.
std::optional<std::vector<long long>> whole_numbers(py::handle values) {
    if (!PyTuple_Check(values.ptr()) && !PyList_Check(values.ptr())) return std::nullopt;
    if (static_cast<size_t>(PySequence_Fast_GET_SIZE(values.ptr())) > kMaxAxes) return std::nullopt;
    std::vector<long long> result;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(values.ptr()); ++i) {
        std::optional<long long> value = whole_number(PySequence_Fast_GET_ITEM(values.ptr(), i));
        if (!value) return std::nullopt;
        result.push_back(*value);
    }
    return result;
}

// The extents of an array shape given as a whole number or a tuple or list
// of them, none negative; nothing for any other shape.
std::optional<std::vector<long long>> extents(py::handle shape) {
    std::optional<long long> only = whole_number(shape);
    std::optional<std::vector<long long>> result = only ? std::vector<long long>{*only} : whole_numbers(shape);
    if (result && std::any_of(result->begin(), result->end(), [](long long extent) { return extent < 0; }))
        return std::nullopt;
    return result;
}

uint64_t element_count(const std::vector<long long>& dims) {
    uint64_t count = 1;
    for (long long extent : dims) count = multiply_saturating(count, static_cast<uint64_t>(extent));
    return count;
}

// The lists an array of `dims` becomes as nested lists: its leading axes
// nest, so an empty array of shape (2**40, 3, 0) is 2**40 lists of three.
// NumPy itself fails to allocate such a shape's state without a word.
uint64_t nested_lists(const std::vector<long long>& dims) {
    uint64_t lists = 0, level = 1;
    for (size_t axis = 0; axis + 1 < dims.size(); ++axis) {
        level = multiply_saturating(level, static_cast<uint64_t>(dims[axis]));
        lists = add_saturating(lists, level);
    }
    return lists;
}

// The strides NumPy gives a contiguous array of `dims` (C order, or Fortran
// order when `fortran`).
std::vector<long long> contiguous_strides(const std::vector<long long>& dims, long long itemsize, bool fortran) {
    std::vector<long long> strides(dims.size());
    long long stride = itemsize;
    for (size_t k = 0; k < dims.size(); ++k) {
        size_t axis = fortran ? k : dims.size() - 1 - k;
        strides[axis] = stride;
        stride *= std::max(dims[axis], 1LL);
    }
    return strides;
}

// Whether two sets of strides step alike along every axis of more than one
// element (the others are never stepped along).
bool same_steps(const std::vector<long long>& dims, const std::vector<long long>& strides,
                const std::vector<long long>& other) {
    for (size_t axis = 0; axis < dims.size(); ++axis)
        if (dims[axis] > 1 && strides[axis] != other[axis]) return false;
    return true;
}

// Whether every element of an array of `dims` and `strides`, starting
// `offset` bytes into `length` bytes of memory, lies wholly inside them (an
// array without elements reads nothing). In 128 bits: the caller has bounded
// the element count, so no sum of products overflows.
bool elements_inside(const std::vector<long long>& dims, const std::vector<long long>& strides, long long offset,
                     long long itemsize, long long length) {
    if (offset < 0 || offset > length) return false;
    if (std::find(dims.begin(), dims.end(), 0LL) != dims.end()) return true;
    __int128 lowest = offset, end = static_cast<__int128>(offset) + itemsize;
    for (size_t axis = 0; axis < dims.size(); ++axis) {
        __int128 span = static_cast<__int128>(dims[axis] - 1) * strides[axis];
        (span < 0 ? lowest : end) += span;
    }
    return lowest >= 0 && end <= length;
}

// The byte length of the memory `value` lends through the buffer protocol
// as one contiguous block (as NumPy takes an array's buffer), or nothing.
std::optional<long long> buffer_length(py::handle value) {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError) &&
            !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    long long length = view.len;
    PyBuffer_Release(&view);
    return length;
}

std::string shown(const std::vector<long long>& values) {
    std::string result = "(";
    for (size_t i = 0; i < values.size(); ++i) result += (i ? ", " : "") + std::to_string(values[i]);
    return result + (values.size() == 1 ? ",)" : ")");
}

// The kinds of object the walk tells apart.
enum class Form { Scalar, Sequence, Mapping, Set, Dtype, NumpyValue };

// One load: the checks that keep a pickle from forging memory through NumPy
// (dtypes whose layout contradicts their fields, object references read
// from raw bytes, offsets and strides outside a buffer, text that is no
// Unicode, state changed under an array or dtype already in use), from
// nesting deeper than the interpreter can hash, and from building far more
// than its size (huge allocations, shared objects reachable exponentially
// often, work repeated on every call). Each object is walked once; what the
// file can still change is walked again after it changed.
class PlainDataLoad {
public:
    explicit PlainDataLoad(std::string source)
        : source_(std::move(source)), unpickling_error_(py::module_::import("pickle").attr("UnpicklingError")) {}

    [[noreturn]] void refuse(const std::string& what) const { refuse_as(unpickling_error_, what); }

    [[noreturn]] void refuse_as(py::handle type, const std::string& what) const {
        refused_ = true;
        raise(type, "ERROR: " + source_ + " " + what + "; refusing to load it.");
    }

    // Whether the load ended in one of its own refusals (which name the file already).
    bool refused() const { return refused_; }

    const std::string& source() const { return source_; }

    py::handle unpickling_error() const { return unpickling_error_; }

    // The budget grows with what the unpickler has read of the file.
    void count_read(size_t bytes) { read_ = add_saturating(read_, bytes); }

    py::object find_class(py::handle base, py::handle unpickler, py::handle module, py::handle name) {
        std::string m = py::str(module), n = py::str(name);
        const Global* global = plain_data_global(m, n);
        py::object found_module = py::reinterpret_borrow<py::object>(module),
                   found_name = py::reinterpret_borrow<py::object>(name);
        if (global == nullptr) {
            // A Python 2 name, in a pickle of any protocol: the unpickler maps
            // it only below protocol 3, so it is looked up by its new name.
            auto [m3, n3] = python3_name(m, n);
            global = plain_data_global(m3, n3);
            found_module = py::str(m3);
            found_name = py::str(n3);
        }
        if (global == nullptr)
            refuse("refers to " + m + "." + n +
                   ", which is not plain data (lists, tuples, dicts, sets, texts, bytes, bytearrays, numbers, "
                   "booleans, None, NumPy scalars and arrays)");
        py::object found = base.attr("find_class")(unpickler, found_module, found_name);
        if (!numpy_ && global->role != Role::Set && global->role != Role::Bytes && global->role != Role::Encode) {
            numpy_ = py::module_::import("numpy");
            ndarray_ = numpy_.attr("ndarray");
            dtype_ = numpy_.attr("dtype");
            generic_ = numpy_.attr("generic");
            void_ = numpy_.attr("void");
        }
        roles_.emplace(found.ptr(), std::make_pair(found, global->role));
        return found;
    }

    // Walks `value`: its nesting, every NumPy dtype, array and scalar in it
    // (from then on in use) and what it reaches, refused beyond the budget.
    // Run on what is about to be hashed, called with or given as state, and
    // on the loaded object.
    Amount check(py::handle value) { return visit(value, 1, false).reach.amount; }

    // The work of hashing, calling with or setting the state from `value`.
    void check_and_charge(py::handle value) { charge(check(value)); }

    // An object is changed in place (items appended or set): if the walk has
    // seen it, or it may share its memory with what the walk has seen (a
    // bytearray or NumPy array under a view), what was recorded of
    // everything that can change is stale.
    void changing(py::handle target) {
        if (seen_.count(target.ptr()) || PyByteArray_Check(target.ptr()) || is_numpy_value(target)) ++epoch_;
    }

    void before_call(py::handle function, py::handle args, py::handle kwargs) {
        check_and_charge(args);
        if (kwargs) check_and_charge(kwargs);
        auto known = roles_.find(function.ptr());
        if (known == roles_.end()) return;  // not a global: the call fails
        Role role = known->second.second;
        py::tuple positional = checked(PySequence_Tuple(args.ptr()));
        auto argument = [&](size_t index, const char* keyword) -> py::object {
            if (kwargs && contains(kwargs, py::str(keyword))) return kwargs[py::str(keyword)];
            if (positional.size() > index) return positional[index];
            return py::none();
        };
        switch (role) {
        case Role::Set:
        case Role::DtypeClass:
            return;  // the walk above charged their work
        case Role::Encode:
            check_codec(argument(1, "encoding"), positional.size() == 2 && (!kwargs || py::len(kwargs) == 0));
            return;
        case Role::Bytes:
            return check_bytes(argument(0, "source"), argument(1, "encoding"), argument(2, "errors"));
        case Role::Scalar:
            return check_scalar(argument(0, "dtype"), argument(1, "obj"));
        case Role::Reconstruct:
            return check_new_array(argument(1, "shape"), argument(2, "dtype"), py::none(), py::none(), py::none());
        case Role::ArrayClass:
            return check_new_array(argument(0, "shape"), argument(1, "dtype"), argument(2, "buffer"),
                                   argument(3, "offset"), argument(4, "strides"), argument(5, "order"));
        case Role::FromBuffer:
            return check_from_buffer(argument(0, "buf"), argument(1, "dtype"), argument(2, "shape"));
        }
    }

    void after_call(py::handle function, py::handle args, py::handle result) {
        auto known = roles_.find(function.ptr());
        if (known == roles_.end()) return;
        Role role = known->second.second;
        if (role == Role::Reconstruct && PyObject_TypeCheck(result.ptr(), array_type())) {
            unbuilt_.emplace(result.ptr(), py::reinterpret_borrow<py::object>(result));
        } else if (role == Role::DtypeClass && is_dtype(result)) {
            // Only a copy is private to this load; without one NumPy may hand
            // back a dtype the whole process shares.
            py::tuple positional = checked(PySequence_Tuple(args.ptr()));
            if (positional.size() >= 3 && truthy(positional[2]) && !seen_.count(result.ptr()))
                unbuilt_.emplace(result.ptr(), py::reinterpret_borrow<py::object>(result));
        }
    }

    // Setting state is how NumPy arrays and dtypes are rebuilt; it is allowed
    // once, on an array or dtype this load has just made and not yet used.
    template <class F>
    void build(py::handle target, py::handle state, F&& set_state) {
        auto fresh = unbuilt_.find(target.ptr());
        if (fresh == unbuilt_.end())
            refuse("sets the state of a " + text(py::type::handle_of(target).attr("__name__")) +
                   " that is not a NumPy array or dtype it has just made, or that is already in use");
        unbuilt_.erase(fresh);
        bool dtype = is_dtype(target);
        {
            Building building(building_, dtype ? target.ptr() : nullptr);
            check_and_charge(state);
        }
        if (dtype) {
            check_dtype_state(state);
            set_state();
            check(target);
        } else {
            check_array_state(state);
            set_state();
        }
    }

private:
    static constexpr int kNoCut = INT_MAX;

    // What the loader needs of a checked NumPy dtype, read once.
    struct DtypeFacts {
        long long itemsize = 0;
        bool holds_objects = false;  // trustworthy once its layout is checked
        bool holds_text = false;
        bool subarray = false;
        // The Python objects one item becomes (its tuple and fields, its
        // subarray and elements).
        uint64_t objects_per_item = 1;
    };

    // What the walk recorded of an object. Kept with a reference, so that no
    // other object takes its address during the load.
    struct Entry {
        py::object object;
        Reach reach;
        // False when the walk stopped at an enclosing object (a cycle), so
        // that what it counted holds only on that path.
        bool reusable = true;
        // Reaches something the file can still change (a list, dict, set,
        // bytearray, NumPy array or void scalar): valid only in its epoch.
        bool changeable = false;
        uint64_t epoch = 0;
        DtypeFacts dtype;  // of a NumPy dtype
    };

    struct Visit {
        Reach reach;
        int cut_at = kNoCut;  // the depth of the shallowest open object met
        bool changeable = false;
    };

    struct Building {
        Building(PyObject*& slot, PyObject* target) : slot_(slot) { slot_ = target; }
        ~Building() { slot_ = nullptr; }
        PyObject*& slot_;
    };

    PyTypeObject* array_type() const { return reinterpret_cast<PyTypeObject*>(ndarray_.ptr()); }

    bool is_dtype(py::handle value) const {
        return numpy_ && PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(dtype_.ptr()));
    }

    bool is_numpy_value(py::handle value) const {
        return numpy_ && (PyObject_TypeCheck(value.ptr(), array_type()) ||
                          PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(generic_.ptr())));
    }

    [[noreturn]] void refuse_nesting() const {
        refuse("nests containers more than " + std::to_string(kMaxNesting) + " levels deep");
    }

    [[noreturn]] void refuse_dtype(const std::string& why) const {
        refuse("holds a NumPy dtype whose layout is inconsistent (" + why + ")");
    }

    // ---- the budget --------------------------------------------------------

    Amount limit() const {
        return {add_saturating(multiply_saturating(read_, kElementsPerFileByte), kElementAllowance),
                add_saturating(multiply_saturating(read_, kBytesPerFileByte), kByteAllowance)};
    }

    void within_limit(const Amount& amount) const {
        Amount most = limit();
        if (amount.elements > most.elements) refuse_beyond(std::to_string(most.elements) + " elements");
        if (amount.bytes > most.bytes) refuse_beyond(std::to_string(most.bytes) + " bytes of data");
    }

    [[noreturn]] void refuse_beyond(const std::string& most) const {
        refuse("would build more than " + most + " from its first " + std::to_string(read_) +
               " bytes (a shared object counts each time it is reachable)");
    }

    // Work and memory the load spends, counted against the same budget.
    void charge(const Amount& amount) {
        spent_ += amount;
        within_limit(spent_);
    }

    // ---- the walk ----------------------------------------------------------

    Form form_of(py::handle value) const {
        PyObject* p = value.ptr();
        if (is_dtype(value)) return Form::Dtype;
        if (is_numpy_value(value)) return Form::NumpyValue;
        if (PyTuple_Check(p) || PyList_Check(p)) return Form::Sequence;
        if (PyDict_Check(p)) return Form::Mapping;
        if (PyAnySet_Check(p)) return Form::Set;
        return Form::Scalar;
    }

    static Amount scalar_amount(PyObject* p) {
        uint64_t bytes = 0;
        if (PyUnicode_Check(p)) bytes = static_cast<uint64_t>(PyUnicode_GET_LENGTH(p));
        else if (PyBytes_Check(p)) bytes = static_cast<uint64_t>(PyBytes_GET_SIZE(p));
        else if (PyByteArray_Check(p)) bytes = static_cast<uint64_t>(PyByteArray_GET_SIZE(p));
        else if (PyMemoryView_Check(p)) bytes = static_cast<uint64_t>(PyMemoryView_GET_BUFFER(p)->len);
        else if (PyLong_Check(p)) bytes = static_cast<uint64_t>(std::abs(Py_SIZE(p))) * sizeof(digit);
        return {1, bytes};
    }

    bool reusable(const Entry& entry) const {
        return entry.reusable && (!entry.changeable || entry.epoch == epoch_);
    }

    // The facts of `dtype`, checking it first if the walk has not.
    DtypeFacts facts_of(py::handle dtype) {
        auto known = seen_.find(dtype.ptr());
        if (known == seen_.end()) {
            check(dtype);
            known = seen_.find(dtype.ptr());
        }
        return known->second.dtype;
    }

    // Walks `value` at nesting `depth`. A shared object is walked once and
    // its record reused; an object met again on its own path (a list that
    // contains itself) ends the descent there, as printing it would.
    // `record`: keep what was found (the roots of a check are mostly
    // one-off argument tuples, which need not be kept alive).
    Visit visit(py::handle value, int depth, bool record) {
        PyObject* p = value.ptr();
        Form form = form_of(value);
        if (form == Form::Scalar) return {{0, scalar_amount(p)}, kNoCut, PyByteArray_Check(p) != 0};
        if (depth > kMaxNesting) refuse_nesting();
        if (auto seen = seen_.find(p); seen != seen_.end() && reusable(seen->second))
            return {seen->second.reach, kNoCut, seen->second.changeable};
        if (auto open = open_.find(p); open != open_.end() || (form == Form::Dtype && p == building_)) {
            if (form == Form::Dtype) refuse("holds a NumPy dtype that contains itself");
            return {{0, {1, 0}}, open->second, false};
        }
        charge({1, 0});
        open_.emplace(p, depth);
        RecursionGuard guard(" while checking the nesting of plain data");
        Visit result;
        int below = 0;
        auto descend = [&](py::handle item) {
            Visit child = visit(item, depth + 1, true);
            below = std::max(below, child.reach.height);
            result.reach.amount += child.reach.amount;
            within_limit(result.reach.amount);
            result.cut_at = std::min(result.cut_at, child.cut_at);
            result.changeable = result.changeable || child.changeable;
        };
        Entry entry;
        Amount own{1, 0};
        switch (form) {
        case Form::Sequence:
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(p); ++i)
                descend(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(p, i)));
            result.changeable = result.changeable || PyList_Check(p);
            break;
        case Form::Mapping:
            for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
                descend(key);
                descend(item);
            }
            result.changeable = true;
            break;
        case Form::Set:
            for (py::handle item : value) descend(item);
            result.changeable = result.changeable || PySet_Check(p);
            break;
        case Form::Dtype:
            visit_dtype(value, descend, entry.dtype);
            record = true;  // a checked dtype can no longer be given a state
            break;
        case Form::NumpyValue:
            own = visit_numpy_value(value, descend);
            result.changeable = result.changeable || PyObject_TypeCheck(p, array_type()) ||
                                PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(void_.ptr()));
            break;
        case Form::Scalar:
            break;
        }
        open_.erase(p);
        result.reach.height = below + 1;
        if (result.reach.height > kMaxNesting) refuse_nesting();
        result.reach.amount += own;
        within_limit(result.reach.amount);
        bool context_free = result.cut_at >= depth;
        if (context_free) result.cut_at = kNoCut;
        // A record that only holds on this path is still kept while it
        // leaves an object out: a change to it must make the others stale.
        if (record || !context_free) {
            entry.object = py::reinterpret_borrow<py::object>(value);
            entry.reach = result.reach;
            entry.reusable = context_free && record;
            entry.changeable = result.changeable;
            entry.epoch = epoch_;
            seen_.insert_or_assign(p, std::move(entry));
        }
        return result;
    }

    // A dtype's fields and subarray base are checked first, then its own
    // layout; a checked dtype can no longer be given a state.
    template <class Descend>
    void visit_dtype(py::handle dtype, Descend& descend, DtypeFacts& facts) {
        unbuilt_.erase(dtype.ptr());
        std::vector<py::object> fields = field_dtypes(dtype);
        for (py::handle field : fields) descend(field);
        py::object subarray = dtype.attr("subdtype");
        if (!subarray.is_none()) descend(subarray[py::int_(0)]);
        check_dtype_layout(dtype);
        facts.itemsize = dtype.attr("itemsize").cast<long long>();
        facts.holds_objects = truthy(dtype.attr("hasobject"));
        facts.subarray = !subarray.is_none();
        if (facts.subarray) {
            DtypeFacts base = facts_of(subarray[py::int_(0)]);
            uint64_t count = 1;
            for (py::handle extent : py::reinterpret_borrow<py::tuple>(subarray[py::int_(1)]))
                count = multiply_saturating(count, extent.cast<uint64_t>());
            facts.objects_per_item = add_saturating(1, multiply_saturating(count, base.objects_per_item));
            facts.holds_text = base.holds_text;
        } else if (!fields.empty()) {
            for (py::handle field : fields) {
                DtypeFacts known = facts_of(field);
                facts.objects_per_item = add_saturating(facts.objects_per_item, known.objects_per_item);
                facts.holds_text = facts.holds_text || known.holds_text;
            }
        } else {
            facts.holds_text = text(dtype.attr("kind")) == "U" && facts.itemsize > 0;
        }
    }

    // An array or scalar: its dtype, its text, and the objects it holds. An
    // array that was waiting for its state is in use from now on. Returns
    // what it holds itself.
    template <class Descend>
    Amount visit_numpy_value(py::handle value, Descend& descend) {
        unbuilt_.erase(value.ptr());
        py::object dtype = value.attr("dtype");
        descend(dtype);
        DtypeFacts facts = facts_of(dtype);
        Amount own{add_saturating(1, facts.objects_per_item), static_cast<uint64_t>(facts.itemsize)};
        if (PyObject_TypeCheck(value.ptr(), array_type())) {
            own = {add_saturating(1, multiply_saturating(value.attr("size").cast<uint64_t>(), facts.objects_per_item)),
                   value.attr("nbytes").cast<uint64_t>()};
            std::vector<long long> dims;
            for (py::handle extent : py::tuple(value.attr("shape"))) dims.push_back(extent.cast<long long>());
            own.elements = add_saturating(own.elements, nested_lists(dims));
        }
        within_limit(own);  // before anything copies it
        if (facts.holds_text) check_text(numpy_.attr("asarray")(value));
        if (facts.holds_objects)
            for (py::handle item : numpy_.attr("ravel")(value).attr("tolist")()) descend(item);
        return own;
    }

    // NumPy turns each 32-bit unit of a text into a character only when it
    // is read, and fails inside the interpreter on one beyond the last code
    // point; every text field of `array` is checked before anything reads it.
    void check_text(py::handle array) {
        py::object dtype = array.attr("dtype");
        DtypeFacts facts = facts_of(dtype);
        if (!facts.holds_text) return;
        py::object names = dtype.attr("names");
        if (!names.is_none()) {
            // A field with a subarray comes back with it as further axes.
            for (py::handle name : names) check_text(array[name]);
            return;
        }
        if (facts.subarray) {
            // An array's own dtype with a subarray (as a state may give it).
            check_text(numpy_.attr("ascontiguousarray")(array).attr("view")(dtype.attr("base")));
            return;
        }
        uint64_t size = array.attr("nbytes").cast<uint64_t>();
        if (size == 0) return;
        charge({0, size});
        py::object units = numpy_.attr("ascontiguousarray")(array).attr("view")(
            dtype_("u4").attr("newbyteorder")(dtype.attr("byteorder")));
        if (truthy(units.attr("__gt__")(py::int_(kMaxCodePoint)).attr("any")()))
            refuse("holds NumPy text with a character beyond U+10FFFF");
    }

    // ---- calls -------------------------------------------------------------

    // `exact`: no further arguments than the text and the codec.
    void check_codec(py::handle encoding, bool exact) {
        std::string pickles_use = std::string(", where pickles use only '") + kPickleCodec + "'";
        if (!PyUnicode_Check(encoding.ptr())) refuse("encodes text without naming a codec" + pickles_use);
        if (text(encoding) != kPickleCodec)
            refuse("encodes text with the codec " + text(py::repr(encoding)) + pickles_use);
        if (!exact) refuse("encodes text with arguments other than the text and the codec" + pickles_use);
    }

    // bytes(): empty, zeros of a given count, a copy of a buffer or sequence,
    // or encoded text.
    void check_bytes(py::handle source, py::handle encoding, py::handle errors) {
        if (!encoding.is_none() || !errors.is_none()) {
            check_codec(encoding, errors.is_none());
            return;  // text of a size the walk has counted
        }
        if (source.is_none() || PyUnicode_Check(source.ptr())) return;  // empty, or an error
        uint64_t size;
        std::optional<long long> count = PyBytes_Check(source.ptr()) ? std::nullopt : whole_number(source);
        if (count) {
            if (*count < 0) return;  // bytes() refuses it
            size = static_cast<uint64_t>(*count);
        } else if (PyLong_Check(source.ptr())) {
            return;  // beyond 64 bits: bytes() refuses it
        } else if (std::optional<long long> length = buffer_length(source)) {
            size = static_cast<uint64_t>(*length);
        } else {
            Py_ssize_t items = PyObject_Size(source.ptr());
            if (items < 0) throw py::error_already_set();
            size = static_cast<uint64_t>(items);
        }
        charge({1, size});
    }

    // scalar(dtype, data) copies an item from the start of `data`: its text
    // must be text.
    void check_scalar(py::handle dtype, py::handle data) {
        if (!is_dtype(dtype)) return;  // NumPy refuses it
        DtypeFacts facts = facts_of(dtype);
        if (facts.holds_objects) {
            // A structured scalar holding objects is rebuilt from an array of
            // its own dtype, whose element it copies with its references.
            if (text(dtype.attr("kind")) == "O") return;
            if (!PyObject_TypeCheck(data.ptr(), array_type()) || !py::object(data.attr("dtype")).equal(dtype) ||
                py::int_(data.attr("size")).cast<long long>() < 1)
                refuse("makes a NumPy scalar holding object references from something other than an "
                       "array of its own dtype");
            return;
        }
        // NumPy reads such a scalar's bytes back from the wrong place.
        if (facts.subarray) refuse("makes a NumPy scalar of a subarray dtype");
        long long itemsize = facts.itemsize;
        charge({1, static_cast<uint64_t>(itemsize)});
        py::object raw = py::reinterpret_borrow<py::object>(data);
        if (PyUnicode_Check(raw.ptr())) {
            // NumPy takes text as its Latin-1 bytes.
            PyObject* encoded = PyUnicode_AsLatin1String(raw.ptr());
            if (encoded == nullptr && !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
            raw = encoded ? py::reinterpret_steal<py::object>(encoded) : py::none();
        }
        if (!PyBytes_Check(raw.ptr()) || PyBytes_GET_SIZE(raw.ptr()) < itemsize)
            refuse("makes a NumPy scalar of " + std::to_string(itemsize) +
                   " bytes from something other than at least as many bytes");
        if (facts.holds_text) check_text(numpy_.attr("frombuffer")(raw, dtype, "count"_a = 1));
    }

    // ndarray(shape, dtype, buffer, offset, strides, order), and
    // _reconstruct(ndarray, shape, dtype): a new array of its own memory, or
    // a view of a buffer's. Every element must lie inside that memory,
    // which NumPy does not ensure for an offset or strides.
    void check_new_array(py::handle shape, py::handle spec, py::handle buffer, py::handle offset_given,
                         py::handle strides_given, py::handle order = py::none()) {
        DtypeFacts facts = facts_of(dtype_(spec));
        bool from_memory = !buffer.is_none();
        if (from_memory && facts.holds_objects) refuse("makes a NumPy array holding object references from raw memory");
        std::optional<std::vector<long long>> dims = extents(shape);
        if (!dims) refuse("makes a NumPy array whose shape is not up to 32 whole numbers from 0");
        long long itemsize = facts.itemsize;
        uint64_t count = element_count(*dims);
        // The memory it allocates, or the view it makes.
        charge({multiply_saturating(count, facts.objects_per_item),
                from_memory ? 0 : multiply_saturating(count, static_cast<uint64_t>(itemsize))});
        long long length, offset = 0;
        if (from_memory) {
            std::optional<long long> lent = buffer_length(buffer);
            if (!lent) refuse("makes a NumPy array over something that lends no contiguous memory");
            std::optional<long long> start = whole_number(offset_given);
            if (!start) refuse("makes a NumPy array at an offset that is not a whole number");
            length = *lent;
            offset = *start;
        } else {
            // Fresh memory of the array's size; NumPy ignores an offset into it.
            length = static_cast<long long>(count) * itemsize;
            if (!offset_given.is_none() && whole_number(offset_given) != 0LL)
                refuse("makes a NumPy array at an offset into no buffer");
        }
        std::vector<long long> strides;
        if (strides_given.is_none()) {
            strides = contiguous_strides(*dims, itemsize, PyUnicode_Check(order.ptr()) && text(order) == "F");
        } else {
            std::optional<std::vector<long long>> given = whole_numbers(strides_given);
            if (!given || given->size() != dims->size())
                refuse("makes a NumPy array whose strides are not one whole number per axis");
            strides = *given;
            // Object references may neither overlap nor be shared by elements.
            if (facts.holds_objects && !same_steps(*dims, strides, contiguous_strides(*dims, itemsize, false)) &&
                !same_steps(*dims, strides, contiguous_strides(*dims, itemsize, true)))
                refuse("makes a NumPy array holding object references at strides " + shown(strides) +
                       " other than contiguous ones");
        }
        // NumPy also wants the whole contiguous size after the offset.
        bool fits = static_cast<__int128>(offset) + static_cast<__int128>(count) * itemsize <= length;
        if (!fits || !elements_inside(*dims, strides, offset, itemsize, length))
            refuse("makes a NumPy array whose elements (shape " + shown(*dims) + ", " + std::to_string(itemsize) +
                   "-byte items, offset " + std::to_string(offset) + ", strides " + shown(strides) +
                   ") do not lie inside its " + std::to_string(length) + " bytes of memory");
    }

    // _frombuffer(buffer, dtype, shape, order): the buffer's whole memory as
    // the elements of an array of that shape.
    void check_from_buffer(py::handle buffer, py::handle spec, py::handle shape) {
        py::object dtype = dtype_(spec);
        DtypeFacts facts = facts_of(dtype);
        if (facts.holds_objects) refuse("makes a NumPy array holding object references from raw memory");
        std::optional<long long> length = buffer_length(buffer);
        if (!length) refuse("makes a NumPy array over something that lends no contiguous memory");
        long long itemsize = facts.itemsize;
        std::optional<std::vector<long long>> dims = extents(shape);
        if (!dims) refuse("makes a NumPy array whose shape is not up to 32 whole numbers from 0");
        uint64_t count = element_count(*dims);
        charge({multiply_saturating(count, facts.objects_per_item), 0});
        // A subarray dtype's items come out as that many elements of its base.
        uint64_t per_item = 1;
        if (facts.subarray)
            for (py::handle extent : py::tuple(dtype.attr("shape")))
                per_item = multiply_saturating(per_item, extent.cast<uint64_t>());
        if (itemsize == 0 || *length % itemsize != 0 ||
            multiply_saturating(static_cast<uint64_t>(*length / itemsize), per_item) != count)
            refuse("makes a NumPy array of shape " + shown(*dims) + " from " + std::to_string(*length) +
                   " bytes of memory in items of " + std::to_string(itemsize) + " bytes");
    }

    // The dtypes of a structured dtype's fields, after checking that its
    // fields are what NumPy's own code takes them for: every name maps to
    // (dtype, offset) or (dtype, offset, title), and a title to the same
    // entry. NumPy reads them unchecked once a dtype's state is set.
    std::vector<py::object> field_dtypes(py::handle dtype) {
        std::vector<py::object> result;
        py::object names = dtype.attr("names");
        if (names.is_none()) return result;
        py::object fields = dtype.attr("fields");
        if (fields.is_none()) refuse_dtype("names without fields");
        size_t titles = 0;
        for (py::handle name : names) {
            py::object entry = fields.attr("get")(name);
            Py_ssize_t size = PyTuple_Check(entry.ptr()) ? PyTuple_GET_SIZE(entry.ptr()) : 0;
            if (size != 2 && size != 3) refuse_dtype("field " + text(py::repr(name)) + " has no (dtype, offset) entry");
            py::object field = entry[py::int_(0)], offset = entry[py::int_(1)];
            if (!is_dtype(field) || !PyLong_CheckExact(offset.ptr()))
                refuse_dtype("field " + text(py::repr(name)) + " has no (dtype, offset) entry");
            if (size == 3 && !entry[py::int_(2)].is_none()) {
                ++titles;
                if (!fields.attr("get")(entry[py::int_(2)]).is(entry))
                    refuse_dtype("field " + text(py::repr(name)) + " has a title without its entry");
            }
            result.push_back(field);
        }
        if (static_cast<size_t>(py::len(fields)) != result.size() + titles)
            refuse_dtype("fields that are not among its names");
        return result;
    }

    // A dtype's state carries its flags, item size, alignment and field
    // offsets unchecked. NumPy builds the same dtype from its parts with every
    // check; anything that differs was forged (an object field whose flags
    // deny it, an offset beyond the item).
    void check_dtype_layout(py::handle dtype) {
        py::object rebuilt;
        try {
            py::object subarray = dtype.attr("subdtype");
            py::object names = dtype.attr("names");
            if (!subarray.is_none()) {
                rebuilt = dtype_(subarray);
            } else if (!names.is_none()) {
                py::object fields = dtype.attr("fields");
                py::list formats, offsets, titles;
                for (py::handle name : names) {
                    py::tuple entry = fields[name];
                    formats.append(entry[0]);
                    offsets.append(entry[1]);
                    titles.append(entry.size() == 3 ? py::object(entry[2]) : py::object(py::none()));
                }
                py::dict spec("names"_a = py::list(names), "formats"_a = formats, "offsets"_a = offsets,
                              "titles"_a = titles, "itemsize"_a = dtype.attr("itemsize"));
                py::object base = text(dtype.attr("kind")) == "V"
                                      ? py::object(spec)
                                      : py::object(py::make_tuple(dtype_(dtype.attr("str")), spec));
                rebuilt = dtype_(base, "align"_a = dtype.attr("isalignedstruct"));
            } else {
                rebuilt = dtype_(dtype.attr("str"));
            }
        } catch (py::error_already_set& error) {
            if (is_interrupt_or_exit(error)) throw;
            refuse_dtype(text(error.value()));
        }
        for (const char* property : {"num", "kind", "str", "itemsize", "alignment", "flags", "names", "fields"})
            if (!py::object(dtype.attr(property)).equal(rebuilt.attr(property)))
                refuse_dtype(std::string(property) + " " + text(py::repr(dtype.attr(property))) + " where " +
                             text(py::repr(rebuilt.attr(property))) + " belongs");
        if (!dtype.equal(rebuilt)) refuse_dtype("it differs from " + text(py::repr(rebuilt)));
    }

    // The layouts NumPy writes: (3, byte order, subarray, names, fields,
    // item size, alignment, flags), and version 4 with metadata after them
    // (a dict, or for datetimes a tuple with their unit).
    // Older layouts make NumPy derive flags by reading the fields before
    // anything could check them; items of other types make it fail without
    // saying why.
    void check_dtype_state(py::handle state) {
        Py_ssize_t size = PyTuple_Check(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0;
        auto item = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(state.ptr(), i); };
        auto none_or = [&](Py_ssize_t i, bool (*check)(PyObject*)) { return item(i) == Py_None || check(item(i)); };
        auto is_int = [](PyObject* value) { return PyLong_CheckExact(value) != 0; };
        auto is_tuple = [](PyObject* value) { return PyTuple_Check(value) != 0; };
        auto is_dict = [](PyObject* value) { return PyDict_Check(value) != 0; };
        auto is_metadata = [](PyObject* value) { return PyDict_Check(value) || PyTuple_Check(value); };
        bool known = (size == 8 || size == 9) && is_int(item(0)) &&
                     py::int_(size - 5).equal(py::reinterpret_borrow<py::object>(item(0))) &&
                     PyUnicode_Check(item(1)) && none_or(2, is_tuple) && none_or(3, is_tuple) &&
                     none_or(4, is_dict) && is_int(item(5)) && is_int(item(6)) && is_int(item(7)) &&
                     (size == 8 || none_or(8, is_metadata));
        if (!known) refuse("holds a NumPy dtype state of an unknown layout");
        // NumPy takes the names for text unchecked and fails inside the
        // interpreter on anything else.
        if (item(3) != Py_None)
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(item(3)); ++i)
                if (!PyUnicode_Check(PyTuple_GET_ITEM(item(3), i)))
                    refuse("holds a NumPy dtype with a field name that is not text: " +
                           text(py::repr(PyTuple_GET_ITEM(item(3), i))));
    }

    // (version, shape, dtype, is_fortran, data), or the same without the
    // version. NumPy copies `data` as the elements unless the dtype holds
    // objects, which come as a list; either must fill the array exactly.
    // Items of no size take no data, so the elements count on their own.
    void check_array_state(py::handle state) {
        Py_ssize_t size = PyTuple_Check(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0;
        if (size != 4 && size != 5) return;  // NumPy refuses it
        py::tuple items = py::reinterpret_borrow<py::tuple>(state);
        py::object shape = items[size - 4], dtype = items[size - 3], data = items[size - 1];
        if (!is_dtype(dtype)) return;  // NumPy refuses it
        std::optional<std::vector<long long>> dims = PyTuple_Check(shape.ptr()) ? extents(shape) : std::nullopt;
        if (!dims) refuse("restores a NumPy array whose shape is not a tuple of up to 32 whole numbers from 0");
        uint64_t count = element_count(*dims);
        DtypeFacts facts = facts_of(dtype);
        charge({add_saturating(multiply_saturating(count, facts.objects_per_item), nested_lists(*dims)), 0});
        if (facts.holds_objects) {
            if (!PyList_Check(data.ptr()) || static_cast<uint64_t>(py::len(data)) != count)
                refuse("restores a NumPy array of " + std::to_string(count) +
                       " elements holding object references from something other than a list of " +
                       std::to_string(count) + " elements");
        } else if (PyBytes_Check(data.ptr()) || PyUnicode_Check(data.ptr())) {
            uint64_t needed = multiply_saturating(count, static_cast<uint64_t>(facts.itemsize));
            if (static_cast<uint64_t>(py::len(data)) != needed)
                refuse("restores a NumPy array from " + std::to_string(py::len(data)) +
                       " bytes where its shape and dtype take " + std::to_string(needed));
        }
    }

    std::string source_;
    py::object unpickling_error_;
    py::object numpy_, ndarray_, dtype_, generic_, void_;  // null until the file names a NumPy global
    // The globals the file has named, by the object the unpickler found.
    std::unordered_map<PyObject*, std::pair<py::object, Role>> roles_;
    // Arrays and dtypes this load has made whose state may still be set.
    std::unordered_map<PyObject*, py::object> unbuilt_;
    // What the walk found of each object, and the objects on its current path
    // with their depth.
    std::unordered_map<PyObject*, Entry> seen_;
    std::unordered_map<PyObject*, int> open_;
    uint64_t epoch_ = 0;  // counts the changes to objects the walk has seen
    uint64_t read_ = 0;   // bytes of the file read so far
    Amount spent_;        // work and memory spent so far
    mutable bool refused_ = false;
    PyObject* building_ = nullptr;  // the dtype whose state is being checked
};

// Sizes a pickle states are read this much at a time: a few damaged bytes
// may state a terabyte, which must end as a short read, not as an attempt
// to allocate it.
constexpr long long kReadPiece = 1 << 20;

// The file as the unpickler reads it: a short read is a truncated pickle,
// reported as such rather than as whatever the opcode then trips over; what
// was read sets the load's budget.
py::object checked_reader(py::handle file, const std::shared_ptr<PlainDataLoad>& load) {
    auto started = std::make_shared<bool>(false);
    py::object source = py::reinterpret_borrow<py::object>(file);
    auto verify = [started, load](py::object data, bool complete) {
        load->count_read(py::len(data));
        if (!complete) {
            if (!*started && py::len(data) == 0) load->refuse_as(PyExc_EOFError, "is empty (Ran out of input)");
            load->refuse("is cut short (pickle data was truncated)");
        }
        *started = true;
        return data;
    };
    py::dict globals;
    globals["__name__"] = "corvane.plain_pickle";
    py::object read = make_function(
        globals, {"read", "read", "", {arg("n")}, [source, verify](Arguments& a) {
                      long long wanted = a[0].cast<long long>();
                      if (wanted <= kReadPiece) {
                          py::object data = source.attr("read")(wanted);
                          return verify(data, static_cast<long long>(py::len(data)) == wanted || wanted == 0);
                      }
                      py::list pieces;
                      long long left = wanted;
                      while (left > 0) {
                          long long asked = std::min(left, kReadPiece);
                          py::object piece = source.attr("read")(asked);
                          pieces.append(piece);
                          left -= static_cast<long long>(py::len(piece));
                          if (static_cast<long long>(py::len(piece)) < asked) break;
                      }
                      return verify(py::bytes("").attr("join")(pieces), left == 0);
                  }});
    py::object readline = make_function(
        globals, {"readline", "readline", "", {}, [source, verify](Arguments&) {
                      py::object data = source.attr("readline")();
                      return verify(data, truthy(data.attr("endswith")(py::bytes("\n"))));
                  }});
    return py::module_::import("types").attr("SimpleNamespace")("read"_a = read, "readline"_a = readline);
}

// The pickle opcodes whose handlers are wrapped.
constexpr char kReduce = 'R', kBuild = 'b', kAppend = 'a', kAppends = 'e', kSetItem = 's', kSetItems = 'u',
               kDict = 'd';
constexpr unsigned char kNewObj = 0x81, kAddItems = 0x90, kFrozenSet = 0x91, kNewObjEx = 0x92,
                        kByteArray8 = 0x96, kReadOnlyBuffer = 0x98;

py::object plain_data_unpickler_class(const std::shared_ptr<PlainDataLoad>& load) {
    // The Python unpickler, whose steps can be watched one by one.
    py::object base = py::module_::import("pickle").attr("_Unpickler");
    py::dict globals;
    globals["__name__"] = "corvane.plain_pickle";
    auto method = [&](const char* name, std::vector<Param> params, Implementation implementation) {
        return make_function(globals, {name, std::string("PlainDataUnpickler.") + name, "", std::move(params),
                                       std::move(implementation)});
    };
    auto stack_item = [](py::handle unpickler, size_t from_top) -> py::object {
        py::list stack = unpickler.attr("stack");
        if (stack.size() < from_top) return py::object();
        return stack[stack.size() - from_top];
    };
    // The object below the last mark: what APPENDS, SETITEMS and ADDITEMS change.
    auto marked_target = [](py::handle unpickler) -> py::object {
        py::list metastack = unpickler.attr("metastack");
        if (metastack.size() == 0) return py::object();
        py::list below = metastack[metastack.size() - 1];
        if (below.size() == 0) return py::object();
        return below[below.size() - 1];
    };

    py::object unpickling_error = py::reinterpret_borrow<py::object>(load->unpickling_error());
    py::dict missing;
    missing["__missing__"] = method("__missing__", {arg("self"), arg("key")}, [unpickling_error](Arguments& a) -> py::object {
        int key = a[1].cast<int>();
        char shown[8];
        if (std::isprint(key))
            std::snprintf(shown, sizeof shown, "%c", key);
        else
            std::snprintf(shown, sizeof shown, "\\x%02x", key);
        raise(unpickling_error, std::string("invalid load key, '") + shown + "'.");
    });
    py::object table_class = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "PlainDataDispatch", py::make_tuple(builtin("dict")), missing);
    py::dict original = base.attr("dispatch");
    py::object table = table_class(original);
    auto wrap = [&](unsigned char opcode, std::function<void(py::handle, py::handle)> step) {
        py::object handler = original[py::int_(opcode)];
        table[py::int_(opcode)] =
            method(handler.attr("__name__").cast<std::string>().c_str(), {arg("self")},
                   [step, handler](Arguments& a) {
                       step(a[0], handler);
                       return py::none();
                   });
    };
    // Calls: REDUCE is func(*args), NEWOBJ cls.__new__(cls, *args), NEWOBJ_EX
    // the same with **kwargs; INST and OBJ go through _instantiate.
    auto call_step = [load, stack_item](size_t function_at, size_t args_at, size_t kwargs_at) {
        return [=](py::handle self, py::handle handler) {
            py::object function = stack_item(self, function_at), args = stack_item(self, args_at);
            py::object kwargs = kwargs_at ? stack_item(self, kwargs_at) : py::object();
            if (function && args) load->before_call(function, args, kwargs);
            handler(self);
            if (function && args) load->after_call(function, args, stack_item(self, 1));
        };
    };
    wrap(kReduce, call_step(2, 1, 0));
    wrap(kNewObj, call_step(2, 1, 0));
    wrap(kNewObjEx, call_step(3, 2, 1));
    wrap(kBuild, [load, stack_item](py::handle self, py::handle handler) {
        py::object target = stack_item(self, 2), state = stack_item(self, 1);
        if (!target) return void(handler(self));
        load->build(target, state, [&] { handler(self); });
    });
    // Appending to or setting items of an object changes it in place.
    wrap(kAppend, [load, stack_item](py::handle self, py::handle handler) {
        if (py::object target = stack_item(self, 2)) load->changing(target);
        handler(self);
    });
    wrap(kAppends, [load, marked_target](py::handle self, py::handle handler) {
        if (py::object target = marked_target(self)) load->changing(target);
        handler(self);
    });
    // Keys and set members are hashed, which recurses through nested tuples.
    wrap(kSetItem, [load, stack_item](py::handle self, py::handle handler) {
        if (py::object key = stack_item(self, 2)) load->check_and_charge(key);
        if (py::object target = stack_item(self, 3)) load->changing(target);
        handler(self);
    });
    auto marked_step = [load, marked_target](size_t stride, bool changes_target) {
        return [=](py::handle self, py::handle handler) {
            py::list items = self.attr("stack");  // what was pushed since the mark
            for (size_t i = 0; i < items.size(); i += stride) load->check_and_charge(items[i]);
            if (py::object target = changes_target ? marked_target(self) : py::object()) load->changing(target);
            handler(self);
        };
    };
    wrap(kSetItems, marked_step(2, true));
    wrap(kDict, marked_step(2, false));
    wrap(kAddItems, marked_step(1, true));
    wrap(kFrozenSet, marked_step(1, false));
    // A read-only view keeps the array's memory, which a later state would free.
    wrap(kReadOnlyBuffer, [load, stack_item](py::handle self, py::handle handler) {
        if (py::object buffer = stack_item(self, 1)) load->check(buffer);
        handler(self);
    });
    // The Python unpickler zero-fills a bytearray of the stated size before
    // reading it, so a damaged size took gigabytes; read first, then copy.
    table[py::int_(kByteArray8)] = method("load_bytearray8", {arg("self")}, [unpickling_error](Arguments& a) {
        std::string digits = py::bytes(a[0].attr("read")(8));  // all 8, or the read raised
        unsigned long long size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(digits[i]);
        if (size > static_cast<unsigned long long>(PY_SSIZE_T_MAX))
            raise(unpickling_error, "BYTEARRAY8 exceeds system's maximum size of " +
                                        std::to_string(PY_SSIZE_T_MAX) + " bytes");
        a[0].attr("append")(builtin("bytearray")(a[0].attr("read")(size)));
        return py::none();
    });

    py::dict body;
    body["__module__"] = "corvane.plain_pickle";
    body["__doc__"] = "Unpickler that resolves only the globals of plain data.";
    body["dispatch"] = table;
    body["find_class"] = method("find_class", {arg("self"), arg("module"), arg("name")},
                                [load, base](Arguments& a) { return load->find_class(base, a[0], a[1], a[2]); });
    body["_instantiate"] = method("_instantiate", {arg("self"), arg("klass"), arg("args")},
                                  [load, base, stack_item](Arguments& a) {
                                      load->before_call(a[1], a[2], py::handle());
                                      base.attr("_instantiate")(a[0], a[1], a[2]);
                                      load->after_call(a[1], a[2], stack_item(a[0], 1));
                                      return py::none();
                                  });
    body["load"] = method("load", {arg("self")}, [load, base](Arguments& a) {
        py::object result = base.attr("load")(a[0]);
        load->check(result);
        return result;
    });
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "PlainDataUnpickler", py::make_tuple(base), body);
}

}  // namespace

py::object load_plain_data(py::handle file, const std::string& source) {
    auto load = std::make_shared<PlainDataLoad>(source);
    py::object reader = checked_reader(file, load);
    try {
        return plain_data_unpickler_class(load)(reader).attr("load")();
    } catch (py::error_already_set& error) {
        // A file that cannot be read fails as reading it does.
        if (load->refused() || is_interrupt_or_exit(error) || error.matches(PyExc_OSError)) throw;
        // Whatever a damaged stream trips over in the unpickler (a stack
        // popped empty, a bad memo index, an argument NumPy refuses) says
        // nothing of which file is at fault.
        py::str message = py::str("ERROR: {} could not be unpickled ({}: {}); refusing to load it.")
                              .format(source, py::type::handle_of(error.value()).attr("__name__"), error.value());
        raise_from(load->unpickling_error(), message, error);
    }
}

}  // namespace pyext
