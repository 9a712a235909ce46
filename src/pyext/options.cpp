/*
 * Converts an option's text by calling a Python callable on it and turns a failed conversion into
 * one ValueError that names the option. The int and float variants go through option_value; the
 * bounded ones then test the converted value and raise the same refusal through
 * refuse_option_value. Values are returned as Python objects, and nothing is kept between calls.
 */
#include "options.h"

#include <Python.h>

#include <cmath>
#include <string>

#include "errors.h"
#include "objects.h"

namespace pyext {

namespace {

// Built as Python text, so an option value no encoding can hold still prints.
py::str refusal(py::handle text, const char* option, const char* expected) {
    return py::str("ERROR: {}: expected {}, found {!r}").format(option, expected, text);
}

const char* finite_expectation(Least least) {
    switch (least) {
        case Least::zero: return "a finite number, 0 or more";
        case Least::above_zero: return "a finite number above 0";
        case Least::any: break;
    }
    return "a finite number";
}

}  // namespace

void refuse_option_value(py::handle text, const char* option, const char* expected) {
    // The exception instance is made here, before it is raised, because the suppress flag can only
    // be set on an existing object.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(refusal(text, option, expected));
    // Raised while a conversion error is being handled, it would show that
    // error's traceback first; the refusal already says all of it.
    error.attr("__suppress_context__") = py::bool_(true);
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw py::error_already_set();
}

py::object option_value(py::handle convert, py::handle text, const char* option, const char* expected) {
    try {
        return convert(text);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
    }
    refuse_option_value(text, option, expected);
}

py::object int_option(py::handle text, const char* option) {
    return option_value(builtin("int"), text, option, "a whole number");
}

py::object float_option(py::handle text, const char* option) {
    return option_value(builtin("float"), text, option, "a number");
}

py::object finite_float_option(py::handle text, const char* option, Least least) {
    const char* expected = finite_expectation(least);
    py::object value = option_value(builtin("float"), text, option, expected);
    double number = value.cast<double>();
    // NaN and the infinities fail before any bound is tried. "-0.0" passes Least::zero because it
    // compares equal to 0, while "0" fails Least::above_zero.
    bool in_range = std::isfinite(number) && (least == Least::any || (least == Least::zero ? number >= 0 : number > 0));
    if (!in_range) refuse_option_value(text, option, expected);
    return value;
}

py::object count_option(py::handle text, const char* option, int least) {
    py::object value = int_option(text, option);
    // Compared as Python integers, so a text with more digits than a C++ integer holds is judged
    // without overflow.
    if (value < py::int_(least)) {
        std::string expected = least == 0 ? std::string("a whole number, 0 or more")
                                          : "a whole number, at least " + std::to_string(least);
        refuse_option_value(text, option, expected.c_str());
    }
    return value;
}

}  // namespace pyext
