// The LSTM forecasting network: a sequential model built from a structure
// description (recurrent stack plus one of four heads), with thin wrappers
// for training, prediction, evaluation, saving and loading.
//
// Every library call goes through the module-level names `tf`, `layers` and
// `models`, read from the module namespace when a method runs, so callers can
// patch them; the builder reaches the layer factory through the module-level
// class, as a class statement's methods would.
#include <pyext.h>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;

namespace {

// A fresh metric list for each network, so no two networks share one.
py::list accuracy_only() {
    py::list metrics;
    metrics.append("accuracy");
    return metrics;
}

// Makes the Sequential network and returns it compiled, or raises ValueError
// for an unknown head.
py::object build_model(Arguments& a) {
    py::handle config = a[0];
    py::object model = a.global("tf").attr("keras").attr("Sequential")();
    // The factory is looked up through the module's class at every use.
    auto layer_factory = [&] { return a.global("LSTMForecasting").attr("__get_layer__"); };
    auto keras_layers = [&] { return a.global("tf").attr("keras").attr("layers"); };
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(config.attr("layers")));
    for (py::ssize_t i = 0; i < n - 1; ++i)
        model.attr("add")(layer_factory()(config.attr("layers")[py::int_(i)]));
    // An empty stack indexes -1 and fails there.
    model.attr("add")(layer_factory()(config.attr("layers")[py::int_(n - 1)], py::arg("last") = true));

    auto head_is = [&](const char* name) {
        return py::object(config.attr("prediction_type")).equal(py::str(name));
    };
    py::str adam("adam");
    if (head_is("ad")) {
        model.attr("add")(keras_layers().attr("Dense")(2, py::arg("activation") = "sigmoid"));
        model.attr("compile")(py::arg("optimizer") = adam, py::arg("loss") = "binary_crossentropy",
                              py::arg("metrics") = accuracy_only());
    } else if (head_is("classification")) {
        model.attr("add")(keras_layers().attr("Dense")(config.attr("num_classes"),
                                                     py::arg("activation") = "softmax"));
        model.attr("compile")(py::arg("optimizer") = adam,
                              py::arg("loss") = "categorical_crossentropy",
                              py::arg("metrics") = accuracy_only());
    } else if (head_is("value")) {
        py::object features = config.attr("num_features");
        py::object length = config.attr("prediction_length");
        model.attr("add")(
            keras_layers().attr("Dense")(features * length, py::arg("activation") = "linear"));
        model.attr("add")(keras_layers().attr("Reshape")(py::make_tuple(length, features)));
        model.attr("compile")(py::arg("optimizer") = adam, py::arg("loss") = "mse");
    } else if (head_is("distribution")) {
        py::object features = config.attr("num_features");
        py::object buckets = config.attr("distribution_buckets");
        py::object length = config.attr("prediction_length");
        model.attr("add")(keras_layers().attr("Dense")(features * buckets * length));
        model.attr("add")(
            keras_layers().attr("Reshape")(py::make_tuple(length, features, buckets)));
        model.attr("add")(keras_layers().attr("Activation")("softmax"));
        model.attr("compile")(py::arg("optimizer") = adam,
                              py::arg("loss") = "categorical_crossentropy");
    } else {
        pyext::raise(PyExc_ValueError,
                     "Please specify a valid prediction type (one of : {ad, value, distribution}");
    }
    return model;
}

// One recurrent layer from a layer description, or None for an unknown type.
py::object get_layer(Arguments& a) {
    py::handle layer = a[0], last = a[1];
    py::object dropout = py::float_(0.0);
    py::object recurrent_dropout = py::float_(0.0);
    py::object value = layer.attr("dropout");
    if (!value.is_none()) dropout = value;
    value = layer.attr("recurrent_dropout");
    if (!value.is_none()) recurrent_dropout = value;

    py::object type = layer.attr("type");
    const bool plain = type.equal(py::str("LSTM"));
    if (!plain && !type.equal(py::str("BidirectionalLSTM"))) return py::none();

    py::object keras_layers = a.global("tf").attr("keras").attr("layers");
    py::dict options;
    options["dropout"] = dropout;
    options["recurrent_dropout"] = recurrent_dropout;
    // Every layer but the last hands its whole sequence to the next one.
    if (!pyext::truthy(last)) options["return_sequences"] = true;
    py::object lstm = keras_layers.attr("LSTM")(layer.attr("units"), **options);
    if (plain) return lstm;
    return keras_layers.attr("Bidirectional")(lstm);
}

}  // namespace

PYEXT_MODULE(pellomar, "LSTM forecasting network over windows of a multivariate time series.") {
    m.attr("tf") = py::module_::import("corvane.nn");
    m.attr("layers") = py::module_::import("corvane.nn.keras.layers");
    m.attr("models") = py::module_::import("corvane.nn.keras.models");

    pyext::ClassBuilder cls(
        m, "LSTMForecasting", py::tuple(),
        "A recurrent forecasting network built from a structure description: a stack\n"
        "of LSTM or bidirectional LSTM layers and an \"ad\", \"classification\",\n"
        "\"value\" or \"distribution\" head. The compiled network is `model`.");

    cls.def("__init__", {arg("self"), arg("config")}, [](Arguments& a) {
        a[0].attr("model") = a[0].attr("__build_model__")(a[1]);
        return py::none();
    });

    cls.def_static("__build_model__", {arg("config")}, build_model,
                   "Builds and compiles the network that `config` describes.");

    cls.def_static("__get_layer__", {arg("layer"), arg("last", py::bool_(false))}, get_layer,
                   "One recurrent layer from a layer description; every layer but the\n"
                   "last returns sequences. None for an unknown layer type.");

    cls.def(
        "train",
        {arg("self"), arg("x"), arg("y"), arg("batch_size"), arg("epochs"),
         arg("shuffle", py::bool_(true))},
        [](Arguments& a) {
            a[0].attr("model").attr("fit")(a[1], a[2], a[3], a[4], py::arg("shuffle") = a[5]);
            return py::none();
        },
        "Trains the network further on windows x and labels y.");

    cls.def(
        "predict", {arg("self"), arg("x")},
        [](Arguments& a) { return a[0].attr("model").attr("predict")(a[1]); },
        "The network's output for a batch of windows x.");

    cls.def(
        "eval", {arg("self"), arg("x"), arg("y"), arg("batch_size")},
        [](Arguments& a) { return a[0].attr("model").attr("evaluate")(a[1], a[2], a[3]); },
        "The loss on (x, y), and the accuracy for the \"ad\" and \"classification\" heads.");

    cls.def(
        "save", {arg("self"), arg("path")},
        [](Arguments& a) {
            a[0].attr("model").attr("save")(a[1]);
            return py::none();
        },
        "Saves the network at `path`.");

    cls.def_static(
        "load", {arg("path")},
        [](Arguments& a) {
            return a.global("tf").attr("keras").attr("models").attr("load_model")(a[0]);
        },
        "The network saved at `path` (a plain network, not an LSTMForecasting).");

    cls.def(
        "get_model", {arg("self")}, [](Arguments& a) { return a[0].attr("model"); },
        "The compiled network itself.");

    cls.create();
}
