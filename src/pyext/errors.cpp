/*
 * Carries exceptions across the boundary between C++ and Python in both directions. The raising
 * functions set the interpreter's error indicator and throw error_already_set, which unwinds the
 * C++ frames; set_error_from_current_exception does the reverse. The two guards tie interpreter
 * state to a C++ scope, so unwinding undoes it.
 */
#include "errors.h"

#include <exception>
#include <new>

namespace pyext {

void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_with(py::handle type, py::tuple args) {
    // If the constructor call itself fails, its own error propagates instead.
    py::object exc = py::reinterpret_borrow<py::object>(type)(*args);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

namespace {

[[noreturn]] void raise_chained(py::handle error, const py::error_already_set& cause) {
    // PyException_SetCause steals a reference, hence the extra inc_ref on the cause.
    PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace

void raise_from(py::handle type, py::handle message, const py::error_already_set& cause) {
    raise_chained(py::reinterpret_borrow<py::object>(type)(message), cause);
}

void raise_os_error_again(const py::error_already_set& error, py::handle message) {
    py::object original = error.value();
    py::object again = py::type::of(original)(message);
    // errno alone, without strerror, keeps `message` as the whole text.
    again.attr("errno") = original.attr("errno");
    raise_chained(again, error);
}

bool is_interrupt_or_exit(const py::error_already_set& error) {
    return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

// The innermost handled-exception slot is swapped and put back exactly (the
// public getter would report an outer slot's exception when this one is empty).
HandlingException::HandlingException(py::handle exception) {
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
    previous_ = slot->exc_value;
    // The slot owns its value, so it gets a new reference, while the old one moves to previous_
    // uncounted.
    slot->exc_value = Py_NewRef(exception.ptr());
}

HandlingException::~HandlingException() {
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
    // The reference is dropped only after the slot is restored, because the release may run Python
    // code.
    PyObject* current = slot->exc_value;
    slot->exc_value = previous_;
    Py_XDECREF(current);
}

RecursionGuard::RecursionGuard(const char* where) {
    // A throwing constructor never reaches the destructor, so a refused entry is not matched by a
    // leave.
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

void set_error_from_current_exception() noexcept {
    try {
        // Rethrowing recovers the type. The pybind11 types and bad_alloc derive from
        // std::exception, so their handlers must precede it.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace pyext
