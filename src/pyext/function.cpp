/*
 * Implements a Python callable type that runs C++ code but behaves like a function written in
 * Python: it binds as a method, reports its signature and defaults, and words its call errors as
 * CPython does. make_function builds an instance from a FunctionSpec, which the instance then
 * owns. A call enters through function_vectorcall, where bind sorts the arguments into one slot
 * per parameter, in the order of spec->params, and the implementation receives them together with
 * the module's globals. Positional parameters must come first in that order, since n_positional
 * counts a prefix of the list.
 */
#include "function.h"

#include "errors.h"

#include <structmember.h>

#include <new>

namespace pyext {

// The forms without `d` store a null py::object, which is not the same as a default of None: None
// is a real object and a valid default.
Param arg(const char* name) { return {name, Kind::PositionalOrKeyword, py::object()}; }
Param arg(const char* name, py::object d) { return {name, Kind::PositionalOrKeyword, std::move(d)}; }
Param kwonly(const char* name) { return {name, Kind::KeywordOnly, py::object()}; }
Param kwonly(const char* name, py::object d) { return {name, Kind::KeywordOnly, std::move(d)}; }
Param varargs(const char* name) { return {name, Kind::VarPositional, py::object()}; }
Param varkw(const char* name) { return {name, Kind::VarKeyword, py::object()}; }

py::object Arguments::global(const char* name) const {
    // Looked up anew at each use, module namespace first and then builtins, as Python resolves a
    // global name. A name rebound in the module after import is therefore seen by the next lookup.
    PyObject* value = PyDict_GetItemString(globals_.ptr(), name);  // borrowed
    if (value == nullptr) {
        value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    }
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    // The dict lends its reference only, so one is taken here: the value stays alive even if the
    // name is rebound meanwhile.
    return py::reinterpret_borrow<py::object>(value);
}

namespace {

// PyObject_GC_New allocates this without running C++ constructors, so it holds raw pointers
// instead of py::object members. make_function sets every field by hand, and function_dealloc
// gives each reference back.
struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;         // __dict__, for attributes callers attach
    PyObject* globals;      // defining module's namespace
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* module;       // str or None
    PyObject* doc;          // str or None
    PyObject* signature;    // inspect.Signature, made on first use
    // Owned: made with new in make_function and deleted in function_dealloc, along with whatever
    // the implementation captured.
    FunctionSpec* spec;
    size_t n_positional;    // positional-only + positional-or-keyword
    ptrdiff_t var_positional;  // index of *args, or -1
    ptrdiff_t var_keyword;     // index of **kwargs, or -1
};

PyTypeObject* function_type();

// ----- argument binding, following CPython's ceval.c texts -----

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Two names give 'a' and 'b'; three give 'a', 'b', and 'c', with the comma before "and"
        // that CPython also writes.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void missing_arguments(const NativeFunction* f, const char* kind,
                                    const std::vector<std::string>& names) {
    // For two missing names the text reads "f() missing 2 required positional arguments: 'a' and
    // 'b'". The count is cast because %zd reads a Py_ssize_t.
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", f->qualname,
                 static_cast<Py_ssize_t>(names.size()), kind, names.size() == 1 ? "" : "s",
                 quoted_list(names).c_str());
    throw py::error_already_set();
}

[[noreturn]] void too_many_positional(const NativeFunction* f, size_t given,
                                      const std::vector<py::object>& bound) {
    // Relies on bind calling it before defaults are filled in: a non-null keyword-only slot then
    // means the caller passed it.
    const auto& params = f->spec->params;
    size_t defaults = 0;
    for (size_t i = 0; i < f->n_positional; ++i)
        if (!params[i].required()) ++defaults;
    size_t kwonly_given = 0;
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].kind == Kind::KeywordOnly && bound[i]) ++kwonly_given;
    std::string sig;
    bool plural;
    // With f(a, b=1) called with three values, n_positional is 2 and defaults is 1, giving "f()
    // takes from 1 to 2 positional arguments but 3 were given".
    if (defaults > 0) {
        sig = "from " + std::to_string(f->n_positional - defaults) + " to " +
              std::to_string(f->n_positional);
        plural = true;
    } else {
        sig = std::to_string(f->n_positional);
        plural = f->n_positional != 1;
    }
    std::string kwonly_sig;
    // Keyword-only arguments are mentioned only if some were passed. Two positional values and one
    // such keyword give "2 positional arguments (and 1 keyword-only argument) were given".
    if (kwonly_given > 0) {
        kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" +
                     (kwonly_given != 1 ? "s" : "") + ")";
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given",
                 f->qualname, sig.c_str(), plural ? "s" : "", static_cast<Py_ssize_t>(given),
                 kwonly_sig.c_str(), given == 1 && kwonly_given == 0 ? "was" : "were");
    throw py::error_already_set();
}

