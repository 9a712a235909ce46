// corvane.nn._nn: the compiled half of corvane.nn. The model interface and
// the graph mode register their types here and share the kernels.
#include "file_io.h"
#include "kernels.h"
#include "keras/keras.h"
#include "graph/graph.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>

#include "lifecycle.h"

#include <pthread.h>

#include <cerrno>
#include <filesystem>

namespace {

// The OpenMP worker pool does not survive fork: a child's first parallel
// region would wait for threads that exist only in the parent. A forked
// child computes on one intra-op thread instead.
void use_one_thread_in_forked_child() { at::set_num_threads(1); }

}  // namespace

PYEXT_MODULE(_nn, "Deep-learning layer of corvane on libtorch.") {
    pthread_atfork(nullptr, nullptr, &use_one_thread_in_forked_child);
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
        } catch (const pybind11::cast_error& e) {
            // An argument of the wrong type met a C++ conversion (a text for
            // a count, a fraction for an index): the interpreter says TypeError.
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const pyext::FileAccessError& e) {
            // The path the caller gave, decoded as the interpreter decodes
            // file names (undecodable bytes kept as surrogates).
            if (!e.found.empty()) {
                pybind11::str message = pybind11::str("ERROR: a model file must be a regular file, found {!r}, {}")
                                            .format(corvane_nn::path_text(e.path), e.found);
                PyErr_SetObject(PyExc_ValueError, message.ptr());
                return;
            }
            errno = e.error_number;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path.c_str());
        } catch (const std::filesystem::filesystem_error& e) {
            // A directory or file that cannot be made or read: OSError with
            // errno and path, as the interpreter's own file calls raise it.
            errno = e.code().value();
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path1().c_str());
        }
    });
    corvane_nn::register_kernels(m);
    corvane_nn::register_keras(m);
    corvane_nn::register_graph(m);
}
