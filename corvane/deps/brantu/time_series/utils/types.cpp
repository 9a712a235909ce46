// Named choices for command lines: the forecasting stage graphs of tarnwell
// and the anomaly-detection options as enumerations, argument actions that
// turn an option's text (a member name) into the member, and the look-back
// window converter.
#include <pyext.h>

#include <utility>
#include <vector>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;

namespace {

// Python module that supplies the graph constants; the module body imports them from here by name
// before it builds the TarnwellType enumeration.
constexpr const char* kTarnwell = "corvane.deps.brantu.utils.tarnwell";

using Members = std::vector<std::pair<const char*, const char*>>;

// One Python enumeration whose members hold text. The order of the members matters, because Python
// iterates an Enum in definition order.
struct TextEnumeration {
    const char* name;
    Members members;  // (member name, value) in definition order
};

// The options match on the member name, so "DEEPAD" selects the member whose value is "DeepAD".
// Keep values distinct within one enumeration: Enum turns a repeated value into an alias, and
// iteration skips aliases, so an action could no longer find that name.
const std::vector<TextEnumeration> kTextEnumerations = {
    {"AnomalyAlgorithmType",
     {{"DEEPAD", "DeepAD"},
      {"WINDOWAD", "WindowAD"},
      {"PREDAD", "PredAD"},
      {"RELATIONSHIPAD", "RelationshipAD"},
      {"RECONSTRUCTAD", "ReconstructAD"}}},
    {"AnomalyScoringAlgorithmType",
     {{"IID", "iid"},
      {"CHISQUARE", "Chi-Square"},
      {"QSCORE", "Q-Score"},
      {"SLIDING_WINDOW", "Sliding-Window"},
      {"ADAPTIVE_SLIDING_WINDOW", "Adaptive-Sliding-Window"},
      {"CONTEXTUAL_ANOMALY", "Contextual-Anomaly"}}},
    {"AnomalyScoringPredictionType", {{"RECENT", "recent"}, {"BATCH", "batch"}, {"SLIDING", "sliding"}}},
    {"AnomalyExecutionModeType", {{"STREAM", "Stream"}, {"BATCH", "Batch"}}},
    {"WindowADAlgorithmType",
     {{"ISOLATION_FOREST", "IsolationForest"},
      {"NEAREST_NEIGHBOR", "NearestNeighbor"},
      {"NSA", "SyntheticRandomForestTrainer"},
      {"MIN_COV_DET", "MinCovDet"},
      {"ANOMALY_ENSEMBLER", "AnomalyEnsembler"}}},
    {"ReconstructADAlgorithmType",
     {{"DNN_AE", "DNN_AutoEncoder"},
      {"SEQ2SEQ", "Seq2seq_AutoEncoder"},
      {"CNN", "CNN_AutoEncoder"},
      {"DNN_VAE", "DNN_VariationalAutoEncoder"}}},
    {"RelationshipADAlgorithmType",
     {{"COVARIANCE", "Covariance"},
      {"GMM_L0", "GMM_L0"},
      {"GMM_L1", "GMM_L1"},
      {"MACHINE_TRANSLATION", "MachineTranslation"}}},
};

// TarnwellType member -> the tarnwell graph constant it holds.
const Members kGraphMembers = {
    {"STATS", "STATS_FORECAST_DAG"},
    {"STATS_MULTI_OUTPUT", "STATS_FORECAST_DAG_Multi_Output_DAG"},
    {"EXT_ML", "Extended_ML_Forecast_DAG"},
    {"BENCHMARK_ML", "BENCHMARK_ML_Forecaster_DAG"},
    {"BENCHMARK_ML_MULTI_OUTPUT", "BENCHMARK_ML_Forecaster_Multi_Output_DAG"},
    {"DL", "DL_FORECAST_DAG"},
    {"TS_DL", "TS_DL_FORECAST_DAG"},
    {"ML", "ML_FORECAST_DAG"},
};

// Action class -> the enumeration whose member names it accepts.
const std::vector<std::pair<const char*, const char*>> kActions = {
    {"AnomalyExecutionModeAction", "AnomalyExecutionModeType"},
    {"AnomalyAlgoAction", "AnomalyAlgorithmType"},
    {"DagAction", "TarnwellType"},
    {"AnomalyScoringAlgoAction", "AnomalyScoringAlgorithmType"},
    {"PredTypeAction", "AnomalyScoringPredictionType"},
    {"AnomalyEstimatorAction", "WindowADAlgorithmType"},
};

// The exception class is looked up by name when the error is raised, so the module must have
// imported ArgumentTypeError. The message becomes the exception's single argument.
[[noreturn]] void refuse(const Arguments& a, py::str message) {
    pyext::raise_with(a.global("ArgumentTypeError"), py::make_tuple(message));
}

// "12" -> 12, 7.9 -> 7, "auto" -> "auto" itself; anything else is refused.
py::object lookback_win_type(Arguments& a) {
    py::handle x = a[0];
    try {
        // An exact int comes back as the same object. A bool is a subclass and fails this check,
        // so True goes through int() and becomes 1.
        if (PyLong_CheckExact(x.ptr())) return py::reinterpret_borrow<py::object>(x);
        // Text must be a whole number: "7.9" raises ValueError here and is then refused, although
        // the float 7.9 is truncated to 7.
        return a.global("int")(x);
    } catch (py::error_already_set& conversion_error) {
        // KeyboardInterrupt and SystemExit don't derive from Exception, so they pass through
        // unchanged.
        if (!conversion_error.matches(PyExc_Exception)) throw;
        // Raised while the conversion error is handled, so it becomes the context.
        pyext::HandlingException handling(conversion_error.value());
        // The comparison yields 1, 0 or -1, the last meaning that it raised. It is case-sensitive,
        // so "Auto" is refused.
        int is_auto = PyObject_RichCompareBool(x.ptr(), py::str("auto").ptr(), Py_EQ);
        if (is_auto < 0) throw py::error_already_set();
        if (is_auto == 1) return py::reinterpret_borrow<py::object>(x);
        refuse(a, py::str("Lookback window should either be 'auto' or an integer."));
    }
}

// __call__(self, parser, args, values, option_string=None) of an action:
// stores on args the member of `enumeration` whose name equals `values`.
pyext::Implementation store_member_named(const char* enumeration) {
    // The lambda keeps only the pointer, which stays valid because the names passed in are string
    // literals from kActions.
    return [enumeration](Arguments& a) -> py::object {
        py::handle self = a[0], args = a[2], values = a[3];
        bool found = false;
        // The enumeration is fetched by name at each call, not when the action class is built.
        for (py::handle member : a.global(enumeration)) {
            // A failing comparison returns -1 and must be rethrown, or the pending Python error
            // would be lost.
            int equal = PyObject_RichCompareBool(member.attr("name").ptr(), values.ptr(), Py_EQ);
            if (equal < 0) throw py::error_already_set();
            if (equal == 1) {
                // The namespace receives the enumeration member itself, not its text value, under
                // the attribute name argparse keeps in dest.
                py::setattr(args, self.attr("dest"), member);
                found = true;
            }
        }
        // With no match, nothing has been set on args before the error is raised.
        if (!found) refuse(a, py::str("{} is not allowed.").format(values));
        return py::none();
    };
}

}  // namespace

