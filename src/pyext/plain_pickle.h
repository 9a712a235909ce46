// Reading pickles that come from outside: only plain data may come back.
// A pickle names the callables that rebuild its objects, so an ordinary load
// runs whatever the file's author chose; this loader resolves only the few
// globals that plain data needs and refuses every other one. NumPy's
// rebuilders trust the layout a pickle states, so that is checked too, as are
// the nesting, which the interpreter hashes by C recursion, and what the
// file builds, which a few bytes could make huge.
//
//   py::object records = pyext::load_plain_data(open("gt.pkl", "rb"), "ground-truth file gt.pkl");
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace pyext {

namespace py = pybind11;

// Unpickles one object from the binary file object `file`. Accepted: lists,
// tuples, dicts, sets, frozensets, texts, bytes, bytearrays (in every
// protocol), integers, floats, booleans,
// None, and NumPy scalars, dtypes and arrays (of those). Raises
// pickle.UnpicklingError naming `source` (how the file is called in the
// message) for any other global, for containers nested more than 100 levels
// deep, for a NumPy dtype whose stored flags, size or field offsets differ
// from what NumPy derives from its fields, for object references taken from
// raw bytes (object arrays come as lists of their elements), for array data
// that does not fill the array exactly or that an offset, strides or shape
// place outside the memory given, for NumPy text with a unit beyond
// U+10FFFF, for state set on anything but a NumPy array or dtype the file
// has just made and not yet used (once), for text encoded with another codec
// than the "latin1" of pickles, and for a file that would build more than 100
// elements or 1000 bytes of data per byte read (beyond 2**20 elements and 16
// MiB), a shared object counted each time it is reachable; the checks' own
// walks and the calls they let through count against the same budget.
// A NumPy dtype whose field names are not text is refused too, and the
// Python 2 names of plain globals (`__builtin__.set`) are taken in a pickle
// of any protocol. Every other failure of a damaged stream (cut short, a
// stack popped empty, a stated size beyond the file) is an UnpicklingError
// naming `source`, chained to the unpickler's own error; an empty file is
// an EOFError naming it, and an error reading the file (OSError) stays.
py::object load_plain_data(py::handle file, const std::string& source);

}  // namespace pyext
