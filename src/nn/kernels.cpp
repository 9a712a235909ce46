#include "kernels.h"

#include <ATen/CPUGeneratorImpl.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace corvane_nn {

void register_kernels(pybind11::module_ m) {
    m.def("set_random_seed", [](std::uint64_t seed) { kernels::set_random_seed(seed); },
          pybind11::arg("seed"),
          "Seeds the random source of corvane.nn (initial weights, dropout, shuffling).");
}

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
    // One fused multiply-add for the common [batch, in] case.
    if (bias.defined() && x.dim() == 2) return torch::addmm(bias, x, kernel);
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

torch::Tensor lstm_sequence(const torch::Tensor& projected, const torch::Tensor& recurrent_kernel,
                            const torch::Tensor& recurrent_mask, bool return_sequences) {
    int64_t samples = projected.size(0), steps = projected.size(1);
    int64_t units = recurrent_kernel.size(0);
    torch::Tensor h = torch::zeros({samples, units}, projected.options());
    torch::Tensor c = torch::zeros({samples, units}, projected.options());
    std::vector<torch::Tensor> outputs;
    if (return_sequences) outputs.reserve(steps);
    for (int64_t t = 0; t < steps; ++t) {
        torch::Tensor h_in = recurrent_mask.defined() ? h * recurrent_mask : h;
        torch::Tensor gates = torch::addmm(projected.select(1, t), h_in, recurrent_kernel);
        std::vector<torch::Tensor> g = gates.chunk(4, 1);
        std::tie(h, c) = lstm_update(g[0], g[1], g[2], g[3], c);
        if (return_sequences) outputs.push_back(h);
    }
    return return_sequences ? torch::stack(outputs, 1) : h;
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

at::Generator& random_generator() {
    static at::Generator generator = [] {
        std::random_device entropy;
        std::uint64_t seed = (std::uint64_t(entropy()) << 32) ^ entropy();
        return at::make_generator<at::CPUGeneratorImpl>(seed);
    }();
    return generator;
}

void set_random_seed(std::uint64_t seed) {
    at::Generator& generator = random_generator();
    std::lock_guard<std::mutex> lock(generator.mutex());
    generator.set_current_seed(seed);
}

torch::Tensor glorot_uniform(torch::IntArrayRef shape, int64_t fan_in, int64_t fan_out) {
    double limit = std::sqrt(6.0 / double(std::max<int64_t>(1, fan_in + fan_out)));
    return torch::empty(shape).uniform_(-limit, limit, random_generator());
}

torch::Tensor orthogonal(int64_t rows, int64_t cols, double gain) {
    // Decompose the taller orientation so Q has orthonormal columns, then
    // turn it back; the signs of R's diagonal make the result uniform.
    bool tall = rows >= cols;
    torch::Tensor normal = torch::randn({std::max(rows, cols), std::min(rows, cols)},
                                        random_generator());
    auto [q, r] = torch::linalg_qr(normal);
    q = q * torch::sign(r.diagonal());
    if (!tall) q = q.t();
    return (q * gain).contiguous();
}

}  // namespace kernels
}  // namespace corvane_nn
