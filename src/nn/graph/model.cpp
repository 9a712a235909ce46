// Layers and training of graph mode: fully connected layers, the regression
// head (Adam on a given loss), the trainable model object `DNN` with its
// checkpoints and event logs, and the `Session` evaluator.
#include "files.h"
#include "../file_io.h"
#include "graph.h"
#include "../arrays.h"
#include "../kernels.h"
#include "../model_lock.h"
#include "errors.h"
#include "gil.h"
#include "objects.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>

namespace corvane_nn {
namespace graph {

namespace {

namespace fs = std::filesystem;

// ----------------------------------------------------------- fully connected

Tensor fully_connected(py::object incoming, py::object n_units_value, py::object activation, bool bias,
                       py::object weights_init, py::object regularizer, bool trainable, bool reuse,
                       py::object scope, const std::string& name) {
    int64_t n_units = pyext::index_value(n_units_value, "n_units");
    // The graph of the input decides where the layer is built: each operation and variable below
    // is added to x's graph, whatever the current default graph is.
    Tensor x = to_tensor(incoming);
    GraphPtr g = x.graph;
    if (x.shape().size() < 2) throw py::value_error("fully_connected needs an input of rank 2 or more");
    // Inputs of higher rank are flattened to (batch, width). An input of shape (batch, 4, 5) gives
    // width 4 * 5 = 20 and a Reshape to {-1, 20}, where -1 leaves the batch size open. The loop
    // starts at dimension 1 for that reason.
    if (x.shape().size() > 2) {
        int64_t width = 1;
        for (size_t d = 1; d < x.shape().size(); ++d) {
            // kUnknown is -1, so multiplying it in would give a negative or misleading width
            // instead of an error.
            if (x.shape()[d] == kUnknown) throw py::value_error("fully_connected needs the non-batch dimensions known");
            width *= x.shape()[d];
        }
        x = add_op(g, "Reshape", "Reshape", {x}, [&](Operation& op) { op.lists["shape"] = {-1, width}; });
    }
    int64_t n_inputs = x.shape()[1];
    // An input that already has rank 2 skips the loop above, so its width is checked here. W needs
    // a concrete first dimension.
    if (n_inputs == kUnknown) throw py::value_error("fully_connected needs the input width known");
    std::string act = activation.is_none() ? "linear" : std::string(py::str(activation));
    // The activation and the initializer are resolved before the scope is opened, so an
    // unsupported name raises before any variable has been created.
    kernels::Activation a;
    try {
        a = kernels::activation_from_name(act);
    } catch (const std::invalid_argument&) {
        throw py::value_error("unsupported activation: " + act);
    }
    Init init = Init::TruncatedNormal;
    if (!weights_init.is_none()) {
        std::string w = py::str(weights_init);
        if (w == "zeros") init = Init::Zeros;
        else if (w == "glorot_uniform" || w == "xavier") init = Init::GlorotUniform;
        else if (w != "truncated_normal") throw py::value_error("unsupported weights_init: " + w);
    }
    // The guard lives until the function returns or throws, so W, b and the output operations are
    // all created inside the layer's scope. An empty scope text makes it fall back to `name`, made
    // unique.
    VariableScopeGuard guard(g, scope.is_none() ? "" : std::string(py::str(scope)), name,
                             py::bool_(reuse), py::none());
    // Default weights: truncated normal with standard deviation 0.02.
    Tensor W = get_variable(g, "W", {n_inputs, n_units}, init, 0.02, regularizer, trainable);
    // The key holds the full scope name, so a layer in scope "fc1" at the root files its variables
    // under "layer_variables/fc1".
    py::list layer_vars = g->collection_ref(py::str(std::string(keys::layer_variables) + "/" + guard.scope->name));
    // W goes in only while the list is empty and b only while it holds exactly one entry. The list
    // therefore reads W, b, and building a layer again over the same scope adds no duplicates.
    if (!reuse && py::len(layer_vars) == 0) layer_vars.append(wrap(W));
    if (!bias) {
        Tensor y = add_op(g, "MatMul", "MatMul", {x, W});
        // The table is indexed by the numeric value of kernels::Activation, so its order has to
        // follow that enum. A linear layer returns the product itself and adds no further
        // operation.
        static const char* types[] = {"Identity", "Sigmoid", "Tanh", "Relu", "Softmax"};
        return a == kernels::Activation::Linear ? y : add_op(g, types[static_cast<int>(a)], act, {y});
    }
    // The bias starts at zero and gets no regularizer; the caller's penalty applies to W alone.
    Tensor b = get_variable(g, "b", {n_units}, Init::Zeros, 0.0, py::none(), trainable);
    if (!reuse && py::len(layer_vars) == 1) layer_vars.append(wrap(b));
    // With a bias, product, sum and activation form one Dense operation, which carries the
    // activation as an integer attribute. Without a bias the same layer is a MatMul followed by a
    // separate activation operation.
    return add_op(g, "Dense", "BiasAdd", {x, W, b}, [&](Operation& op) { op.ints["activation"] = static_cast<int64_t>(a); });
}

// ------------------------------------------------------------- regression

struct TrainOp {
    // A scalar tensor; train_step differentiates it and loss_over averages it over the validation
    // batches.
    Tensor loss;
    std::string optimizer;
    double learning_rate;
    // Default for fit, which takes its own batch_size argument instead when that is not None. The
    // shuffle flag below works the same way.
    int64_t batch_size;
    bool shuffle;
    std::vector<Tensor> trainable_vars;  // empty: every trainable variable
};

// Completes the network for training: finds or creates the target placeholder, calls the loss once
// to add its operations to the graph, and files a TrainOp that the DNN constructor picks up later.
// No training happens here, and the incoming tensor is returned so that it can serve as the
// model's output.
py::object regression(py::object incoming, py::object placeholder, py::object optimizer, py::object loss,
                      py::object metric, double learning_rate, py::object batch_size_value, bool shuffle_batches,
                      py::object trainable_vars, py::object name) {
    (void)metric;
    Tensor x = to_tensor(incoming);
    GraphPtr g = x.graph;
    std::string opt = py::str(optimizer);
    if (opt != "adam") throw py::value_error("unsupported optimizer: " + opt + " (only 'adam')");
    if (!PyCallable_Check(loss.ptr())) throw py::type_error("the loss must be a callable (y_pred, y_true) -> scalar tensor");
    int64_t batch_size = pyext::index_value(batch_size_value, "batch_size");
    if (batch_size <= 0) throw py::value_error("batch_size must be positive");
    py::object target = placeholder;
    // None and the text "default" both ask for a new target placeholder, which is filed under the
    // targets collection, where fit looks for what Y feeds. A placeholder passed by the caller is
    // used as it stands and is not filed here.
    if (placeholder.is_none() || (py::isinstance<py::str>(placeholder) && std::string(py::str(placeholder)) == "default")) {
        // unique_name keeps a second head in the same graph apart from the first: "TargetsData",
        // then "TargetsData_1". The guard ends with this block, so the operations of the loss are
        // not placed in this name scope.
        NameScopeGuard scope(g, g->unique_name(name.is_none() ? "TargetsData" : std::string(py::str(name))));
        // The targets take the static shape of the prediction, including an unknown batch
        // dimension.
        target = wrap(add_op(g, "Placeholder", "Y", {}, [&](Operation& op) { op.lists["shape"] = x.shape(); }));
        g->collection_ref(keys::targets).append(target);
    }
    // The callable runs while the graph is being built and receives graph tensors, not numbers.
    // Its result is converted in g, so a plain number would become a constant there.
    Tensor cost = to_tensor(loss(wrap(x), target), g);
    // A scalar has an empty shape, so a loss of shape (1) is refused too. The gradient call in
    // train_step passes no starting gradient and relies on this.
    if (!cost.shape().empty()) throw py::value_error("the loss must be a scalar tensor, got shape " + shape_text(cost.shape()));
    TrainOp op{cost, opt, learning_rate, batch_size, shuffle_batches, {}};
    if (!trainable_vars.is_none())
        for (auto v : trainable_vars) op.trainable_vars.push_back(unwrap(v));
    // Entries are appended in the order the heads are built, and the DNN constructor reads the
    // first one.
    g->collection_ref(keys::train_ops).append(py::cast(op));
    return wrap(x);
}

// --------------------------------------------------------------------- DNN

std::vector<Tensor> tensors_of(py::handle list) {
    std::vector<Tensor> out;
    for (auto item : list) out.push_back(unwrap(item));
    return out;
}

// Array-likes in the order of `placeholders`: a list, one array for a single
// placeholder, or a dict keyed by placeholder or name.
std::vector<torch::Tensor> feed_arrays(py::handle data, const std::vector<Tensor>& placeholders, const char* what) {
    // Whatever form the data take, out[i] belongs to placeholders[i]. The callers build their
    // feeds by that index.
    std::vector<torch::Tensor> out;
    if (py::isinstance<py::dict>(data)) {
        py::dict d = py::reinterpret_borrow<py::dict>(data);
        for (const Tensor& p : placeholders) {
            py::object value;
            // A key matches by being a tensor of the same operation, or by being the operation's
            // name ("X") or the output's name ("X:0"). The scan does not stop at a match, so the
            // last of several matching keys wins, and keys that match nothing are ignored.
            for (auto [k, v] : d)
                if ((is_tensor(k) && unwrap(k).op == p.op) ||
                    (py::isinstance<py::str>(k) && (std::string(py::str(k)) == p.op->name || std::string(py::str(k)) == p.name())))
                    value = py::reinterpret_borrow<py::object>(v);
            if (!value) throw py::value_error(std::string(what) + ": no value for " + p.name());
            out.push_back(feed_value(p, value));
        }
        return out;
    }
    py::object owned = py::reinterpret_borrow<py::object>(data);
    // A list or tuple is read as one array per placeholder, not as data. With a single
    // placeholder, [[1, 2], [3, 4]] counts as two arrays and is refused, while a NumPy array with
    // the same content is wrapped as one item.
    py::list items = py::isinstance<py::list>(data) || py::isinstance<py::tuple>(data) ? py::list(owned) : py::list();
    if (!py::isinstance<py::list>(data) && !py::isinstance<py::tuple>(data)) items.append(data);
    if (py::len(items) != placeholders.size())
        throw py::value_error(std::string(what) + ": " + std::to_string(py::len(items)) + " arrays given for " +
                              std::to_string(placeholders.size()) + " input placeholders");
    for (size_t i = 0; i < placeholders.size(); ++i) out.push_back(feed_value(placeholders[i], items[i]));
    return out;
}

// Training data are checked whole before the first step, so a refused fit
// leaves the weights as they were.
void refuse_non_finite(const std::vector<torch::Tensor>& arrays, const std::vector<Tensor>& placeholders,
                       const std::string& argument) {
    // The message names the placeholder as well as the argument, since one argument may hold
    // arrays for several placeholders.
    for (size_t i = 0; i < arrays.size(); ++i)
        check_finite_training_data(arrays[i], argument + " (fed to " + placeholders[i].name() + ")");
}

int64_t common_length(const std::vector<torch::Tensor>& arrays, const char* what) {
    // No arrays means zero samples. fit turns that into an error for the training data, while for
    // validation it means that no validation loss is computed.
    if (arrays.empty()) return 0;
    int64_t n = arrays[0].dim() ? arrays[0].size(0) : 0;
    for (const auto& a : arrays)
        if (!a.dim() || a.size(0) != n) throw py::value_error(std::string(what) + ": arrays differ in their number of samples");
    return n;
}

// Names the event log of a run that was given no run_id. The alphabet has 26 letters and 10
// digits, so an index below 36 cannot reach the string's terminating zero.
std::string random_run_id() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::string id;
    for (int i = 0; i < 6; ++i) id += letters[rd() % 36];
    return id;
}

// Ties a built graph to its optimizer state. The weights live in the graph's variable operations
// and are updated in place, so a Session on the same graph sees the trained values. The Adam
// moments, the step counter and the list of kept checkpoints belong to this object.
class DNN {
public:
    DNN(py::object network, double clip_gradients, int tensorboard_verbose, py::object tensorboard_dir,
        py::object checkpoint_path, py::object max_checkpoints)
        : output_(to_tensor(network)), graph_(output_.graph), clip_(clip_gradients),
          tensorboard_verbose_(tensorboard_verbose), tensorboard_dir_(path_argument(tensorboard_dir, "tensorboard_dir")) {
        py::list ops = graph_->collection_ref(keys::train_ops);
        if (py::len(ops) == 0)
            throw py::value_error("the network's graph has no training head: build it with regression() first");
        // With several regression heads in one graph, the first one filed is the one trained.
        train_ = ops[0].cast<TrainOp>();
        // Variables named by the head take precedence. Otherwise those marked trainable are taken
        // from the graph's map in order of name. The choice is made once, so variables added to
        // the graph later are not trained by this object.
        variables_ = train_.trainable_vars;
        if (variables_.empty())
            for (auto& [name, op] : graph_->variables)
                if (op->ints.count("trainable") && op->ints.at("trainable")) variables_.push_back(Tensor{graph_, op, 0});
        for (const Tensor& v : variables_) {
            // The moments are pushed in the order of variables_, and train_step, load and state
            // rely on the shared index. They start at zero, which the bias correction in
            // train_step assumes.
            adam_m_.push_back(torch::zeros_like(v.op->value).detach());
            adam_v_.push_back(torch::zeros_like(v.op->value).detach());
        }
        if (!checkpoint_path.is_none()) checkpoint_path_ = path_argument(checkpoint_path, "checkpoint_path");
        if (!max_checkpoints.is_none()) {
            max_checkpoints_ = pyext::index_value(max_checkpoints, "max_checkpoints");
            if (max_checkpoints_ < 0) throw py::value_error("max_checkpoints must be 0 (keep all) or more");
        }
    }

