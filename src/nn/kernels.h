// The numerical kernels both halves of corvane.nn compute with: one dense
// step, the activations by name, one LSTM cell update, and the losses. Each
// layer or cell lays out its own weights and calls these; nothing here owns
// parameters.
#pragma once

#include <torch/torch.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

namespace corvane_nn {

void register_kernels(pybind11::module_ m);

namespace kernels {

enum class Activation { Linear, Sigmoid, Tanh, Relu, Softmax };

// "linear", "sigmoid", "tanh", "relu", "softmax"; None/"" is Linear.
// Throws std::invalid_argument for an unknown name.
Activation activation_from_name(const std::string& name);
torch::Tensor activate(const torch::Tensor& x, Activation activation);

// x @ kernel + bias (bias may be undefined).
torch::Tensor dense(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias);
// The same, for products large enough to share out: forward and backward
// take the intra-op threads their size pays for (see IntraOpThreads).
torch::Tensor sized_dense(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias);

// The cell and hidden state after one LSTM step, from the four gate
// pre-activations: input i, forget f (any forget bias already added),
// candidate g, output o.  c' = sigmoid(f) * c + sigmoid(i) * act(g),
// h' = sigmoid(o) * act(c'); act is tanh unless given.
std::pair<torch::Tensor, torch::Tensor> lstm_update(const torch::Tensor& i, const torch::Tensor& f,
                                                    const torch::Tensor& g, const torch::Tensor& o,
                                                    const torch::Tensor& c,
                                                    Activation act = Activation::Tanh);

// The hidden and cell states of every step of an LSTM run, time-major:
// (steps, samples, units) each.
struct LstmStates {
    torch::Tensor hidden, cells;
};

// Runs an LSTM over a time-major sequence as one differentiable operation.
// `projected` holds the input projections of every step, x_t @ kernel +
// bias, shaped (steps, samples, 4 * units) with the gates in the order of
// lstm_update (any forget bias already added); `recurrent_kernel` is
// (units, 4 * units). `recurrent_mask`, when defined, (samples, units),
// multiplies the hidden state before it enters the recurrent product
// (recurrent dropout). `h0` and `c0`, (samples, units), are the initial
// states, zero when undefined; gradients reach them too.
LstmStates lstm_states(const torch::Tensor& projected, const torch::Tensor& recurrent_kernel,
                       const torch::Tensor& recurrent_mask, const torch::Tensor& h0,
                       const torch::Tensor& c0);

// lstm_states from zero states, batch-major: `projected` is (samples,
// steps, 4 * units). Returns the hidden states of all steps (samples,
// steps, units) or only of the last (samples, units).
torch::Tensor lstm_sequence(const torch::Tensor& projected, const torch::Tensor& recurrent_kernel,
                            const torch::Tensor& recurrent_mask, bool return_sequences);

// Mean over the batch of per-sample losses.
torch::Tensor mean_squared_error(const torch::Tensor& pred, const torch::Tensor& target);
torch::Tensor binary_crossentropy(const torch::Tensor& prob, const torch::Tensor& target);
torch::Tensor categorical_crossentropy(const torch::Tensor& prob, const torch::Tensor& target);
// Softmax cross entropy from logits along the last axis, per sample.
torch::Tensor softmax_cross_entropy_with_logits(const torch::Tensor& logits,
                                                const torch::Tensor& labels);

// Caps the intra-op threads of the calling thread for its lifetime, then
// restores them. Waking a thread pool costs more than the small operations
// of a training step take, and far more on a busy machine, so a step runs
// on the calling thread alone and only large products take more (nested
// guards ask up to the count outside all guards).
class IntraOpThreads {
public:
    explicit IntraOpThreads(int threads);
    ~IntraOpThreads();
    IntraOpThreads(const IntraOpThreads&) = delete;
    IntraOpThreads& operator=(const IntraOpThreads&) = delete;

private:
    int saved_, outer_ceiling_;
};

// The intra-op threads an operation of about `multiply_adds` multiply-adds
// pays for.
int threads_for(int64_t multiply_adds);

// The one random source of corvane.nn (initial weights, dropout masks,
// shuffling). It starts from the operating system's entropy, so runs differ
// unless a caller asks for a seed with set_random_seed.
at::Generator& random_generator();
void set_random_seed(std::uint64_t seed);

// Glorot (Xavier) uniform: U(-l, l) with l = sqrt(6 / (fan_in + fan_out)).
torch::Tensor glorot_uniform(torch::IntArrayRef shape, int64_t fan_in, int64_t fan_out);
// A (rows, cols) matrix with orthonormal rows or columns (whichever are
// fewer), from the QR decomposition of a standard normal matrix.
torch::Tensor orthogonal(int64_t rows, int64_t cols, double gain = 1.0);

}  // namespace kernels
}  // namespace corvane_nn
