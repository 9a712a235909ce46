// Reading pickles that come from outside: only plain data may come back.
// A pickle names the callables that rebuild its objects, so an ordinary load
// runs whatever the file's author chose; this loader resolves only the few
// globals that plain data needs and refuses every other one.
//
//   py::object records = pyext::load_plain_data(open("gt.pkl", "rb"), "ground-truth file gt.pkl");
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace pyext {

namespace py = pybind11;

// Unpickles one object from the binary file object `file`. Accepted: lists,
// tuples, dicts, sets, frozensets, texts, bytes, integers, floats, booleans,
// None, and NumPy scalars, dtypes and arrays (of those). Any other global
// raises pickle.UnpicklingError naming it and `source` (how the file is
// called in the message).
py::object load_plain_data(py::handle file, const std::string& source);

}  // namespace pyext