std::vector<py::object> bind(const NativeFunction* f, PyObject* const* args, size_t nargs,
                             PyObject* kwnames) {
    const auto& params = f->spec->params;
    // A null slot means "not given yet" throughout this function. The tests on bound[i] check for
    // null, not for Python truth, so a passed None or 0 counts as given.
    std::vector<py::object> bound(params.size());

    // With n_positional 2 and four values, n_direct is 2: the first two fill slots 0 and 1, and
    // the other two go into the *args tuple, if there is one.
    size_t n_direct = nargs < f->n_positional ? nargs : f->n_positional;
    for (size_t i = 0; i < n_direct; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (f->var_positional >= 0) {
        // Made even when nothing is left over, so the implementation finds an empty tuple and not
        // a null slot. PyTuple_SET_ITEM steals a reference, hence the Py_NewRef for each borrowed
        // argument.
        py::tuple rest(nargs - n_direct);
        for (size_t i = n_direct; i < nargs; ++i)
            PyTuple_SET_ITEM(rest.ptr(), i - n_direct, Py_NewRef(args[i]));
        bound[f->var_positional] = std::move(rest);
    }
    py::dict extra_keywords;
    // The slot and extra_keywords refer to the same dict, so entries added in the loop below show
    // up in the bound arguments.
    if (f->var_keyword >= 0) bound[f->var_keyword] = extra_keywords;

    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // Vectorcall puts keyword values right after the positional ones: with nargs 2, the
            // value of the second keyword is args[3].
            PyObject* value = args[nargs + k];
            ptrdiff_t found = -1;
            bool positional_only_match = false;
            for (size_t i = 0; i < params.size(); ++i) {
                if (params[i].kind == Kind::VarPositional || params[i].kind == Kind::VarKeyword)
                    continue;
                if (PyUnicode_CompareWithASCIIString(key, params[i].name.c_str()) != 0) continue;
                // A positional-only name cannot be filled by keyword, but the match is remembered.
                // With **kwargs the keyword lands there, so f(a, /, **kw) called as f(1, a=2) gets
                // kw = {'a': 2}; without it, the error names the real cause.
                if (params[i].kind == Kind::PositionalOnly) {
                    positional_only_match = true;
                    continue;
                }
                found = static_cast<ptrdiff_t>(i);
                break;
            }
            if (found >= 0) {
                // The slot was already filled by position, as in f(1, a=2) for f(a).
                if (bound[found]) {
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                                 f->qualname, key);
                    throw py::error_already_set();
                }
                bound[found] = py::reinterpret_borrow<py::object>(value);
            } else if (f->var_keyword >= 0) {
                extra_keywords[key] = py::reinterpret_borrow<py::object>(value);
            } else if (positional_only_match) {
                PyErr_Format(PyExc_TypeError,
                             "%U() got some positional-only arguments passed as keyword "
                             "arguments: '%U'",
                             f->qualname, key);
                throw py::error_already_set();
            } else {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                             f->qualname, key);
                throw py::error_already_set();
            }
        }
    }

    // Checked after the keywords, because the message counts the keyword-only arguments given, and
    // before the defaults, which would make slots look given.
    if (nargs > f->n_positional && f->var_positional < 0) too_many_positional(f, nargs, bound);

    std::vector<std::string> missing;
    // Missing names are collected first, so one error lists them all. Defaults are shared, not
    // copied: each call gets the same object, as with Python functions, and a mutable one keeps
    // its changes.
    for (size_t i = 0; i < f->n_positional; ++i) {
        if (bound[i]) continue;
        if (params[i].required())
            missing.push_back(params[i].name);
        else
            bound[i] = params[i].default_value;
    }
    if (!missing.empty()) missing_arguments(f, "positional", missing);
    // `missing` is empty again here, since missing_arguments does not return. The *args and
    // **kwargs slots are skipped; they were filled above.
    for (size_t i = f->n_positional; i < params.size(); ++i) {
        if (params[i].kind != Kind::KeywordOnly || bound[i]) continue;
        if (params[i].required())
            missing.push_back(params[i].name);
        else
            bound[i] = params[i].default_value;
    }
    if (!missing.empty()) missing_arguments(f, "keyword-only", missing);
    return bound;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    // The raw count may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit, which the macro masks
    // out.
    size_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* result = nullptr;
    // A C++ exception must not cross into the interpreter's C code. When binding or the
    // implementation throws, result stays null, the sign of failure that callers of a vectorcall
    // expect.
    translate_exceptions([&] {
        Arguments bound(bind(f, args, nargs, kwnames), f->globals);
        result = f->spec->implementation(bound).release().ptr();
    });
    return result;
}

