/*
 * Runs a list of layers as one network by feeding each layer's output, or output shape, to the
 * next. Training and evaluation cut the samples into batches and combine the batch results into
 * one weighted mean; they need a compilation first, while prediction does not. The Adam optimizer
 * is made on first use from the current parameters and then kept, so its running moments carry
 * over between epochs. Adding a layer, building for the first time or compiling drops it, because
 * it would otherwise hold an outdated parameter list or state.
 */
#include "keras/sequential.h"

#include "kernels.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace corvane_nn::keras {

Loss loss_from_name(const std::string& name) {
    if (name == "mse" || name == "mean_squared_error") return Loss::MeanSquaredError;
    if (name == "binary_crossentropy") return Loss::BinaryCrossentropy;
    if (name == "categorical_crossentropy") return Loss::CategoricalCrossentropy;
    throw std::invalid_argument(
        "unknown loss '" + name +
        "' (known: 'mse', 'binary_crossentropy', 'categorical_crossentropy')");
}

// The optimizer name is matched without regard to case but stored as given, so "Adam" is accepted
// and stays "Adam". Loss and metric names must match exactly.
Compilation make_compilation(const std::string& optimizer, const std::string& loss,
                             const std::vector<std::string>& metrics) {
    std::string lowered = optimizer;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    if (lowered != "adam")
        throw std::invalid_argument("unknown optimizer '" + optimizer + "' (known: 'adam')");
    Compilation compilation{optimizer, loss, metrics, loss_from_name(loss), false};
    for (const std::string& metric : metrics) {
        if (metric == "accuracy" || metric == "acc")
            compilation.accuracy = true;
        else
            throw std::invalid_argument("unknown metric '" + metric + "' (known: 'accuracy')");
    }
    return compilation;
}

void Sequential::add(std::shared_ptr<Layer> layer) {
    if (built()) {
        Shape shape = *input_shape_;
        // The existing layers are already built, so this pass only checks shapes and yields the
        // one the new layer will receive. Building it before `push_back` leaves the list unchanged
        // if it rejects that shape.
        for (const auto& existing : layers_) shape = existing->build(shape);
        layer->build(shape);
    }
    layers_.push_back(std::move(layer));
    optimizer_.reset();
}

const Shape& Sequential::input_shape() const {
    if (!input_shape_) throw std::runtime_error("the network is not built yet");
    return *input_shape_;
}

Shape Sequential::build(const Shape& input_shape) {
    if (layers_.empty()) throw std::runtime_error("the network has no layers; add some first");
    Shape shape = input_shape;
    for (const auto& layer : layers_) shape = layer->build(shape);
    // Recorded only after every layer accepted its shape. Later calls merely check the shape and
    // keep the optimizer with its state.
    if (!input_shape_) {
        input_shape_ = input_shape;
        optimizer_.reset();
    }
    return shape;
}

// The index keeps equal weight names of different layers apart: index 2 with "bias" gives
// "layers.2.bias".
std::string saved_weight_name(size_t layer_index, const std::string& weight_name) {
    return "layers." + std::to_string(layer_index) + "." + weight_name;
}

// Follows the shapes as `build` does but creates nothing, so it also works on a network not yet
// built.
std::vector<WeightShape> Sequential::weight_shapes(const Shape& input_shape) const {
    std::vector<WeightShape> result;
    Shape shape = input_shape;
    for (size_t i = 0; i < layers_.size(); ++i) {
        Shape output_shape = layers_[i]->output_shape_for(shape);  // validates `shape`
        for (WeightShape weight : layers_[i]->weight_shapes(shape)) {
            weight.name = saved_weight_name(i, weight.name);
            result.push_back(std::move(weight));
        }
        shape = std::move(output_shape);
    }
    return result;
}

// The weights stay; only the optimizer's progress is lost.
void Sequential::compile(Compilation compilation) {
    compilation_ = std::move(compilation);
    optimizer_.reset();
}

const Compilation& Sequential::compiled() const {
    if (!compilation_)
        throw std::runtime_error("the network must be compiled before it is trained or evaluated");
    return *compilation_;
}

torch::Tensor Sequential::forward(const torch::Tensor& x, bool training) {
    torch::Tensor output = x;
    for (const auto& layer : layers_) output = layer->forward(output, training);
    return output;
}

// Copied tensors are handles to the same storage, which is how the optimizer's steps reach the
// layers' own weights.
std::vector<torch::Tensor> Sequential::parameters() {
    std::vector<torch::Tensor> result;
    for (const auto& layer : layers_)
        for (torch::Tensor& p : layer->parameters()) result.push_back(p);
    return result;
}

torch::optim::Adam& Sequential::optimizer() {
    if (!optimizer_) {
        auto options = torch::optim::AdamOptions(Compilation::learning_rate)
                           .betas({Compilation::beta_1, Compilation::beta_2})
                           .eps(Compilation::epsilon);
        optimizer_ = std::make_unique<torch::optim::Adam>(parameters(), options);
    }
    return *optimizer_;
}

