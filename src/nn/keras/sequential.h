// A sequential network: layers applied in order, built on the first data it
// sees, trained with Adam on one of three losses. Everything here is pure
// libtorch work, safe to run without the interpreter lock; the caller holds
// `mutex()` while it runs.
#pragma once

#include "keras/layers.h"

#include <torch/torch.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane_nn::keras {

enum class Loss { MeanSquaredError, BinaryCrossentropy, CategoricalCrossentropy };

// "mse" / "mean_squared_error", "binary_crossentropy", "categorical_crossentropy".
Loss loss_from_name(const std::string& name);

// What compile fixed. Adam constants are the usual ones.
struct Compilation {
    std::string optimizer;  // "adam"
    std::string loss;       // as given
    std::vector<std::string> metrics;
    Loss loss_kind;
    bool accuracy;
    static constexpr double learning_rate = 0.001;
    static constexpr double beta_1 = 0.9;
    static constexpr double beta_2 = 0.999;
    static constexpr double epsilon = 1e-7;
};

Compilation make_compilation(const std::string& optimizer, const std::string& loss,
                             const std::vector<std::string>& metrics);

// Loss (and accuracy when asked) summed over a pass, weighted by samples.
struct PassResult {
    double loss = 0.0;
    double accuracy = 0.0;
    int64_t batches = 0;
};

// The name a network's file stores a layer's weight under.
std::string saved_weight_name(size_t layer_index, const std::string& weight_name);

class Sequential {
public:
    std::mutex& mutex() { return mutex_; }

    const std::vector<std::shared_ptr<Layer>>& layers() const { return layers_; }
    // Appends a layer; in a built network it is built at once on the shape
    // the layers before it give.
    void add(std::shared_ptr<Layer> layer);

    bool built() const { return input_shape_.has_value(); }
    const Shape& input_shape() const;
    // Builds every layer for samples of `input_shape` (checks the shape
    // when already built) and returns the shape of one output sample.
    Shape build(const Shape& input_shape);
    // The weights `build(input_shape)` makes, under their saved names,
    // worked out without making anything.
    std::vector<WeightShape> weight_shapes(const Shape& input_shape) const;

    void compile(Compilation compilation);
    const std::optional<Compilation>& compilation() const { return compilation_; }

    torch::Tensor forward(const torch::Tensor& x, bool training);

    // Each pass calls `between_batches` before every batch; what it throws
    // ends the pass there, after the last complete update (Ctrl-C).
    using BatchHook = std::function<void()>;

    // One epoch of mini-batch training; x and y have the same first size.
    PassResult train_epoch(const torch::Tensor& x, const torch::Tensor& y, int64_t batch_size,
                           bool shuffle, const BatchHook& between_batches);
    torch::Tensor predict(const torch::Tensor& x, int64_t batch_size,
                          const BatchHook& between_batches);
    PassResult evaluate(const torch::Tensor& x, const torch::Tensor& y, int64_t batch_size,
                        const BatchHook& between_batches);

    std::vector<torch::Tensor> parameters();

private:
    const Compilation& compiled() const;
    torch::Tensor loss_of(const torch::Tensor& prediction, const torch::Tensor& target) const;
    double accuracy_of(const torch::Tensor& prediction, const torch::Tensor& target) const;
    torch::optim::Adam& optimizer();

    std::mutex mutex_;
    std::vector<std::shared_ptr<Layer>> layers_;
    std::optional<Shape> input_shape_;
    std::optional<Compilation> compilation_;
    // Made at the first training step, remade when compile or add change
    // what is trained.
    std::unique_ptr<torch::optim::Adam> optimizer_;
};

}  // namespace corvane_nn::keras
