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

// Refuses training data holding NaN or infinity with a ValueError naming
// `argument`: one such value silently turns every trained weight into NaN.
// Checked on the float32 values, so a float64 beyond float32's range counts
// as the infinity it became.
inline void check_finite_training_data(const torch::Tensor& values, const std::string& argument) {
    const int64_t bad = values.numel() - torch::isfinite(values).sum().item<int64_t>();
    if (bad == 0) return;
    throw pybind11::value_error(argument + " holds " + std::to_string(bad) + " NaN or infinite value" +
                                (bad == 1 ? "" : "s") + " (of " + std::to_string(values.numel()) +
                                "; float32 turns values beyond its range into infinities): "
                                "a network cannot be trained on them");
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
