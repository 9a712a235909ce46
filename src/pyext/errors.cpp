#include "errors.h"

#include <exception>
#include <new>

namespace pyext {

void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_with(py::handle type, py::tuple args) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(*args);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

void set_error_from_current_exception() noexcept {
    try {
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
