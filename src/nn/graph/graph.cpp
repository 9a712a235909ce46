#include "graph.h"

#include <torch/torch.h>

namespace corvane_nn {

void register_graph(pybind11::module_ m) { (void)m; }

}  // namespace corvane_nn
