// Python classes made from C++ the way a class statement makes them: the
// metaclass of the bases prepares the namespace (so Enum and ABCMeta see
// their members as a class body would give them), the body is filled in
// order, then the metaclass is called with (name, bases, namespace).
//
//   pyext::ClassBuilder cls(m, "Forecaster", py::make_tuple(Pipeline), "doc");
//   cls.def("__init__", {arg("self"), arg("steps"), kwonly("pred_win", none())},
//           [](Arguments& a) { ...; return py::none(); });
//   py::object Forecaster = cls.create();   // also bound in the module
#pragma once

#include "function.h"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace pyext {

namespace py = pybind11;

class ClassBuilder {
public:
    ClassBuilder(py::module_ module, std::string name, py::tuple bases, std::string doc = "");

    // An instance method (its first parameter receives the instance).
    ClassBuilder& def(const char* name, std::vector<Param> params, Implementation implementation,
                      const char* doc = "");
    // A method wrapped in `staticmethod`.
    ClassBuilder& def_static(const char* name, std::vector<Param> params,
                             Implementation implementation, const char* doc = "");
    // A `property` with a getter only.
    ClassBuilder& def_property_readonly(const char* name, Implementation getter,
                                        const char* doc = "");
    // A `property` with a getter (self) and a setter (self, value).
    ClassBuilder& def_property(const char* name, Implementation getter, Implementation setter,
                               const char* doc = "");
    // Any other body entry (class attribute, enum member), in body order.
    ClassBuilder& attr(const char* name, py::object value);

    // Calls the metaclass, binds the class in the module namespace under its
    // name, and returns it.
    py::object create();

    const std::string& name() const { return name_; }
    py::handle globals() const { return globals_; }

private:
    py::object method(const char* name, std::vector<Param> params, Implementation implementation,
                      const char* doc);

    py::module_ module_;
    py::dict globals_;
    std::string name_;
    py::tuple bases_;
    py::object metaclass_;
    py::object namespace_;
};

}  // namespace pyext
