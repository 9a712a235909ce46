// The time-series forecasting pipeline `Forecaster`: transformer steps that may
// change X and y, then a final estimator. It pushes the time-series parameters
// into every step that declares them, keeps the last look-back rows of the
// training data, adds exogenous future rows, undoes target transformations and
// scores sliding forecasts.
//
// Every module-level name (numpy, the sibling services, LOGGER) is read from
// the module namespace when a method runs, so callers and tests may replace
// them. Methods call each other through the instance, as Python methods would,
// so a subclass may override any of them.
#include <pyext.h>

#include <string>
#include <tuple>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;
using pyext::attribute_or_null;
using pyext::is_instance;
using pyext::kwonly;
using pyext::truthy;
using pyext::unpack_pair;

namespace {

const char* const kHistoryNotStored = "Lookback information is not stored inside model";

// The names a step may declare, in the order they are pushed into it.
const char* const kStepParams[] = {"feature_columns", "target_columns", "lookback_win", "pred_win",
                                   "time_column",     "id_column",      "look_ahead_columns"};

bool equals_text(py::handle value, const char* text) { return value.equal(py::str(text)); }

// ---- which parameters a step declares ------------------------------------------

// The function under a method or classmethod read from a class or instance.
py::object function_of(py::handle method) {
    if (PyMethod_Check(method.ptr())) return py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(method.ptr()));
    return py::reinterpret_borrow<py::object>(method);
}

// Steps are asked many times whether `get_params()` has a key. scikit-learn's
// own get_params introspects the signature of the class's __init__ at every
// call, and its plain keys are exactly that constructor's parameter names;
// for a step that uses its get_params and _get_param_names unchanged, the
// names are read once per __init__ function and forgotten with it. Any other
// step is asked through its own get_params every time.
class ScikitParameterNames {
public:
    explicit ScikitParameterNames(py::handle base_estimator)
        : get_params_(function_of(base_estimator.attr("get_params"))),
          get_param_names_(function_of(base_estimator.attr("_get_param_names"))),
          by_init_(py::module_::import("weakref").attr("WeakKeyDictionary")()) {}

    // The constructor parameter names of `step`, or a null object when the
    // step answers get_params in a way of its own.
    py::object of(py::handle step) const {
        if (!bound_to(attribute_or_null(step, "get_params"), get_params_)) return py::object();
        py::object get_param_names = attribute_or_null(step, "_get_param_names");
        if (!bound_to(get_param_names, get_param_names_)) return py::object();
        py::handle cls = PyMethod_GET_SELF(get_param_names.ptr());
        py::object init = attribute_or_null(cls, "__init__");
        // Only a plain function is remembered (by identity, weakly); a step
        // with object's own or any other kind of constructor is simply asked.
        if (!init || !PyFunction_Check(init.ptr())) return py::object();
        py::object names = by_init_.attr("get")(init);
        if (names.is_none()) {
            names = py::reinterpret_steal<py::object>(PyFrozenSet_New(get_param_names().ptr()));
            if (!names) throw py::error_already_set();
            by_init_[init] = names;
        }
        return names;
    }

private:
    static bool bound_to(py::handle method, py::handle function) {
        return method && PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == function.ptr();
    }

    py::object get_params_;       // BaseEstimator.get_params
    py::object get_param_names_;  // the function under the classmethod BaseEstimator._get_param_names
    py::object by_init_;          // weakref.WeakKeyDictionary: __init__ -> frozenset of names
};

// Set up when the module loads; the module is never unloaded, so it is kept
// (and deliberately never destroyed, as that would run after the interpreter ends).
const ScikitParameterNames* scikit_parameter_names = nullptr;

// `name in step.get_params()` for plain parameter names (no "__"), for one
// step: a scikit-learn step answers from its remembered names, any other
// step through a fresh get_params() call per question.
class DeclaredParameters {
public:
    explicit DeclaredParameters(py::handle step) : step_(step), names_(scikit_parameter_names->of(step)) {}

    bool has(const char* name) const {
        return pyext::contains(names_ ? names_ : step_.attr("get_params")(), py::str(name));
    }

private:
    py::handle step_;
    py::object names_;
};

bool declares(py::handle step, const char* name) { return DeclaredParameters(step).has(name); }

// The value of X[rows, :] of a 2-D array.
py::object rows_all_columns(py::handle X, py::handle rows) {
    return X[py::make_tuple(rows, pyext::all_items())];
}

// The value of X[:, columns].
py::object all_rows_columns(py::handle X, py::handle columns) { return X[py::make_tuple(pyext::all_items(), columns)]; }