    // Converts and checks the data and options first, then opens the event log and trains epoch by
    // epoch: batches through train_step, then the validation loss, the printed line and the
    // snapshot. None for batch_size or shuffle falls back to the values filed by regression().
    void fit(py::object X, py::object Y, py::object n_epoch_value, py::object validation_set, bool show_metric,
             py::object batch_size, py::object shuffle, bool snapshot_epoch, py::object run_id) {
        (void)show_metric;
        pyext::LongCall call;
        auto lock = lock_model(mutex_);
        int64_t n_epoch = pyext::index_value(n_epoch_value, "n_epoch");
        auto inputs = tensors_of(graph_->collection_ref(keys::inputs));
        auto targets = tensors_of(graph_->collection_ref(keys::targets));
        // From here on placeholders[i] is fed from arrays[i]. Targets are appended to both lists
        // together so that the pairing holds.
        std::vector<Tensor> placeholders = inputs;
        std::vector<torch::Tensor> arrays = feed_arrays(X, inputs, "fit");
        refuse_non_finite(arrays, inputs, "X_inputs");
        if (!Y.is_none()) {
            auto ys = feed_arrays(Y, targets, "fit targets");
            refuse_non_finite(ys, targets, "Y_targets");
            placeholders.insert(placeholders.end(), targets.begin(), targets.end());
            arrays.insert(arrays.end(), ys.begin(), ys.end());
        }
        // Inputs and targets are measured together, since one index tensor later selects the rows
        // of all of them.
        int64_t n = common_length(arrays, "fit");
        if (n == 0) throw py::value_error("fit: no training samples");
        std::vector<torch::Tensor> val_arrays;
        int64_t n_val = 0;
        if (!validation_set.is_none()) {
            // Strings are ruled out by name because a text of two characters would otherwise pass
            // as a sequence of length 2.
            if (!py::isinstance<py::sequence>(validation_set) || py::isinstance<py::str>(validation_set) ||
                py::len(validation_set) != 2)
                throw py::type_error("validation_set is a pair (inputs, targets)");
            py::sequence vs = validation_set.cast<py::sequence>();
            val_arrays = feed_arrays(vs[0], inputs, "validation_set");
            refuse_non_finite(val_arrays, inputs, "validation_set");
            py::object vy = vs[1];
            if (!vy.is_none() && !(py::isinstance<py::list>(vy) && py::len(vy) == 0)) {
                auto ys = feed_arrays(vy, targets, "validation_set targets");
                refuse_non_finite(ys, targets, "validation_set");
                val_arrays.insert(val_arrays.end(), ys.begin(), ys.end());
            }
            n_val = common_length(val_arrays, "validation_set");
        }
        int64_t bs = batch_size.is_none() ? train_.batch_size : pyext::index_value(batch_size, "batch_size");
        if (bs <= 0) throw py::value_error("batch_size must be positive");
        bool do_shuffle = shuffle.is_none() ? train_.shuffle : static_cast<bool>(py::bool_(shuffle));
        if (n_epoch < 0) throw py::value_error("n_epoch must not be negative");

        std::string id = run_id.is_none() ? random_run_id() : path_argument(py::str(run_id), "run_id");
        // The directory and the id are joined as plain text, so the separator has to be the last
        // character of tensorboard_dir_, as it is in the default.
        EventWriter events(tensorboard_dir_ + id);

        // With n_epoch 0 the loop is skipped, and the weights, the step counter and the last
        // losses stay as they were.
        for (int64_t epoch = 1; epoch <= n_epoch; ++epoch) {
            auto start = std::chrono::steady_clock::now();
            // A new permutation is drawn for each epoch. Without shuffling, the samples are taken
            // in the order given.
            torch::Tensor order = do_shuffle ? torch::randperm(n, kernels::random_generator(), torch::kLong) : torch::arange(n, torch::kLong);
            double loss_sum = 0.0;
            for (int64_t b0 = 0; b0 < n; b0 += bs) {
                // The last batch holds what is left: 150 samples with a batch size of 64 give
                // batches of 64, 64 and 22.
                torch::Tensor idx = order.slice(0, b0, std::min(n, b0 + bs));
                Feeds feeds;
                for (size_t i = 0; i < placeholders.size(); ++i)
                    feeds[std::make_pair(placeholders[i].op->id, placeholders[i].index)] = arrays[i].index_select(0, idx);
                float loss = train_step(feeds);
                // Weighting by batch size makes the epoch's figure a mean over samples. Batches of
                // 64, 64 and 22 with losses 1, 1 and 2 give 172 / 150 = 1.147, where a plain mean
                // of the three would give 1.333.
                loss_sum += loss * static_cast<double>(idx.size(0));
                // train_step has already advanced step_, so the first update of a new model is
                // logged as step 1. The value is the loss from before that update.
                events.scalar("Loss", loss, step_);
                // Between whole updates, so Ctrl-C leaves consistent weights.
                pyext::check_signals();
            }
            // The batches were measured while the weights were changing, so this is not the loss
            // of the final weights. The validation loss below is computed after the epoch's last
            // update.
            double train_loss = loss_sum / static_cast<double>(n);
            last_loss_ = train_loss;
            std::string line;
            char buf[256];
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The line is printed once per finished epoch, which is why the sample count stands on
            // both sides of "iter".
            std::snprintf(buf, sizeof(buf), "Training Step: %lld  | total loss: %.5f | time: %.3fs\n| Adam | epoch: %03lld | loss: %.5f -- iter: %lld/%lld",
                          static_cast<long long>(step_), train_loss, seconds, static_cast<long long>(epoch), train_loss,
                          static_cast<long long>(n), static_cast<long long>(n));
            line = buf;
            if (n_val > 0) {
                double val = loss_over(placeholders, val_arrays, n_val, bs);
                last_val_loss_ = val;
                std::snprintf(buf, sizeof(buf), " | val_loss: %.5f", val);
                line += buf;
                events.scalar("Loss/Validation", static_cast<float>(val), step_);
            }
            events.flush();
            py::print(line, py::arg("flush") = true);
            // Snapshots need both the flag and a checkpoint_path; with the flag alone nothing is
            // written.
            if (snapshot_epoch && !checkpoint_path_.empty()) snapshot();
        }
    }