// ----- the type -----

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // Reports references that can form cycles. The usual one runs through globals: def stores the
    // function in the very module dict that the function refers to. Py_VISIT skips null fields.
    auto* f = reinterpret_cast<NativeFunction*>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->signature);
    if (f->spec != nullptr)
        for (const Param& p : f->spec->params) Py_VISIT(p.default_value.ptr());
    return 0;
}

int function_clear(PyObject* self) {
    // Breaks those cycles by dropping the same references that function_traverse reports. The name
    // fields are kept until function_dealloc.
    auto* f = reinterpret_cast<NativeFunction*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->signature);
    if (f->spec != nullptr)
        for (Param& p : f->spec->params) p.default_value = py::object();
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    // Untracked first, so a collection triggered while fields are being released cannot traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    delete f->spec;
    f->spec = nullptr;
    // Read before tp_free, since self's memory is gone afterwards.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class passes a null obj and yields the function itself; access through an
    // instance yields a bound method that puts the instance in front of the arguments.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* make_signature(NativeFunction* f) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list parameters;
    for (const Param& p : f->spec->params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
            case Kind::PositionalOnly: kind = "POSITIONAL_ONLY"; break;
            case Kind::PositionalOrKeyword: break;
            case Kind::VarPositional: kind = "VAR_POSITIONAL"; break;
            case Kind::KeywordOnly: kind = "KEYWORD_ONLY"; break;
            case Kind::VarKeyword: kind = "VAR_KEYWORD"; break;
        }
        // A required parameter is built without `default`, which leaves Parameter.empty there;
        // passing None instead would show it as optional.
        if (p.required())
            parameters.append(parameter(p.name, parameter.attr(kind)));
        else
            parameters.append(parameter(p.name, parameter.attr(kind),
                                        py::arg("default") = p.default_value));
    }
    return inspect.attr("Signature")(parameters).release().ptr();
}

PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    // Built once and then shared. A failure leaves the field null, so the next access tries again.
    if (f->signature == nullptr) {
        PyObject* sig = nullptr;
        if (!translate_exceptions([&] { sig = make_signature(f); })) return nullptr;
        f->signature = sig;
    }
    return Py_NewRef(f->signature);
}

PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    std::vector<PyObject*> defaults;
    // The pointers are borrowed from the spec; only the tuple takes references. f(a, b=1, c=2)
    // gives (1, 2), which Python readers match with the last positional parameters.
    for (size_t i = 0; i < f->n_positional; ++i)
        if (!f->spec->params[i].required()) defaults.push_back(f->spec->params[i].default_value.ptr());
    if (defaults.empty()) Py_RETURN_NONE;
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(defaults.size()));
    if (t == nullptr) return nullptr;
    for (size_t i = 0; i < defaults.size(); ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(defaults[i]));
    return t;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    PyObject* d = nullptr;
    // A new dict for each access, so changing it does not alter the defaults that bind uses. As
    // with Python functions, the result is None when there are none.
    for (const Param& p : f->spec->params) {
        if (p.kind != Kind::KeywordOnly || p.required()) continue;
        if (d == nullptr && (d = PyDict_New()) == nullptr) return nullptr;
        if (PyDict_SetItemString(d, p.name.c_str(), p.default_value.ptr()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    if (d == nullptr) Py_RETURN_NONE;
    return d;
}

PyObject* get_globals(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<NativeFunction*>(self)->globals);
}

// Functions are copied and pickled by reference, as Python functions are.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // A string returned from __reduce__ makes pickle store a global name, to be looked up in the
    // module on loading.
    return Py_NewRef(reinterpret_cast<NativeFunction*>(self)->qualname);
}
PyObject* function_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The first four are writable, so a wrapper can rename or document the function. The two offset
// entries are no ordinary attributes: PyType_FromSpec reads them to learn where the instance dict
// and the vectorcall pointer lie.
PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(NativeFunction, name), 0, nullptr},
    {"__qualname__", T_OBJECT, offsetof(NativeFunction, qualname), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(NativeFunction, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunction, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunction, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A null setter makes an attribute read-only. __dict__ has one, so it can be replaced whole.
PyGetSetDef function_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calls made with a tuple and dict go through PyVectorcall_Call, which forwards them to the
// vectorcall field, so both calling styles end in function_vectorcall.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// Instantiation from Python is barred because such an object would lack the fields make_function
// sets. The method-descriptor flag lets the interpreter call a method without creating a bound
// object, and holds only while function_descr_get binds as plain functions do.
PyType_Spec function_spec = {
    "corvane.native_function",
    sizeof(NativeFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

PyTypeObject* function_type() {
    // Modules load only into the main interpreter, once, so one type per
    // extension module lives as long as the process.
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        PyObject* t = PyType_FromSpec(&function_spec);
        if (t == nullptr) throw py::error_already_set();
        type = reinterpret_cast<PyTypeObject*>(t);
    }
    return type;
}

}  // namespace

py::object make_function(py::handle globals, FunctionSpec spec) {
    PyTypeObject* type = function_type();
    auto* f = PyObject_GC_New(NativeFunction, type);
    if (f == nullptr) throw py::error_already_set();
    // The allocation leaves the fields after the object header unset, so every one needs a value
    // before the collector or a caller sees the object.
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->signature = nullptr;
    f->globals = Py_NewRef(globals.ptr());
    f->name = py::str(spec.name).release().ptr();
    f->qualname = py::str(spec.qualname.empty() ? spec.name : spec.qualname).release().ptr();
    PyObject* module_name = PyDict_GetItemString(globals.ptr(), "__name__");
    f->module = Py_NewRef(module_name != nullptr ? module_name : Py_None);
    f->doc = spec.doc.empty() ? Py_NewRef(Py_None) : py::str(spec.doc).release().ptr();
    f->n_positional = 0;
    f->var_positional = -1;
    f->var_keyword = -1;
    // For (a, b=1, *args, c) this gives n_positional 2, var_positional 2 and var_keyword -1; c is
    // found by its kind alone.
    for (size_t i = 0; i < spec.params.size(); ++i) {
        switch (spec.params[i].kind) {
            case Kind::PositionalOnly:
            case Kind::PositionalOrKeyword: f->n_positional = i + 1; break;
            case Kind::VarPositional: f->var_positional = static_cast<ptrdiff_t>(i); break;
            case Kind::VarKeyword: f->var_keyword = static_cast<ptrdiff_t>(i); break;
            case Kind::KeywordOnly: break;
        }
    }
    // The move comes after the names, doc and parameter kinds have been read from spec. Tracking
    // comes last, because from then on a collection may call function_traverse.
    f->spec = new FunctionSpec(std::move(spec));
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

py::object def(py::module_ m, const char* name, std::vector<Param> params, const char* doc,
               Implementation implementation) {
    // The name also serves as qualname, and a null doc becomes an empty string, which
    // make_function turns into None for __doc__.
    py::object f = make_function(m.attr("__dict__"),
                                 {name, name, doc ? doc : "", std::move(params),
                                  std::move(implementation)});
    m.attr(name) = f;
    return f;
}

bool is_native_function(py::handle object) {
    // An exact comparison is enough: the type lacks Py_TPFLAGS_BASETYPE, so it cannot be
    // subclassed.
    return Py_TYPE(object.ptr()) == function_type();
}

}  // namespace pyext
