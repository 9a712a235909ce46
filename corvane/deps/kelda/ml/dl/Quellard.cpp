// A scikit-style estimator that trains the LSTM forecasting network on
// fixed-length windows of a time series and forecasts the series
// recursively, one step per network call, feeding each forecast back in.
//
// The window cutter, the network class and the series builder are looked up
// in the module namespace when a method runs, so callers can patch them.
#include <pyext.h>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;

namespace {

// Samples in one label window and forecast per network call.
const py::ssize_t kPredictionLength = 1;

// The windows of `ts` resampled at the estimator's rate: the list of records
// (anchor, label samples, feature samples) the window cutter yields.
py::object cut_windows(Arguments& a, py::handle self, py::handle ts) {
    py::object sr = self.attr("sampling_rate");
    py::object L = self.attr("seq_len");
    py::int_ P(kPredictionLength), one(1), zero(0);
    py::object ts_resampled = ts.attr("resample")(sr, self.attr("interpolator"));
    return a.global("feature_vector")
        .attr("prepare_predictions")(
            py::arg("data_time_series") = ts_resampled, py::arg("left_delta") = sr * (L - one),
            py::arg("right_delta") = sr,
            py::arg("label_range") = py::make_tuple(sr * (L - P) + one, sr * L),
            py::arg("feature_range") = py::make_tuple(zero, sr * (L - one)));
}

bool has_length(py::handle sequence, py::handle length) {
    return py::int_(py::len(sequence)).equal(length);
}

// float32 array of the chosen element of the chosen records, shaped
// (-1, steps, num_feats).
py::object stack_samples(Arguments& a, py::handle self, const py::list& samples,
                         py::handle steps) {
    py::object np = a.global("np");
    return np.attr("asarray")(samples)
        .attr("astype")(np.attr("float32"))
        .attr("reshape")(-1, steps, self.attr("num_feats"));
}

// The feature windows of every record with a full label window and a full
// feature window, and those labels, in record order.
std::pair<py::object, py::object> training_windows(Arguments& a, py::handle self, py::handle ts) {
    py::object records = cut_windows(a, self, ts);
    py::object L = self.attr("seq_len");
    py::int_ P(kPredictionLength);
    py::list features, labels;
    for (py::handle f : records)
        if (has_length(f[py::int_(2)], L) && has_length(f[py::int_(1)], P))
            features.append(f[py::int_(2)]);
    py::object feature_array = stack_samples(a, self, features, L);
    for (py::handle f : records)
        if (has_length(f[py::int_(1)], P) && has_length(f[py::int_(2)], L))
            labels.append(f[py::int_(1)]);
    return {feature_array, stack_samples(a, self, labels, P)};
}

// Every full feature window, labelled or not: the last one ends with the
// series' last sample, which is where a forecast starts.
py::object forecast_windows(Arguments& a, py::handle self, py::handle ts) {
    py::object records = cut_windows(a, self, ts);
    py::object L = self.attr("seq_len");
    py::list features;
    for (py::handle f : records)
        if (has_length(f[py::int_(2)], L)) features.append(f[py::int_(2)]);
    return stack_samples(a, self, features, L);
}

// The newest forecast as an observation: (tick, last sample of entry 0).
py::tuple observation(py::handle tick, py::handle predictions) {
    return py::make_tuple(tick, predictions[py::int_(0)][py::int_(-1)].attr("tolist")());
}

}  // namespace

PYEXT_MODULE(Quellard, nullptr) {
    pyext::import_names(m, "sklearn.base", {"BaseEstimator"});
    m.attr("np") = py::module_::import("numpy");
    pyext::import_names(m, "corvane.siblings", {"feature_vector"});
    pyext::import_names(m, "corvane.siblings.network_config", {"Config"});
    pyext::import_names(m, "corvane.deps.kelda.ml.dl.pellomar", {"LSTMForecasting"});
    // `import corvane.siblings.time_series` binds the top-level package.
    py::module_::import("corvane.siblings.time_series");
    m.attr("corvane") = py::module_::import("corvane");

    pyext::ClassBuilder cls(m, "Quellard", py::make_tuple(m.attr("BaseEstimator")));

    cls.def("__init__",
            {arg("self"), arg("num_features"), arg("sampling_rate"), arg("interpolator"),
             arg("seq_len"), arg("config")},
            [](Arguments& a) {
                py::handle self = a[0];
                self.attr("sampling_rate") = a[2];
                self.attr("interpolator") = a[3];
                self.attr("seq_len") = a[4];
                self.attr("config") = a[5];
                self.attr("model") = py::none();
                // Stored under its parameter name so get_params, clone and
                // repr find it; `num_feats` reads and writes the same value.
                self.attr("num_features") = a[1];
                return py::none();
            });

    cls.def_property(
        "num_feats", [](Arguments& a) { return a[0].attr("num_features"); },
        [](Arguments& a) {
            a[0].attr("num_features") = a[1];
            return py::none();
        },
        "Number of values per sample; the same as num_features.");

    cls.def(
        "fit", {arg("self"), arg("ts")},
        [](Arguments& a) {
            py::handle self = a[0];
            auto [features, labels] = training_windows(a, self, a[1]);
            py::object forecaster = a.global("LSTMForecasting")(self.attr("config"));
            forecaster.attr("train")(features, labels, py::arg("batch_size") = 100,
                                     py::arg("epochs") = 5, py::arg("shuffle") = true);
            self.attr("model") = forecaster;
            return py::none();
        },
        "Trains a new network on every window of the time series ts. Returns None.");

    cls.def(
        "predict", {arg("self"), arg("ts"), arg("num_predictions")},
        [](Arguments& a) -> py::object {
            py::handle self = a[0], ts = a[1], num_predictions = a[2];
            py::object np = a.global("np");
            py::object sr = self.attr("sampling_rate");
            py::object L = self.attr("seq_len");

            py::object features = forecast_windows(a, self, ts);
            py::object last_tick = ts.attr("materialize")().attr("last")().attr("time_tick");
            py::object prediction_tt = last_tick + sr;
            py::object last_feature = features[py::int_(py::len(features)) - py::int_(1)]
                                          .attr("reshape")(-1, L, self.attr("num_feats"));
            py::object predictions = self.attr("model").attr("predict")(last_feature);

            py::object ts_builder =
                a.global("corvane").attr("siblings").attr("time_series").attr("builder")();
            ts_builder.attr("add")(observation(prediction_tt, predictions));

            // The network always sees the last L samples: the observed ones not
            // yet replaced by forecasts, then the newest forecasts.
            py::object newest = pyext::slice_from(py::int_(0) - L);
            for (py::handle i : a.global("range")(1, num_predictions)) {
                py::object observed_rest =
                    last_feature[py::make_tuple(
                        pyext::all_items(), pyext::slice_from(i))];
                py::object window = np.attr("concatenate")(
                    py::make_tuple(observed_rest, predictions[py::make_tuple(pyext::all_items(), newest)]),
                    py::arg("axis") = 1);
                py::object new_prediction = self.attr("model").attr("predict")(window);
                predictions = np.attr("append")(predictions, new_prediction, py::arg("axis") = 1);
                prediction_tt = prediction_tt + sr;
                ts_builder.attr("add")(observation(prediction_tt, predictions));
            }
            return ts_builder.attr("result")();
        },
        "Forecasts num_predictions steps (at least one) past the end of ts, one tick\n"
        "of sampling_rate apart, each from the last seq_len samples. Returns the\n"
        "forecast as a time series.");

    cls.create();
}
