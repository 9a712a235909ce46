// Catalogue of ready-made forecasting pipelines as stage graphs: a list of
// stages in pipeline order, each a list of alternative (entry name,
// unfitted estimator) pairs. A caller picks one entry per stage.
//
// Builders look up every class, RANDOM_STATE and the optional-package flags
// in the module namespace at each call, so rebinding one of them changes what
// later calls build; the graph constants keep what they got at load.
#include <pyext.h>

#include <initializer_list>
#include <vector>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;

namespace {

// Where the sibling classes live.
constexpr const char* kPassThroughModule = "corvane.siblings.noop";
// Imported only when the tf_installed probe has succeeded; the other sibling modules named here
// are imported unconditionally.
constexpr const char* kDeepRegressorModule = "corvane.siblings.deep_regressors";
constexpr const char* kValueTransformerModule = "corvane.siblings.value_transformers";
constexpr const char* kWindowTransformerModule = "corvane.siblings.window_transformers";
constexpr const char* kArimaModule = "corvane.siblings.arima_model";
constexpr const char* kMeanModelModule = "corvane.siblings.mean_model";
constexpr const char* kMT2RModule = "corvane.siblings.mt2r_forecaster";
constexpr const char* kSarimaModule = "corvane.siblings.sarima_model";
constexpr const char* kT2RModule = "corvane.siblings.t2r_forecaster";
constexpr const char* kZeroModelModule = "corvane.siblings.zero_model";

// What a constructor receives. Deep-learning regressors get placeholder
// dimensions that a Forecaster's fit replaces; the length of the placeholder
// tells it whether a sample is a feature vector or time steps by features.
enum class Args {
    // The default of EntrySpec: the class is called without arguments.
    None,
    RandomState,   // random_state = the module's current RANDOM_STATE
    SeedZero,      // random_state = 0
    DeepFlat,      // input_dimension = (1,), output_dimension = 1, verbose = 0
    DeepSequence,  // input_dimension = (1, 1), output_dimension = 1, verbose = 0
};

// Pure data: it names a class but holds no object, so the tables below can exist before any Python
// class is bound. The class is looked up when construct runs. The default for args lets a spec be
// written with two names alone.
struct EntrySpec {
    const char* entry_name;
    const char* class_name;
    Args args = Args::None;
};

// By class name, for entries named after their class.
EntrySpec plain(const char* class_name, Args args = Args::None) { return {class_name, class_name, args}; }

// Shared by both deep-learning cases, which differ only in the length of the tuple: (1,) stands
// for a feature vector, (1, 1) for time steps by features.
py::object deep_placeholder(py::object cls, py::tuple input_dimension) {
    return cls(py::arg("input_dimension") = input_dimension, py::arg("output_dimension") = 1,
               py::arg("verbose") = 0);
}

// Turns a spec into a new, unfitted estimator. Every call constructs again, so two graphs built
// from the same table do not share estimators.
py::object construct(const Arguments& a, const EntrySpec& spec) {
    py::object cls = a.global(spec.class_name);
    switch (spec.args) {
        case Args::RandomState:
            // Read at call time, so a later rebinding of RANDOM_STATE reaches graphs built
            // afterwards. SeedZero entries ignore that value.
            return cls(py::arg("random_state") = a.global("RANDOM_STATE"));
        case Args::SeedZero:
            return cls(py::arg("random_state") = 0);
        case Args::DeepFlat:
            return deep_placeholder(cls, py::make_tuple(1));
        case Args::DeepSequence:
            return deep_placeholder(cls, py::make_tuple(1, 1));
        case Args::None:
            break;
    }
    return cls();
}

// The name comes first and the estimator second, the same order as the steps of a scikit-learn
// pipeline.
py::tuple entry(const char* entry_name, py::object estimator) {
    return py::make_tuple(py::str(entry_name), std::move(estimator));
}

// Adds to the caller's list in the order of the specs. Builders use it to put extra entries after
// a shared table, or a shared table after a special first entry.
void append_entries(py::list& stage, const Arguments& a, const std::vector<EntrySpec>& specs) {
    for (const EntrySpec& spec : specs) stage.append(entry(spec.entry_name, construct(a, spec)));
}

py::list stage_of(const Arguments& a, const std::vector<EntrySpec>& specs) {
    py::list stage;
    append_entries(stage, a, specs);
    return stage;
}

// Each stage is appended as one nested list and not spliced in. A stage without entries therefore
// stays as an empty list, and the stages after it keep their positions.
py::list graph_of(std::initializer_list<py::list> stages) {
    py::list graph;
    for (const py::list& stage : stages) graph.append(stage);
    return graph;
}

// ---- stage contents ----------------------------------------------------------

const std::vector<EntrySpec> kValueTransformers = {
    plain("Log"), plain("Reciprocal"), plain("Anscombe"), plain("Sqrt"), plain("Fisher"),
    plain("MeanDivision"), plain("MeanSubtraction"), plain("MeanDivisionLog"), plain("MeanSubtractionLog"),
};

// Listed under a name other than its class: callers see "SkipTransformer" and receive a NoOp
// instance. The extended and the benchmarked graphs put it first in their transformer stage.
const EntrySpec kSkipTransformer = {"SkipTransformer", "NoOp"};

// Second stage of the plain ML graph and of the DL graph. A change here alters both.
const std::vector<EntrySpec> kFlattenAndFeatures = {
    plain("Flatten"), plain("WaveletFeatures"), plain("FFTFeatures"),
    plain("SummaryStatistics"), plain("AdvancedSummaryStatistics"), plain("HigherOrderStatistics"),
};

// Window stage of the extended, benchmarked and fast graphs.
const std::vector<EntrySpec> kFlatteners = {
    plain("Flatten"), plain("NormalizedFlatten"), plain("DifferenceFlatten"),
    plain("DifferenceNormalizedFlatten"), plain("LocalizedFlatten"),
};

// The regressors that the extended and the fast graphs begin with.
const std::vector<EntrySpec> kGeneralRegressors = {
    plain("LinearRegression"),
    plain("DecisionTreeRegressor", Args::RandomState),
    plain("MLPRegressor", Args::RandomState),
    plain("LinearSVR", Args::RandomState),
    plain("HuberRegressor"),
};

// The seeded models use a fixed 0 instead of RANDOM_STATE, so rebinding that name does not change
// the benchmark candidates.
const std::vector<EntrySpec> kBenchmarkedModels = {
    plain("LinearRegression"),
    plain("LinearSVR", Args::SeedZero),
    plain("HuberRegressor"),
    plain("RandomForestRegressor", Args::SeedZero),
};

// ---- builders ------------------------------------------------------------------

py::object ml_forecaster_dag(Arguments& a) {
    // Nine transformers, six window features and two models give 9 * 6 * 2 = 108 possible
    // pipelines.
    py::list function_transformers = stage_of(a, kValueTransformers);
    py::list data_transformers = stage_of(a, kFlattenAndFeatures);
    py::list models = stage_of(a, {plain("LinearRegression"),
                                   plain("DecisionTreeRegressor", Args::RandomState)});
    return graph_of({function_transformers, data_transformers, models});
}

py::object extended_ml_forecaster_dag(Arguments& a) {
    // The skip entry comes first, followed by the nine shared transformers, so this stage has ten
    // alternatives.
    py::list function_transformers = stage_of(a, {kSkipTransformer});
    append_entries(function_transformers, a, kValueTransformers);
    py::list data_transformers = stage_of(a, kFlatteners);
    py::list models = stage_of(a, kGeneralRegressors);
    // Follows the five general regressors, making seven models; the optional packages below can
    // raise that to nine.
    append_entries(models, a, {plain("RandomForestRegressor", Args::RandomState),
                               plain("GradientBoostingRegressor", Args::RandomState)});
    // The flag has to be tested before the lookup, because XGBRegressor is bound in the module
    // only when its probe succeeded.
    if (pyext::truthy(a.global("xgboost_installed")))
        models.append(entry("xgboost", a.global("XGBRegressor")()));
    if (pyext::truthy(a.global("lgbm_installed"))) {
        // lgb is bound as a whole module, so the class is fetched from it here. Unlike the xgboost
        // entry, this one receives the module's seed.
        py::object regressor_class = a.global("lgb").attr("LGBMRegressor");
        models.append(entry("lightGBM", regressor_class(py::arg("random_state") = a.global("RANDOM_STATE"))));
    }
    return graph_of({function_transformers, data_transformers, models});
}

py::object benchmarked_ml_forecaster_dag(Arguments& a) {
    py::list function_transformers = stage_of(a, {
        kSkipTransformer, plain("Log"), plain("Reciprocal"), plain("Sqrt"),
        plain("MeanDivision"), plain("MeanSubtraction"), plain("MeanDivisionLog"),
    });
    py::list data_transformers = stage_of(a, kFlatteners);
    py::list models;
    // Argument 0 is multi_output. When it is true, each model is wrapped in scikit-learn's
    // MultiOutputRegressor, which fits one copy per target column. The entry keeps the name of the
    // inner model, so callers find the same four names in both forms.
    if (pyext::truthy(a[0])) {
        for (const EntrySpec& spec : kBenchmarkedModels) {
            py::object wrapper = a.global("MultiOutputRegressor");
            models.append(entry(spec.entry_name, wrapper(construct(a, spec))));
        }
    } else {
        append_entries(models, a, kBenchmarkedModels);
    }
    return graph_of({function_transformers, data_transformers, models});
}

// This graph has two stages, with no transformer stage in front. Code that picks stages by index
// finds the window stage at 0 here, but at 1 in the other ML graphs.
py::object fast_ml_forecaster_dag(Arguments& a) {
    py::list data_transformers = stage_of(a, kFlatteners);
    py::list models = stage_of(a, kGeneralRegressors);
    append_entries(models, a, {plain("GradientBoostingRegressor", Args::RandomState)});
    return graph_of({data_transformers, models});
}

py::object dl_forecaster_dag(Arguments& a) {
    py::list function_transformers = stage_of(a, {
        plain("Log"), plain("Reciprocal"), plain("Sqrt"), plain("Fisher"),
        plain("MeanDivision"), plain("MeanDivisionLog"), plain("MeanSubtractionLog"),
        {"MinMaxScaler", "TSMinMaxScaler"},
    });
    py::list data_transformers = stage_of(a, kFlattenAndFeatures);
    // A stage of its own between the features and the models, which makes this a graph of four
    // stages.
    py::list normalizers = stage_of(a, {plain("MinMaxXYScaler")});
    py::list models;
    // Without the deep-learning layer the model stage stays empty but is still part of the graph.
    // The number of stages does not change, yet no complete pipeline can be picked from it.
    if (pyext::truthy(a.global("tf_installed")))
        append_entries(models, a, {plain("DNNRegressor", Args::DeepFlat),
                                   plain("DeepDNNRegressor", Args::DeepFlat)});
    return graph_of({function_transformers, data_transformers, normalizers, models});
}

py::object timeseries_dl_forecaster_dag(Arguments& a) {
    // The same class is listed as "MinMaxScaler" in the DL graph, while NoOp appears here under
    // its own name and not as "SkipTransformer".
    py::list data_preprocessor = stage_of(a, {{"MinMaxScaler", "TSMinMaxScaler"}, plain("NoOp")});
    py::list transformers = stage_of(a, {plain("TimeTensorTransformer")});
    py::list ts_models;
    // As in the DL graph, a false flag leaves an empty last stage. All six models get the
    // two-element placeholder (1, 1), unlike the DNN regressors, which get (1,).
    if (pyext::truthy(a.global("tf_installed")))
        append_entries(ts_models, a, {
            plain("SimpleLSTMRegressor", Args::DeepSequence),
            plain("DeepLSTMRegressor", Args::DeepSequence),
            plain("SimpleCNNRegressor", Args::DeepSequence),
            plain("DeepCNNRegressor", Args::DeepSequence),
            plain("WaveNetRegressor", Args::DeepSequence),
            plain("SeriesNetRegressor", Args::DeepSequence),
        });
    return graph_of({data_preprocessor, transformers, ts_models});
}

py::object stats_forecaster_dag(Arguments& a) {
    // The argument chooses between two disjoint lists of three models and does not extend one with
    // the other. Either way the graph has a single stage.
    py::list stats_dag = pyext::truthy(a[0])
        ? stage_of(a, {plain("MeanModel"), plain("MT2RForecaster"), plain("ZeroModel")})
        : stage_of(a, {plain("ARIMAModel"), plain("SARIMAModel"), plain("T2RForecaster")});
    return graph_of({stats_dag});
}

// The smallest graph: one stage holding one entry.
py::object debugging_dag(Arguments& a) {
    return graph_of({stage_of(a, {plain("ZeroModel")})});
}

// ---- optional packages ---------------------------------------------------------

// Sets `flag` False, runs `import_and_bind`, and sets `flag` True once it has
// succeeded. A failure of any kind (whatever the exception class) short of an
// interrupt or an exit is only logged: the entries that need the package are
// then left out.
template <class ImportAndBind>
void probe_optional_package(py::module_ m, const char* flag, const char* message,
                            ImportAndBind import_and_bind) {
    // Set first so that the flag exists even when the import fails; the builders read it without
    // checking that it is there.
    m.attr(flag) = false;
    try {
        import_and_bind();
    } catch (py::error_already_set& e) {
        // Rethrown unchanged, so an interrupt or an exit during a slow import still ends the load
        // instead of being logged as a missing package.
        if (pyext::is_interrupt_or_exit(e)) throw;
        m.attr("LOGGER").attr("error")(message);
        return;
    }
    // Reached only after the binding has succeeded, so a true flag means that the name it guards
    // was bound.
    m.attr(flag) = true;
}

constexpr const char* kNonTimeseriesDoc =
    "\n"
    "    This Dag is used for a) Timeseries Prediction Pipeline (Regression)\n"
    "    as non-timeseries models\n"
    "    ";

constexpr const char* kTimeseriesDoc =
    "\n"
    "    This Dag is used for a) Timeseries Prediction Pipeline (Regression)\n"
    "    as timeseries models\n"
    "    ";

}  // namespace

