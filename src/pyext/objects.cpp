/*
 * Carries out common Python operations from C++: truth and membership tests, unpacking, index
 * conversion, keyword merging, formatting, with blocks and slices. C API failures become a thrown
 * py::error_already_set, and new references are taken over with reinterpret_steal so that they are
 * released on every path. The functions keep no state of their own; function_str supplies the
 * callable's name for the messages of merge_keywords, and index_object is the first step of both
 * index_value overloads.
 */
#include "objects.h"

#include "errors.h"

#include <string>

namespace pyext {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

bool truthy(py::handle value) {
    // Runs the value's own __bool__ or __len__, which may raise; -1 reports that and must not be
    // read as true.
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_instance(py::handle value, py::handle cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object attribute_or_null(py::handle object, const char* name) {
    PyObject* value = PyObject_GetAttrString(object.ptr(), name);
    if (value == nullptr) {
        // Exceptions outside Exception, such as KeyboardInterrupt, still propagate; other
        // failures, not only AttributeError, are cleared and give a null object.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(value);
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!iterator) {
        // The interpreter rewords only the plain "not iterable" failure.
        bool not_iterable = PyErr_ExceptionMatches(PyExc_TypeError) &&
                            Py_TYPE(value.ptr())->tp_iter == nullptr && !PySequence_Check(value.ptr());
        if (!not_iterable) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
        if (!items[i]) {
            // PyIter_Next returns null both at the end and on failure; the error indicator tells
            // them apart. For [7] the second round ends with i = 1, giving "expected 2, got 1".
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
    }
    // One item beyond the pair is enough to reject a longer iterable, so even an endless generator
    // stops here.
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

py::list new_list(py::handle iterable) {
    PyObject* list = PySequence_List(iterable.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

namespace {

// `operator.index(value)`.
py::object index_object(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    return index;
}

}  // namespace

py::ssize_t index_value(py::handle value) {
    py::object index = index_object(value);
    py::ssize_t result = PyLong_AsSsize_t(index.ptr());
    // -1 is also a legal result, so the error indicator decides. An int outside the ssize_t range
    // raises OverflowError here.
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

py::ssize_t index_value(py::handle value, const char* argument) {
    py::object index = index_object(value);
    int overflow = 0;
    // Overflow comes back in the flag, with -1 and no Python exception, so the next check lets it
    // pass and the message can name the argument: 2**70 for "n" gives "n is too large:
    // 1180591620717411303424".
    long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0)
        raise(PyExc_OverflowError, std::string(argument) + " is too " +
                                       (overflow > 0 ? "large" : "small") + ": " +
                                       std::string(py::str(index)));
    return static_cast<py::ssize_t>(result);
}

namespace {

// How the interpreter names a callable in its call errors: "module.qualname()"
// ("qualname()" for builtins, str(function) when it has no __qualname__).
py::str function_str(py::handle function) {
    py::object qualname = attribute_or_null(function, "__qualname__");
    if (!qualname) return py::str(function);
    py::object module = attribute_or_null(function, "__module__");
    // A function f in module m reads "m.f()"; len, from builtins, reads "len()".
    if (module && !module.is_none() && !module.equal(py::str("builtins")))
        return py::str("{}.{}()").format(module, qualname);
    return py::str("{}()").format(qualname);
}

}  // namespace

void merge_keywords(py::dict keywords, py::handle mapping, py::handle function) {
    // The interpreter reads any mapping through keys() and item access; an
    // AttributeError on the way means "not a mapping".
    try {
        for (py::handle key : mapping.attr("keys")()) {
            // Tested before the store, so a keyword already given keeps its first value.
            if (keywords.contains(key))
                raise(PyExc_TypeError, py::str("{} got multiple values for keyword argument '{}'")
                                           .format(function_str(function), key)
                                           .cast<std::string>());
            keywords[key] = mapping[key];
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        raise(PyExc_TypeError, py::str("{} argument after ** must be a mapping, not {}")
                                   .format(function_str(function), py::str(Py_TYPE(mapping.ptr())->tp_name))
                                   .cast<std::string>());
    }
}

// A tuple fills several placeholders: "%d/%d" with (3, 10) gives "3/10".
py::str percent(const char* format, py::handle args) {
    PyObject* text = PyUnicode_Format(py::str(format).ptr(), args.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

void with_context(py::handle manager, const std::function<void(py::handle value)>& body) {
    // Looked up before __enter__ runs, so a manager without __exit__ fails before it is entered.
    py::object exit = manager.attr("__exit__");
    py::object value = manager.attr("__enter__")();
    try {
        body(value);
    } catch (...) {
        // Any C++ exception is first made the Python exception it stands for.
        set_error_from_current_exception();
        // Takes the pending Python error out of the indicator, so that __exit__ is called with
        // none set.
        py::error_already_set error;
        py::object suppress;
        {
            HandlingException handling(error.value());
            py::object trace = error.trace() ? error.trace() : py::object(py::none());
            suppress = exit(error.type(), error.value(), trace);
        }
        // A true result from __exit__ swallows the exception and the function returns normally;
        // otherwise the original is rethrown. If __exit__ itself raises, that exception leaves
        // instead.
        if (truthy(suppress)) return;
        throw error;
    }
    // Stands outside the try block, so an exception raised here does not make __exit__ run a
    // second time.
    exit(py::none(), py::none(), py::none());
}

py::slice slice_from(py::handle start) { return py::slice(start, py::none(), py::none()); }

py::slice slice_between(py::handle start, py::handle stop) {
    return py::slice(start, stop, py::none());
}

py::slice all_items() { return py::slice(py::none(), py::none(), py::none()); }

}  // namespace pyext
