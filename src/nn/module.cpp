// corvane.nn._nn: the compiled half of corvane.nn. The model interface and
// the graph mode register their types here and share the kernels.
#include "kernels.h"
#include "keras/keras.h"
#include "graph/graph.h"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(_nn, m) {
    m.doc() = "Deep-learning layer of corvane on libtorch.";
    corvane_nn::register_kernels(m);
    corvane_nn::register_keras(m);
    corvane_nn::register_graph(m);
}
