#include "kernels.h"

#include "arrays.h"
#include "gil.h"

#include <ATen/CPUGeneratorImpl.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace corvane_nn {

void register_kernels(pybind11::module_ m) {
    namespace py = pybind11;
    m.def("set_random_seed",
          [](const py::object& seed) {
              // Any seed from 0 to 2**64 - 1; outside that, OverflowError naming it.
              py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(seed.ptr()));
              if (!index) throw py::error_already_set();
              unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
              if (PyErr_Occurred()) {
                  PyErr_Clear();
                  PyErr_SetString(PyExc_OverflowError,
                                  ("seed must be from 0 to 2**64 - 1, got " + std::string(py::str(index))).c_str());
                  throw py::error_already_set();
              }
              kernels::set_random_seed(value);
          },
          py::arg("seed"),
          "Seeds the random source of corvane.nn (initial weights, dropout, shuffling).");
    m.def("set_intra_op_threads",
          [](int threads) {
              if (threads < 1)
                  throw py::value_error("threads must be at least 1, got " + std::to_string(threads));
              // libtorch gives a thread its default count at the thread's
              // first parallel operation (at::get_num_threads does it now),
              // which would undo a count set before.
              const int before = at::get_num_threads();
              omp_set_num_threads(threads);
              return before;
          },
          py::arg("threads"),
          "Sets how many intra-op threads the calling thread's operations may use (OpenMP's setting of the "
          "thread, which the OpenMP build of the BLAS reads too); returns the count before.");
    // For tests against an independent implementation: the LSTM sequence
    // kernel's output and its gradients for a given output gradient.
    m.def(
        "_lstm_sequence_gradients",
        [](const py::object& projected_value, const py::object& kernel_value,
           const py::object& mask_value, bool return_sequences, const py::object& grad_value) {
            torch::Tensor projected = tensor_from_array(projected_value, "projected").requires_grad_();
            torch::Tensor kernel = tensor_from_array(kernel_value, "recurrent_kernel").requires_grad_();
            torch::Tensor mask = mask_value.is_none() ? torch::Tensor()
                                                      : tensor_from_array(mask_value, "recurrent_mask");
            torch::Tensor grad_output = tensor_from_array(grad_value, "grad_output");
            torch::Tensor output;
            {
                // The autograd engine refuses to run under the interpreter lock
                // when PyTorch's Python module shares the process.
                pyext::WithoutGil released;
                output = kernels::lstm_sequence(projected, kernel, mask, return_sequences);
                output.backward(grad_output);
            }
            return py::make_tuple(array_from_tensor(output), array_from_tensor(projected.grad()),
                                  array_from_tensor(kernel.grad()));
        },
        py::arg("projected"), py::arg("recurrent_kernel"), py::arg("recurrent_mask"),
        py::arg("return_sequences"), py::arg("grad_output"));
    // The same for the time-major kernel with initial states: its hidden and
    // cell states, and the gradients of projected, kernel, h0 and c0 (None
    // where not given) for the given gradients of both state sequences.
    m.def(
        "_lstm_states_gradients",
        [](const py::object& projected_value, const py::object& kernel_value,
           const py::object& mask_value, const py::object& h0_value, const py::object& c0_value,
           const py::object& grad_hidden_value, const py::object& grad_cells_value) {
            auto optional = [](const py::object& value, const char* name) {
                return value.is_none() ? torch::Tensor() : tensor_from_array(value, name);
            };
            torch::Tensor projected = tensor_from_array(projected_value, "projected").requires_grad_();
            torch::Tensor kernel = tensor_from_array(kernel_value, "recurrent_kernel").requires_grad_();
            torch::Tensor mask = optional(mask_value, "recurrent_mask");
            torch::Tensor h0 = optional(h0_value, "h0"), c0 = optional(c0_value, "c0");
            for (torch::Tensor* t : {&h0, &c0})
                if (t->defined()) t->requires_grad_();
            torch::Tensor grad_hidden = tensor_from_array(grad_hidden_value, "grad_hidden");
            torch::Tensor grad_cells = optional(grad_cells_value, "grad_cells");
            kernels::LstmStates states;
            {
                pyext::WithoutGil released;
                states = kernels::lstm_states(projected, kernel, mask, h0, c0);
                torch::Tensor total = (states.hidden * grad_hidden).sum();
                if (grad_cells.defined()) total = total + (states.cells * grad_cells).sum();
                total.backward();
            }
            auto grad_of = [](const torch::Tensor& t) -> py::object {
                if (!t.defined()) return py::none();
                return array_from_tensor(t.grad());
            };
            return py::make_tuple(array_from_tensor(states.hidden.detach()),
                                  array_from_tensor(states.cells.detach()),
                                  grad_of(projected), grad_of(kernel), grad_of(h0), grad_of(c0));
        },
        py::arg("projected"), py::arg("recurrent_kernel"), py::arg("recurrent_mask"), py::arg("h0"),
        py::arg("c0"), py::arg("grad_hidden"), py::arg("grad_cells"));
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

