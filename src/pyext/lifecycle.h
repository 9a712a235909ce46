// Module lifecycle: multi-phase initialisation, one initialisation per
// process, main-interpreter only, and the exported main-program flag.
//
//   PYEXT_MODULE(utils, "Label bucket-distribution codec.") {
//       m.attr("np") = py::module_::import("numpy");
//       ...
//   }
//
// defines `PyInit_utils` and the C flag `int utils_is_main`. A launcher that
// sets the flag before the import makes the module take the name "__main__".
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace pyext {

namespace py = pybind11;

using ModuleBody = void (*)(py::module_ m);

// Everything the interpreter needs to initialise one extension module. The
// PyModuleDef comes first so the create and exec slots can recover the rest.
struct ModuleDefinition {
    PyModuleDef def;
    PyModuleDef_Slot slots[3];
    const char* name;
    int* is_main;
    ModuleBody body;
    bool initialised;
};

PyObject* init_module(ModuleDefinition& definition, const char* name, const char* doc,
                      int* is_main, ModuleBody body);

// True while the module body of the main program is being run by a launcher.
inline bool is_main_module(py::module_ m) {
    return py::str(m.attr("__name__")).equal(py::str("__main__"));
}

}  // namespace pyext

#define PYEXT_EXPORT extern "C" __attribute__((visibility("default")))

#define PYEXT_MODULE(name, doc)                                                      \
    static void pyext_module_body_##name(::pybind11::module_ m);                       \
    PYEXT_EXPORT int name##_is_main;                                                 \
    int name##_is_main = 0;                                                          \
    static ::pyext::ModuleDefinition pyext_module_definition_##name;                  \
    PyMODINIT_FUNC PyInit_##name(void) {                                             \
        return ::pyext::init_module(pyext_module_definition_##name, #name, doc,       \
                                    &name##_is_main, &pyext_module_body_##name);      \
    }                                                                                \
    static void pyext_module_body_##name(::pybind11::module_ m)
