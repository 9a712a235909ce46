#include "options.h"

#include <Python.h>

namespace pyext {

py::object option_value(py::handle convert, py::handle text, const char* option, const char* expected) {
    try {
        return convert(text);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        // Built as Python text, so an option value no encoding can hold still prints.
        py::str message = py::str("ERROR: {}: expected {}, found {!r}").format(option, expected, text);
        py::object refusal = py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
        // `raise ValueError(message) from error`: the interpreter's own text stays visible.
        PyException_SetCause(refusal.ptr(), error.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_ValueError, refusal.ptr());
        throw py::error_already_set();
    }
}

}  // namespace pyext