namespace {

// x @ kernel + bias for a matrix x, as one node whose products, forward and
// backward, take the threads their size pays for (the autograd engine would
// run them with whatever the caller set).
struct SizedDense : torch::autograd::Function<SizedDense> {
    static torch::autograd::variable_list forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& x,
                                                  const torch::Tensor& kernel, const torch::Tensor& bias) {
        ctx->save_for_backward({x, kernel});
        IntraOpThreads threads(threads_for(x.size(0) * kernel.size(0) * kernel.size(1)));
        return {torch::addmm(bias, x, kernel)};
    }

    static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                   torch::autograd::variable_list grad_outputs) {
        auto saved = ctx->get_saved_variables();
        const torch::Tensor &x = saved[0], &kernel = saved[1], &grad = grad_outputs[0];
        IntraOpThreads threads(threads_for(x.size(0) * kernel.size(0) * kernel.size(1)));
        torch::Tensor grad_x = ctx->needs_input_grad(0) ? grad.mm(kernel.t()) : torch::Tensor();
        torch::Tensor grad_kernel = ctx->needs_input_grad(1) ? x.t().mm(grad) : torch::Tensor();
        torch::Tensor grad_bias = ctx->needs_input_grad(2) ? grad.sum(0) : torch::Tensor();
        return {grad_x, grad_kernel, grad_bias};
    }
};

}  // namespace

torch::Tensor sized_dense(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias) {
    bool plain = x.dim() == 2 && kernel.dim() == 2 && bias.defined() && bias.dim() == 1 &&
                 x.scalar_type() == torch::kFloat && kernel.scalar_type() == torch::kFloat &&
                 bias.scalar_type() == torch::kFloat;
    if (!plain) return dense(x, kernel, bias);
    return SizedDense::apply(x, kernel, bias)[0];
}

