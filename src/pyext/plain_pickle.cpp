#include "plain_pickle.h"

#include "errors.h"
#include "function.h"

#include <utility>

namespace pyext {

namespace {

// The globals that pickles of plain data refer to: sets (protocols below 4),
// bytes (protocols below 3), and NumPy's array, dtype and scalar rebuilders
// under NumPy 1 and NumPy 2 module names.
struct Global {
    const char* module;
    const char* name;
};
constexpr Global kPlainDataGlobals[] = {
    {"builtins", "set"},
    {"builtins", "frozenset"},
    {"builtins", "bytes"},
    {"_codecs", "encode"},
    {"numpy", "ndarray"},
    {"numpy", "dtype"},
    {"numpy.core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},
    {"numpy._core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"},
};

bool is_plain_data_global(const std::string& module, const std::string& name) {
    for (const Global& g : kPlainDataGlobals)
        if (module == g.module && name == g.name) return true;
    return false;
}

bool is_plain_data_global(const std::pair<std::string, std::string>& global) {
    return is_plain_data_global(global.first, global.second);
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

py::object plain_data_unpickler_class(const std::string& source) {
    py::object pickle = py::module_::import("pickle");
    py::object base = pickle.attr("Unpickler");
    py::dict globals;
    globals["__name__"] = "corvane.plain_pickle";
    py::object find_class = make_function(
        globals,
        {"find_class", "PlainDataUnpickler.find_class", "", {arg("self"), arg("module"), arg("name")},
         [base, pickle, source](Arguments& a) -> py::object {
             std::string module = py::str(a[1]), name = py::str(a[2]);
             if (!is_plain_data_global(module, name) && !is_plain_data_global(python3_name(module, name)))
                 raise(pickle.attr("UnpicklingError"),
                       "ERROR: " + source + " refers to " + module + "." + name +
                           ", which is not plain data (lists, tuples, dicts, sets, texts, bytes, numbers, "
                           "booleans, None, NumPy scalars and arrays); refusing to load it.");
             return base.attr("find_class")(a[0], a[1], a[2]);
         }});
    py::dict body;
    body["__module__"] = "corvane.plain_pickle";
    body["__doc__"] = "Unpickler that resolves only the globals of plain data.";
    body["find_class"] = find_class;
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "PlainDataUnpickler", py::make_tuple(base), body);
}

}  // namespace

py::object load_plain_data(py::handle file, const std::string& source) {
    return plain_data_unpickler_class(source)(file).attr("load")();
}

}  // namespace pyext
