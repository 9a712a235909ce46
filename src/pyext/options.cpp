#include "options.h"

#include <Python.h>

#include "objects.h"

namespace pyext {

namespace {

// Built as Python text, so an option value no encoding can hold still prints.
py::object refusal(py::handle text, const char* option, const char* expected) {
    py::str message = py::str("ERROR: {}: expected {}, found {!r}").format(option, expected, text);
    return py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
}

}  // namespace

void refuse_option_value(py::handle text, const char* option, const char* expected) {
    PyErr_SetObject(PyExc_ValueError, refusal(text, option, expected).ptr());
    throw py::error_already_set();
}

py::object option_value(py::handle convert, py::handle text, const char* option, const char* expected) {
    try {
        return convert(text);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        py::object refused = refusal(text, option, expected);
        // `raise ValueError(message) from error`: the interpreter's own text stays visible.
        PyException_SetCause(refused.ptr(), error.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_ValueError, refused.ptr());
        throw py::error_already_set();
    }
}

py::object int_option(py::handle text, const char* option) {
    return option_value(builtin("int"), text, option, "a whole number");
}

py::object float_option(py::handle text, const char* option) {
    return option_value(builtin("float"), text, option, "a number");
}

}  // namespace pyext
