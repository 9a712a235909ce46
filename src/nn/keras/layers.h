// The layers of the model interface. Each layer keeps its settings, makes
// its weights when it first sees data (`build`, from the shape of one sample)
// and computes its output (`forward`). Weight names are the names a saved
// network stores them under.
#pragma once

#include "kernels.h"

#include <torch/torch.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane_nn::keras {

// The shape of one sample: the batch axis left out.
using Shape = std::vector<int64_t>;

std::string shape_text(const Shape& shape);

struct NamedWeight {
    std::string name;
    torch::Tensor* tensor;
};

// A weight's name and shape, known before the weight is made.
struct WeightShape {
    std::string name;
    Shape shape;
};

class Layer {
public:
    virtual ~Layer() = default;

    // The class name users see ("LSTM", "Dense", ...).
    virtual std::string class_name() const = 0;

    bool built() const { return built_; }
    const Shape& input_shape() const { return input_shape_; }
    const Shape& output_shape() const { return output_shape_; }

    // Makes the weights for samples of `input_shape` and returns the shape
    // of one output sample. A built layer only checks that the shape fits.
    Shape build(const Shape& input_shape);

    // The output for a batch; `training` switches dropout on.
    virtual torch::Tensor forward(const torch::Tensor& x, bool training) = 0;

    // The weights in their fixed order (empty until built).
    virtual std::vector<NamedWeight> weights() { return {}; }
    std::vector<torch::Tensor> parameters();

    // Validates the input shape and returns the output shape; makes nothing.
    virtual Shape output_shape_for(const Shape& input_shape) const = 0;
    // The weights `build` makes for a validated `input_shape`, in the order
    // of `weights()`, without making them: a saved network's claims are
    // checked against the weights it holds before anything is allocated.
    virtual std::vector<WeightShape> weight_shapes(const Shape& input_shape) const {
        (void)input_shape;
        return {};
    }

protected:
    // Creates the weights; called once, with the validated input shape.
    virtual void make_weights(const Shape& input_shape) { (void)input_shape; }
    // Whether `input_shape` fits a layer already built for `input_shape_`.
    virtual bool accepts(const Shape& input_shape) const { return input_shape == input_shape_; }

private:
    bool built_ = false;
    Shape input_shape_;
    Shape output_shape_;
};

// A long short-term memory layer over (samples, time steps, features).
// Kernel (features, 4 * units) and recurrent kernel (units, 4 * units) hold
// the gates in the order input, forget, candidate, output; one bias of
// 4 * units. Initial weights: glorot-uniform kernel, orthogonal recurrent
// kernel, zero bias with the forget gate's part set to 1.
class LSTM : public Layer {
public:
    LSTM(int64_t units, double dropout = 0.0, double recurrent_dropout = 0.0,
         bool return_sequences = false, bool go_backwards = false);

    std::string class_name() const override { return "LSTM"; }
    int64_t units() const { return units_; }
    double dropout() const { return dropout_; }
    double recurrent_dropout() const { return recurrent_dropout_; }
    bool return_sequences() const { return return_sequences_; }
    // Reads the sequence from its last step to its first (the backward half
    // of a bidirectional layer); a returned sequence is in that order too.
    bool go_backwards() const { return go_backwards_; }

    torch::Tensor forward(const torch::Tensor& x, bool training) override;
    std::vector<NamedWeight> weights() override;
    Shape output_shape_for(const Shape& input_shape) const override;
    std::vector<WeightShape> weight_shapes(const Shape& input_shape) const override;

protected:
    void make_weights(const Shape& input_shape) override;
    bool accepts(const Shape& input_shape) const override;

private:
    int64_t units_;
    double dropout_;
    double recurrent_dropout_;
    bool return_sequences_;
    bool go_backwards_;
    torch::Tensor kernel_, recurrent_kernel_, bias_;
};

// Runs a forward and a backward copy of an LSTM over the sequence and joins
// their outputs along the last axis (forward first). Returned sequences of
// the backward copy are put back in time order.
class Bidirectional : public Layer {
public:
    explicit Bidirectional(std::shared_ptr<LSTM> layer);

    std::string class_name() const override { return "Bidirectional"; }
    // The layer given at construction: a template, never run itself.
    const std::shared_ptr<LSTM>& layer() const { return layer_; }
    LSTM& forward_layer() { return *forward_; }
    LSTM& backward_layer() { return *backward_; }
    const std::shared_ptr<LSTM>& forward_layer_ptr() const { return forward_; }
    const std::shared_ptr<LSTM>& backward_layer_ptr() const { return backward_; }

    torch::Tensor forward(const torch::Tensor& x, bool training) override;
    std::vector<NamedWeight> weights() override;
    Shape output_shape_for(const Shape& input_shape) const override;
    std::vector<WeightShape> weight_shapes(const Shape& input_shape) const override;

protected:
    void make_weights(const Shape& input_shape) override;
    bool accepts(const Shape& input_shape) const override;

private:
    std::shared_ptr<LSTM> layer_, forward_, backward_;
};

// A dense layer on the last axis: activation(x @ kernel + bias). Initial
// weights: glorot-uniform kernel, zero bias.
class Dense : public Layer {
public:
    // `activation` "" means linear.
    Dense(int64_t units, const std::string& activation = "");

    std::string class_name() const override { return "Dense"; }
    int64_t units() const { return units_; }
    const std::string& activation() const { return activation_name_; }

    torch::Tensor forward(const torch::Tensor& x, bool training) override;
    std::vector<NamedWeight> weights() override;
    Shape output_shape_for(const Shape& input_shape) const override;
    std::vector<WeightShape> weight_shapes(const Shape& input_shape) const override;

protected:
    void make_weights(const Shape& input_shape) override;
    bool accepts(const Shape& input_shape) const override;

private:
    int64_t units_;
    std::string activation_name_;
    kernels::Activation activation_;
    torch::Tensor kernel_, bias_;
};

// Gives every sample the shape `target_shape`; one entry may be -1, to be
// worked out from the sample's size.
class Reshape : public Layer {
public:
    explicit Reshape(Shape target_shape);

    std::string class_name() const override { return "Reshape"; }
    const Shape& target_shape() const { return target_shape_; }

    torch::Tensor forward(const torch::Tensor& x, bool training) override;
    Shape output_shape_for(const Shape& input_shape) const override;

protected:
    bool accepts(const Shape& input_shape) const override;

private:
    Shape target_shape_;
};

// Applies an activation by name (softmax along the last axis).
class Activation : public Layer {
public:
    explicit Activation(const std::string& activation);

    std::string class_name() const override { return "Activation"; }
    const std::string& activation() const { return activation_name_; }

    torch::Tensor forward(const torch::Tensor& x, bool training) override;
    Shape output_shape_for(const Shape& input_shape) const override { return input_shape; }

protected:
    bool accepts(const Shape& input_shape) const override { return !input_shape.empty(); }

private:
    std::string activation_name_;
    kernels::Activation activation_;
};

}  // namespace corvane_nn::keras