py::object column_count(py::handle matrix) { return matrix.attr("shape")[py::int_(1)]; }
py::object row_count(py::handle matrix) { return matrix.attr("shape")[py::int_(0)]; }

py::object final_step(py::handle self) {
    py::object steps = self.attr("steps");
    return steps[py::int_(-1)][py::int_(1)];
}

// `res` of a transformer: a tuple carries (X, y, ...), anything else is X.
void take_transformer_result(py::handle result, py::object& Xt, py::object& yt) {
    if (PyTuple_Check(result.ptr())) {
        py::object x = result[py::int_(0)];
        yt = result[py::int_(1)];
        Xt = std::move(x);
    } else {
        Xt = py::reinterpret_borrow<py::object>(result);
    }
}

py::object self_of(Arguments& a) { return py::reinterpret_borrow<py::object>(a[0]); }

// np.full((rows, columns), value)
py::object filled(Arguments& a, py::handle rows, py::handle columns, py::handle value) {
    return a.global("np").attr("full")(py::make_tuple(rows, columns), value);
}

// X with `pred_win` rows of 0.0 below it when pred_win > 0.
py::object append_zero_rows(Arguments& a, py::handle self, py::object X) {
    py::object pred_win = self.attr("pred_win");
    if (!(pred_win > py::int_(0))) return X;
    py::object zeros = filled(a, pred_win, column_count(X), py::float_(0.0));
    return a.global("np").attr("concatenate")(py::make_tuple(X, zeros));
}

// The rows that reach the transformers at prediction time, for a final step
// that needs history: stored history first, then the prediction-window rows
// that the type asks for. Any type other than "forecast", "rolling" and
// "training" is taken as "sliding" is: callers rely on that. With
// `use_exogenous`, a forecast's window carries the supporting features (or the
// stored look-ahead means) in the look-ahead columns instead of zeros.
py::object prepare_predict_rows(Arguments& a, py::handle self, py::object X, py::handle prediction_type,
                                bool use_exogenous, py::handle supporting_features) {
    if (truthy(self.attr("store_lookback_history")) && !equals_text(prediction_type, "training"))
        X = self.attr("_add_lookback_history_to_X")(X);
    if (equals_text(prediction_type, "forecast")) {
        py::object m = a.global("get_max_lookback")(self.attr("lookback_win"));
        py::object n = row_count(X);
        if (n - m < py::int_(0))
            pyext::raise(PyExc_Exception, "lookback window cannot be greater than the data-set size.");
        if (use_exogenous && py::len(self.attr("look_ahead_columns")) > 0) {
            py::object exogenous = supporting_features.is_none()
                                       ? py::object(self.attr("look_ahead_mean"))
                                       : py::reinterpret_borrow<py::object>(supporting_features);
            X = self.attr("_add_exogenous_to_X")(X, exogenous);
            py::object kept_from = row_count(X) - (m + self.attr("pred_win"));
            X = X[pyext::slice_from(kept_from)];
            X[a.global("pd").attr("isnull")(X)] = py::float_(0.0);
        } else {
            X = X[pyext::slice_from(n - m)];
            X = append_zero_rows(a, self, X);
        }
    } else if (equals_text(prediction_type, "rolling")) {
        X = append_zero_rows(a, self, X);
    }
    return X;
}

// (Xt, yt) := self._forward_data_transformation(X); returns Xt.
py::object forward_transform(py::handle self, py::handle X) {
    return unpack_pair(self.attr("_forward_data_transformation")(X)).first;
}

bool has_output_type(py::handle estimator) {
    return declares(estimator, "output_type");
}

// y.reshape(-1, len(target_columns)): one column per target.
py::object per_target(py::handle self, py::handle y) {
    return y.attr("reshape")(-1, py::len(self.attr("target_columns")));
}

// ---- fit-time pass helpers ---------------------------------------------------

// After a column-appending transformer at `step_pos`, the later transformer
// steps also address the appended columns c .. c+k-1, each with a look-back
// of one row.
void widen_later_steps(py::handle self, py::ssize_t step_pos, py::handle c_obj, py::handle k_obj) {
    py::object steps = self.attr("steps");
    py::object later = steps[pyext::slice_between(py::int_(step_pos + 1), py::int_(-1))];
    const py::ssize_t c = pyext::index_value(c_obj);
    const py::ssize_t k = pyext::index_value(k_obj);
    for (py::handle pair : later) {
        py::object step = pair[py::int_(1)];
        DeclaredParameters declared(step);
        if (!declared.has("feature_columns") || !declared.has("lookback_win")) continue;
        py::object fc = step.attr("feature_columns");
        py::ssize_t fc_len = py::len(fc);
        py::list widened = pyext::new_list(fc);  // the Forecaster's own list is never touched
        for (py::ssize_t column = c; column < c + k; ++column) widened.append(py::int_(column));
        step.attr("feature_columns") = widened;

        py::object lw = step.attr("lookback_win");
        py::list windows;
        if (PyList_Check(lw.ptr())) {
            windows = pyext::new_list(lw);
        } else {
            for (py::ssize_t i = 0; i < fc_len; ++i) windows.append(lw);
        }
        for (py::ssize_t i = 0; i < k; ++i) windows.append(py::int_(1));
        step.attr("lookback_win") = windows;
    }
}

