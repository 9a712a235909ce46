/*
 * Assembles a Python class in the steps of a class statement. The constructor picks the metaclass
 * and lets it supply the namespace, the def and attr calls store entries there in call order, and
 * create passes name, bases and namespace to the metaclass. Since type copies the namespace,
 * entries must be in place before create runs.
 */
#include "classes.h"

#include "errors.h"

namespace pyext {

namespace {

// The most derived metaclass of the bases, as type.__new__ requires.
py::object resolve_metaclass(py::tuple bases) {
    // Starting from type makes it the answer for an empty tuple of bases.
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    for (py::handle base : bases) {
        py::object base_meta = py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
        // The candidate stays when it is at least as derived as the base's metaclass. With
        // metaclasses type, then ABCMeta, the second test moves it to ABCMeta; ABCMeta and
        // EnumMeta derive from each other in neither direction and raise.
        if (PyObject_IsSubclass(meta.ptr(), base_meta.ptr()) == 1) continue;
        if (PyObject_IsSubclass(base_meta.ptr(), meta.ptr()) == 1) {
            meta = base_meta;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
              "subclass of the metaclasses of all its bases");
    }
    return meta;
}

}  // namespace

ClassBuilder::ClassBuilder(py::module_ module, std::string name, py::tuple bases, std::string doc)
    : module_(module),
      globals_(module.attr("__dict__")),
      name_(std::move(name)),
      bases_(std::move(bases)) {
    metaclass_ = resolve_metaclass(bases_);
    if (py::hasattr(metaclass_, "__prepare__"))
        namespace_ = metaclass_.attr("__prepare__")(name_, bases_);
    else
        namespace_ = py::dict();
    // Without this entry type would take the module name from the calling Python frame. Item
    // assignment is used throughout so that a mapping made by __prepare__ sees each entry.
    namespace_[py::str("__module__")] = globals_["__name__"];
    namespace_[py::str("__qualname__")] = py::str(name_);
    if (!doc.empty()) namespace_[py::str("__doc__")] = py::str(doc);
}

py::object ClassBuilder::method(const char* name, std::vector<Param> params,
                                Implementation implementation, const char* doc) {
    return make_function(globals_, {name, name_ + "." + name, doc ? doc : "", std::move(params),
                                    std::move(implementation)});
}

ClassBuilder& ClassBuilder::def(const char* name, std::vector<Param> params,
                                Implementation implementation, const char* doc) {
    namespace_[py::str(name)] = method(name, std::move(params), std::move(implementation), doc);
    return *this;
}

ClassBuilder& ClassBuilder::def_static(const char* name, std::vector<Param> params,
                                       Implementation implementation, const char* doc) {
    py::object f = method(name, std::move(params), std::move(implementation), doc);
    namespace_[py::str(name)] = py::module_::import("builtins").attr("staticmethod")(f);
    return *this;
}

ClassBuilder& ClassBuilder::def_property_readonly(const char* name, Implementation getter,
                                                  const char* doc) {
    py::object f = method(name, {arg("self")}, std::move(getter), doc);
    namespace_[py::str(name)] = py::module_::import("builtins").attr("property")(f);
    return *this;
}

ClassBuilder& ClassBuilder::def_property(const char* name, Implementation getter,
                                        Implementation setter, const char* doc) {
    py::object get = method(name, {arg("self")}, std::move(getter), doc);
    // The setter carries no text because a property takes its doc from the getter.
    py::object set = method(name, {arg("self"), arg("value")}, std::move(setter), "");
    namespace_[py::str(name)] = py::module_::import("builtins").attr("property")(get, set);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    namespace_[py::str(name)] = std::move(value);
    return *this;
}

py::object ClassBuilder::create() {
    py::object cls = metaclass_(name_, bases_, namespace_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace pyext
