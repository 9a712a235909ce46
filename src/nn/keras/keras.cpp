// Python face of the model interface: the layer classes, Sequential, its
// training history and load_model, in the submodule `_nn.keras`. Arrays
// cross as NumPy float32; training and prediction run without the
// interpreter lock, one call at a time per network.
#include "keras/keras.h"

#include "arrays.h"
#include "file_io.h"
#include "model_lock.h"
#include "keras/layers.h"
#include "keras/saving.h"
#include "keras/sequential.h"

#include "gil.h"
#include "objects.h"

#include <pybind11/stl.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string_view>
#include <type_traits>

namespace py = pybind11;
using namespace pybind11::literals;

namespace corvane_nn {

namespace {

using keras::Layer;
using keras::Shape;

// Used by fit when batch_size is None; predict and evaluate pass their own default to
// batch_size_from.
constexpr int64_t default_batch_size = 32;
// Prediction and evaluation take no gradient steps, so larger batches only
// make them faster; the bound keeps memory in check for long inputs.
constexpr int64_t default_inference_batch_size = 1024;
// This name and the next serve two purposes: saved networks are rebuilt by importing these
// modules, and register_keras stamps them on the classes as `__module__`. Both modules must
// therefore export the classes under their registered names.
constexpr const char* layers_module = "corvane.nn.keras.layers";
constexpr const char* models_module = "corvane.nn.keras.models";
// saved_form writes the format and version into the architecture, and network_from_saved_form
// accepts only exact matches. Changing either one makes earlier saved files and pickles fail to
// load.
constexpr const char* architecture_format = "corvane.nn.keras";
constexpr int architecture_version = 1;

// ---- arrays ---------------------------------------------------------------

torch::Tensor to_tensor(const py::handle& value, const char* what) {
    // `what` names the argument, so that a message can say which of several arrays was at fault.
    return tensor_from_array(value, what);
}

py::array to_numpy(const torch::Tensor& tensor) { return array_from_tensor(tensor); }

// The shape of one sample, which is the tensor's shape without its first axis: x of shape (100,
// 24, 3) gives {24, 3}. The tensor must have at least one axis, since begin() + 1 would otherwise
// run past the end; check_samples or the scalar test in conform_targets comes first.
Shape sample_shape(const torch::Tensor& x) { return Shape(x.sizes().begin() + 1, x.sizes().end()); }

void check_samples(const torch::Tensor& x, const char* what) {
    // A plain vector of shape (100,) is refused while (100, 1) passes, so the sample shape handed
    // to build has at least one axis. The number of samples is not looked at here; fit and
    // evaluate refuse zero samples themselves.
    if (x.dim() < 2)
        throw py::value_error(std::string(what) +
                              " must have a samples axis and at least one more axis, got shape " +
                              keras::shape_text(Shape(x.sizes().begin(), x.sizes().end())));
}

// The targets in the network's output shape; a vector of one target per
// sample fits an output of one unit.
torch::Tensor conform_targets(const torch::Tensor& x, const torch::Tensor& y, const Shape& output) {
    // The scalar test has to come first, because size(0) of a tensor without axes throws an error
    // of its own. The message repeats the test for the same reason.
    if (y.dim() == 0 || y.size(0) != x.size(0))
        throw py::value_error("x and y must hold the same number of samples, got " +
                              std::to_string(x.size(0)) + " and " +
                              (y.dim() == 0 ? std::string("a scalar") : std::to_string(y.size(0))));
    // A one-dimensional y has the empty sample shape, so targets for a one-unit output normally
    // reach the next line instead of matching here.
    if (sample_shape(y) == output) return y;
    // With 100 samples and output {1}, y goes from (100,) to (100, 1). The added axis matters:
    // elementwise arithmetic between (100, 1) and (100,) would broadcast to (100, 100) and compare
    // each prediction with every target.
    if (y.dim() == 1 && output == Shape{1}) return y.unsqueeze(1);
    throw py::value_error("y has samples of shape " + keras::shape_text(sample_shape(y)) +
                          " but the network's output samples have shape " +
                          keras::shape_text(output));
}

// Integer arguments are taken the way Python's operator.index takes them (a
// float raises TypeError); one too large for C++ raises OverflowError naming it.

int64_t batch_size_from(const py::object& value, int64_t default_size = default_batch_size) {
    // None means the caller left the choice open, so the default depends on the operation: 32 for
    // fit, 1024 where the caller passes default_inference_batch_size. An explicit 0 is an error
    // and does not select the default.
    if (value.is_none()) return default_size;
    int64_t size = pyext::index_value(value, "batch_size");
    if (size <= 0) throw py::value_error("batch_size must be positive, got " + std::to_string(size));
    return size;
}

// Reduces Python's `verbose` to 0 (silent) or 1 (print). None is silent, 'auto' prints, and a
// nonzero integer prints, so 2 gives the same output as 1.
int verbosity_from(const py::object& value) {
    if (value.is_none()) return 0;
    if (py::isinstance<py::str>(value)) {
        // Text has to be handled before index_value, which takes integers. Only the exact word
        // 'auto' is accepted; the string '1' is refused.
        if (value.cast<std::string>() == "auto") return 1;
        throw py::value_error("verbose must be 0, 1, 2 or 'auto'");
    }
    return pyext::index_value(value, "verbose") != 0 ? 1 : 0;
}

std::string format_metrics(double loss, const std::optional<double>& accuracy) {
    std::ostringstream line;
    line.precision(4);
    line << std::fixed << "loss: " << loss;
    if (accuracy) line << " - accuracy: " << *accuracy;
    return line.str();
}

// ---- layers ---------------------------------------------------------------

std::string activation_name(const py::object& activation) {
    // None, the default of Dense, becomes an empty name and is passed on to the layer's
    // constructor in that form. Names are not checked against a list here.
    if (activation.is_none()) return "";
    if (!py::isinstance<py::str>(activation))
        throw py::type_error("activation must be a name such as 'linear', 'sigmoid' or 'softmax'");
    return activation.cast<std::string>();
}

Shape shape_from(const py::object& value, const char* what) {
    // A Python string is itself a sequence, so it needs its own test to get this message. A bare
    // integer is refused too: Reshape(6) has to be written Reshape((6,)). Lists pass as well as
    // tuples, which the saved form depends on because JSON has no tuples.
    if (py::isinstance<py::str>(value) || !py::isinstance<py::sequence>(value))
        throw py::type_error(std::string(what) + " must be a tuple of integers");
    Shape shape;
    for (const py::handle& entry : value) shape.push_back(pyext::index_value(entry, what));
    return shape;
}

// The reverse of shape_from: {2, 3} becomes the Python tuple (2, 3).
py::tuple shape_tuple(const Shape& shape) {
    py::tuple result(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) result[i] = shape[i];
    return result;
}

// Lists the arrays in the order of layer.weights(). set_layer_weights walks the same order, so a
// list obtained here can be given back unchanged.
py::list layer_weights(Layer& layer) {
    py::list result;
    for (const keras::NamedWeight& weight : layer.weights()) result.append(to_numpy(*weight.tensor));
    return result;
}

// Takes this layer's share of a flat list that covers several layers. `position` is read and
// advanced, so the next call continues where this one stopped: after a layer with three weights it
// goes from 0 to 3, and the next layer starts at given[3].
void set_layer_weights(Layer& layer, size_t& position, const py::list& given) {
    for (const keras::NamedWeight& weight : layer.weights()) {
        if (position >= given.size())
            throw py::value_error("too few weight arrays: the network has more weights");
        torch::Tensor value = to_tensor(given[position++], "weight");
        // Shapes must be equal axis by axis. Without this test copy_ would broadcast a smaller
        // array, filling a (4, 8) weight from an (8,) array without complaint.
        if (value.sizes() != weight.tensor->sizes())
            throw py::value_error(layer.class_name() + " weight '" + weight.name +
                                  "' has shape " +
                                  keras::shape_text(Shape(weight.tensor->sizes().begin(),
                                                          weight.tensor->sizes().end())) +
                                  ", got " +
                                  keras::shape_text(Shape(value.sizes().begin(), value.sizes().end())));
        // Weights that require gradients are leaf tensors, and PyTorch refuses to change those in
        // place while gradients are being recorded. Copying into the existing tensor, rather than
        // replacing it, keeps other references to the weight valid.
        torch::NoGradGuard no_grad;
        weight.tensor->copy_(value);
    }
}

void set_weights_checked(const std::vector<Layer*>& layers, const py::object& weights) {
    // Converting to a list first lets the caller pass a tuple or a generator, and means the input
    // is iterated only once even though it is counted before it is used.
    py::list given(weights);
    // The total is compared before anything is copied, so a list of the wrong length leaves the
    // weights untouched. Layers that hold no weights add nothing; if none of them has weights,
    // only an empty list is accepted.
    size_t expected = 0;
    for (Layer* layer : layers) expected += layer->weights().size();
    if (given.size() != expected)
        throw py::value_error("expected " + std::to_string(expected) + " weight arrays, got " +
                              std::to_string(given.size()));
    // One counter is shared by all the layers, because `given` is a single flat list in layer
    // order.
    size_t position = 0;
    for (Layer* layer : layers) set_layer_weights(*layer, position, given);
}

// Describes a layer by its constructor arguments. For the other classes the keys are exactly the
// Python keyword names, because layer_from_config calls the class with this dictionary as
// keywords; renaming a key or a constructor argument breaks that round trip. A layer that matches
// none of the casts gets an empty dictionary.
py::dict layer_config(const Layer& layer) {
    py::dict config;
    if (auto* lstm = dynamic_cast<const keras::LSTM*>(&layer)) {
        config["units"] = lstm->units();
        config["dropout"] = lstm->dropout();
        config["recurrent_dropout"] = lstm->recurrent_dropout();
        config["return_sequences"] = lstm->return_sequences();
    } else if (auto* bidirectional = dynamic_cast<const keras::Bidirectional*>(&layer)) {
        // The wrapped LSTM is stored as a complete entry with class_name and config, the same form
        // as an entry in the network's layer list, so layer_from_config can read it by calling
        // itself.
        py::dict inner;
        inner["class_name"] = "LSTM";
        inner["config"] = layer_config(*bidirectional->layer());
        config["layer"] = inner;
    } else if (auto* dense = dynamic_cast<const keras::Dense*>(&layer)) {
        config["units"] = dense->units();
        config["activation"] = dense->activation();
    } else if (auto* reshape = dynamic_cast<const keras::Reshape*>(&layer)) {
        // A list holds the shape in the form JSON gives back; shape_from accepts it when the layer
        // is rebuilt.
        config["target_shape"] = py::list(shape_tuple(reshape->target_shape()));
    } else if (auto* activation = dynamic_cast<const keras::Activation*>(&layer)) {
        config["activation"] = activation->activation();
    }
    return config;
}

// Builds the repr from layer_config, so a setting added there shows up here too. A config with
// units 6 and activation 'linear' reads <Dense units=6 activation='linear'>.
std::string layer_repr(const Layer& layer) {
    py::dict config = layer_config(layer);
    if (auto* bidirectional = dynamic_cast<const keras::Bidirectional*>(&layer))
        return "<Bidirectional layer=" + layer_repr(*bidirectional->layer()) + ">";
    // Replaces the list from layer_config with a tuple, so the text shows target_shape=(2, 3), as
    // the user would write it.
    if (auto* reshape = dynamic_cast<const keras::Reshape*>(&layer))
        config["target_shape"] = shape_tuple(reshape->target_shape());
    std::string text = "<" + layer.class_name();
    // Python dictionaries keep insertion order, so the settings appear in the order layer_config
    // added them. Taking each value's repr puts quotes around strings.
    for (auto item : config)
        text += " " + item.first.cast<std::string>() + "=" + py::repr(item.second).cast<std::string>();
    return text + ">";
}

// ---- Sequential -------------------------------------------------------------

// The network and the Python layer objects given to it, kept so that
// `layers` hands back the very objects that were added.
struct PySequential {
    // Holds the layers through shared pointers, together with the compile settings and the mutex
    // that lock_network takes.
    keras::Sequential model;
    // Runs parallel to the model's own layers: entry i is the Python object of layer i. add_layer
    // is the only place that appends, and it extends both.
    std::vector<py::object> layer_objects;
};

// The lock lasts as long as the returned object, so callers must keep it in a local variable; a
// discarded result would unlock at once. The mutex belongs to one network, so different networks
// do not hold each other up.
std::unique_lock<std::mutex> lock_network(keras::Sequential& model) {
    return lock_model(model.mutex());
}

void add_layer(PySequential& self, const py::object& layer) {
    if (layer.is_none() || !py::isinstance<Layer>(layer))
        throw py::type_error("The added layer must be an instance of class Layer. Received: " +
                             py::repr(layer).cast<std::string>() + " of type " +
                             py::repr(py::type::of(layer)).cast<std::string>());
    // The type test above needs no lock, but the two appends belong together under one.
    auto lock = lock_network(self.model);
    // The shared pointer makes the network and the Python object owners of the same layer, so
    // weights trained in the network are visible through the object the user still holds. The
    // model goes first: if its add throws, layer_objects is unchanged and the two stay in step.
    self.model.add(layer.cast<std::shared_ptr<Layer>>());
    self.layer_objects.push_back(layer);
}

// The pointers are borrowed from the model's shared pointers and are valid only while the model
// keeps those layers. Use the result at once, with the network locked or not yet visible to other
// threads.
std::vector<Layer*> layer_pointers(PySequential& self) {
    std::vector<Layer*> result;
    for (const auto& layer : self.model.layers()) result.push_back(layer.get());
    return result;
}

struct History {
    // Maps each metric name to its list of values, one per epoch. Both members are Python objects,
    // so a History may be created, copied or destroyed only while holding the interpreter lock.
    py::dict history;
    // Epoch numbers counted from 0, whereas the printed lines count from 1.
    py::list epoch;
};

History fit(PySequential& self, const py::object& x_value, const py::object& y_value,
            const py::object& batch_size_value, const py::object& epochs_value,
            const py::object& verbose_value, bool shuffle) {
    pyext::LongCall call;
    // Arguments are converted and checked before the network is locked, so a bad argument fails at
    // once instead of waiting for another thread's training to end.
    torch::Tensor x = to_tensor(x_value, "x");
    torch::Tensor y = to_tensor(y_value, "y");
    check_samples(x, "x");
    if (x.size(0) == 0) throw py::value_error("cannot fit on zero samples");
    check_finite_training_data(x, "x");
    check_finite_training_data(y, "y");
    int64_t epochs = pyext::index_value(epochs_value, "epochs");
    if (epochs < 0) throw py::value_error("epochs must not be negative");
    int64_t batch_size = batch_size_from(batch_size_value);
    int verbose = verbosity_from(verbose_value);
    // Held until fit returns, across all epochs. Another call that locks this network waits for
    // the whole training, not just for the current epoch.
    auto lock = lock_network(self.model);
    if (!self.model.compilation())
        throw py::value_error("the network must be compiled before fit: call compile() first");
    // build takes the shape of one sample and returns the network's output shape, so the targets
    // can be checked only after it. For x of shape (100, 24, 3) it receives {24, 3}. Because this
    // comes before the loop, fit with epochs=0 also builds the network and returns empty lists.
    y = conform_targets(x, y, self.model.build(sample_shape(x)));
    bool accuracy = self.model.compilation()->accuracy;

    History history;
    // These are handles to Python lists, and the dictionary refers to the same lists. Appending to
    // `losses` later therefore fills history.history["loss"] with no further assignment.
    py::list losses, accuracies;
    history.history["loss"] = losses;
    if (accuracy) history.history["accuracy"] = accuracies;
    for (int64_t epoch = 0; epoch < epochs; ++epoch) {
        auto started = std::chrono::steady_clock::now();
        // Declared outside the block so that the numbers are still there once the interpreter lock
        // is held again.
        keras::PassResult result;
        {
            // Only the numeric work runs without the interpreter lock. The block ends before the
            // appends and the print below, which touch Python objects; if train_epoch throws,
            // unwinding takes the lock back before the error reaches pybind11. The signal check is
            // passed as a callback because Python cannot handle Ctrl-C by itself while this C++
            // call runs.
            pyext::WithoutGil released;
            result = self.model.train_epoch(x, y, batch_size, shuffle,
                                            pyext::check_signals_without_gil);
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        history.epoch.append(epoch);
        losses.append(result.loss);
        if (accuracy) accuracies.append(result.accuracy);
        // The line is printed after the epoch has finished, so the batch count appears as both
        // done and total, such as 4/4. The time is cut to whole milliseconds: 1.2345 seconds
        // prints as 1234ms.
        if (verbose) {
            std::ostringstream line;
            line << "Epoch " << epoch + 1 << "/" << epochs << " - " << result.batches << "/"
                 << result.batches << " batches - " << int64_t(seconds * 1000) << "ms - "
                 << format_metrics(result.loss,
                                   accuracy ? std::optional<double>(result.accuracy) : std::nullopt);
            // Going through Python's print sends the text to sys.stdout, so redirected or notebook
            // output receives it. The flush shows each epoch as it ends rather than when a buffer
            // fills.
            py::print(line.str(), "flush"_a = true);
        }
    }
    return history;
}

// Needs no compile settings, unlike fit and evaluate, because no loss is computed. On a network
// that has seen no data yet it builds the layers first, so the result then comes from their
// initial weights.
py::array predict(PySequential& self, const py::object& x_value, const py::object& batch_size_value) {
    pyext::LongCall call;
    torch::Tensor x = to_tensor(x_value, "x");
    check_samples(x, "x");
    int64_t batch_size = batch_size_from(batch_size_value, default_inference_batch_size);
    auto lock = lock_network(self.model);
    // The returned output shape is not needed here; the call makes sure the weights exist for
    // samples of this shape before the forward pass.
    self.model.build(sample_shape(x));
    // Declared outside the block because the conversion to a NumPy array creates a Python object
    // and must wait until the interpreter lock is back.
    torch::Tensor prediction;
    {
        pyext::WithoutGil released;
        prediction = self.model.predict(x, batch_size, pyext::check_signals_without_gil);
    }
    return to_numpy(prediction);
}

// Takes the same steps as fit up to the prepared targets, then makes one pass instead of a loop
// over epochs. The compile settings are required because they name the loss and say whether
// accuracy is reported.
py::object evaluate(PySequential& self, const py::object& x_value, const py::object& y_value,
                    const py::object& batch_size_value, const py::object& verbose_value) {
    pyext::LongCall call;
    torch::Tensor x = to_tensor(x_value, "x");
    torch::Tensor y = to_tensor(y_value, "y");
    check_samples(x, "x");
    // A mean over no samples has no value, so this is refused before the network is locked.
    if (x.size(0) == 0) throw py::value_error("cannot evaluate on zero samples");
    int64_t batch_size = batch_size_from(batch_size_value, default_inference_batch_size);
    int verbose = verbosity_from(verbose_value);
    auto lock = lock_network(self.model);
    if (!self.model.compilation())
        throw py::value_error("the network must be compiled before evaluate: call compile() first");
    y = conform_targets(x, y, self.model.build(sample_shape(x)));
    keras::PassResult result;
    {
        pyext::WithoutGil released;
        result = self.model.evaluate(x, y, batch_size, pyext::check_signals_without_gil);
    }
    bool accuracy = self.model.compilation()->accuracy;
    if (verbose)
        py::print(format_metrics(result.loss, accuracy ? std::optional<double>(result.accuracy)
                                                       : std::nullopt),
                  "flush"_a = true);
    // The return type follows the compile settings and not the data: a list of two floats with the
    // accuracy metric, otherwise a single float.
    if (accuracy) return py::list(py::make_tuple(result.loss, result.accuracy));
    return py::float_(result.loss);
}

// ---- saving -----------------------------------------------------------------

// The saved form of a network: its architecture (layers, input shape, compile
// settings) as JSON text and its weights. `save` writes it to a file, and a
// copy or pickle carries it; Adam's moments are not part of it, so training a
// loaded or copied network starts them afresh. A network not built yet has
// the input shape null and no weights; `save` refuses one, copies carry it.
// Call with the network's lock held.
keras::ModelFile saved_form(PySequential& self) {
    py::list layers;
    keras::ModelFile file;
    // Goes by index because the index becomes part of each weight's saved name, which keeps two
    // layers of the same class apart. The weights are appended layer by layer, and
    // network_from_saved_form expects exactly this order.
    for (size_t i = 0; i < self.model.layers().size(); ++i) {
        Layer& layer = *self.model.layers()[i];
        py::dict entry;
        entry["class_name"] = layer.class_name();
        entry["config"] = layer_config(layer);
        layers.append(entry);
        // The clone is a snapshot with its own memory, and detach drops it from gradient tracking.
        // copy_network releases the network's lock before it uses these tensors, so without the
        // clone later training could change them during the copy.
        for (const keras::NamedWeight& weight : layer.weights())
            file.weights.emplace_back(keras::saved_weight_name(i, weight.name),
                                      weight.tensor->detach().clone());
    }
    py::dict architecture;
    architecture["format"] = architecture_format;
    architecture["version"] = architecture_version;
    // Null marks a network that is not built. The loader then leaves the new network unbuilt as
    // well and expects no weights.
    architecture["input_shape"] =
        self.model.built() ? py::object(py::list(shape_tuple(self.model.input_shape()))) : py::none();
    architecture["layers"] = layers;
    // Null here stands for a network that was never compiled. Otherwise the three settings are
    // stored under the keyword names of the Python compile method, which the loader calls with
    // them.
    if (const auto& compiled = self.model.compilation()) {
        py::dict compile;
        compile["optimizer"] = compiled->optimizer;
        compile["loss"] = compiled->loss;
        compile["metrics"] = compiled->metrics;
        architecture["compile"] = compile;
    } else {
        architecture["compile"] = py::none();
    }
    // Uses Python's json module, so callers must still hold the interpreter lock; save releases it
    // only after this form is complete.
    file.architecture = py::module_::import("json").attr("dumps")(architecture).cast<std::string>();
    return file;
}

void save(PySequential& self, const py::object& path_value) {
    // Resolved before the lock is taken, so an unusable path argument fails without waiting for a
    // running fit.
    std::string path = path_argument(path_value, "filepath");
    auto lock = lock_network(self.model);
    if (!self.model.built())
        throw py::value_error(
            "the network is not built yet (it is built on the first data it sees); "
            "fit or predict once before save");
    keras::ModelFile file = saved_form(self);
    // Everything that needs Python is finished, so other threads can run during the disk write.
    // Locals are destroyed in reverse order: the interpreter lock is taken back first, and the
    // network's lock is released last, after the file is written.
    pyext::WithoutGil released;
    keras::write_model_file(path, file);
}

// `source` names where a saved form came from, for the messages: a quoted
// path, or "the pickled data".
[[noreturn]] void bad_file(const std::string& source, const std::string& reason) {
    // Does not return, which lets field and layer_from_config end in a call to it without a return
    // value. The translator in register_keras turns this exception into a Python ValueError.
    throw keras::ModelFileError(source + " is not a usable saved network: " + reason);
}

// Reads a field of the architecture with the type expected, or fails with
// a clear message.
template <typename T>
T field(const py::dict& object, const char* key, const std::string& source) {
    // A missing key and a value of the wrong type get different messages. A null value counts as
    // present, and the caller decides what it means.
    if (!object.contains(key)) bad_file(source, std::string("missing '") + key + "'");
    py::object value = object[key];
    // A list or mapping must be one: casting would turn the text "accuracy"
    // into the list of its letters.
    if constexpr (std::is_base_of_v<py::object, T>) {
        // Applies when T is a Python type such as py::list or py::dict. With T = py::object any
        // value passes, null included, which is how the input shape is first tested for null.
        if (!py::isinstance<T>(value)) bad_file(source, std::string("'") + key + "' has the wrong type");
    }
    try {
        // For C++ types such as std::string, int or Shape the cast itself is the check. A shape
        // containing text, for instance, fails here and is reported under its key.
        return value.cast<T>();
    } catch (const py::cast_error&) {
        bad_file(source, std::string("'") + key + "' has the wrong type");
    }
}

py::object layer_from_config(const py::dict& entry, const std::string& source) {
    // The classes are looked up in the Python module and called like user code would call them, so
    // saved settings go through the same argument checks as hand-written ones.
    py::module_ layers = py::module_::import(layers_module);
    std::string class_name = field<std::string>(entry, "class_name", source);
    py::dict config = field<py::dict>(entry, "config", source);
    // The name comes from the saved data and is used below to look up an attribute of the module.
    // Only these five classes may get that far; a new layer class must be added here and in
    // layer_config.
    if (class_name != "Bidirectional" && class_name != "LSTM" && class_name != "Dense" &&
        class_name != "Reshape" && class_name != "Activation")
        bad_file(source, "unknown layer class '" + class_name + "'");
    try {
        // The constructor takes a layer object rather than plain settings, so the inner entry is
        // turned into a layer first. If that inner entry is bad, its ModelFileError is not a
        // Python error and passes the catch below with its own message intact.
        if (class_name == "Bidirectional")
            return layers.attr("Bidirectional")(layer_from_config(field<py::dict>(config, "layer", source), source));
        // Expands the saved settings into keyword arguments: {"units": 6, "activation": "linear"}
        // becomes Dense(units=6, activation="linear"). An unknown or missing keyword raises
        // TypeError in Python, which the catch turns into a message naming the class.
        return layers.attr(class_name.c_str())(**config);
    } catch (py::error_already_set& error) {
        bad_file(source, "bad settings for " + class_name + ": " + std::string(error.what()));
    }
}

// A new network from a saved form, every part checked against the others.
py::object network_from_saved_form(const keras::ModelFile& file, const std::string& source) {
    py::object parsed;
    try {
        // json.loads accepts bytes and decodes them itself, so text that cannot be decoded fails
        // inside this call and is reported the same way as a syntax error.
        parsed = py::module_::import("json").attr("loads")(py::bytes(file.architecture));
    } catch (py::error_already_set&) {
        bad_file(source, "the architecture is not valid JSON");
    }
    if (!py::isinstance<py::dict>(parsed)) bad_file(source, "the architecture is not an object");
    py::dict architecture = parsed;
    // The two are checked before any other field is read, so data in another format gets this
    // message and not one about a missing layer setting.
    if (field<std::string>(architecture, "format", source) != architecture_format ||
        field<int>(architecture, "version", source) != architecture_version)
        bad_file(source, "unknown architecture format");

    // Created through the Python module so that the caller receives an ordinary Sequential object.
    py::object network = py::module_::import(models_module).attr("Sequential")();
    // Refers to the C++ object inside `network`, so it is valid only while `network` is alive. The
    // new network is not yet known to any other thread, which is why the steps below work on it
    // without its lock.
    auto& self = network.cast<PySequential&>();
    for (const py::handle& entry : field<py::list>(architecture, "layers", source)) {
        if (!py::isinstance<py::dict>(entry)) bad_file(source, "a layer entry is not an object");
        // Uses the same path as Sequential.add, so the model's layers and the Python objects
        // behind `layers` are filled together.
        add_layer(self, layer_from_config(entry.cast<py::dict>(), source));
    }
    // Stays empty when the saved shape is null. `claimed` is then empty too, the weight count must
    // be 0, and the network is returned unbuilt.
    std::optional<Shape> input_shape;
    if (!field<py::object>(architecture, "input_shape", source).is_none())
        input_shape = field<Shape>(architecture, "input_shape", source);
    // The weights the architecture claims are checked against those the file
    // holds before the network is built, so a small file cannot make it
    // allocate and initialise a huge one.
    std::vector<keras::WeightShape> claimed;
    try {
        // Works out names and shapes from the input shape alone. Layers that do not fit together
        // make it throw, and the catch reports that as a fault of the saved data.
        if (input_shape) claimed = self.model.weight_shapes(*input_shape);
    } catch (const std::exception& error) {
        bad_file(source, std::string("the architecture does not build: ") + error.what());
    }
    // Equal counts also make file.weights[i] a valid index in the loop below, and in the copy
    // after the build.
    if (claimed.size() != file.weights.size())
        bad_file(source, "it holds " + std::to_string(file.weights.size()) +
                             " weight tensors, the architecture needs " +
                             std::to_string(claimed.size()));
    for (size_t i = 0; i < claimed.size(); ++i) {
        const auto& [name, values] = file.weights[i];
        // Names are compared by position, not looked up, so the same weights in a different order
        // are refused. This catches tensors that were swapped but happen to have equal shapes.
        if (name != claimed[i].name)
            bad_file(source, "weight '" + name + "' found where '" + claimed[i].name + "' belongs");
        Shape held(values.sizes().begin(), values.sizes().end());
        if (held != claimed[i].shape)
            bad_file(source, "weight '" + name + "' has shape " + keras::shape_text(held) +
                                 ", the architecture needs " + keras::shape_text(claimed[i].shape));
    }
    if (input_shape) {
        try {
            // Allocates the real weights with their initial values, which the copy below then
            // overwrites.
            self.model.build(*input_shape);
        } catch (const std::exception& error) {
            bad_file(source, std::string("the architecture does not build: ") + error.what());
        }
    }
    // The built weights may require gradients, and copying into them in place is allowed only
    // while recording is off.
    torch::NoGradGuard no_grad;
    // Counts through the flat weight list across all layers. It relies on the built layers listing
    // their weights in the order that weight_shapes claimed, since the checks above were made
    // against that list.
    size_t next = 0;
    for (Layer* layer : layer_pointers(self))
        for (const keras::NamedWeight& weight : layer->weights())
            weight.tensor->copy_(file.weights[next++].second);
    // An absent key is treated like null: the network is returned uncompiled, ready for predict
    // but not for fit or evaluate until compile is called.
    py::object compile = architecture.contains("compile") ? py::object(architecture["compile"])
                                                          : py::object(py::none());
    if (!compile.is_none()) {
        if (!py::isinstance<py::dict>(compile)) bad_file(source, "'compile' is not an object");
        py::dict settings = compile;
        try {
            // Calls the Python method so that optimizer, loss and metric names are checked as for
            // a user's own call. A rejected name comes back as a Python error and is reported
            // below; a missing setting has already thrown ModelFileError, which passes through.
            network.attr("compile")("optimizer"_a = field<std::string>(settings, "optimizer", source),
                                    "loss"_a = field<std::string>(settings, "loss", source),
                                    "metrics"_a = field<py::list>(settings, "metrics", source));
        } catch (py::error_already_set& error) {
            bad_file(source, "bad compile settings: " + std::string(error.what()));
        }
    }
    return network;
}

py::object load_model(const py::object& path_value) {
    std::string path = path_argument(path_value, "filepath");
    // The quoted path begins every message about this file, including those raised later while the
    // network is rebuilt.
    std::string source = "'" + shown_path(path) + "'";
    keras::ModelFile file;
    try {
        // The file is read without the interpreter lock. If reading throws, this guard is
        // destroyed before the catch block runs, so the lock is held again by then.
        pyext::WithoutGil released;
        file = keras::read_model_file(path);
    } catch (const keras::ModelFileError& error) {
        bad_file(source, error.what());
    }
    return network_from_saved_form(file, source);
}

// Copies and pickles go through the saved form, so a copy holds the same
// weights, layers and compile settings and predicts exactly as the original.
py::object copy_network(PySequential& self) {
    keras::ModelFile file;
    {
        // Held only for the snapshot. Building the new network runs Python code and can take a
        // while, and it works on cloned weights, so the original is free for other calls by then.
        auto lock = lock_network(self.model);
        file = saved_form(self);
    }
    return network_from_saved_form(file, "the copied network");
}

// Returns what `__reduce__` must give: a callable and the tuple of its arguments. Pickle stores
// the callable by module and name, so _network_from_pickle has to stay importable from the models
// module for old pickles to load.
py::object pickled_network(PySequential& self) {
    std::vector<unsigned char> bytes;
    {
        auto lock = lock_network(self.model);
        // The result is one self-contained block of bytes, so the lock can be released before any
        // pickle objects are made.
        bytes = keras::encode_model(saved_form(self));
    }
    py::object rebuild = py::module_::import(models_module).attr("_network_from_pickle");
    // The explicit length is needed because the encoded data is binary and may contain zero bytes,
    // where a plain C string would end.
    return py::make_tuple(rebuild, py::make_tuple(py::bytes(reinterpret_cast<const char*>(bytes.data()),
                                                            bytes.size())));
}

py::object network_from_pickle(const py::bytes& data) {
    // A view into the Python bytes object, with no copy made. It stays valid because the caller's
    // reference keeps `data` alive during the call.
    const std::string_view bytes = data;
    keras::ModelFile file;
    try {
        file = keras::decode_model(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    } catch (const keras::ModelFileError& error) {
        bad_file("the pickled data", error.what());
    }
    return network_from_saved_form(file, "the pickled data");
}

}  // namespace

// The order of registration matters to pybind11: Layer has to be registered before the classes
// that name it as their base.
void register_keras(py::module_ m) {
    py::module_ keras_module = m.def_submodule("keras", "The model interface of corvane.nn.");

    // Makes ModelFileError arrive in Python as ValueError. The translator is local to this
    // extension module. An exception of another type leaves the lambda again when rethrown, and
    // pybind11 then tries its next translator.
    py::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const keras::ModelFileError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    // Layers.
    py::class_<Layer, std::shared_ptr<Layer>>(keras_module, "Layer",
                                              "Base class of the model interface's layers.")
        .def_property_readonly("built", &Layer::built)
        .def("get_weights", [](Layer& self) { return layer_weights(self); },
             "The layer's weights as NumPy arrays (empty until built).")
        .def("set_weights",
             [](Layer& self, const py::object& weights) { set_weights_checked({&self}, weights); },
             py::arg("weights"), "Replaces the weights with arrays of the same shapes.")
        .def("__repr__", [](const Layer& self) { return layer_repr(self); });

    py::class_<keras::LSTM, Layer, std::shared_ptr<keras::LSTM>>(
        keras_module, "LSTM",
        "Long short-term memory layer over (samples, time steps, features).\n\n"
        "LSTM(32, dropout=0.1, return_sequences=True)")
        .def(py::init([](const py::object& units, double dropout, double recurrent_dropout,
                         bool return_sequences) {
                 // `units` arrives as a Python object and not as a C++ integer so that index_value
                 // can apply the integer rule and name the argument in its message.
                 return std::make_shared<keras::LSTM>(pyext::index_value(units, "units"), dropout,
                                                      recurrent_dropout, return_sequences);
             }),
             py::arg("units"), py::arg("dropout") = 0.0,
             py::arg("recurrent_dropout") = 0.0, py::arg("return_sequences") = false)
        .def_property_readonly("units", &keras::LSTM::units)
        .def_property_readonly("dropout", &keras::LSTM::dropout)
        .def_property_readonly("recurrent_dropout", &keras::LSTM::recurrent_dropout)
        .def_property_readonly("return_sequences", &keras::LSTM::return_sequences);

    py::class_<keras::Bidirectional, Layer, std::shared_ptr<keras::Bidirectional>>(
        keras_module, "Bidirectional",
        "Runs an LSTM forwards and backwards and joins the outputs.\n\n"
        "Bidirectional(LSTM(16))")
        .def(py::init([](const py::object& layer) {
                 // Refuses other layers, None and plain values before the cast, so the user sees
                 // what was passed instead of a conversion error.
                 if (!py::isinstance<keras::LSTM>(layer))
                     throw py::type_error("Bidirectional wraps an LSTM layer, got " +
                                          py::repr(layer).cast<std::string>());
                 // Shares ownership of the LSTM that was passed in, so it lives as long as either
                 // the wrapper or the Python object does.
                 return std::make_shared<keras::Bidirectional>(
                     layer.cast<std::shared_ptr<keras::LSTM>>());
             }),
             py::arg("layer"))
        .def_property_readonly("layer", &keras::Bidirectional::layer)
        .def_property_readonly("forward_layer", &keras::Bidirectional::forward_layer_ptr)
        .def_property_readonly("backward_layer", &keras::Bidirectional::backward_layer_ptr)
        .def_property_readonly("return_sequences", [](const keras::Bidirectional& self) {
            // Read from the wrapped LSTM; the binding keeps no separate setting that could
            // disagree with it.
            return self.layer()->return_sequences();
        });

    py::class_<keras::Dense, Layer, std::shared_ptr<keras::Dense>>(
        keras_module, "Dense",
        "Densely connected layer on the last axis.\n\nDense(6, activation='linear')")
        .def(py::init([](const py::object& units, const py::object& activation) {
                 return std::make_shared<keras::Dense>(pyext::index_value(units, "units"),
                                                       activation_name(activation));
             }),
             py::arg("units"), py::arg("activation") = py::none())
        .def_property_readonly("units", &keras::Dense::units)
        .def_property_readonly("activation", &keras::Dense::activation);

    py::class_<keras::Reshape, Layer, std::shared_ptr<keras::Reshape>>(
        keras_module, "Reshape", "Gives every sample a new shape.\n\nReshape((2, 3))")
        .def(py::init([](const py::object& target_shape) {
                 return std::make_shared<keras::Reshape>(shape_from(target_shape, "target_shape"));
             }),
             py::arg("target_shape"))
        .def_property_readonly("target_shape", [](const keras::Reshape& self) {
            // Handed out as a tuple, which matches how the argument is written and cannot be
            // changed in place by the caller.
            return shape_tuple(self.target_shape());
        });

    py::class_<keras::Activation, Layer, std::shared_ptr<keras::Activation>>(
        keras_module, "Activation", "Applies an activation.\n\nActivation('softmax')")
        .def(py::init([](const py::object& activation) {
                 return std::make_shared<keras::Activation>(activation_name(activation));
             }),
             py::arg("activation"))
        .def_property_readonly("activation", &keras::Activation::activation);

    py::class_<History>(keras_module, "History", "What fit recorded, epoch by epoch.")
        .def_readonly("history", &History::history)
        .def_readonly("epoch", &History::epoch)
        .def("__repr__", [](const History& self) {
            return "<History " + py::repr(self.history).cast<std::string>() + ">";
        })
        // Estimators keep their training history: it copies and pickles with them.
        .def(py::pickle(
            [](const History& self) { return py::make_tuple(self.history, self.epoch); },
            [](const py::tuple& state) {
                // The size is tested first because the two index accesses after it need both
                // entries. The types are tested so that a damaged pickle gives this message and
                // not a failed cast.
                if (state.size() != 2 || !py::isinstance<py::dict>(state[0]) ||
                    !py::isinstance<py::list>(state[1]))
                    throw py::value_error("a pickled History holds (history dict, epoch list)");
                return History{state[0].cast<py::dict>(), state[1].cast<py::list>()};
            }));

    py::class_<PySequential>(
        keras_module, "Sequential",
        "A network of layers applied in order, built on the first data it sees.\n\n"
        "model = Sequential(); model.add(LSTM(8)); model.add(Dense(1))\n"
        "model.compile(optimizer='adam', loss='mse'); model.fit(x, y, 32, 5)")
        .def(py::init([](const py::object& layers) {
                 // The unique pointer owns the network while layers are being added. If one of
                 // them is refused, the partly filled network is freed and the constructor raises.
                 auto self = std::make_unique<PySequential>();
                 if (!layers.is_none())
                     for (const py::handle& layer : layers)
                         add_layer(*self, py::reinterpret_borrow<py::object>(layer));
                 return self;
             }),
             py::arg("layers") = py::none())
        .def("add", &add_layer, py::arg("layer"), "Appends a layer.")
        .def_property_readonly("layers",
                               [](const PySequential& self) {
                                   // A new list on each access: appending to it does not add a
                                   // layer to the network. Its entries are the original objects,
                                   // so `model.layers[0]` is the layer that was passed to add.
                                   py::list result;
                                   for (const auto& layer : self.layer_objects) result.append(layer);
                                   return result;
                               })
        .def_property_readonly("built", [](const PySequential& self) { return self.model.built(); })
        .def(
            "compile",
            [](PySequential& self, const std::string& optimizer, const py::object& loss,
               const py::object& metrics) {
                // The loss defaults to None in the signature, so compile() without one ends here,
                // with a message that lists the choices, rather than in a generic argument error.
                if (loss.is_none() || !py::isinstance<py::str>(loss))
                    throw py::value_error(
                        "compile needs a loss: 'mse', 'binary_crossentropy' or "
                        "'categorical_crossentropy'");
                std::vector<std::string> names;
                if (!metrics.is_none()) {
                    // A string can be iterated, so 'accuracy' would otherwise be read as eight
                    // one-letter metric names.
                    if (py::isinstance<py::str>(metrics))
                        throw py::type_error("metrics must be a list of names, such as ['accuracy']");
                    for (const py::handle& name : metrics) {
                        if (!py::isinstance<py::str>(name))
                            throw py::type_error("metrics must be a list of names, such as ['accuracy']");
                        names.push_back(name.cast<std::string>());
                    }
                }
                // Names are resolved before the network is touched. If make_compilation throws,
                // the settings from an earlier compile stay in force.
                keras::Compilation compilation =
                    keras::make_compilation(optimizer, loss.cast<std::string>(), names);
                auto lock = lock_network(self.model);
                self.model.compile(std::move(compilation));
            },
            py::arg("optimizer") = "adam", py::arg("loss") = py::none(),
            py::arg("metrics") = py::none(), "Chooses the optimizer, the loss and the metrics.")
        .def_property_readonly("optimizer",
                               [](const PySequential& self) -> py::object {
                                   // Before compile, optimizer and loss read as None and metrics
                                   // as an empty list, so asking for them is not an error.
                                   if (!self.model.compilation()) return py::none();
                                   return py::str(self.model.compilation()->optimizer);
                               })
        .def_property_readonly("loss",
                               [](const PySequential& self) -> py::object {
                                   if (!self.model.compilation()) return py::none();
                                   return py::str(self.model.compilation()->loss);
                               })
        .def_property_readonly("metrics",
                               [](const PySequential& self) {
                                   py::list result;
                                   if (self.model.compilation())
                                       for (const auto& name : self.model.compilation()->metrics)
                                           result.append(name);
                                   return result;
                               })
        .def("fit", &fit, py::arg("x"), py::arg("y"), py::arg("batch_size") = py::none(),
             py::arg("epochs") = py::int_(1), py::arg("verbose") = py::str("auto"),
             py::arg("shuffle") = true,
             "Trains for `epochs` passes in mini-batches (32 samples unless given); prints one "
             "line per epoch unless verbose is 0. Returns a History.")
        .def("predict", &predict, py::arg("x"), py::arg("batch_size") = py::none(),
             "The network's output for x, as a float32 array, computed in batches (1024 "
             "samples unless given); any number of time steps.")
        .def("evaluate", &evaluate, py::arg("x"), py::arg("y"), py::arg("batch_size") = py::none(),
             py::arg("verbose") = py::str("auto"),
             "The loss on (x, y), or [loss, accuracy] when compiled with that metric.")
        .def("get_weights",
             [](PySequential& self) {
                 // One lock covers all the layers, so the arrays come from the same moment and not
                 // from different steps of a training running in another thread. The list is flat,
                 // in layer order, as set_weights expects it.
                 auto lock = lock_network(self.model);
                 py::list result;
                 for (Layer* layer : layer_pointers(self))
                     for (const py::handle& w : layer_weights(*layer)) result.append(w);
                 return result;
             })
        .def("set_weights",
             [](PySequential& self, const py::object& weights) {
                 // The count, the shape checks and the copying happen under one lock, so no
                 // training or prediction that takes the lock sees a mixture of old and new
                 // weights.
                 auto lock = lock_network(self.model);
                 set_weights_checked(layer_pointers(self), weights);
             },
             py::arg("weights"))
        .def("save", &save, py::arg("filepath"),
             "Writes the architecture, compile settings and weights to one file.")
        .def("__reduce__", &pickled_network,
             "Pickles the network as its saved form: architecture, compile settings and weights "
             "(not Adam's moments).")
        .def("__deepcopy__", [](PySequential& self, const py::object&) { return copy_network(self); },
             py::arg("memo"), "A new network with the same layers, compile settings and weights.");

    keras_module.def("load_model", &load_model, py::arg("filepath"),
                     "The network saved at `filepath`, compiled as it was when saved.");
    // Pickles call it through the models module's function of the same name.
    keras_module.def("_network_from_pickle", &network_from_pickle, py::arg("data"),
                     "The network a pickled Sequential carries.");

    // Without this the classes would carry the name of the extension submodule. Pickle finds a
    // class by its `__module__` and name, so pickled History objects refer to the models module,
    // and reprs of the classes show the public path.
    for (const char* name : {"Layer", "LSTM", "Bidirectional", "Dense", "Reshape", "Activation"})
        keras_module.attr(name).attr("__module__") = layers_module;
    for (const char* name : {"Sequential", "History"})
        keras_module.attr(name).attr("__module__") = models_module;
}

}  // namespace corvane_nn