    void save(const std::string& prefix) {
        pyext::LongCall call;
        auto lock = lock_model(mutex_);
        write(prefix);
    }

    // Reads the checkpoint, compares it with each variable of the graph, and only then copies. The
    // weights are required, while the Adam moments are optional.
    void load(const std::string& prefix, bool weights_only) {
        pyext::LongCall call;
        auto lock = lock_model(mutex_);
        CheckpointData data = read_checkpoint(prefix);
        // Check everything first, so a checkpoint that does not fit changes nothing.
        for (auto& [name, op] : graph_->variables) {
            // The search goes from the graph to the checkpoint, so extra tensors in the checkpoint
            // are ignored.
            auto it = data.tensors.find(name);
            if (it == data.tensors.end())
                throw py::value_error("checkpoint " + shown_path(prefix) + " has no value for variable " + name);
            if (it->second.sizes() != op->value.sizes())
                throw py::value_error("checkpoint " + shown_path(prefix) + " holds " + name + " with another shape than the graph's");
        }
        // Autograd refuses an in-place change of a leaf that requires gradients unless recording
        // is off.
        torch::NoGradGuard no_grad;
        // Copying into the existing tensors keeps their identity and their requires_grad flag.
        for (auto& [name, op] : graph_->variables) op->value.copy_(data.tensors.at(name));
        // With weights_only the moments and the step counter keep their current values, so further
        // training continues with this object's own Adam state.
        if (weights_only) return;
        for (size_t i = 0; i < variables_.size(); ++i) {
            // The suffixes must match those written by state(): "/Adam" for the first moment and
            // "/Adam_1" for the second. A moment that is absent or has another shape is skipped,
            // and the current one stays.
            auto m = data.tensors.find(variables_[i].op->name + "/Adam");
            auto v = data.tensors.find(variables_[i].op->name + "/Adam_1");
            if (m != data.tensors.end() && m->second.sizes() == adam_m_[i].sizes()) adam_m_[i].copy_(m->second);
            if (v != data.tensors.end() && v->second.sizes() == adam_v_[i].sizes()) adam_v_[i].copy_(v->second);
        }
        // The counter is restored along with the moments because the bias correction and the
        // snapshot names both depend on it.
        step_ = data.step;
    }