// ---- the deep-learning adaptation of fit ---------------------------------------

bool needs_dimension_adaptation(Arguments& a, py::handle estimator) {
    py::object set_params = attribute_or_null(estimator, "set_params");
    if (!set_params || !PyCallable_Check(set_params.ptr())) return false;
    DeclaredParameters declared(estimator);
    if (!declared.has("input_dimension") || !declared.has("output_dimension")) return false;
    return truthy(a.global("check_model_type_is_dl")(estimator));
}

// Gives a deep-learning final estimator the input and output sizes of the
// transformed data; may reshape yt for a flattened output.
void adapt_dimensions(py::handle self, py::handle estimator, py::handle Xt, py::object& yt,
                      py::handle post_shape) {
    py::object in_dim = estimator.attr("get_params")()["input_dimension"];
    py::object new_in_dim = py::len(in_dim) > 1
                                ? py::object(py::make_tuple(post_shape[py::int_(1)], post_shape[py::int_(2)]))
                                : py::object(py::make_tuple(post_shape[py::int_(1)]));
    auto flat_size = [&] {
        return py::object(self.attr("pred_win")) * py::int_(py::len(self.attr("target_columns")));
    };
    py::object new_out_dim;
    if (declares(estimator, "output_type")) {
        if (equals_text(estimator.attr("get_params")()["output_type"], "flatten")) {
            new_out_dim = flat_size();
            yt = yt.attr("reshape")(row_count(Xt), new_out_dim);
        } else if (equals_text(estimator.attr("get_params")()["output_type"], "structured")) {
            new_out_dim = py::make_tuple(self.attr("pred_win"), py::len(self.attr("target_columns")));
        } else {
            pyext::raise(PyExc_Exception, "Output Dimension is not set properly");
        }
    } else {
        new_out_dim = flat_size();
    }
    estimator.attr("set_params")(py::arg("input_dimension") = new_in_dim);
    estimator.attr("set_params")(py::arg("output_dimension") = new_out_dim);
}

// ---- the inverse pass --------------------------------------------------------

// regroup_by_targets in one reshape and transpose, for a plain (not subclassed,
// not object-dtype, non-empty) ndarray with at least one whole block: a block
// transposed reverses all its axes, so the blocks stacked as (c, n, d1, ..)
// take the axes (0, last, .., 1). Returns a null object for any other y, which
// the block-by-block loop handles; the result is a fresh C-ordered array of
// the same dtype, as the loop's np.array of the flattened blocks would be.
py::object regroup_plain_array(py::handle np, py::handle y, py::ssize_t n, py::ssize_t blocks_count) {
    if (blocks_count < 1) return py::object();
    py::object ndarray = attribute_or_null(np, "ndarray");  // np may have been replaced
    if (!ndarray || Py_TYPE(y.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr())) return py::object();
    if (truthy(y.attr("dtype").attr("hasobject")) || !truthy(y.attr("size"))) return py::object();
    py::tuple shape = y.attr("shape");
    const py::ssize_t dims = static_cast<py::ssize_t>(shape.size());
    // One target and rows of one axis (a forecast's usual case): each block
    // is one row as it stands, so the result is a copy of y.
    if (n == 1 && dims == 2) return np.attr("array")(y);
    py::object whole = y[pyext::slice_between(py::int_(0), py::int_(blocks_count * n))];
    py::list stacked_shape;
    stacked_shape.append(py::int_(blocks_count));
    stacked_shape.append(py::int_(n));
    py::list axes;
    py::object row_size = py::int_(n);
    for (py::ssize_t d = 1; d < dims; ++d) {
        stacked_shape.append(shape[d]);
        row_size = row_size * shape[d];
    }
    axes.append(py::int_(0));
    for (py::ssize_t axis = dims; axis >= 1; --axis) axes.append(py::int_(axis));
    py::object stacked = whole.attr("reshape")(py::tuple(stacked_shape)).attr("transpose")(py::tuple(axes));
    return np.attr("array")(stacked.attr("reshape")(blocks_count, row_size));
}

