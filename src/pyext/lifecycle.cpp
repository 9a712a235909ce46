/*
 * Fills in a module definition once and supplies the two slots through which the interpreter
 * creates and then executes the module. init_module hands out the PyModuleDef inside the caller's
 * ModuleDefinition; create_module and exec_module cast that pointer back to reach the body and the
 * flags. The initialised flag in this shared definition is set only after the body succeeds, and
 * from then on both slots refuse with ImportError.
 */
#include "lifecycle.h"

#include "errors.h"

#include <string>

namespace pyext {

namespace {

ModuleDefinition& definition_of(PyModuleDef* def) {
    // PyModuleDef is the first member of ModuleDefinition.
    return *reinterpret_cast<ModuleDefinition*>(def);
}

PyObject* create_module(PyObject* spec, PyModuleDef* def) {
    ModuleDefinition& d = definition_of(def);
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "module '%s' can only be loaded into the main interpreter of a process",
                     d.name);
        return nullptr;
    }
    if (d.initialised) {
        PyErr_Format(PyExc_ImportError,
                     "module '%s' is already initialised in this process and cannot be "
                     "initialised again",
                     d.name);
        return nullptr;
    }
    if (*d.is_main) return PyModule_New("__main__");
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

int exec_module(PyObject* module) {
    PyModuleDef* def = PyModule_GetDef(module);
    if (def == nullptr) return -1;
    ModuleDefinition& d = definition_of(def);
    // Checked again because two module objects may be created before either is executed; once one
    // body has succeeded, the other must not run.
    if (d.initialised) {
        PyErr_Format(PyExc_ImportError,
                     "module '%s' is already initialised in this process and cannot be "
                     "initialised again",
                     d.name);
        return -1;
    }
    bool ok = translate_exceptions(
        [&] { d.body(py::reinterpret_borrow<py::module_>(module)); });
    if (!ok) return -1;
    // A failed body leaves this false, so a later import may try again.
    d.initialised = true;
    return 0;
}

}  // namespace

// The definition must start zeroed, as static storage does, because a null name marks it as not
// yet filled in.
PyObject* init_module(ModuleDefinition& d, const char* name, const char* doc, int* is_main,
                      ModuleBody body) {
    // The interpreter calls PyInit_<name> again on every fresh import of the
    // module; the definition, and with it the record of an earlier
    // initialisation, is made only once.
    if (d.name != nullptr) return PyModuleDef_Init(&d.def);
    d.name = name;
    d.is_main = is_main;
    d.body = body;
    d.initialised = false;
    d.slots[0] = {Py_mod_create, reinterpret_cast<void*>(&create_module)};
    d.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&exec_module)};
    d.slots[2] = {0, nullptr};
    d.def = PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, d.slots,
                        nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&d.def);
}

}  // namespace pyext
