/*
 * Infers output shapes, creates trainable weights and runs the forward pass for a small set of
 * neural network layers on libtorch tensors. Shapes here describe one sample and leave out the
 * leading sample axis, while the tensors given to forward carry it. Layer::build drives the setup
 * through the subclass methods: output_shape_for validates and sizes, make_weights allocates, and
 * the recorded input shape is what accepts compares against later. For LSTM, Dense and
 * Bidirectional, build has to come before forward, which reads those weights. Bidirectional owns
 * no tensors and hands the work to two LSTM objects that run over time in opposite directions.
 */
#include "keras/layers.h"

#include <stdexcept>

namespace corvane_nn::keras {

namespace {

// Multiplies the column count of the LSTM weights, which hold the gates side by side in this
// order; the forget bias offset in make_weights depends on it.
constexpr int64_t lstm_gates = 4;  // input, forget, candidate, output
constexpr double lstm_forget_bias = 1.0;

void check_rate(const char* name, double rate) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    // A rate of 1 is excluded because dropout_mask divides by 1 - rate.
    if (!(rate >= 0.0 && rate < 1.0))
        throw std::invalid_argument(std::string(name) + " must be in [0, 1), got " +
                                    std::to_string(rate));
}

// Inverted dropout mask: kept entries scaled by 1 / (1 - rate), so that the
// expected value is unchanged and nothing needs rescaling at prediction.
torch::Tensor dropout_mask(int64_t rows, int64_t cols, double rate) {
    // With rate 0.25 an entry is 1 with probability 0.75 and becomes 1 / 0.75, about 1.333, when
    // kept; dropped entries stay 0.
    return torch::empty({rows, cols}).bernoulli_(1.0 - rate, kernels::random_generator()) /
           (1.0 - rate);
}

torch::Tensor new_parameter(torch::Tensor values) { return values.set_requires_grad(true); }

}  // namespace

// Formats like a Python tuple, with negative sizes shown as None: {} gives "()", {5} gives "(5,)"
// and {-1, 8} gives "(None, 8)".
std::string shape_text(const Shape& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += shape[i] < 0 ? "None" : std::to_string(shape[i]);
    }
    if (shape.size() == 1) text += ",";
    return text + ")";
}

// ---- Layer ----------------------------------------------------------------

Shape Layer::build(const Shape& input_shape) {
    // A built layer keeps its weights and its first recorded shapes. A later call only checks that
    // the new input is compatible and returns the output shape for it, which may differ, for
    // example in the number of time steps.
    if (built_) {
        Shape output_shape = output_shape_for(input_shape);  // the layer's own checks first
        if (!accepts(input_shape))
            throw std::invalid_argument(class_name() + " was built for samples of shape " +
                                        shape_text(input_shape_) + ", got " +
                                        shape_text(input_shape));
        return output_shape;
    }
    // Runs before make_weights so that a bad shape throws before anything is allocated. built_ is
    // set last, so an exception in either step leaves the layer unbuilt and build can be tried
    // again.
    Shape output_shape = output_shape_for(input_shape);
    make_weights(input_shape);
    input_shape_ = input_shape;
    output_shape_ = output_shape;
    built_ = true;
    return output_shape;
}

// The returned tensors are handles that share storage with the layer's own, so in-place updates
// made through them change the layer.
std::vector<torch::Tensor> Layer::parameters() {
    std::vector<torch::Tensor> result;
    for (const NamedWeight& weight : weights()) result.push_back(*weight.tensor);
    return result;
}

// ---- LSTM -----------------------------------------------------------------

LSTM::LSTM(int64_t units, double dropout, double recurrent_dropout, bool return_sequences,
           bool go_backwards)
    : units_(units),
      dropout_(dropout),
      recurrent_dropout_(recurrent_dropout),
      return_sequences_(return_sequences),
      go_backwards_(go_backwards) {
    if (units <= 0)
        throw std::invalid_argument("LSTM units must be a positive integer, got " +
                                    std::to_string(units));
    check_rate("dropout", dropout);
    check_rate("recurrent_dropout", recurrent_dropout);
}

