#include "kernels.h"

#include <stdexcept>

namespace corvane_nn {

void register_kernels(pybind11::module_ m) { (void)m; }

namespace kernels {

Activation activation_from_name(const std::string& name) {
    if (name.empty() || name == "linear") return Activation::Linear;
    if (name == "sigmoid") return Activation::Sigmoid;
    if (name == "tanh") return Activation::Tanh;
    if (name == "relu") return Activation::Relu;
    if (name == "softmax") return Activation::Softmax;
    throw std::invalid_argument("unknown activation: " + name);
}

torch::Tensor activate(const torch::Tensor& x, Activation activation) {
    switch (activation) {
        case Activation::Linear: return x;
        case Activation::Sigmoid: return torch::sigmoid(x);
        case Activation::Tanh: return torch::tanh(x);
        case Activation::Relu: return torch::relu(x);
        case Activation::Softmax: return torch::softmax(x, -1);
    }
    return x;
}

torch::Tensor dense(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias) {
    torch::Tensor y = torch::matmul(x, kernel);
    return bias.defined() ? y + bias : y;
}

std::pair<torch::Tensor, torch::Tensor> lstm_update(const torch::Tensor& i, const torch::Tensor& f,
                                                    const torch::Tensor& g, const torch::Tensor& o,
                                                    const torch::Tensor& c, Activation act) {
    torch::Tensor c_next = torch::sigmoid(f) * c + torch::sigmoid(i) * activate(g, act);
    torch::Tensor h_next = torch::sigmoid(o) * activate(c_next, act);
    return {h_next, c_next};
}

// Probabilities are clipped away from 0 and 1 so a saturated output gives a
// large finite loss rather than an infinite one.
constexpr double probability_epsilon = 1e-7;

torch::Tensor mean_squared_error(const torch::Tensor& pred, const torch::Tensor& target) {
    return (pred - target).pow(2).mean();
}

torch::Tensor binary_crossentropy(const torch::Tensor& prob, const torch::Tensor& target) {
    torch::Tensor p = prob.clamp(probability_epsilon, 1.0 - probability_epsilon);
    return -(target * torch::log(p) + (1 - target) * torch::log(1 - p)).mean();
}

torch::Tensor categorical_crossentropy(const torch::Tensor& prob, const torch::Tensor& target) {
    torch::Tensor p = prob / prob.sum(-1, true);
    p = p.clamp(probability_epsilon, 1.0 - probability_epsilon);
    return -(target * torch::log(p)).sum(-1).mean();
}

torch::Tensor softmax_cross_entropy_with_logits(const torch::Tensor& logits,
                                                const torch::Tensor& labels) {
    return -(labels * torch::log_softmax(logits, -1)).sum(-1);
}

}  // namespace kernels
}  // namespace corvane_nn
