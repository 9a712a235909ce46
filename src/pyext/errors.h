// Raising Python exceptions from C++ and turning C++ exceptions back into
// Python ones at the boundary, so no input can take the interpreter down.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

namespace pyext {

namespace py = pybind11;

// Raises `type(message)`; `type` is any exception class (e.g. PyExc_ValueError
// or a class looked up at run time).
[[noreturn]] void raise(py::handle type, const std::string& message);

// Raises `type(*args)` with arbitrary argument objects.
[[noreturn]] void raise_with(py::handle type, py::tuple args);

// `raise type(message) from cause`: a clearer error that keeps the original
// visible. The message is Python text, so any file or option value prints.
[[noreturn]] void raise_from(py::handle type, py::handle message, const py::error_already_set& cause);

// Raises the OSError that `error` holds again, as an exception of the same
// type and errno whose text is `message`, chained to the original (`raise
// ... from error`): the refusal names what the command was doing, and the
// operating system's own text stays visible below it.
[[noreturn]] void raise_os_error_again(const py::error_already_set& error, py::handle message);

// True for the exceptions that stop the program rather than report a failure
// (KeyboardInterrupt, SystemExit): a handler that absorbs any failure, like a
// bare `except:` that must not swallow Ctrl-C, rethrows these and catches the rest.
bool is_interrupt_or_exit(const py::error_already_set& error);

// While alive, `exception` is the exception being handled (what
// sys.exc_info() shows), as inside an `except` block: any exception raised
// meanwhile takes it as its __context__. The previously handled exception is
// restored when the scope ends, however it ends.
class HandlingException {
public:
    explicit HandlingException(py::handle exception);
    ~HandlingException();
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

private:
    PyObject* previous_;  // owned; may be null
};

// One level of a C++ recursion over objects a caller supplied (nested lists,
// objects that stand for other objects), counted against the interpreter's
// recursion limit: input nested too deeply, or containing itself, raises
// RecursionError as Python's own recursive code does, instead of
// overflowing the C stack. `where` completes the message: " while ...".
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Sets the current Python error from the exception being handled. Call only
// inside a catch block; returns nothing, the caller returns its error value.
void set_error_from_current_exception() noexcept;

// Runs `body` and converts anything it throws into a set Python error.
// Returns false when an error was set.
template <class F>
bool translate_exceptions(F&& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        set_error_from_current_exception();
        return false;
    }
}

}  // namespace pyext