torch::Tensor dense(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias) {
    // One fused product-and-sum for the usual two-dimensional step.
    if (bias.defined() && x.dim() == 2 && kernel.dim() == 2) return torch::addmm(bias, x, kernel);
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

// Element-wise parts of one LSTM step over (samples, units), written as
// plain loops over unaliased rows so the compiler vectorises them. `gates`
// rows hold the activated input, forget, candidate and output gates.

// These loops dominate a training step; vectorising them needs the full
// cost model, not -O2's cheapest one.
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

// c = f * c_prev + i * g
void lstm_cell_forward(int64_t samples, int64_t units, const float* __restrict gates,
                       const float* __restrict c_prev, float* __restrict c) {
    for (int64_t b = 0; b < samples; ++b) {
        const float* __restrict row = gates + b * 4 * units;
        const float* __restrict previous = c_prev + b * units;
        float* __restrict cell = c + b * units;
        for (int64_t j = 0; j < units; ++j)
            cell[j] = row[units + j] * previous[j] + row[j] * row[2 * units + j];
    }
}

// h = o * tanh(c)
void lstm_hidden_forward(int64_t samples, int64_t units, const float* __restrict gates,
                         const float* __restrict cell_tanh, float* __restrict h) {
    for (int64_t b = 0; b < samples; ++b) {
        const float* __restrict output_gate = gates + b * 4 * units + 3 * units;
        const float* __restrict tc = cell_tanh + b * units;
        float* __restrict hidden = h + b * units;
        for (int64_t j = 0; j < units; ++j) hidden[j] = output_gate[j] * tc[j];
    }
}

// Gradients of the gate pre-activations of one step, from the gradient
// reaching its hidden state (from the next step and from the output) and
// its cell state (from the next step and from the output; updated in place
// for the step before).
void lstm_step_backward(int64_t samples, int64_t units, const float* __restrict gates,
                        const float* __restrict cell_tanh, const float* __restrict c_prev,
                        const float* __restrict grad_hidden_next,
                        const float* __restrict grad_output, const float* __restrict grad_cell_output,
                        float* __restrict grad_cell, float* __restrict grad_pre) {
    for (int64_t b = 0; b < samples; ++b) {
        const float* __restrict row = gates + b * 4 * units;
        const float* __restrict tc = cell_tanh + b * units;
        const float* __restrict previous = c_prev + b * units;
        const float* __restrict dh_next = grad_hidden_next + b * units;
        const float* __restrict d_out = grad_output + b * units;
        const float* __restrict dc_out = grad_cell_output + b * units;
        float* __restrict dc_next = grad_cell + b * units;
        float* __restrict dz = grad_pre + b * 4 * units;
        for (int64_t j = 0; j < units; ++j) {
            float i = row[j], f = row[units + j], g = row[2 * units + j], o = row[3 * units + j];
            float dh = dh_next[j] + d_out[j];
            float dc = dc_next[j] + dc_out[j] + dh * o * (1.0f - tc[j] * tc[j]);
            dz[j] = dc * g * i * (1.0f - i);
            dz[units + j] = dc * previous[j] * f * (1.0f - f);
            dz[2 * units + j] = dc * i * (1.0f - g * g);
            dz[3 * units + j] = dh * tc[j] * o * (1.0f - o);
            dc_next[j] = dc * f;
        }
    }
}

#pragma GCC pop_options

bool given(const c10::optional<torch::Tensor>& t) { return t.has_value() && t->defined(); }

// Samples of a batch are independent through time, so a long recurrence
// over a large batch runs in slices of samples on threads of their own:
// one hand-over per sequence instead of one per step and operation.
int sample_slices(int64_t steps, int64_t samples, int64_t units) {
    constexpr int64_t least_rows = 16;  // keeps each slice's products efficient
    int64_t by_work = threads_for(steps * samples * units * 4 * units);
    // More slices than threads would only repeat each step's calls.
    int64_t slices = std::min<int64_t>({by_work, samples / least_rows, available_threads()});
    return static_cast<int>(std::max<int64_t>(1, slices));
}

// Runs `slice(begin, end)` over `slices` parts of [0, samples), each on a
// thread of its own when there are several.
template <class F>
void over_slices(int slices, int64_t samples, const F& slice) {
    if (slices <= 1) return slice(int64_t(0), samples);
    IntraOpThreads threads(slices);
    at::parallel_for(0, slices, 1, [&](int64_t first, int64_t last) {
        // Worker threads start in grad mode; the slices write into
        // buffers with out= operations, which autograd refuses.
        torch::NoGradGuard no_grad;
        for (int64_t s = first; s < last; ++s) slice(s * samples / slices, (s + 1) * samples / slices);
    });
}

// The LSTM over a whole float32 sequence as one autograd node: the forward
// pass keeps the gate activations and cell states, the backward pass runs
// back through time with fused element-wise updates and finds the
// recurrent kernel's gradient in one matrix product at the end. Far fewer
// operations than differentiating every step's small operations.
struct FusedLstm : torch::autograd::Function<FusedLstm> {
    static torch::autograd::variable_list forward(torch::autograd::AutogradContext* ctx,
                                                  const torch::Tensor& projected,
                                                  const torch::Tensor& recurrent_kernel,
                                                  // Optional: absent means no mask
                                                  // (it never takes a gradient) and
                                                  // zero initial states.
                                                  const c10::optional<torch::Tensor>& recurrent_mask,
                                                  const c10::optional<torch::Tensor>& h0,
                                                  const c10::optional<torch::Tensor>& c0) {
        const int64_t steps = projected.size(0), samples = projected.size(1);
        const int64_t units = recurrent_kernel.size(0), width = 4 * units;
        const bool masked = given(recurrent_mask);
        // Detached: views of tensors that take gradients carry autograd
        // records, which nothing here needs.
        torch::Tensor inputs = projected.contiguous().detach();
        torch::Tensor kernel = recurrent_kernel.contiguous().detach();
        auto options = projected.options();
        torch::Tensor gates = torch::empty({steps, samples, width}, options);
        torch::Tensor cells = torch::empty({steps, samples, units}, options);
        torch::Tensor cell_tanh = torch::empty({steps, samples, units}, options);
        torch::Tensor hidden = torch::empty({steps, samples, units}, options);
        // What enters the recurrent product: the hidden states, masked.
        torch::Tensor hidden_in = masked ? torch::empty({steps, samples, units}, options) : hidden;
        torch::Tensor mask = masked ? recurrent_mask->contiguous().detach() : torch::Tensor();
        torch::Tensor first_in;  // the initial hidden state as it enters step 0
        if (given(h0)) first_in = masked ? h0->detach() * mask : h0->contiguous().detach();
        torch::Tensor first_cell = given(c0) ? c0->contiguous().detach() : torch::zeros({samples, units}, options);

        over_slices(sample_slices(steps, samples, units), samples, [&](int64_t begin, int64_t end) {
            const int64_t n = end - begin;
            // Pointers where a loop of ours reads or writes, views only where
            // libtorch computes: each view costs more than a small step's loop.
            auto rows = [&](const torch::Tensor& all) { return all.narrow(1, begin, n); };
            auto at = [&](const torch::Tensor& all, int64_t t) {
                return all.data_ptr<float>() + (t * samples + begin) * all.size(2);
            };
            torch::Tensor x = rows(inputs), state = rows(hidden_in), gate_rows = rows(gates), cell_rows = rows(cells),
                          tanh_rows = rows(cell_tanh);
            torch::Tensor pre_activation = torch::empty({n, width}, options);
            torch::Tensor pre_candidate = pre_activation.slice(1, 2 * units, 3 * units);
            torch::Tensor first_state = first_in.defined() ? first_in.narrow(0, begin, n) : torch::Tensor();
            const float* first_cell_rows = first_cell.data_ptr<float>() + begin * units;
            torch::Tensor mask_rows = masked ? mask.narrow(0, begin, n) : torch::Tensor();
            for (int64_t t = 0; t < steps; ++t) {
                torch::Tensor state_in = t > 0 ? state[t - 1] : first_state;
                if (state_in.defined()) torch::addmm_out(pre_activation, x[t], state_in, kernel);
                else pre_activation.copy_(x[t]);  // the state starts at zero
                torch::Tensor gate = gate_rows[t];
                torch::sigmoid_out(gate, pre_activation);
                torch::Tensor candidate = gate.slice(1, 2 * units, 3 * units);
                torch::tanh_out(candidate, pre_candidate);
                torch::Tensor cell = cell_rows[t], tanh_of_cell = tanh_rows[t];
                lstm_cell_forward(n, units, at(gates, t), t > 0 ? at(cells, t - 1) : first_cell_rows, at(cells, t));
                torch::tanh_out(tanh_of_cell, cell);
                lstm_hidden_forward(n, units, at(gates, t), at(cell_tanh, t), at(hidden, t));
                if (masked) {
                    torch::Tensor h_in = state[t];
                    torch::mul_out(h_in, rows(hidden)[t], mask_rows);
                }
            }
        });
        ctx->saved_data["masked"] = masked;
        ctx->saved_data["initial_hidden"] = first_in.defined();
        ctx->saved_data["initial_cell"] = given(c0);
        // Unused output gradients stay undefined instead of becoming zeros.
        ctx->set_materialize_grads(false);
        ctx->save_for_backward({gates, cells, cell_tanh, hidden_in, kernel, mask, first_in, first_cell});
        return {hidden, cells};
    }

    static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                   torch::autograd::variable_list grad_outputs) {
        std::vector<torch::Tensor> saved;
        for (const torch::Tensor& t : ctx->get_saved_variables()) saved.push_back(t.defined() ? t.detach() : t);
        const torch::Tensor &gates = saved[0], &cells = saved[1], &cell_tanh = saved[2],
                            &hidden_in = saved[3], &kernel = saved[4], &mask = saved[5],
                            &first_in = saved[6], &first_cell = saved[7];
        const bool masked = ctx->saved_data["masked"].toBool();
        const bool initial_hidden = ctx->saved_data["initial_hidden"].toBool();
        const bool initial_cell = ctx->saved_data["initial_cell"].toBool();
        const int64_t steps = gates.size(0), samples = gates.size(1);
        const int64_t units = kernel.size(0), width = 4 * units;
        auto options = gates.options();

        torch::Tensor zero = torch::zeros({samples, units}, options);
        torch::Tensor grad_out = grad_outputs[0].defined() ? grad_outputs[0].contiguous() : torch::Tensor();
        torch::Tensor grad_cell_out = grad_outputs[1].defined() ? grad_outputs[1].contiguous() : torch::Tensor();
        torch::Tensor grad_pre = torch::empty({steps, samples, width}, options);
        torch::Tensor grad_hidden = torch::zeros({samples, units}, options);  // from step t + 1
        torch::Tensor grad_cell = torch::zeros({samples, units}, options);
        torch::Tensor kernel_t = kernel.t().contiguous();

        over_slices(sample_slices(steps, samples, units), samples, [&](int64_t begin, int64_t end) {
            const int64_t n = end - begin;
            auto at = [&](const torch::Tensor& all, int64_t t) {
                return all.data_ptr<float>() + (t * samples + begin) * all.size(2);
            };
            auto at_rows = [&](const torch::Tensor& all) { return all.data_ptr<float>() + begin * all.size(-1); };
            torch::Tensor dh = grad_hidden.narrow(0, begin, n), dz_rows = grad_pre.narrow(1, begin, n);
            torch::Tensor mask_rows = masked ? mask.narrow(0, begin, n) : torch::Tensor();
            for (int64_t t = steps - 1; t >= 0; --t) {
                torch::Tensor dz = dz_rows[t];
                lstm_step_backward(n, units, at(gates, t), at(cell_tanh, t),
                                   t > 0 ? at(cells, t - 1) : at_rows(first_cell), dh.data_ptr<float>(),
                                   grad_out.defined() ? at(grad_out, t) : at_rows(zero),
                                   grad_cell_out.defined() ? at(grad_cell_out, t) : at_rows(zero),
                                   at_rows(grad_cell), dz.data_ptr<float>());
                if (t > 0 || initial_hidden) {
                    torch::mm_out(dh, dz, kernel_t);
                    if (masked) dh.mul_(mask_rows);
                }
            }
        });
        // Step t's recurrent product took the state of step t - 1, step 0's
        // the initial state.
        IntraOpThreads threads(threads_for(steps * samples * units * width));
        torch::Tensor grad_kernel =
            steps > 1 ? hidden_in.slice(0, 0, steps - 1).reshape({-1, units}).t().mm(
                            grad_pre.slice(0, 1, steps).reshape({-1, width}))
                      : torch::zeros_like(kernel);
        if (initial_hidden) grad_kernel.addmm_(first_in.t(), grad_pre[0]);
        torch::Tensor grad_h0 = initial_hidden ? grad_hidden : torch::Tensor();
        torch::Tensor grad_c0 = initial_cell ? grad_cell : torch::Tensor();
        return {grad_pre, grad_kernel, torch::Tensor(), grad_h0, grad_c0};
    }
};

