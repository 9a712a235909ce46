#include "plain_pickle.h"

#include "errors.h"
#include "function.h"
#include "objects.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pyext {

namespace {

using namespace pybind11::literals;

// What the loader must know of a global to check the calls made with it.
enum class Role { Plain, Reconstruct, Scalar, FromBuffer, ArrayClass, DtypeClass };

// The globals that pickles of plain data refer to: sets (protocols below 4),
// bytes (protocols below 3), and NumPy's array, dtype and scalar rebuilders
// under NumPy 1 and NumPy 2 module names.
struct Global {
    const char* module;
    const char* name;
    Role role;
};
constexpr Global kPlainDataGlobals[] = {
    {"builtins", "set", Role::Plain},
    {"builtins", "frozenset", Role::Plain},
    {"builtins", "bytes", Role::Plain},
    {"_codecs", "encode", Role::Plain},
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

std::string text(py::handle value) { return py::str(value); }

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// One load: the checks that keep a pickle from forging memory through NumPy
// (dtypes whose layout contradicts their fields, object references read
// from raw bytes, state changed under an array or dtype already in use) and
// from nesting deeper than the interpreter can hash.
class PlainDataLoad {
public:
    explicit PlainDataLoad(std::string source)
        : source_(std::move(source)), unpickling_error_(py::module_::import("pickle").attr("UnpicklingError")) {}

    [[noreturn]] void refuse(const std::string& what) const {
        raise(unpickling_error_, "ERROR: " + source_ + " " + what + "; refusing to load it.");
    }

    py::handle unpickling_error() const { return unpickling_error_; }

    py::object find_class(py::handle base, py::handle unpickler, py::handle module, py::handle name) {
        std::string m = py::str(module), n = py::str(name);
        const Global* global = plain_data_global(m, n);
        if (global == nullptr) {
            auto [m3, n3] = python3_name(m, n);
            global = plain_data_global(m3, n3);
        }
        if (global == nullptr)
            refuse("refers to " + m + "." + n +
                   ", which is not plain data (lists, tuples, dicts, sets, texts, bytes, numbers, "
                   "booleans, None, NumPy scalars and arrays)");
        py::object found = base.attr("find_class")(unpickler, module, name);
        if (global->role != Role::Plain) {
            if (!numpy_) {
                numpy_ = py::module_::import("numpy");
                ndarray_ = numpy_.attr("ndarray");
                dtype_ = numpy_.attr("dtype");
                generic_ = numpy_.attr("generic");
            }
            roles_.emplace_back(found, global->role);
        }
        return found;
    }

    // Checks the nesting of `value` and every NumPy dtype, array and scalar
    // in it; from then on they count as in use. Run on what is about to be
    // hashed, called with or given as state, and on the loaded object.
    void check(py::handle value) {
        Walk walk;
        height(value, 1, walk);
    }

    void before_call(py::handle function, py::handle args, py::handle kwargs) {
        check(args);
        if (kwargs) check(kwargs);
        Role role = role_of(function);
        if (role != Role::ArrayClass && role != Role::FromBuffer && role != Role::Scalar) return;
        py::tuple positional = checked(PySequence_Tuple(args.ptr()));
        auto argument = [&](size_t index, const char* keyword) -> py::object {
            if (kwargs && contains(kwargs, py::str(keyword))) return kwargs[py::str(keyword)];
            if (positional.size() > index) return positional[index];
            return py::none();
        };
        if (role == Role::Scalar) {
            // A structured scalar holding objects is rebuilt from an array of
            // its own dtype, whose element it copies with its references.
            py::object dtype = argument(0, "dtype"), data = argument(1, "obj");
            if (!is_dtype(dtype) || !holds_objects(dtype) || text(dtype.attr("kind")) == "O") return;
            if (!PyObject_TypeCheck(data.ptr(), array_type()) || !py::object(data.attr("dtype")).equal(dtype) ||
                py::int_(data.attr("size")).cast<long long>() < 1)
                refuse("makes a NumPy scalar holding object references from something other than an "
                       "array of its own dtype");
            return;
        }
        // The buffer's bytes would become the elements, object references included.
        bool from_memory = role == Role::FromBuffer || !argument(2, "buffer").is_none();
        py::object spec = argument(1, "dtype");
        if (from_memory && !spec.is_none() && holds_objects(dtype_(spec)))
            refuse("makes a NumPy array holding object references from raw memory");
    }

    void after_call(py::handle function, py::handle args, py::handle result) {
        Role role = role_of(function);
        if (role == Role::Reconstruct && PyObject_TypeCheck(result.ptr(), array_type())) {
            unbuilt_.emplace(result.ptr(), py::reinterpret_borrow<py::object>(result));
        } else if (role == Role::DtypeClass && is_dtype(result)) {
            // Only a copy is private to this load; without one NumPy may hand
            // back a dtype the whole process shares.
            py::tuple positional = checked(PySequence_Tuple(args.ptr()));
            if (positional.size() >= 3 && truthy(positional[2]) && !dtypes_.count(result.ptr()))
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
            check(state);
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
    struct Walk {
        std::unordered_map<PyObject*, std::pair<py::object, int>> heights;
        std::unordered_set<PyObject*> open;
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

    // Trustworthy once the dtype passed check_dtype_layout.
    static bool holds_objects(py::handle dtype) { return truthy(dtype.attr("hasobject")); }

    Role role_of(py::handle function) const {
        for (const auto& [object, role] : roles_)
            if (object.is(function)) return role;
        return Role::Plain;
    }

    [[noreturn]] void refuse_nesting() const {
        refuse("nests containers more than " + std::to_string(kMaxNesting) + " levels deep");
    }

    [[noreturn]] void refuse_dtype(const std::string& why) const {
        refuse("holds a NumPy dtype whose layout is inconsistent (" + why + ")");
    }

    // The nesting height of `value` (0 for a scalar), checking every NumPy
    // dtype, array and scalar met on the way. Shared objects are visited
    // once; a list or dict that contains itself ends the descent there.
    int height(py::handle value, int depth, Walk& walk) {
        PyObject* p = value.ptr();
        bool container = PyTuple_Check(p) || PyList_Check(p) || PyDict_Check(p) || PyAnySet_Check(p);
        bool dtype = is_dtype(value);
        if (!container && !dtype && !is_numpy_value(value)) return 0;
        if (depth > kMaxNesting) refuse_nesting();
        if (dtype) return dtype_height(value, depth, walk);
        if (auto seen = walk.heights.find(p); seen != walk.heights.end()) return seen->second.second;
        if (!walk.open.insert(p).second) return 0;
        RecursionGuard guard(" while checking the nesting of plain data");
        int below = 0;
        auto visit = [&](py::handle item) { below = std::max(below, height(item, depth + 1, walk)); };
        if (PyTuple_Check(p) || PyList_Check(p)) {
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(p); ++i)
                visit(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(p, i)));
        } else if (PyDict_Check(p)) {
            for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
                visit(key);
                visit(item);
            }
        } else if (PyAnySet_Check(p)) {
            for (py::handle item : value) visit(item);
        } else {
            // An array or scalar: an array that was waiting for its state is
            // in use from now on.
            unbuilt_.erase(p);
            py::object dtype_of_value = value.attr("dtype");
            visit(dtype_of_value);
            if (holds_objects(dtype_of_value)) visit(numpy_.attr("ravel")(value).attr("tolist")());
        }
        int result = below + 1;
        if (result > kMaxNesting) refuse_nesting();
        walk.open.erase(p);
        walk.heights.emplace(p, std::make_pair(py::reinterpret_borrow<py::object>(value), result));
        return result;
    }

    // A dtype's fields and subarray base are checked first, then its own
    // layout; a checked dtype can no longer be given a state.
    int dtype_height(py::handle dtype, int depth, Walk& walk) {
        PyObject* p = dtype.ptr();
        if (auto known = dtypes_.find(p); known != dtypes_.end()) return known->second.second;
        if (p == building_ || !walk.open.insert(p).second) refuse("holds a NumPy dtype that contains itself");
        unbuilt_.erase(p);
        RecursionGuard guard(" while checking the nesting of plain data");
        int below = 0;
        for (py::handle field : field_dtypes(dtype)) below = std::max(below, height(field, depth + 1, walk));
        py::object subarray = dtype.attr("subdtype");
        if (!subarray.is_none()) below = std::max(below, height(subarray[py::int_(0)], depth + 1, walk));
        check_dtype_layout(dtype);
        int result = below + 1;
        if (result > kMaxNesting) refuse_nesting();
        walk.open.erase(p);
        dtypes_.emplace(p, std::make_pair(py::reinterpret_borrow<py::object>(dtype), result));
        return result;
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
    }

    // (version, shape, dtype, is_fortran, data), or the same without the
    // version. NumPy copies `data` as the elements unless the dtype holds
    // objects, which come as a list; either must fill the array exactly.
    void check_array_state(py::handle state) {
        Py_ssize_t size = PyTuple_Check(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0;
        if (size != 4 && size != 5) return;  // NumPy refuses it
        py::tuple items = py::reinterpret_borrow<py::tuple>(state);
        py::object shape = items[size - 4], dtype = items[size - 3], data = items[size - 1];
        if (!is_dtype(dtype)) return;  // NumPy refuses it
        py::object count = py::int_(1);
        if (PyLong_Check(shape.ptr())) {
            count = checked(PyNumber_Index(shape.ptr()));
        } else {
            for (py::handle extent : shape)
                count = checked(PyNumber_Multiply(count.ptr(), checked(PyNumber_Index(extent.ptr())).ptr()));
        }
        if (holds_objects(dtype)) {
            if (!PyList_Check(data.ptr()) || !py::int_(py::len(data)).equal(count))
                refuse("restores a NumPy array of " + text(count) +
                       " elements holding object references from something other than a list of " +
                       text(count) + " elements");
        } else if (PyBytes_Check(data.ptr()) || PyUnicode_Check(data.ptr())) {
            py::object needed = checked(PyNumber_Multiply(count.ptr(), dtype.attr("itemsize").ptr()));
            if (!py::int_(py::len(data)).equal(needed))
                refuse("restores a NumPy array from " + std::to_string(py::len(data)) +
                       " bytes where its shape and dtype take " + text(needed));
        }
    }

    std::string source_;
    py::object unpickling_error_;
    py::object numpy_, ndarray_, dtype_, generic_;  // null until the file names a NumPy global
    std::vector<std::pair<py::object, Role>> roles_;
    // Arrays and dtypes this load has made whose state may still be set.
    std::unordered_map<PyObject*, py::object> unbuilt_;
    // Dtypes checked so far, with their nesting height.
    std::unordered_map<PyObject*, std::pair<py::object, int>> dtypes_;
    PyObject* building_ = nullptr;  // the dtype whose state is being checked
};

// The file as the unpickler reads it: a short read is a truncated pickle,
// reported as such rather than as whatever the opcode then trips over.
py::object checked_reader(py::handle file, py::handle unpickling_error) {
    auto started = std::make_shared<bool>(false);
    py::object source = py::reinterpret_borrow<py::object>(file);
    py::object error = py::reinterpret_borrow<py::object>(unpickling_error);
    auto verify = [started, error](py::object data, bool complete) {
        if (!complete) {
            if (!*started && py::len(data) == 0) raise(PyExc_EOFError, "Ran out of input");
            raise(error, "pickle data was truncated");
        }
        *started = true;
        return data;
    };
    py::dict globals;
    globals["__name__"] = "corvane.plain_pickle";
    py::object read = make_function(
        globals, {"read", "read", "", {arg("n")}, [source, verify](Arguments& a) {
                      py::object data = source.attr("read")(a[0]);
                      return verify(data, py::int_(py::len(data)).equal(a[0]) || !truthy(a[0]));
                  }});
    py::object readline = make_function(
        globals, {"readline", "readline", "", {}, [source, verify](Arguments&) {
                      py::object data = source.attr("readline")();
                      return verify(data, truthy(data.attr("endswith")(py::bytes("\n"))));
                  }});
    return py::module_::import("types").attr("SimpleNamespace")("read"_a = read, "readline"_a = readline);
}

// The pickle opcodes whose handlers are wrapped.
constexpr char kReduce = 'R', kBuild = 'b', kSetItem = 's', kSetItems = 'u', kDict = 'd';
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
    // Keys and set members are hashed, which recurses through nested tuples.
    wrap(kSetItem, [load, stack_item](py::handle self, py::handle handler) {
        if (py::object key = stack_item(self, 2)) load->check(key);
        handler(self);
    });
    auto marked_step = [load](size_t stride) {
        return [=](py::handle self, py::handle handler) {
            py::list items = self.attr("stack");  // what was pushed since the mark
            for (size_t i = 0; i < items.size(); i += stride) load->check(items[i]);
            handler(self);
        };
    };
    wrap(kSetItems, marked_step(2));
    wrap(kDict, marked_step(2));
    wrap(kAddItems, marked_step(1));
    wrap(kFrozenSet, marked_step(1));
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
    py::object reader = checked_reader(file, load->unpickling_error());
    return plain_data_unpickler_class(load)(reader).attr("load")();
}

}  // namespace pyext