    py::object predict(py::object X) {
        pyext::LongCall call;
        auto lock = lock_model(mutex_);
        // The inputs alone are fed. Target placeholders can stay unfed because evaluate raises
        // just for placeholders that a fetch needs, and the fetch here is the network output, not
        // the loss.
        auto inputs = tensors_of(graph_->collection_ref(keys::inputs));
        auto arrays = feed_arrays(X, inputs, "predict");
        Feeds feeds;
        for (size_t i = 0; i < inputs.size(); ++i) feeds[std::make_pair(inputs[i].op->id, inputs[i].index)] = arrays[i];
        torch::NoGradGuard no_grad;
        // The copy below reads one unbroken block in row order, which a transposed or sliced
        // result would not provide without contiguous().
        torch::Tensor out = evaluate(*graph_, {output_}, feeds)[0].contiguous();
        py::array_t<float> result(std::vector<py::ssize_t>(out.sizes().begin(), out.sizes().end()));
        std::memcpy(result.mutable_data(), out.data_ptr<float>(), out.numel() * sizeof(float));
        return std::move(result);
    }

    int64_t step() const { return step_; }
    std::optional<double> loss() const { return last_loss_; }
    std::optional<double> val_loss() const { return last_val_loss_; }
    py::object checkpoint_path() const { return checkpoint_path_.empty() ? py::object(py::none()) : py::object(path_text(checkpoint_path_)); }
    py::str tensorboard_dir() const { return path_text(tensorboard_dir_); }
    int tensorboard_verbose() const { return tensorboard_verbose_; }
    int64_t max_checkpoints() const { return max_checkpoints_; }
    GraphPtr graph() const { return graph_; }
    const std::deque<std::string>& kept() const { return kept_; }

private:
    // With the model's lock held.
    void write(const std::string& prefix, const std::function<void()>& under_lock = {}) {
        // Calls neither lock_model nor save(): fit already holds the non-recursive mutex when it
        // comes here through snapshot(). The callback is handed on to write_checkpoint, and save()
        // leaves it empty.
        write_checkpoint(prefix, state(), describe_graph(*graph_), under_lock);
    }

