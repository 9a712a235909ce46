#include "options.h"

#include <Python.h>

#include "errors.h"
#include "objects.h"

namespace pyext {

namespace {

// Built as Python text, so an option value no encoding can hold still prints.
py::str refusal(py::handle text, const char* option, const char* expected) {
    return py::str("ERROR: {}: expected {}, found {!r}").format(option, expected, text);
}

}  // namespace

void refuse_option_value(py::handle text, const char* option, const char* expected) {
    raise_with(PyExc_ValueError, py::make_tuple(refusal(text, option, expected)));
}

py::object option_value(py::handle convert, py::handle text, const char* option, const char* expected) {
    try {
        return convert(text);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        // The interpreter's own text stays visible as the cause.
        raise_from(PyExc_ValueError, refusal(text, option, expected), error);
    }
}

py::object int_option(py::handle text, const char* option) {
    return option_value(builtin("int"), text, option, "a whole number");
}

py::object float_option(py::handle text, const char* option) {
    return option_value(builtin("float"), text, option, "a number");
}

}  // namespace pyext
