// Python-level functions written in C++.
//
// A native function carries an exact signature (names, kinds, default
// objects), binds its arguments by Python's rules with Python's TypeError
// texts, exposes __name__/__qualname__/__module__/__doc__/__signature__/
// __defaults__/__kwdefaults__, and binds as a method when read through an
// instance, so it can stand in a class namespace like a `def`.
//
//   pyext::def(m, "transform_distribution_to_labels", {arg("distribution")},
//              "Decode bucket distributions.", [](Arguments& a) {
//                  py::object np = a.global("np");
//                  ...
//              });
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace pyext {

namespace py = pybind11;

enum class Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
    std::string name;
    Kind kind;
    py::object default_value;  // a null object: the parameter is required

    bool required() const { return !default_value; }
};

// Parameter builders, named after the way a `def` line reads.
Param arg(const char* name);                                  // x
Param arg(const char* name, py::object default_value);        // x=default
Param kwonly(const char* name);                               // *, x
Param kwonly(const char* name, py::object default_value);     // *, x=default
Param varargs(const char* name);                              // *args
Param varkw(const char* name);                                // **kwargs

// The arguments of one call, bound to the parameters in declaration order.
// A *args parameter holds a tuple, a **kwargs parameter a dict.
class Arguments {
public:
    Arguments(std::vector<py::object> values, py::handle globals)
        : values_(std::move(values)), globals_(globals) {}

    py::handle operator[](size_t i) const { return values_[i]; }
    const py::object& get(size_t i) const { return values_[i]; }
    size_t size() const { return values_.size(); }

    // A module-level name read from the defining module's namespace at the
    // time of the call (falling back to builtins), as a Python function would.
    py::object global(const char* name) const;
    py::handle globals() const { return globals_; }

private:
    std::vector<py::object> values_;
    py::handle globals_;
};

using Implementation = std::function<py::object(Arguments&)>;

struct FunctionSpec {
    std::string name;
    std::string qualname;
    std::string doc;  // empty: __doc__ is None
    std::vector<Param> params;
    Implementation implementation;
};

// Makes a native function object whose module namespace is `globals` (its
// __module__ is globals["__name__"]).
py::object make_function(py::handle globals, FunctionSpec spec);

// Defines a module-level function and binds it in the module namespace.
py::object def(py::module_ m, const char* name, std::vector<Param> params, const char* doc,
               Implementation implementation);

// Python's `None`, `True`, ... as default objects, for readable parameter lists.
inline py::object none() { return py::none(); }

// The parameter names of a function, for tests and introspection helpers.
bool is_native_function(py::handle object);

}  // namespace pyext