    // Performs one update: forward pass, gradients, optional clipping, then Adam on the variables
    // in place. Returns the loss of the batch as it was before the update.
    float train_step(const Feeds& feeds) {
        // The forward pass reads the graph, so it keeps the GIL; the backward
        // pass and the update touch tensors only, and the autograd engine
        // insists on running without the GIL.
        kernels::IntraOpThreads threads(1);  // larger operations ask for more
        torch::Tensor loss = evaluate(*graph_, {train_.loss}, feeds)[0];
        std::vector<torch::Tensor> params;
        // A torch::Tensor is a handle to shared storage, so changing params[i] below changes the
        // variable in the graph.
        for (const Tensor& v : variables_) params.push_back(v.op->value);
        // The GIL stays released until the function returns, so nothing below may touch a Python
        // object.
        pyext::WithoutGil no_gil;
        // The last argument allows unused inputs: a variable the loss does not reach yields an
        // undefined tensor instead of an error. The defined() checks below exist for that case.
        auto grads = torch::autograd::grad({loss}, params, {}, false, false, true);
        // Comes after the gradients are taken and before the in-place updates, which autograd
        // would refuse on leaves that require gradients.
        torch::NoGradGuard no_grad;
        // A clip value of zero or less turns clipping off.
        if (clip_ > 0) {
            // The squared norms summed in double as before, with one read
            // of the result instead of one per variable.
            std::vector<torch::Tensor> squares;
            for (const auto& gr : grads)
                if (gr.defined()) squares.push_back(gr.pow(2).sum());
            double norm = squares.empty() ? 0.0
                                          : std::sqrt(torch::stack(squares).to(torch::kDouble).sum().item<double>());
            // All gradients are scaled by one factor, which keeps their joint direction. Two
            // gradients with norms 6 and 8 have a joint norm of 10, so a clip of 5 multiplies both
            // by 0.5.
            if (norm > clip_)
                for (auto& gr : grads)
                    if (gr.defined()) gr.mul_(clip_ / norm);
        }
        // Adam with the bias corrections folded into the step size.
        constexpr double beta1 = 0.9, beta2 = 0.999, epsilon = 1e-8;
        // Advanced before use, so that t is at least 1 in a new model. With t = 0 the divisor 1 -
        // beta1^t below would be zero.
        ++step_;
        double t = static_cast<double>(step_);
        // At t = 1 the factor is sqrt(0.001) / 0.1 = 0.316. The moments are then 0.1 * g and 0.001
        // * g^2, whose ratio m / sqrt(v) is about 3.16 in size, so the first step comes out close
        // to learning_rate whatever the size of g.
        double lr = train_.learning_rate * std::sqrt(1 - std::pow(beta2, t)) / (1 - std::pow(beta1, t));
        for (size_t i = 0; i < params.size(); ++i) {
            // An unreached variable keeps its value and its moments, although the shared step
            // counter has moved on.
            if (!grads[i].defined()) continue;
            adam_m_[i].mul_(beta1).add_(grads[i], 1 - beta1);
            adam_v_[i].mul_(beta2).addcmul_(grads[i], grads[i], 1 - beta2);
            // p -= lr * m / (sqrt(v) + eps), in place: one temporary.
            params[i].addcdiv_(adam_m_[i], adam_v_[i].sqrt().add_(epsilon), -lr);
        }
        return loss.item<float>();
    }

