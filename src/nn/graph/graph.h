#pragma once

#include <pybind11/pybind11.h>

namespace corvane_nn {

void register_graph(pybind11::module_ m);

}  // namespace corvane_nn
