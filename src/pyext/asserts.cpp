/*
 * Turns a failed C++ check into a Python AssertionError: each overload sets the interpreter's
 * error indicator, then throws error_already_set, which picks that error up. Callers must hold the
 * interpreter lock.
 */
#include "asserts.h"

namespace pyext {

namespace py = pybind11;

bool assertions_enabled() {
    static const bool enabled =
        py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
    return enabled;
}

void assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

void assertion_failed(const std::string& message) {
    PyErr_SetString(PyExc_AssertionError, message.c_str());
    throw py::error_already_set();
}

void assertion_failed(py::handle message) {
    PyErr_SetObject(PyExc_AssertionError, message.ptr());
    throw py::error_already_set();
}

}  // namespace pyext
