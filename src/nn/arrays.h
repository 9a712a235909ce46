// NumPy arrays to and from libtorch tensors (float32, copied), for the
// Python faces of corvane.nn. Call with the interpreter lock held.
#pragma once

#include <torch/torch.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvane_nn {

// Anything NumPy can turn into a float32 array; None is refused.
inline torch::Tensor tensor_from_array(const pybind11::handle& value, const char* what) {
    namespace py = pybind11;
    if (value.is_none()) throw py::type_error(std::string(what) + " must be an array, got None");
    py::object numpy = py::module_::import("numpy");
    // Constructed rather than `ensure`d: ensure clears the error (a
    // MemoryError for a copy too large) that the caller must see.
    py::array_t<float, py::array::c_style | py::array::forcecast> array(
        numpy.attr("asarray")(value, py::arg("dtype") = numpy.attr("float32")));
    std::vector<int64_t> shape(array.shape(), array.shape() + array.ndim());
    torch::Tensor tensor = torch::empty(shape, torch::kFloat);
    std::memcpy(tensor.data_ptr<float>(), array.data(), sizeof(float) * size_t(array.size()));
    return tensor;
}

inline pybind11::array array_from_tensor(const torch::Tensor& tensor) {
    namespace py = pybind11;
    torch::Tensor values = tensor.detach().to(torch::kFloat).contiguous();
    py::array_t<float> array(std::vector<py::ssize_t>(values.sizes().begin(), values.sizes().end()));
    std::memcpy(array.mutable_data(), values.data_ptr<float>(),
                sizeof(float) * size_t(values.numel()));
    return std::move(array);
}

}  // namespace corvane_nn