Shape LSTM::output_shape_for(const Shape& input_shape) const {
    // Two entries here correspond to rank 3 in forward, since the sample axis is left out.
    if (input_shape.size() != 2)
        throw std::invalid_argument(
            "LSTM expects input of rank 3 (samples, time steps, features), got samples of shape " +
            shape_text(input_shape));
    if (input_shape[1] <= 0)
        throw std::invalid_argument("LSTM input needs at least one feature");
    // The step count is passed through unchecked, so it may be unknown (negative); the feature
    // count may not, because it sizes the kernel.
    if (return_sequences_) return {input_shape[0], units_};
    return {units_};
}

bool LSTM::accepts(const Shape& input_shape) const {
    // Any number of time steps; the features must match the kernel.
    return input_shape.size() == 2 && input_shape[1] == this->input_shape()[1];
}

// For 8 features and 16 units this gives a kernel of (8, 64), a recurrent kernel of (16, 64) and a
// bias of (64). Names, order and sizes have to stay in step with make_weights and weights.
std::vector<WeightShape> LSTM::weight_shapes(const Shape& input_shape) const {
    return {{"kernel", {input_shape[1], lstm_gates * units_}},
            {"recurrent_kernel", {units_, lstm_gates * units_}},
            {"bias", {lstm_gates * units_}}};
}

void LSTM::make_weights(const Shape& input_shape) {
    int64_t features = input_shape[1];
    // Keeps the initialisation out of the autograd graph, so the parameters are leaf tensors that
    // can collect gradients.
    torch::NoGradGuard no_grad;
    kernel_ = new_parameter(
        kernels::glorot_uniform({features, lstm_gates * units_}, features, lstm_gates * units_));
    recurrent_kernel_ = new_parameter(kernels::orthogonal(units_, lstm_gates * units_));
    torch::Tensor bias = torch::zeros({lstm_gates * units_});
    // The slice is a view, so the fill writes into bias itself. With 16 units, entries 16 to 31
    // (the forget gate) become 1 and the other 48 stay 0.
    bias.slice(0, units_, 2 * units_).fill_(lstm_forget_bias);
    bias_ = new_parameter(bias);
}

// The pointers refer to this object's members, so they are valid only while the layer lives.
// Before build the list is empty rather than full of undefined tensors.
std::vector<NamedWeight> LSTM::weights() {
    if (!built()) return {};
    return {{"kernel", &kernel_}, {"recurrent_kernel", &recurrent_kernel_}, {"bias", &bias_}};
}

torch::Tensor LSTM::forward(const torch::Tensor& x, bool training) {
    if (x.dim() != 3)
        throw std::invalid_argument("LSTM expects input of rank 3 (samples, time steps, features)");
    if (x.size(1) == 0) throw std::invalid_argument("LSTM input needs at least one time step");
    int64_t samples = x.size(0);
    // Reversing the input is all that sets the backward direction apart. With return_sequences the
    // output therefore also comes out in reversed time order, and it is not turned back here.
    torch::Tensor inputs = go_backwards_ ? x.flip(1) : x;
    // The same masks for every time step, so the input projection of all
    // steps is still one matrix product.
    if (training && dropout_ > 0.0)
        inputs = inputs * dropout_mask(samples, x.size(2), dropout_).unsqueeze(1);
    // Stays undefined when recurrent dropout is off, and is passed on to lstm_sequence in that
    // state.
    torch::Tensor recurrent_mask;
    if (training && recurrent_dropout_ > 0.0)
        recurrent_mask = dropout_mask(samples, units_, recurrent_dropout_);
    // Projected in time-major order, so the recurrence reads each step's
    // rows from one contiguous block without copying the projections.
    torch::Tensor projected = kernels::dense(inputs.transpose(0, 1), kernel_, bias_).transpose(0, 1);
    return kernels::lstm_sequence(projected, recurrent_kernel_, recurrent_mask, return_sequences_);
}