torch::Tensor Sequential::loss_of(const torch::Tensor& prediction,
                                  const torch::Tensor& target) const {
    switch (compiled().loss_kind) {
        case Loss::MeanSquaredError: return kernels::mean_squared_error(prediction, target);
        case Loss::BinaryCrossentropy: return kernels::binary_crossentropy(prediction, target);
        case Loss::CategoricalCrossentropy:
            return kernels::categorical_crossentropy(prediction, target);
    }
    // Reached only if `loss_kind` holds a value outside the cases above.
    throw std::logic_error("unhandled loss");
}

// "accuracy" follows the loss: thresholded at 0.5 for binary cross entropy,
// the arg-max class for categorical cross entropy, exact equality otherwise.
double Sequential::accuracy_of(const torch::Tensor& prediction,
                               const torch::Tensor& target) const {
    torch::NoGradGuard no_grad;
    torch::Tensor hits;
    switch (compiled().loss_kind) {
        // The comparison is strict, so exactly 0.5 counts as class 0: predictions 0.7 and 0.5
        // against targets 1 and 1 give an accuracy of 0.5.
        case Loss::BinaryCrossentropy: hits = (prediction > 0.5).to(torch::kFloat).eq(target); break;
        case Loss::CategoricalCrossentropy:
            hits = prediction.argmax(-1).eq(target.argmax(-1));
            break;
        case Loss::MeanSquaredError: hits = prediction.eq(target); break;
    }
    // Converted first because torch takes no mean of booleans. The mean runs over all entries, so
    // with several binary outputs each output counts, not each sample.
    return hits.to(torch::kDouble).mean().item<double>();
}

PassResult Sequential::train_epoch(const torch::Tensor& x, const torch::Tensor& y,
                                   int64_t batch_size, bool shuffle,
                                   const BatchHook& between_batches) {
    // Fetched first, so an uncompiled network throws before an optimizer is made.
    const Compilation& compilation = compiled();
    torch::optim::Adam& adam = optimizer();
    // A network of weightless layers trains nothing; its loss is still reported.
    const bool trainable = !parameters().empty();
    int64_t samples = x.size(0);
    torch::Tensor order;
    if (shuffle) order = torch::randperm(samples, kernels::random_generator(), torch::kLong);
    PassResult result;
    // `batch_size` must be positive or the loop would not advance. The hook runs before each
    // batch, the first included; if it throws, the steps already taken remain in the weights.
    for (int64_t start = 0; start < samples; start += batch_size) {
        between_batches();
        int64_t end = std::min(samples, start + batch_size);
        torch::Tensor xb, yb;
        if (shuffle) {
            // One index selects from both tensors, so each sample keeps its own target.
            torch::Tensor index = order.slice(0, start, end);
            xb = x.index_select(0, index);
            yb = y.index_select(0, index);
        } else {
            xb = x.slice(0, start, end);
            yb = y.slice(0, start, end);
        }
        // Gradients add up across `backward` calls, so the previous batch's must be cleared.
        adam.zero_grad();
        torch::Tensor prediction = forward(xb, true);
        torch::Tensor loss = loss_of(prediction, yb);
        // Without parameters the loss has no gradient graph, and `backward` would throw.
        if (trainable) {
            loss.backward();
            adam.step();
        }
        // Weighting by size keeps a short last batch from counting too much: 10 samples in batches
        // of 4 get 0.4, 0.4 and 0.2. The loss is the one measured before this batch's step, with
        // dropout on.
        double weight = double(end - start) / double(samples);
        result.loss += loss.item<double>() * weight;
        if (compilation.accuracy) result.accuracy += accuracy_of(prediction.detach(), yb) * weight;
        ++result.batches;
    }
    return result;
}

torch::Tensor Sequential::predict(const torch::Tensor& x, int64_t batch_size,
                                  const BatchHook& between_batches) {
    torch::NoGradGuard no_grad;
    int64_t samples = x.size(0);
    // A single batch skips both the hook and the joining. This also covers zero samples, where
    // `cat` would get an empty list and fail.
    if (samples <= batch_size) return forward(x, false);
    std::vector<torch::Tensor> parts;
    for (int64_t start = 0; start < samples; start += batch_size) {
        between_batches();
        parts.push_back(forward(x.slice(0, start, std::min(samples, start + batch_size)), false));
    }
    return torch::cat(parts, 0);
}

// Uses the same weighted mean as training, but with dropout off, no gradients and fixed weights,
// so its loss can differ from the one training reports for the same data.
PassResult Sequential::evaluate(const torch::Tensor& x, const torch::Tensor& y,
                                int64_t batch_size, const BatchHook& between_batches) {
    const Compilation& compilation = compiled();
    torch::NoGradGuard no_grad;
    int64_t samples = x.size(0);
    PassResult result;
    for (int64_t start = 0; start < samples; start += batch_size) {
        between_batches();
        int64_t end = std::min(samples, start + batch_size);
        torch::Tensor prediction = forward(x.slice(0, start, end), false);
        torch::Tensor yb = y.slice(0, start, end);
        double weight = double(end - start) / double(samples);
        result.loss += loss_of(prediction, yb).item<double>() * weight;
        if (compilation.accuracy) result.accuracy += accuracy_of(prediction, yb) * weight;
        ++result.batches;
    }
    return result;
}

}  // namespace corvane_nn::keras