    // Averages the loss over a data set without updating anything. The batches run in the order
    // given and bound how much is evaluated at once.
    double loss_over(const std::vector<Tensor>& placeholders, const std::vector<torch::Tensor>& arrays, int64_t n, int64_t bs) {
        torch::NoGradGuard no_grad;
        double sum = 0.0;
        for (int64_t b0 = 0; b0 < n; b0 += bs) {
            int64_t b1 = std::min(n, b0 + bs);
            Feeds feeds;
            for (size_t i = 0; i < placeholders.size(); ++i)
                feeds[std::make_pair(placeholders[i].op->id, placeholders[i].index)] = arrays[i].slice(0, b0, b1);
            // A batch's mean loss is multiplied by its number of samples, as in fit, so a short
            // last batch does not count too much.
            sum += evaluate(*graph_, {train_.loss}, feeds)[0].item<double>() * static_cast<double>(b1 - b0);
        }
        return sum / static_cast<double>(n);
    }

    // Gathers what a checkpoint holds: the step, every variable of the graph whether trained or
    // not, and the two moments of the trained ones. The entries are handles to the live tensors
    // rather than copies, so the model's lock must stay held until they are written.
    CheckpointData state() const {
        CheckpointData data;
        data.step = step_;
        for (auto& [name, op] : graph_->variables) data.tensors[name] = op->value;
        for (size_t i = 0; i < variables_.size(); ++i) {
            data.tensors[variables_[i].op->name + "/Adam"] = adam_m_[i];
            data.tensors[variables_[i].op->name + "/Adam_1"] = adam_v_[i];
        }
        return data;
    }

    void snapshot() {
        // The step is part of the name: a checkpoint_path of "run/model" at step 120 gives
        // "run/model-120".
        std::string prefix = checkpoint_path_ + "-" + std::to_string(step_);
        // The state file and the pruning go with the save, under its lock:
        // another run saving into the same folder never interleaves them.
        write(prefix, [&] {
            // The same prefix can come up again, for instance after loading an earlier step and
            // training back to this one. Moving it to the end avoids a second entry, whose older
            // copy could later be dropped and take the new files with it.
            kept_.erase(std::remove(kept_.begin(), kept_.end(), prefix), kept_.end());
            kept_.push_back(prefix);
            std::vector<std::string> dropped;
            // The oldest entries go first. With a limit of 3 and steps 10, 20, 30 kept, saving
            // step 40 drops step 10. A limit of 0 keeps them all.
            while (max_checkpoints_ > 0 && static_cast<int64_t>(kept_.size()) > max_checkpoints_) {
                dropped.push_back(kept_.front());
                kept_.pop_front();
            }
            // The state file stops naming a checkpoint before its files go.
            write_checkpoint_state(prefix, std::vector<std::string>(kept_.begin(), kept_.end()));
            for (const std::string& old : dropped) remove_checkpoint(old);
        });
    }