// The same computation step by step through autograd, for other types.
LstmStates lstm_states_by_steps(const torch::Tensor& projected, const torch::Tensor& recurrent_kernel,
                                const torch::Tensor& recurrent_mask, const torch::Tensor& h0,
                                const torch::Tensor& c0) {
    int64_t steps = projected.size(0), samples = projected.size(1);
    int64_t units = recurrent_kernel.size(0);
    torch::Tensor h = h0.defined() ? h0 : torch::zeros({samples, units}, projected.options());
    torch::Tensor c = c0.defined() ? c0 : torch::zeros({samples, units}, projected.options());
    std::vector<torch::Tensor> hidden, cells;
    for (int64_t t = 0; t < steps; ++t) {
        torch::Tensor h_in = recurrent_mask.defined() ? h * recurrent_mask : h;
        torch::Tensor gates = torch::addmm(projected[t], h_in, recurrent_kernel);
        std::vector<torch::Tensor> g = gates.chunk(4, 1);
        std::tie(h, c) = lstm_update(g[0], g[1], g[2], g[3], c);
        hidden.push_back(h);
        cells.push_back(c);
    }
    return {torch::stack(hidden), torch::stack(cells)};
}

}  // namespace

LstmStates lstm_states(const torch::Tensor& projected, const torch::Tensor& recurrent_kernel,
                       const torch::Tensor& recurrent_mask, const torch::Tensor& h0,
                       const torch::Tensor& c0) {
    auto is_float = [](const torch::Tensor& t) { return !t.defined() || t.scalar_type() == torch::kFloat; };
    bool fusable = projected.is_cpu() && is_float(projected) && is_float(recurrent_kernel) &&
                   is_float(recurrent_mask) && is_float(h0) && is_float(c0);
    if (!fusable) return lstm_states_by_steps(projected, recurrent_kernel, recurrent_mask, h0, c0);
    auto optional = [](const torch::Tensor& t) {
        return t.defined() ? c10::optional<torch::Tensor>(t) : c10::nullopt;
    };
    auto out = FusedLstm::apply(projected, recurrent_kernel, optional(recurrent_mask), optional(h0),
                                optional(c0));
    return {out[0], out[1]};
}

