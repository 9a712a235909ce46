// Small Python idioms on objects, with the interpreter's own semantics and
// error texts, for module code that would otherwise spell them out in the
// C API each time.
//
//   if (pyext::truthy(self.attr("store_lookback_history"))) ...
//   if (pyext::is_instance(step, a.global("XYScaler"))) ...
//   if (py::object fit_transform = pyext::attribute_or_null(step, "fit_transform")) ...
//   auto [name, step] = pyext::unpack_pair(pair);
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

namespace pyext {

namespace py = pybind11;

// A builtin (`int`, `float`, `print`, `open`, ...), looked up at the call.
py::object builtin(const char* name);

// `bool(value)`.
bool truthy(py::handle value);

// `isinstance(value, cls)`; `cls` may be a tuple of classes.
bool is_instance(py::handle value, py::handle cls);

// `item in container`.
bool contains(py::handle container, py::handle item);

// `getattr(object, name)`, or a null object when the lookup fails with an
// Exception, as `try: ... except Exception:` would count it. An interrupt
// (or any other BaseException) passes through.
py::object attribute_or_null(py::handle object, const char* name);

// `first, second = value`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle value);

// `list(iterable)`: always a new list (py::list(x) hands a list back itself).
py::list new_list(py::handle iterable);

// `operator.index(value)` as a C++ integer: TypeError "'float' object cannot
// be interpreted as an integer" for a non-integer, OverflowError when too large.
py::ssize_t index_value(py::handle value);
// The same for the argument named `argument`, whose name the OverflowError
// gives: "batch_size is too large: 9223372036854775808".
py::ssize_t index_value(py::handle value, const char* argument);

// Adds the entries of `mapping` to `keywords` as the call
// `function(..., **mapping)` does, with its TypeError texts naming `function`
// (argument after ** must be a mapping; got multiple values for keyword argument).
void merge_keywords(py::dict keywords, py::handle mapping, py::handle function);

// `format % args`: the interpreter's printf-style formatting, so "%f",
// "%.4f" and "%s" give exactly the texts Python code would print.
py::str percent(const char* format, py::handle args);

// `with manager as value: body(value)`, with the statement's semantics: an
// exception leaving `body` is handed to __exit__ (which may suppress it), and
// an exception raised by __exit__ then takes it as its __context__.
void with_context(py::handle manager, const std::function<void(py::handle value)>& body);

// Slices as Python writes them: `start:`, `start:stop` and `:`.
py::slice slice_from(py::handle start);
py::slice slice_between(py::handle start, py::handle stop);
py::slice all_items();

}  // namespace pyext