// The order matters: LOGGER before the probes that may log, the probes before the deep regressor
// import that depends on one of them, and all classes, RANDOM_STATE and the builder functions
// before the graph constants, which call those builders.
PYEXT_MODULE(tarnwell, "Forecasting pipeline catalogue: stage graphs of candidate estimators.") {
    pyext::import_names(m, "sklearn.tree", {"DecisionTreeRegressor"});
    pyext::import_names(m, "sklearn.ensemble", {"RandomForestRegressor", "GradientBoostingRegressor"});
    pyext::import_names(m, "sklearn.linear_model", {"LinearRegression", "HuberRegressor"});
    pyext::import_names(m, "sklearn.svm", {"LinearSVR"});
    pyext::import_names(m, "sklearn.neural_network", {"MLPRegressor"});
    pyext::import_names(m, "sklearn.multioutput", {"MultiOutputRegressor"});
    py::module_ logging = py::module_::import("logging");
    m.attr("logging") = logging;
    pyext::import_names(m, kPassThroughModule, {"NoOp"});

    // A failing probe reports through this attribute, so it must be bound before the first probe.
    m.attr("LOGGER") = logging.attr("getLogger")(m.attr("__name__"));

    probe_optional_package(m, "xgboost_installed",
                           "ImportError in tarnwell : xgboost is not installed ", [&] {
                               m.attr("XGBRegressor") = pyext::import_from("xgboost", "XGBRegressor");
                           });
    probe_optional_package(m, "lgbm_installed",
                           "ImportError in tarnwell : lightgbm is not installed ",
                           [&] { m.attr("lgb") = py::module_::import("lightgbm"); });
    // Our own deep-learning layer stands where the deep-learning package would.
    probe_optional_package(m, "tf_installed",
                           "ImportError in tarnwell : tensorflow is not installed ",
                           [&] { m.attr("tf") = py::module_::import("corvane.nn"); });

    // Outside the probe on purpose of order, since it needs the flag. An exception from this
    // import is not caught and stops the load, whereas a failing probe is only logged.
    if (pyext::truthy(m.attr("tf_installed")))
        pyext::import_names(m, kDeepRegressorModule,
                            {"DeepCNNRegressor", "DeepDNNRegressor", "DeepLSTMRegressor",
                             "DNNRegressor", "SeriesNetRegressor", "SimpleCNNRegressor",
                             "SimpleLSTMRegressor", "WaveNetRegressor"});

    pyext::import_names(m, kValueTransformerModule,
                        {"Anscombe", "Fisher", "Log", "MeanDivision", "MeanDivisionLog",
                         "MeanSubtraction", "MeanSubtractionLog", "Reciprocal", "Sqrt",
                         "TSMinMaxScaler", "MinMaxXYScaler"});
    pyext::import_names(m, kWindowTransformerModule,
                        {"AdvancedSummaryStatistics", "FFTFeatures", "Flatten",
                         "HigherOrderStatistics", "SummaryStatistics", "TimeTensorTransformer",
                         "WaveletFeatures", "NormalizedFlatten", "DifferenceFlatten",
                         "DifferenceNormalizedFlatten", "LocalizedFlatten"});
    pyext::import_names(m, kArimaModule, {"ARIMAModel"});
    pyext::import_names(m, kMeanModelModule, {"MeanModel"});
    pyext::import_names(m, kMT2RModule, {"MT2RForecaster"});
    pyext::import_names(m, kSarimaModule, {"SARIMAModel"});
    pyext::import_names(m, kT2RModule, {"T2RForecaster"});
    pyext::import_names(m, kZeroModelModule, {"ZeroModel"});

    // Needed by the build calls at the end of this function, which read it through construct.
    m.attr("RANDOM_STATE") = 42;

    // The Python names are plain strings that the build calls below repeat, so a change of
    // spelling has to be made in both places. The fast builder is spelled "forecaster", its
    // neighbours "forcaster".
    pyext::def(m, "get_ML_forcaster_dag", {}, kNonTimeseriesDoc, ml_forecaster_dag);
    pyext::def(m, "get_extended_ML_forcaster_dag", {}, kNonTimeseriesDoc, extended_ml_forecaster_dag);
    pyext::def(m, "get_benchmarked_ML_forcaster_dag", {arg("multi_output", py::bool_(false))},
               "\n"
               "    This Dag is used for a) Timeseries Prediction Pipeline (Regression)\n"
               "    as non-timeseries models\n"
               "\n"
               "    Parameters\n"
               "    ----------\n"
               "    multi_output : boolean\n"
               "        True if more than 1 target columns are present, otherwise False. "
               "Default is set to False.\n"
               "    ",
               benchmarked_ml_forecaster_dag);
    pyext::def(m, "get_fast_ML_forecaster_dag", {},
               "\n"
               "    This Dag is used for Timeseries Prediction Pipeline (Regression)\n"
               "    as non-timeseries models.\n"
               "    ",
               fast_ml_forecaster_dag);
    pyext::def(m, "get_DL_forcaster_dag", {}, kNonTimeseriesDoc, dl_forecaster_dag);
    pyext::def(m, "get_timeseries_DL_forcaster_dag", {}, kTimeseriesDoc, timeseries_dl_forecaster_dag);
    pyext::def(m, "get_stats_forcaster_dag", {arg("multi_output", py::bool_(false))}, kTimeseriesDoc,
               stats_forecaster_dag);
    pyext::def(m, "get_debugging_dag", {}, kTimeseriesDoc, debugging_dag);

    // Built once per process; every importer shares these very objects.
    auto build = [&](const char* constant, const char* builder, py::kwargs kwargs = py::kwargs()) {
        // Goes through the module attribute, just as a Python caller would. Empty kwargs leave
        // multi_output at its default of false. Since each constant comes from a call of its own,
        // no two constants share an estimator.
        m.attr(constant) = m.attr(builder)(**kwargs);
    };
    // Used for the two constants with Multi_Output in their names, which take the other branch of
    // a builder that is also called with its default.
    py::kwargs multi_output;
    multi_output["multi_output"] = true;
    build("ML_FORECAST_DAG", "get_ML_forcaster_dag");
    build("DL_FORECAST_DAG", "get_DL_forcaster_dag");
    build("TS_DL_FORECAST_DAG", "get_timeseries_DL_forcaster_dag");
    build("STATS_FORECAST_DAG", "get_stats_forcaster_dag");
    build("STATS_FORECAST_DAG_Multi_Output_DAG", "get_stats_forcaster_dag", multi_output);
    build("Extended_ML_Forecast_DAG", "get_extended_ML_forcaster_dag");
    build("FAST_ML_Forecast_DAG", "get_fast_ML_forecaster_dag");
    build("BENCHMARK_ML_Forecaster_DAG", "get_benchmarked_ML_forcaster_dag");
    build("BENCHMARK_ML_Forecaster_Multi_Output_DAG", "get_benchmarked_ML_forcaster_dag", multi_output);
    build("DEBUG_DAG", "get_debugging_dag");
}
