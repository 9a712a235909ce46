/*
 * Imports a module through the C API, then looks up each requested name on the result and raises
 * ImportError when it is not found. Both public functions take the same two steps:
 * import_module_for returns the module, and fetch_name reads one name from it with its fallbacks.
 * A Python error at either step leaves as py::error_already_set, so callers need no null checks.
 */
#include "imports.h"

#include "errors.h"

#include <string>

namespace pyext {

namespace {

py::object import_module_for(const char* module, py::handle fromlist) {
    py::str name(module);
    // The non-empty fromlist makes the call return the last module of a dotted path: "a.b" yields
    // b, where an empty one would yield a. Level 0 makes the import absolute.
    PyObject* imported =
        PyImport_ImportModuleLevelObject(name.ptr(), nullptr, nullptr, fromlist.ptr(), 0);
    if (imported == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(imported);
}

// The attribute, else the already imported submodule, else the ImportError
// the `from ... import` statement raises.
py::object fetch_name(py::handle module, const char* name) {
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();

    py::object package = py::getattr(module, "__name__", py::none());
    if (py::isinstance<py::str>(package)) {
        std::string full = package.cast<std::string>() + "." + name;
        // Only looks in sys.modules and imports nothing; null without an error set means the
        // submodule is absent.
        PyObject* submodule = PyImport_GetModule(py::str(full).ptr());
        if (submodule != nullptr) return py::reinterpret_steal<py::object>(submodule);
        if (PyErr_Occurred()) throw py::error_already_set();
    }

    py::object path = py::getattr(module, "__file__", py::none());
    py::str message = !py::isinstance<py::str>(package)
                          ? py::str("cannot import name {!r}").format(name)
                      : path.is_none()
                          ? py::str("cannot import name {!r} from {!r} (unknown location)")
                                .format(name, package)
                          : py::str("cannot import name {!r} from {!r} ({})").format(name, package, path);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        message, py::arg("name") = package, py::arg("path") = path);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

}  // namespace

py::object import_from(const char* module, const char* name) {
    py::object imported = import_module_for(module, py::make_tuple(name));
    return fetch_name(imported, name);
}

void import_names(py::module_ m, const char* module, std::initializer_list<const char*> names) {
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const char* name : names) fromlist[i++] = py::str(name);
    py::object imported = import_module_for(module, fromlist);
    // If a later name fails, the earlier ones stay bound in m.
    for (const char* name : names) m.attr(name) = fetch_name(imported, name);
}

}  // namespace pyext
