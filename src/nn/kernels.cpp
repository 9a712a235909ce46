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

namespace {

// The LSTM over a whole float32 sequence as one autograd node: the forward
// pass keeps the gate activations and cell states, the backward pass runs
// back through time with fused element-wise updates and finds the
// recurrent kernel's gradient in one matrix product at the end. Far fewer
// operations than differentiating every step's small operations.
struct FusedLstmSequence : torch::autograd::Function<FusedLstmSequence> {
    static torch::autograd::variable_list forward(torch::autograd::AutogradContext* ctx,
                                                  const torch::Tensor& projected,
                                                  const torch::Tensor& recurrent_kernel,
                                                  // Not a tensor argument: the mask
                                                  // takes no gradient and may be absent.
                                                  const c10::optional<torch::Tensor>& recurrent_mask,
                                                  bool return_sequences) {
        const int64_t samples = projected.size(0), steps = projected.size(1);
        const int64_t units = recurrent_kernel.size(0), width = 4 * units;
        const bool masked = recurrent_mask.has_value() && recurrent_mask->defined();
        torch::Tensor inputs = projected.transpose(0, 1).contiguous();  // (steps, samples, 4u)
        torch::Tensor kernel = recurrent_kernel.contiguous();
        torch::Tensor mask = masked ? recurrent_mask->contiguous() : torch::Tensor();
        auto options = projected.options();
        torch::Tensor gates = torch::empty({steps, samples, width}, options);
        torch::Tensor cells = torch::empty({steps, samples, units}, options);
        torch::Tensor cell_tanh = torch::empty({steps, samples, units}, options);
        // The (masked) hidden state entering each step; zero at the first.
        torch::Tensor hidden_in = torch::empty({steps, samples, units}, options);
        hidden_in[0].zero_();
        torch::Tensor outputs = return_sequences ? torch::empty({samples, steps, units}, options)
                                                 : torch::empty({samples, units}, options);
        torch::Tensor pre_activation = torch::empty({samples, width}, options);
        const float* mask_data = masked ? mask.data_ptr<float>() : nullptr;
        float* out = outputs.data_ptr<float>();

        for (int64_t t = 0; t < steps; ++t) {
            torch::addmm_out(pre_activation, inputs[t], hidden_in[t], kernel);
            torch::Tensor gate = gates[t];
            torch::sigmoid_out(gate, pre_activation);
            torch::Tensor candidate = gate.slice(1, 2 * units, 3 * units);
            torch::tanh_out(candidate, pre_activation.slice(1, 2 * units, 3 * units));
            const float* g = gate.data_ptr<float>();
            const float* c_prev = t > 0 ? cells[t - 1].data_ptr<float>() : nullptr;
            float* c = cells[t].data_ptr<float>();
            for (int64_t b = 0; b < samples; ++b) {
                const float* row = g + b * width;
                for (int64_t j = 0; j < units; ++j) {
                    float previous = c_prev ? c_prev[b * units + j] : 0.0f;
                    c[b * units + j] = row[units + j] * previous + row[j] * row[2 * units + j];
                }
            }
            torch::Tensor tanh_of_cell = cell_tanh[t];
            torch::tanh_out(tanh_of_cell, cells[t]);
            const float* tc = tanh_of_cell.data_ptr<float>();
            float* next_in = t + 1 < steps ? hidden_in[t + 1].data_ptr<float>() : nullptr;
            for (int64_t b = 0; b < samples; ++b) {
                const float* row = g + b * width;
                for (int64_t j = 0; j < units; ++j) {
                    int64_t k = b * units + j;
                    float h = row[3 * units + j] * tc[k];
                    if (return_sequences) out[(b * steps + t) * units + j] = h;
                    else if (t + 1 == steps) out[k] = h;
                    if (next_in) next_in[k] = masked ? h * mask_data[k] : h;
                }
            }
        }
        ctx->saved_data["return_sequences"] = return_sequences;
        ctx->saved_data["masked"] = masked;
        std::vector<torch::Tensor> saved{gates, cells, cell_tanh, hidden_in, kernel};
        if (masked) saved.push_back(mask);
        ctx->save_for_backward(saved);
        return {outputs};
    }