// ---- Bidirectional --------------------------------------------------------

Bidirectional::Bidirectional(std::shared_ptr<LSTM> layer)
    : layer_(std::move(layer)),
      forward_(std::make_shared<LSTM>(layer_->units(), layer_->dropout(),
                                      layer_->recurrent_dropout(), layer_->return_sequences(),
                                      false)),
      backward_(std::make_shared<LSTM>(layer_->units(), layer_->dropout(),
                                       layer_->recurrent_dropout(), layer_->return_sequences(),
                                       true)) {}

// Both directions are joined on the last axis, so 16 units give {32}, or {10, 32} for 10 steps
// with return_sequences.
Shape Bidirectional::output_shape_for(const Shape& input_shape) const {
    Shape shape = forward_->output_shape_for(input_shape);
    shape.back() *= 2;
    return shape;
}

std::vector<WeightShape> Bidirectional::weight_shapes(const Shape& input_shape) const {
    std::vector<WeightShape> result;
    // The two directions share one configuration, so the shapes of the forward layer serve for
    // both, with only the prefix differing. Prefixes and order match those in weights.
    for (const char* direction : {"forward_layer.", "backward_layer."})
        for (WeightShape weight : forward_->weight_shapes(input_shape)) {
            weight.name = direction + weight.name;
            result.push_back(std::move(weight));
        }
    return result;
}

// Each direction builds itself and draws its own initial weights. The wrapped layer_ only supplied
// the settings and is not built here.
void Bidirectional::make_weights(const Shape& input_shape) {
    forward_->build(input_shape);
    backward_->build(input_shape);
}

bool Bidirectional::accepts(const Shape& input_shape) const {
    return input_shape.size() == 2 && input_shape[1] == this->input_shape()[1];
}

torch::Tensor Bidirectional::forward(const torch::Tensor& x, bool training) {
    torch::Tensor forward_output = forward_->forward(x, training);
    torch::Tensor backward_output = backward_->forward(x, training);
    // The backward output starts with the last input step, so it is flipped to make position t in
    // both halves refer to the same input step. Without return_sequences there is no time axis,
    // and axis 1 would be the units.
    if (backward_->return_sequences()) backward_output = backward_output.flip(1);
    return torch::cat({forward_output, backward_output}, -1);
}

std::vector<NamedWeight> Bidirectional::weights() {
    std::vector<NamedWeight> result;
    // Iterates over copies, so the prefix changes only the returned name, while the tensor pointer
    // still leads to the weight inside the inner layer.
    for (NamedWeight weight : forward_->weights()) {
        weight.name = "forward_layer." + weight.name;
        result.push_back(weight);
    }
    for (NamedWeight weight : backward_->weights()) {
        weight.name = "backward_layer." + weight.name;
        result.push_back(weight);
    }
    return result;
}

// ---- Dense ----------------------------------------------------------------

Dense::Dense(int64_t units, const std::string& activation)
    : units_(units),
      activation_name_(activation.empty() ? "linear" : activation),
      activation_(kernels::activation_from_name(activation)) {
    if (units <= 0)
        throw std::invalid_argument("Dense units must be a positive integer, got " +
                                    std::to_string(units));
}

// Only the last axis changes: samples of {10, 8} with 4 units give {10, 4}.
Shape Dense::output_shape_for(const Shape& input_shape) const {
    if (input_shape.empty() || input_shape.back() <= 0)
        throw std::invalid_argument(
            "Dense expects samples with a non-empty last axis, got samples of shape " +
            shape_text(input_shape));
    Shape shape = input_shape;
    shape.back() = units_;
    return shape;
}

bool Dense::accepts(const Shape& input_shape) const {
    // The leading axes may vary (time steps); the last must match the kernel.
    return input_shape.size() == this->input_shape().size() &&
           input_shape.back() == this->input_shape().back();
}