torch::Tensor lstm_sequence(const torch::Tensor& projected, const torch::Tensor& recurrent_kernel,
                            const torch::Tensor& recurrent_mask, bool return_sequences) {
    // Time-major inside; free when the projections were made in that order.
    torch::Tensor hidden =
        lstm_states(projected.transpose(0, 1), recurrent_kernel, recurrent_mask, {}, {}).hidden;
    return return_sequences ? hidden.transpose(0, 1) : hidden[hidden.size(0) - 1];
}

namespace {
// The intra-op thread count outside all guards of this thread; 0 outside any.
thread_local int thread_ceiling = 0;
}  // namespace

// OpenMP's own per-thread setting, which libtorch's parallel loops and the
// BLAS read at each call: at::set_num_threads would also rebuild a thread
// pool at every change.
IntraOpThreads::IntraOpThreads(int threads) : saved_(omp_get_max_threads()), outer_ceiling_(thread_ceiling) {
    if (thread_ceiling == 0) thread_ceiling = saved_;
    int wanted = std::clamp(threads, 1, thread_ceiling);
    if (wanted != saved_) omp_set_num_threads(wanted);
}

int available_threads() { return thread_ceiling > 0 ? thread_ceiling : omp_get_max_threads(); }

IntraOpThreads::~IntraOpThreads() {
    if (omp_get_max_threads() != saved_) omp_set_num_threads(saved_);
    thread_ceiling = outer_ceiling_;
}

int threads_for(int64_t multiply_adds) {
    // Some 50 microseconds of work per thread on one core: below that the
    // pool's start and join (and, on a loaded machine, waiting for cores)
    // cost more than sharing saves.
    constexpr int64_t per_thread = int64_t(2) << 20;
    return static_cast<int>(std::clamp<int64_t>(multiply_adds / per_thread, 1, 1 << 10));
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
