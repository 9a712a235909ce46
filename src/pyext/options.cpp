#include "options.h"

#include <Python.h>

#include "errors.h"

namespace pyext {

py::object option_value(py::handle convert, py::handle text, const char* option, const char* expected) {
    try {
        return convert(text);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        // Built as Python text, so an option value no encoding can hold still prints.
        py::str message = py::str("ERROR: {}: expected {}, found {!r}").format(option, expected, text);
        // The interpreter's own text stays visible as the cause.
        raise_from(PyExc_ValueError, message, error);
    }
}

}  // namespace pyext
