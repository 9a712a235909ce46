// The numerical kernels both halves of corvane.nn compute with: one dense
// step, the activations by name, one LSTM cell update, and the losses. Each
// layer or cell lays out its own weights and calls these; nothing here owns
// parameters.
#pragma once

#include <torch/torch.h>

#include <pybind11/pybind11.h>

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

// The cell and hidden state after one LSTM step, from the four gate
// pre-activations: input i, forget f (any forget bias already added),
// candidate g, output o.  c' = sigmoid(f) * c + sigmoid(i) * act(g),
// h' = sigmoid(o) * act(c'); act is tanh unless given.
std::pair<torch::Tensor, torch::Tensor> lstm_update(const torch::Tensor& i, const torch::Tensor& f,
                                                    const torch::Tensor& g, const torch::Tensor& o,
                                                    const torch::Tensor& c,
                                                    Activation act = Activation::Tanh);

// Mean over the batch of per-sample losses.
torch::Tensor mean_squared_error(const torch::Tensor& pred, const torch::Tensor& target);
torch::Tensor binary_crossentropy(const torch::Tensor& prob, const torch::Tensor& target);
torch::Tensor categorical_crossentropy(const torch::Tensor& prob, const torch::Tensor& target);
// Softmax cross entropy from logits along the last axis, per sample.
torch::Tensor softmax_cross_entropy_with_logits(const torch::Tensor& logits,
                                                const torch::Tensor& labels);

}  // namespace kernels
}  // namespace corvane_nn