// Regroups an inverted window array by blocks of n rows: row k lists, column
// by column, the n rows k*n .. k*n+n-1.
py::object regroup_by_targets(Arguments& a, py::handle y, py::ssize_t n) {
    // Rows after the last whole block are dropped; with no targets the block
    // count is a division by zero.
    if (n == 0) pyext::raise(PyExc_ZeroDivisionError, "float division");
    const py::ssize_t blocks_count = static_cast<py::ssize_t>(py::len(y)) / n;
    py::object np = a.global("np");
    if (py::object regrouped = regroup_plain_array(np, y, n, blocks_count)) return regrouped;
    py::list blocks;
    for (py::ssize_t k = 0; k < blocks_count; ++k) {
        py::object block = y[pyext::slice_between(py::int_(k * n), py::int_(k * n + n))];
        blocks.append(np.attr("transpose")(block).attr("flatten")());
    }
    return np.attr("array")(blocks);
}

}  // namespace

PYEXT_MODULE(_forecaster, "Time-series forecasting pipeline.") {
    m.attr("logging") = py::module_::import("logging");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    pyext::import_names(m, "sklearn.metrics", {"get_scorer"});
    pyext::import_names(m, "sklearn.pipeline", {"FeatureUnion", "Pipeline"});
    pyext::import_names(m, "corvane.siblings.value_transformers", {"DualTransformer", "XYScaler"});
    pyext::import_names(m, "corvane.siblings.column_transformer", {"TSColumnTransformer"});
    pyext::import_names(m, "corvane.siblings.window_transformers", {"TargetTransformer"});
    pyext::import_names(m, "corvane.siblings.forecaster_base", {"StateSpaceEstimator"});
    pyext::import_names(m, "corvane.siblings.estimator_utils", {"check_model_type_is_dl"});
    pyext::import_names(m, "corvane.siblings.ts_utils", {"get_max_lookback"});
    m.attr("LOGGER") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    scikit_parameter_names = new ScikitParameterNames(pyext::import_from("sklearn.base", "BaseEstimator"));

    pyext::ClassBuilder cls(
        m, "Forecaster", py::make_tuple(m.attr("Pipeline")),
        "Time-series forecasting pipeline: transformer steps followed by a final estimator.\n\n"
        "The time-series parameters (feature_columns, target_columns, lookback_win, pred_win,\n"
        "time_column, id_column, look_ahead_columns) are pushed into every step that declares\n"
        "them. With store_lookback_history set, fit keeps the last look-back rows of the\n"
        "training data so that predict() can forecast the next pred_win rows without data.");

    // Made once with the class, as a `def` line's defaults are, and shared by
    // every instance built without these arguments.
    py::object default_scoring = m.attr("get_scorer")("neg_mean_absolute_error");
    py::list default_look_ahead_columns;

    cls.def("__init__",
            {arg("self"), arg("steps"), kwonly("feature_columns", py::none()),
             kwonly("target_columns", py::none()), kwonly("time_column", py::none()),
             kwonly("id_column", py::none()), kwonly("lookback_win", py::none()),
             kwonly("pred_win", py::none()), kwonly("store_lookback_history", py::bool_(false)),
             kwonly("scoring", default_scoring), kwonly("pred_interval_regressor", py::none()),
             kwonly("look_ahead_columns", default_look_ahead_columns)},
            [](Arguments& a) -> py::object {
                py::handle self = a[0];
                self.attr("steps") = a[1];
                self.attr("id_column") = a[5];
                self.attr("feature_columns") = a[2];
                self.attr("target_columns") = a[3];
                self.attr("lookback_win") = a[6];
                self.attr("pred_win") = a[7];
                self.attr("time_column") = a[4];
                self.attr("store_lookback_history") = a[8];
                self.attr("scoring") = a[9];
                self.attr("pred_interval_regressor") = a[10];
                self.attr("look_ahead_columns") = a[11];
                return py::none();
            });

    cls.def("set_scoring", {arg("self"), arg("scoring")},
            [](Arguments& a) -> py::object {
                a[0].attr("scoring") = a[1];
                return py::none();
            },
            "Replaces the scorer that `score` uses.");

    cls.def("_check_X", {arg("self"), arg("X")},
            [](Arguments& a) -> py::object {
                py::handle self = a[0];
                py::object X = py::reinterpret_borrow<py::object>(a[1]);
                py::object np = a.global("np");
                // Columns are addressed by position; a data frame would fail
                // later on 2-D indexing, so it is worked on as its array.
                if (is_instance(X, a.global("pd").attr("DataFrame"))) X = X.attr("to_numpy")();
                if (!is_instance(X, np.attr("ndarray")) && !is_instance(X, np.attr("generic"))) return X;
                py::object given = X;
                py::object dtype = X.attr("dtype");
                // astype always makes a new array, so only an object array needs copying.
                X = dtype.equal(py::str("object")) ? X.attr("copy")() : X.attr("astype")(a.global("object"));
                py::object joined = self.attr("feature_columns") + self.attr("target_columns");
                py::object columns = py::reinterpret_steal<py::object>(PySet_New(joined.ptr()));
                if (!columns) throw py::error_already_set();
                columns = py::list(columns);
                py::object index = py::make_tuple(pyext::all_items(), columns);
                if (is_instance(given, np.attr("ndarray")) && dtype.equal(np.attr("dtype")("float64"))) {
                    // The elements of a float64 array are floats already and would
                    // convert to themselves; the columns only need to exist.
                    py::object checked = given[index];
                } else {
                    X[index] = X[index].attr("astype")(a.global("float"));
                }
                return X;
            },
            "The matrix to work on: a copy of an array with object elements whose feature and "
            "target columns hold floats; any other input unchanged.");

    cls.def("_add_exogenous_to_X", {arg("self"), arg("X"), arg("exogenous")},
            [](Arguments& a) -> py::object {
                py::handle self = a[0];
                py::handle X = a[1];
                py::object exogenous = py::reinterpret_borrow<py::object>(a[2]);
                if (py::len(exogenous.attr("shape")) == 1) exogenous = exogenous.attr("reshape")(-1, 1);
                py::object pred_win = self.attr("pred_win");
                py::object look_ahead_columns = self.attr("look_ahead_columns");
                PYEXT_ASSERT_MSG(pred_win.equal(py::int_(py::len(exogenous))),
                                 "number of rows in exogenous cols should match with pred win.");
                PYEXT_ASSERT_MSG(py::int_(py::len(look_ahead_columns)).equal(column_count(exogenous)),
                                 "exogenous cols not in proper format.");
                py::object np = a.global("np");
                py::object future = filled(a, pred_win, column_count(X), np.attr("nan"));
                py::ssize_t i = 0;
                for (py::handle column : look_ahead_columns) {
                    future[py::make_tuple(pyext::all_items(), column)] = all_rows_columns(exogenous, py::int_(i));
                    ++i;
                }
                return np.attr("vstack")(py::make_tuple(X, future));
            },
            "X followed by pred_win rows holding the exogenous values in the look-ahead columns "
            "and NaN elsewhere.");

    cls.def("_store_lookback_history_X", {arg("self"), arg("X")},
            [](Arguments& a) -> py::object {
                py::handle self = a[0];
                if (!truthy(self.attr("store_lookback_history")))
                    pyext::raise(PyExc_Exception, kHistoryNotStored);
                py::object m = a.global("get_max_lookback")(self.attr("lookback_win"));
                if (!(m > py::int_(0))) {
                    self.attr("lookback_data_X") = py::none();
                    return py::none();
                }
                self.attr("lookback_data_X") = rows_all_columns(a[1], pyext::slice_from(-m)).attr("copy")();
                py::object look_ahead_columns = self.attr("look_ahead_columns");
                if (py::len(look_ahead_columns) > 0) {
                    py::object np = a.global("np");
                    // Assigned at each step, so a failure leaves the earlier form.
                    self.attr("look_ahead_mean") = np.attr("nanmean")(
                        all_rows_columns(self.attr("lookback_data_X"), look_ahead_columns),
                        py::arg("axis") = 0);
                    self.attr("look_ahead_mean") = self.attr("look_ahead_mean").attr("reshape")(
                        -1, py::len(self.attr("look_ahead_columns")));
                    self.attr("look_ahead_mean") = np.attr("repeat")(
                        self.attr("look_ahead_mean"), self.attr("pred_win"), py::arg("axis") = 0);
                }
                return py::none();
            },
            "Keeps a copy of the last look-back rows of X (and the means of the look-ahead "
            "columns over them) for later forecasts.");

    cls.def("_add_lookback_history_to_X", {arg("self"), arg("X")},
            [](Arguments& a) -> py::object {
                py::handle self = a[0];
                py::object X = py::reinterpret_borrow<py::object>(a[1]);
                if (!truthy(self.attr("store_lookback_history")))
                    pyext::raise(PyExc_Exception, kHistoryNotStored);
                py::object m = a.global("get_max_lookback")(self.attr("lookback_win"));
                const bool has_history = m > py::int_(0);
                if (X.is_none()) return has_history ? self.attr("lookback_data_X").attr("copy")() : py::none();
                if (!has_history) return X;
                py::list parts;
                parts.append(self.attr("lookback_data_X"));
                parts.append(X);
                return a.global("np").attr("concatenate")(parts);
            },
            "The stored history rows followed by X (a copy of the history alone when X is None).");

    cls.def("_forward_fit_data_transformation", {arg("self"), arg("X"), arg("y", py::none())},
            [](Arguments& a) -> py::object {
                py::handle self = a[0];
                py::object Xt = py::reinterpret_borrow<py::object>(a[1]);
                py::object yt = py::reinterpret_borrow<py::object>(a[2]);
                py::object transformers = self.attr("steps")[pyext::slice_between(py::none(), py::int_(-1))];
                py::ssize_t step_pos = 0;
                for (py::handle pair : transformers) {
                    auto [name, transformer] = unpack_pair(pair);
                    py::object result;
                    if (py::object fit_transform = attribute_or_null(transformer, "fit_transform")) {
                        result = fit_transform(Xt, yt);
                    } else if (is_instance(transformer, a.global("XYScaler"))) {
                        result = transformer.attr("fit")(Xt, yt).attr("transform")(Xt, yt);
                    } else {
                        result = transformer.attr("fit")(Xt, yt).attr("transform")(Xt);
                    }
                    py::object x_res;
                    take_transformer_result(result, x_res, yt);
                    if (is_instance(transformer, a.global("TSColumnTransformer")) ||
                        is_instance(transformer, a.global("FeatureUnion"))) {
                        py::object c = column_count(Xt);
                        widen_later_steps(self, step_pos, c, column_count(x_res) - c);
                    }
                    if (column_count(x_res) < column_count(Xt))
                        a.global("LOGGER").attr("info")(
                            "Applying %s has reduced the number of columns. It may results in violation",
                            py::str(name));
                    Xt = std::move(x_res);
                    ++step_pos;
                }
                return py::make_tuple(Xt, yt);
            },
            "Fits every transformer step on the output of the one before it; returns (Xt, yt).");

    cls.def("_forward_data_transformation", {arg("self"), arg("X"), arg("y", py::none())},
            [](Arguments& a) -> py::object {
                py::object Xt = py::reinterpret_borrow<py::object>(a[1]);
                py::object yt = py::reinterpret_borrow<py::object>(a[2]);
                py::object transformers = a[0].attr("steps")[pyext::slice_between(py::none(), py::int_(-1))];
                for (py::handle pair : transformers) {
                    auto [name, transformer] = unpack_pair(pair);
                    take_transformer_result(transformer.attr("transform")(Xt), Xt, yt);
                }
                return py::make_tuple(Xt, yt);
            },
            "Passes X through the fitted transformer steps; returns (Xt, yt).");

    cls.def("_inverse_data_transformation", {arg("self"), arg("y", py::none())},
            [](Arguments& a) -> py::object {
                py::handle self = a[0];
                py::object y = py::reinterpret_borrow<py::object>(a[1]);
                py::object transformers = self.attr("steps")[pyext::slice_between(py::none(), py::int_(-1))];
                py::object TargetTransformer = a.global("TargetTransformer");
                py::object DualTransformer = a.global("DualTransformer");
                for (py::ssize_t i = py::len(transformers) - 1; i >= 0; --i) {
                    auto [name, transformer] = unpack_pair(transformers[py::int_(i)]);
                    if (is_instance(transformer, TargetTransformer)) {
                        const bool one_step = py::object(self.attr("pred_win")).equal(py::int_(1));
                        y = transformer.attr("inverse_transform")(y);
                        const py::ssize_t n = py::len(self.attr("target_columns"));
                        y = one_step ? y.attr("reshape")(-1, n) : regroup_by_targets(a, y, n);
                    } else if (is_instance(transformer, DualTransformer)) {
                        y = transformer.attr("inverse_transform")(y);
                    }
                }
                return y;
            },
            "Takes a prediction back through the target transformations, last step first.");

    cls.def("_get_fit_X_y", {arg("self"), arg("X"), arg("y", py::none())},
            [](Arguments& a) -> py::object {
                py::handle self = a[0];
                py::object StateSpaceEstimator = a.global("StateSpaceEstimator");
                if (self.attr("lookback_win").is_none() && !is_instance(final_step(self), StateSpaceEstimator))
                    pyext::raise(PyExc_Exception, "Set the lookback window");
                self.attr("_set_steps_for_fit")();
                if (!is_instance(final_step(self), StateSpaceEstimator) &&
                    truthy(self.attr("store_lookback_history")))
                    self.attr("_store_lookback_history_X")(a[1]);
                auto [Xt, yt] = unpack_pair(self.attr("_forward_fit_data_transformation")(a[1], a[2]));
                return py::make_tuple(Xt, yt);
            },
            "The matrix and target the final estimator would be trained on; fits the "
            "transformers but not the final estimator.");

    cls.def("_set_steps_for_fit", {arg("self")},
            [](Arguments& a) -> py::object {
                py::handle self = a[0];
                py::object steps = self.attr("steps");
                for (py::handle pair : steps) {
                    py::object step = pair[py::int_(1)];
                    DeclaredParameters declared(step);
                    py::dict params;
                    for (const char* name : kStepParams)
                        if (declared.has(name)) params[name] = self.attr(name);
                    if (py::len(params) > 0) step.attr("set_params")(**params);
                }
                return py::none();
            },
            "Pushes the time-series parameters into every step that declares them.");

    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())},
            [](Arguments& a) -> py::object {
                py::object self = self_of(a);
                py::object X = self.attr("_check_X")(a[1]);
                py::object y = py::reinterpret_borrow<py::object>(a[2]);
                py::object StateSpaceEstimator = a.global("StateSpaceEstimator");
                if (self.attr("lookback_win").is_none() && !is_instance(final_step(self), StateSpaceEstimator))
                    pyext::raise(PyExc_Exception, "Set the lookback window to integer value");
                self.attr("_set_steps_for_fit")();
                py::object Xt, yt;
                if (is_instance(final_step(self), StateSpaceEstimator)) {
                    std::tie(Xt, yt) = unpack_pair(self.attr("_forward_fit_data_transformation")(X, y));
                } else {
                    if (truthy(self.attr("store_lookback_history"))) self.attr("_store_lookback_history_X")(X);
                    std::tie(Xt, yt) = unpack_pair(self.attr("_forward_fit_data_transformation")(X, y));
                    py::object post_shape = Xt.attr("shape");
                    if (needs_dimension_adaptation(a, final_step(self)))
                        adapt_dimensions(self, final_step(self), Xt, yt, post_shape);
                }
                py::object regressor = self.attr("pred_interval_regressor");
                if (truthy(regressor)) {
                    py::object clone = pyext::import_from("sklearn.base", "clone");
                    regressor.attr("estimator") = clone(final_step(self));
                    regressor.attr("fit")(Xt, yt);
                } else {
                    final_step(self).attr("fit")(Xt, yt);
                }
                return self;
            },
            "Fits the transformer steps and the final estimator (or the interval regressor "
            "around a clone of it) on the time-series matrix X; returns the Forecaster.");

    cls.def("_get_predict_X", {arg("self"), arg("X"), arg("prediction_type", py::str("forecast"))},
            [](Arguments& a) -> py::object {
                py::object self = self_of(a);
                py::handle prediction_type = a[2];
                py::object X = self.attr("_check_X")(a[1]);
                if (!is_instance(final_step(self), a.global("StateSpaceEstimator")))
                    X = prepare_predict_rows(a, self, X, prediction_type, false, py::none());
                return forward_transform(self, X);
            },
            "The matrix the final estimator would receive for a prediction of this type.");

    cls.def("predict",
            {arg("self"), arg("X", py::none()), arg("supporting_features", py::none()),
             arg("prediction_type", py::str("forecast"))},
            [](Arguments& a) -> py::object {
                py::object self = self_of(a);
                py::object X = py::reinterpret_borrow<py::object>(a[1]);
                py::object supporting_features = py::reinterpret_borrow<py::object>(a[2]);
                py::handle prediction_type = a[3];
                py::object np = a.global("np");
                if (is_instance(supporting_features, np.attr("matrix")))
                    supporting_features = np.attr("squeeze")(np.attr("asarray")(supporting_features));
                if (!X.is_none()) X = self.attr("_check_X")(X);

                py::object estimator = final_step(self);
                py::object y;
                if (is_instance(estimator, a.global("StateSpaceEstimator"))) {
                    py::object Xt = forward_transform(self, X);
                    y = final_step(self).attr("predict")(Xt, py::arg("prediction_type") = prediction_type);
                    y = self.attr("_inverse_data_transformation")(y);
                } else {
                    X = prepare_predict_rows(a, self, X, prediction_type, true, supporting_features);
                    py::object Xt = forward_transform(self, X);
                    py::object regressor = self.attr("pred_interval_regressor");
                    if (truthy(regressor)) {
                        auto [point, bounds] =
                            unpack_pair(regressor.attr("predict")(Xt, py::arg("alpha") = 0.05));
                        y = point;
                    } else {
                        y = final_step(self).attr("predict")(Xt);
                    }
                    y = y.attr("reshape")(row_count(Xt), -1);
                    if (!has_output_type(final_step(self))) y = self.attr("_inverse_data_transformation")(y);
                }
                if (equals_text(prediction_type, "forecast") || equals_text(prediction_type, "rolling"))
                    y = per_target(self, y);
                return y;
            },
            "Forecasts from the stored look-back history and the new rows X. prediction_type is "
            "'forecast' (the next pred_win rows), 'rolling', 'sliding' or 'training'; any other "
            "value is taken as 'sliding'.");

    cls.def("predict_interval", {arg("self"), arg("X"), arg("prediction_type", py::str("forecast"))},
            [](Arguments& a) -> py::object {
                py::object self = self_of(a);
                py::handle prediction_type = a[2];
                py::object X = self.attr("_check_X")(a[1]);
                // Refused before any transformer runs: there are no bounds to give.
                if (is_instance(final_step(self), a.global("StateSpaceEstimator")))
                    pyext::raise(PyExc_NotImplementedError,
                                 "predict_interval is not available when the final step is a "
                                 "StateSpaceEstimator: it has no interval regressor to give bounds");
                py::object regressor = self.attr("pred_interval_regressor");
                if (!truthy(regressor))
                    pyext::raise(PyExc_AttributeError,
                                 "predict_interval needs a pred_interval_regressor; this Forecaster has none");

                X = prepare_predict_rows(a, self, X, prediction_type, false, py::none());
                py::object Xt = forward_transform(self, X);
                auto [point, bounds] = unpack_pair(regressor.attr("predict")(Xt, py::arg("alpha") = 0.05));
                py::object lower = all_rows_columns(bounds, py::int_(0));
                py::object upper = all_rows_columns(bounds, py::int_(1));
                py::object rows = row_count(Xt);
                py::object y_pred = point.attr("reshape")(rows, -1);
                lower = lower.attr("reshape")(rows, -1);
                upper = upper.attr("reshape")(rows, -1);
                if (!has_output_type(final_step(self))) {
                    y_pred = self.attr("_inverse_data_transformation")(y_pred);
                    lower = self.attr("_inverse_data_transformation")(lower);
                    upper = self.attr("_inverse_data_transformation")(upper);
                }
                if (equals_text(prediction_type, "forecast")) {
                    y_pred = per_target(self, y_pred);
                    lower = per_target(self, lower);
                    upper = per_target(self, upper);
                }
                py::list parts;
                parts.append(lower);
                parts.append(y_pred);
                parts.append(upper);
                return a.global("np").attr("hstack")(parts);
            },
            "Lower bounds, point forecast and upper bounds side by side, from the interval "
            "regressor at alpha=0.05.");

    cls.def("score", {arg("self"), arg("X"), arg("y", py::none()), arg("sample_weight", py::none())},
            [](Arguments& a) -> py::object {
                py::object self = self_of(a);
                py::object X = self.attr("_check_X")(a[1]);
                py::object pred_win = self.attr("pred_win");
                if (pred_win.is_none() || pred_win < py::int_(1))
                    pyext::raise(PyExc_ValueError, "score needs a pred_win of at least 1, got " +
                                                       py::repr(pred_win).cast<std::string>());

                // Ground truth: row r holds the targets of rows r .. r+pred_win-1.
                py::object targets = all_rows_columns(X, self.attr("target_columns")).attr("copy")();
                const py::ssize_t n = py::len(targets);
                const py::ssize_t p = pyext::index_value(pred_win);
                if (n < p)
                    pyext::raise(PyExc_ValueError,
                                 "score needs at least pred_win (" + std::to_string(p) +
                                     ") rows to build one window of ground truth, got " + std::to_string(n));
                py::list blocks;
                for (py::ssize_t i = 0; i < p; ++i)
                    blocks.append(targets[pyext::slice_between(py::int_(i), py::int_(n + 1 + i - p))]);
                py::object y_gt = a.global("np").attr("hstack")(blocks);
                if (!truthy(self.attr("store_lookback_history"))) {
                    py::object m = a.global("get_max_lookback")(self.attr("lookback_win"));
                    y_gt = y_gt[pyext::slice_from(m)];
                }

                py::object y_pred = self.attr("predict")(X, py::arg("prediction_type") = "sliding");
                py::object sign = self.attr("scoring").attr("_sign");
                py::object score_func = self.attr("scoring").attr("_score_func");
                py::dict kwargs;
                py::object sample_weight = py::reinterpret_borrow<py::object>(a[3]);
                if (!sample_weight.is_none()) kwargs["sample_weight"] = sample_weight;
                pyext::merge_keywords(kwargs, self.attr("scoring").attr("_kwargs"), score_func);
                return sign * score_func(y_gt, y_pred, **kwargs);
            },
            "The scorer's signed score of the sliding forecasts over X against the windows of "
            "its target columns.");

    cls.create();
}