    Tensor output_;
    GraphPtr graph_;
    TrainOp train_;
    // What train_step updates, in an order fixed by the constructor; it can be a subset of the
    // graph's variables.
    std::vector<Tensor> variables_;
    // First and second Adam moments; entry i belongs to variables_[i].
    std::vector<torch::Tensor> adam_m_, adam_v_;
    // Upper bound for the joint norm of all gradients, not for a single one.
    double clip_;
    int tensorboard_verbose_;
    std::string tensorboard_dir_;
    // Empty when no path was given, which turns the snapshots in fit off.
    std::string checkpoint_path_;
    int64_t max_checkpoints_ = 0;
    // Counts updates over all calls of fit, not per call. A full load replaces it.
    int64_t step_ = 0;
    std::optional<double> last_loss_, last_val_loss_;  // of the last epoch fit ran
    // Prefixes of the snapshots this object has written and not yet pruned, oldest first.
    // Checkpoints written through save() are not listed and so are not pruned.
    std::deque<std::string> kept_;
    std::mutex mutex_;  // held by fit, predict, save and load
};

// ----------------------------------------------------------------- Session

void collect_fetches(py::handle f, std::vector<Tensor>& out) {
    // Flattens nested fetches depth first. rebuild() walks the same structure and takes the values
    // by position, so the two must visit the entries in the same order and agree on what counts as
    // a leaf.
    pyext::RecursionGuard level(" while collecting the fetches");
    if (is_tensor(f)) out.push_back(unwrap(f));
    else if (py::hasattr(f, "_as_tensor")) out.push_back(to_tensor(f));
    else if (py::isinstance<py::dict>(f))
        for (auto [k, v] : py::reinterpret_borrow<py::dict>(f)) collect_fetches(v, out);
    else if (py::isinstance<py::list>(f) || py::isinstance<py::tuple>(f))
        for (auto v : f) collect_fetches(v, out);
    else
        throw py::type_error("cannot fetch " + std::string(py::repr(f)) + ": fetch tensors, or lists, tuples and dicts of them");
}

py::object array_of(const torch::Tensor& t) {
    // Detaching drops the tie to autograd, and the memcpy below gives the array its own memory. A
    // fetched variable thus keeps its value when training later changes the weights in place.
    torch::Tensor c = t.detach().contiguous();
    py::array_t<float> a(std::vector<py::ssize_t>(c.sizes().begin(), c.sizes().end()));
    std::memcpy(a.mutable_data(), c.data_ptr<float>(), c.numel() * sizeof(float));
    return std::move(a);
}

// The counterpart of collect_fetches: puts the flat values back into the shape of the fetches.
// `next` is a reference shared by all levels of the recursion, so a nested list continues where
// its neighbour stopped.
py::object rebuild(py::handle f, const std::vector<torch::Tensor>& values, size_t& next) {
    pyext::RecursionGuard level(" while arranging the fetched values");
    // A tensor fetched twice was also collected twice, so each occurrence takes a value of its
    // own.
    if (is_tensor(f) || py::hasattr(f, "_as_tensor")) return array_of(values[next++]);
    if (py::isinstance<py::dict>(f)) {
        py::dict out;
        for (auto [k, v] : py::reinterpret_borrow<py::dict>(f)) out[k] = rebuild(v, values, next);
        return std::move(out);
    }
    // What is left here is a list or a tuple, because collect_fetches has already refused anything
    // else.
    py::list parts;
    for (auto v : f) parts.append(rebuild(v, values, next));
    if (py::isinstance<py::list>(f)) return std::move(parts);
    // A named tuple's constructor takes its fields as separate arguments, while a plain tuple is
    // built from one sequence.
    if (py::hasattr(f, "_fields")) return py::type::of(f)(*parts);
    return py::tuple(parts);
}

struct Session {
    GraphPtr graph;
    py::object run(py::object fetches, py::object feed_dict) {
        pyext::LongCall call;
        std::vector<Tensor> wanted;
        collect_fetches(fetches, wanted);
        Feeds feeds;
        if (!feed_dict.is_none())
            for (auto [k, v] : feed_dict.cast<py::dict>()) {
                // A key that is not a tensor is looked up through the graph's Python method
                // get_tensor_by_name.
                Tensor t = is_tensor(k) ? unwrap(k)
                                        : py::cast(graph).attr("get_tensor_by_name")(k).cast<Tensor>();
                // Feeds are keyed by the operation's position in its graph. A tensor from another
                // graph could share its id with an unrelated operation here and silently replace
                // that one's value.
                if (t.graph != graph) throw py::value_error("fed tensor " + t.name() + " is not in this session's graph");
                // The key may be any output in the graph, not just a placeholder; the fed value
                // then stands in for the computed one.
                feeds[std::make_pair(t.op->id, t.index)] = feed_value(t, v);
            }
        torch::NoGradGuard no_grad;
        auto values = evaluate(*graph, wanted, feeds);
        size_t next = 0;
        return rebuild(fetches, values, next);
    }
};

}  // namespace

void register_model(py::module_ m) {
    // The arguments n_units, batch_size, n_epoch and the like arrive as plain Python objects and
    // are converted by index_value inside the functions.
    m.def("fully_connected", &fully_connected, py::arg("incoming"), py::arg("n_units"), py::arg("activation") = "linear",
          py::arg("bias") = true, py::arg("weights_init") = "truncated_normal", py::arg("regularizer") = py::none(),
          py::arg("trainable") = true, py::arg("reuse") = false, py::arg("scope") = py::none(),
          py::arg("name") = "FullyConnected",
          "A dense layer (W, b) in variable scope `scope` (or a unique `name`); reuse=True shares them.");

    py::class_<TrainOp>(m, "TrainOp", "The training record a regression head files in its graph.")
        .def_property_readonly("loss", [](const TrainOp& t) { return t.loss; })
        .def_property_readonly("optimizer", [](const TrainOp& t) { return t.optimizer; })
        .def_property_readonly("learning_rate", [](const TrainOp& t) { return t.learning_rate; })
        .def_property_readonly("batch_size", [](const TrainOp& t) { return t.batch_size; });

    // The default None for `loss` does not pass the callable check in regression(), so callers
    // have to supply one.
    m.def("regression", &regression, py::arg("incoming"), py::arg("placeholder") = "default",
          py::arg("optimizer") = "adam", py::arg("loss") = py::none(), py::arg("metric") = "default",
          py::arg("learning_rate") = 0.001, py::arg("batch_size") = py::int_(64), py::arg("shuffle_batches") = true,
          py::arg("trainable_vars") = py::none(), py::arg("name") = py::none(),
          "Regression head: calls `loss(incoming, targets)` once and files Adam training of it.");

    py::class_<DNN>(m, "DNN", "Trainable model object of a network with a regression head.")
        .def(py::init<py::object, double, int, py::object, py::object, py::object>(), py::arg("network"),
             py::arg("clip_gradients") = 5.0, py::arg("tensorboard_verbose") = 0,
             py::arg("tensorboard_dir") = "/tmp/tflearn_logs/", py::arg("checkpoint_path") = py::none(),
             py::arg("max_checkpoints") = py::none())
        .def("fit", &DNN::fit, py::arg("X_inputs"), py::arg("Y_targets") = py::none(), py::arg("n_epoch") = py::int_(10),
             py::arg("validation_set") = py::none(), py::arg("show_metric") = false, py::arg("batch_size") = py::none(),
             py::arg("shuffle") = py::none(), py::arg("snapshot_epoch") = true, py::arg("run_id") = py::none())
        .def("save", [](DNN& d, py::object file) { d.save(path_argument(file, "model_file")); }, py::arg("model_file"))
        .def("load", [](DNN& d, py::object file, bool weights_only) { d.load(path_argument(file, "model_file"), weights_only); },
             py::arg("model_file"), py::arg("weights_only") = false)
        .def("predict", &DNN::predict, py::arg("X"))
        .def_property_readonly("training_step", &DNN::step)
        .def_property_readonly("loss", &DNN::loss, "The last epoch's mean training loss (None before any epoch).")
        .def_property_readonly("val_loss", &DNN::val_loss, "The last epoch's validation loss (None without one).")
        .def_property_readonly("graph", &DNN::graph)
        .def_property_readonly("checkpoint_path", &DNN::checkpoint_path)
        .def_property_readonly("tensorboard_dir", &DNN::tensorboard_dir)
        .def_property_readonly("tensorboard_verbose", &DNN::tensorboard_verbose)
        .def_property_readonly("max_checkpoints", &DNN::max_checkpoints)
        .def_property_readonly("checkpoints", [](const DNN& d) { return std::vector<std::string>(d.kept().begin(), d.kept().end()); });

    py::class_<Session>(m, "Session", "Runs tensors of a graph with a feed.")
        .def(py::init([](py::object graph) {
            // None is resolved once, at construction. Changing the default graph afterwards does
            // not move an existing session.
            return Session{graph.is_none() ? default_graph() : graph.cast<GraphPtr>()};
        }), py::arg("graph") = py::none())
        .def_property_readonly("graph", [](const Session& s) { return s.graph; })
        .def("run", &Session::run, py::arg("fetches"), py::arg("feed_dict") = py::none())
        .def("close", [](Session&) {})
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Session&, py::args) { return false; });

    // For tests against an independent implementation: the gradients of a
    // scalar tensor with respect to variables, through the evaluator that
    // training uses (zeros for a variable it does not reach).
    m.def("_gradients", [](const Tensor& loss, const std::vector<Tensor>& variables, py::object feed_dict) {
        pyext::LongCall call;
        Feeds feeds;
        if (!feed_dict.is_none())
            for (auto [k, v] : feed_dict.cast<py::dict>()) {
                Tensor t = unwrap(k);
                feeds[std::make_pair(t.op->id, t.index)] = feed_value(t, v);
            }
        std::vector<torch::Tensor> params;
        for (const Tensor& v : variables) {
            // Autograd raises for an input that does not require gradients; the check comes first
            // so that the message can name the variable.
            if (v.op->type != "VariableV2" || !v.op->value.requires_grad())
                throw py::value_error(v.name() + " is not a trainable variable");
            params.push_back(v.op->value);
        }
        // No NoGradGuard here, unlike in Session.run: the forward pass must be recorded for the
        // gradients below. It runs with the GIL held, as in train_step.
        torch::Tensor value = evaluate(*loss.graph, {loss}, feeds)[0];
        std::vector<torch::Tensor> grads;
        {
            // The inner block ends the release of the GIL before the Python list is built.
            pyext::WithoutGil no_gil;
            grads = torch::autograd::grad({value}, params, {}, false, false, true);
        }
        py::list out;
        for (size_t i = 0; i < grads.size(); ++i)
            out.append(array_of(grads[i].defined() ? grads[i] : torch::zeros_like(params[i])));
        return out;
    }, py::arg("loss"), py::arg("variables"), py::arg("feed_dict") = py::none());

    m.def("list_variables", [](py::object prefix) {
        py::list variables;
        // Each entry becomes a pair such as ("fc1/W", (4, 2)), with the shape as a tuple of Python
        // integers.
        for (const auto& [name, dims] : checkpoint_variables(path_argument(prefix, "prefix"))) {
            py::tuple shape(dims.size());
            for (size_t i = 0; i < dims.size(); ++i) shape[i] = py::int_(dims[i]);
            variables.append(py::make_tuple(name, shape));
        }
        return variables;
    }, py::arg("prefix"),
       "The (name, shape) of each variable of the checkpoint under `prefix`, read from its index without its "
       "values; FileNotFoundError when the index is missing, ValueError when it is damaged or of another format.");

    m.def("import_meta_graph", [](py::object prefix) {
        std::string base = path_argument(prefix, "prefix");
        // Accepts the .meta file as well as the bare prefix: "run/model-120.meta" becomes
        // "run/model-120". A path that is nothing but ".meta" is left alone, since cutting it
        // would leave an empty prefix.
        if (base.size() > 5 && base.compare(base.size() - 5, 5, ".meta") == 0) base.resize(base.size() - 5);
        return import_meta_graph(base);
    }, py::arg("prefix"),
       "Rebuilds the graph a checkpoint's .meta describes, with the trained values of its .index and data "
       "file; FileNotFoundError when those are missing.");
}

}  // namespace graph
}  // namespace corvane_nn
