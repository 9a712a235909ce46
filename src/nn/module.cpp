// corvane.nn._nn: the compiled half of corvane.nn. The model interface and
// the graph mode register their types here and share the kernels.
#include "kernels.h"
#include "keras/keras.h"
#include "graph/graph.h"

#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>

PYBIND11_MODULE(_nn, m) {
    m.doc() = "Deep-learning layer of corvane on libtorch.";
    // libtorch's own errors carry a C++ backtrace; Python users get the
    // message alone, under the matching Python exception type.
    pybind11::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const c10::IndexError& e) {
            PyErr_SetString(PyExc_IndexError, e.what_without_backtrace());
        } catch (const c10::ValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what_without_backtrace());
        } catch (const c10::TypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what_without_backtrace());
        } catch (const c10::Error& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
        }
    });
    corvane_nn::register_kernels(m);
    corvane_nn::register_keras(m);
    corvane_nn::register_graph(m);
}