    static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                   torch::autograd::variable_list grad_outputs) {
        auto saved = ctx->get_saved_variables();
        const torch::Tensor &gates = saved[0], &cells = saved[1], &cell_tanh = saved[2],
                            &hidden_in = saved[3], &kernel = saved[4];
        const bool return_sequences = ctx->saved_data["return_sequences"].toBool();
        const bool masked = ctx->saved_data["masked"].toBool();
        const int64_t steps = gates.size(0), samples = gates.size(1);
        const int64_t units = kernel.size(0), width = 4 * units;
        auto options = gates.options();

        torch::Tensor grad_out = grad_outputs[0].defined()
                                     ? grad_outputs[0].contiguous()
                                     : torch::zeros(return_sequences
                                                        ? std::vector<int64_t>{samples, steps, units}
                                                        : std::vector<int64_t>{samples, units},
                                                    options);
        const float* d_out = grad_out.data_ptr<float>();
        const float* mask = masked ? saved[5].data_ptr<float>() : nullptr;
        torch::Tensor grad_pre = torch::empty({steps, samples, width}, options);
        torch::Tensor grad_hidden = torch::zeros({samples, units}, options);  // from step t + 1
        torch::Tensor grad_cell = torch::zeros({samples, units}, options);
        torch::Tensor kernel_t = kernel.t().contiguous();
        float* dh_next = grad_hidden.data_ptr<float>();
        float* dc_next = grad_cell.data_ptr<float>();

        for (int64_t t = steps - 1; t >= 0; --t) {
            const float* g = gates[t].data_ptr<float>();
            const float* tc = cell_tanh[t].data_ptr<float>();
            const float* c_prev = t > 0 ? cells[t - 1].data_ptr<float>() : nullptr;
            float* dz = grad_pre[t].data_ptr<float>();
            for (int64_t b = 0; b < samples; ++b) {
                const float* row = g + b * width;
                float* drow = dz + b * width;
                for (int64_t j = 0; j < units; ++j) {
                    int64_t k = b * units + j;
                    float dh = dh_next[k];
                    if (return_sequences) dh += d_out[(b * steps + t) * units + j];
                    else if (t + 1 == steps) dh += d_out[k];
                    float i = row[j], f = row[units + j], cand = row[2 * units + j],
                          o = row[3 * units + j];
                    float dc = dc_next[k] + dh * o * (1.0f - tc[k] * tc[k]);
                    float previous = c_prev ? c_prev[k] : 0.0f;
                    drow[j] = dc * cand * i * (1.0f - i);
                    drow[units + j] = dc * previous * f * (1.0f - f);
                    drow[2 * units + j] = dc * i * (1.0f - cand * cand);
                    drow[3 * units + j] = dh * tc[k] * o * (1.0f - o);
                    dc_next[k] = dc * f;
                }
            }
            if (t > 0) {
                torch::mm_out(grad_hidden, grad_pre[t], kernel_t);
                if (masked)
                    for (int64_t k = 0; k < samples * units; ++k) dh_next[k] *= mask[k];
            }
        }
        torch::Tensor grad_kernel =
            hidden_in.reshape({steps * samples, units}).t().mm(grad_pre.reshape({steps * samples, width}));
        return {grad_pre.transpose(0, 1), grad_kernel, torch::Tensor(), torch::Tensor()};
    }
};

// The same computation step by step through autograd, for other types.
torch::Tensor lstm_sequence_by_steps(const torch::Tensor& projected,
                                     const torch::Tensor& recurrent_kernel,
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

}  // namespace

torch::Tensor lstm_sequence(const torch::Tensor& projected, const torch::Tensor& recurrent_kernel,
                            const torch::Tensor& recurrent_mask, bool return_sequences) {
    bool fusable = projected.scalar_type() == torch::kFloat &&
                   recurrent_kernel.scalar_type() == torch::kFloat && projected.is_cpu() &&
                   (!recurrent_mask.defined() || recurrent_mask.scalar_type() == torch::kFloat);
    if (!fusable)
        return lstm_sequence_by_steps(projected, recurrent_kernel, recurrent_mask, return_sequences);
    c10::optional<torch::Tensor> mask;
    if (recurrent_mask.defined()) mask = recurrent_mask;
    return FusedLstmSequence::apply(projected, recurrent_kernel, mask, return_sequences)[0];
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
