// `from <module> import <name>` from C++, with the statement's semantics:
// an absolute import of the module, the attribute (or, failing that, the
// submodule of that name), and the statement's ImportError texts.
//
//   pyext::import_names(m, "sklearn.ensemble",
//                       {"RandomForestRegressor", "GradientBoostingRegressor"});
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace pyext {

namespace py = pybind11;

// The value that `from <module> import <name>` would bind.
py::object import_from(const char* module, const char* name);

// `from <module> import a, b, ...` in the namespace of `m`: imports the module
// once, then fetches each name and binds it before fetching the next.
void import_names(py::module_ m, const char* module, std::initializer_list<const char*> names);

}  // namespace pyext