std::vector<WeightShape> Dense::weight_shapes(const Shape& input_shape) const {
    return {{"kernel", {input_shape.back(), units_}}, {"bias", {units_}}};
}

void Dense::make_weights(const Shape& input_shape) {
    int64_t features = input_shape.back();
    // As in the LSTM, creation stays outside autograd and new_parameter then turns gradients on.
    torch::NoGradGuard no_grad;
    kernel_ = new_parameter(kernels::glorot_uniform({features, units_}, features, units_));
    bias_ = new_parameter(torch::zeros({units_}));
}

std::vector<NamedWeight> Dense::weights() {
    if (!built()) return {};
    return {{"kernel", &kernel_}, {"bias", &bias_}};
}

torch::Tensor Dense::forward(const torch::Tensor& x, bool training) {
    (void)training;
    return kernels::activate(kernels::dense(x, kernel_, bias_), activation_);
}

// ---- Reshape --------------------------------------------------------------

Reshape::Reshape(Shape target_shape) : target_shape_(std::move(target_shape)) {
    int unknown = 0;
    for (int64_t size : target_shape_) {
        // -1 is tested first because it marks the one axis to be inferred; zero and other negative
        // sizes are refused.
        if (size == -1) ++unknown;
        else if (size <= 0)
            throw std::invalid_argument("Reshape target_shape entries must be positive or -1, got " +
                                        shape_text(target_shape_));
    }
    if (unknown > 1)
        throw std::invalid_argument("Reshape target_shape may hold at most one -1, got " +
                                    shape_text(target_shape_));
}

Shape Reshape::output_shape_for(const Shape& input_shape) const {
    int64_t size = 1;
    for (int64_t s : input_shape) size *= s;
    int64_t known = 1;
    for (int64_t s : target_shape_)
        if (s != -1) known *= s;
    Shape shape = target_shape_;
    // For samples of {4, 6} and target {-1, 8}, size is 24 and known is 8, so the open axis
    // becomes 3. For target {-1, 5}, 24 is not divisible by 5, the -1 stays, and the product of -5
    // fails the comparison below, which raises the error.
    for (int64_t& s : shape)
        if (s == -1) s = known > 0 && size % known == 0 ? size / known : -1;
    int64_t target = 1;
    for (int64_t s : shape) target *= s;
    if (target != size)
        throw std::invalid_argument("cannot reshape samples of shape " + shape_text(input_shape) +
                                    " (" + std::to_string(size) + " values) to " +
                                    shape_text(target_shape_));
    return shape;
}

// With no weights to match, only the number of values per sample counts: after a build with {4,
// 6}, {3, 8} is accepted but {4, 8} is not, even if a -1 in the target could absorb it.
bool Reshape::accepts(const Shape& input_shape) const {
    int64_t size = 1, built_size = 1;
    for (int64_t s : input_shape) size *= s;
    for (int64_t s : this->input_shape()) built_size *= s;
    return size == built_size;
}

torch::Tensor Reshape::forward(const torch::Tensor& x, bool training) {
    (void)training;
    // The sample axis is removed before the shape is worked out and put back afterwards, so a -1
    // is resolved within one sample and can never mix values of different samples.
    Shape shape = output_shape_for(Shape(x.sizes().begin() + 1, x.sizes().end()));
    shape.insert(shape.begin(), x.size(0));
    return x.reshape(shape);
}

// ---- Activation -----------------------------------------------------------

Activation::Activation(const std::string& activation)
    : activation_name_(activation.empty() ? "linear" : activation),
      activation_(kernels::activation_from_name(activation)) {}

// Reads no weights, so unlike Dense it does not depend on an earlier build.
torch::Tensor Activation::forward(const torch::Tensor& x, bool training) {
    (void)training;
    return kernels::activate(x, activation_);
}

}  // namespace corvane_nn::keras
