// Command-line option values. The commands' options arrive as text and are
// converted where they are used, with the interpreter's int() and float();
// a text that does not convert is still a ValueError, but one that names
// the option, as the extraction's argument parser does:
//
//   py::object rate = pyext::finite_float_option(args.attr("lr"), "-lr", pyext::Least::above_zero);
//   -> ValueError: ERROR: -lr: expected a finite number above 0, found 'nan'
//
// The refusal is the whole report: it is raised without the conversion's own
// error chained to it, so a traceback ends with that one clear line.
#pragma once

#include <pybind11/pybind11.h>

namespace pyext {

namespace py = pybind11;

// `convert(text)`; its ValueError becomes "ERROR: <option>: expected
// <expected>, found <repr(text)>". Other errors pass through unchanged.
py::object option_value(py::handle convert, py::handle text, const char* option, const char* expected);

// option_value with the interpreter's int() ("a whole number") and float()
// ("a number"), the conversions the commands' numeric options take.
py::object int_option(py::handle text, const char* option);
py::object float_option(py::handle text, const char* option);

// The lower bound a number option's value must respect.
enum class Least { any, zero, above_zero };

// float_option for a value the command computes with: NaN and the
// infinities (1e309 converts to one) are refused too, and so is a value
// below 0 (Least::zero) or at or below 0 (Least::above_zero), all with the
// same ValueError as a text that does not convert.
py::object finite_float_option(py::handle text, const char* option, Least least = Least::any);

// int_option that also refuses a value below `least`.
py::object count_option(py::handle text, const char* option, int least);

// The same refusal for a value that converts but is out of range: raises
// ValueError "ERROR: <option>: expected <expected>, found <repr(text)>".
[[noreturn]] void refuse_option_value(py::handle text, const char* option, const char* expected);

}  // namespace pyext
