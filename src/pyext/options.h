// Command-line option values. The commands' options arrive as text and are
// converted where they are used, with the interpreter's int() and float();
// a text that does not convert is still a ValueError, but one that names
// the option, as the extraction's argument parser does:
//
//   py::object rate = pyext::option_value(pyext::builtin("float"), args.attr("lr"), "-lr", "a number");
//   -> ValueError: ERROR: -lr: expected a number, found 'fast'
#pragma once

#include <pybind11/pybind11.h>

namespace pyext {

namespace py = pybind11;

// `convert(text)`; its ValueError becomes "ERROR: <option>: expected
// <expected>, found <repr(text)>", chained to the original. Other errors
// pass through unchanged.
py::object option_value(py::handle convert, py::handle text, const char* option, const char* expected);

// option_value with the interpreter's int() ("a whole number") and float()
// ("a number"), the conversions the commands' numeric options take.
py::object int_option(py::handle text, const char* option);
py::object float_option(py::handle text, const char* option);

// The same refusal for a value that converts but is out of range: raises
// ValueError "ERROR: <option>: expected <expected>, found <repr(text)>".
[[noreturn]] void refuse_option_value(py::handle text, const char* option, const char* expected);

}  // namespace pyext
