// Assertions that behave like Python's `assert`: checked only while the
// interpreter runs with assertions enabled (not under -O), raising a bare
// AssertionError or one with a message.
//
//   PYEXT_ASSERT(n > 0);
//   PYEXT_ASSERT_MSG(kind == "discrete", "ERROR: only discrete inputs");
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

namespace pyext {

// False under `python -O`; read once, as the compiler of a Python module
// decides once whether its asserts exist.
bool assertions_enabled();

[[noreturn]] void assertion_failed();
[[noreturn]] void assertion_failed(const std::string& message);
[[noreturn]] void assertion_failed(pybind11::handle message);

}  // namespace pyext

#define PYEXT_ASSERT(condition)                                                  \
    do {                                                                         \
        if (::pyext::assertions_enabled() && !(condition)) ::pyext::assertion_failed(); \
    } while (0)

// The message expression is evaluated only when the assertion fails.
#define PYEXT_ASSERT_MSG(condition, message)                                     \
    do {                                                                         \
        if (::pyext::assertions_enabled() && !(condition))                       \
            ::pyext::assertion_failed(message);                                  \
    } while (0)
