#include "keras.h"

#include <torch/torch.h>

namespace corvane_nn {

void register_keras(pybind11::module_ m) { (void)m; }

}  // namespace corvane_nn