PYEXT_MODULE(types, "Enumerations, argument actions and converters for command-line options.") {
    // These imports come first because the class bases below are read back from the module, and
    // the functions look up their exception class there at call time.
    pyext::import_names(m, "enum", {"Enum"});
    pyext::import_names(m, "argparse", {"ArgumentTypeError", "Action"});
    pyext::import_names(m, kTarnwell,
                        {"ML_FORECAST_DAG", "DL_FORECAST_DAG", "TS_DL_FORECAST_DAG", "STATS_FORECAST_DAG",
                         "STATS_FORECAST_DAG_Multi_Output_DAG", "Extended_ML_Forecast_DAG",
                         "BENCHMARK_ML_Forecaster_DAG", "BENCHMARK_ML_Forecaster_Multi_Output_DAG"});

    py::tuple enum_base = py::make_tuple(m.attr("Enum"));
    pyext::ClassBuilder tarnwell_type(m, "TarnwellType", enum_base);
    // Each value is the graph object itself, so constants that compare equal would collapse into
    // one member plus aliases.
    for (const auto& [member, constant] : kGraphMembers) tarnwell_type.attr(member, m.attr(constant));
    // Enum fixes its members when the class is created, so every attribute has to be added before
    // this call.
    tarnwell_type.create();

    for (const TextEnumeration& enumeration : kTextEnumerations) {
        pyext::ClassBuilder cls(m, enumeration.name, enum_base);
        for (const auto& [member, value] : enumeration.members) cls.attr(member, py::str(value));
        cls.create();
    }

    pyext::def(m, "lookback_win_type", {arg("x")},
               "Converts a look-back window option to an integer; keeps the word 'auto'.",
               lookback_win_type);

    py::tuple action_base = py::make_tuple(m.attr("Action"));
    for (const auto& [action, enumeration] : kActions) {
        pyext::ClassBuilder cls(m, action, action_base);
        // Overrides argparse.Action's own __call__, which only raises NotImplementedError. The
        // signature follows the order in which argparse passes its arguments.
        cls.def("__call__",
                {arg("self"), arg("parser"), arg("args"), arg("values"), arg("option_string", py::none())},
                store_member_named(enumeration));
        cls.create();
    }
}
