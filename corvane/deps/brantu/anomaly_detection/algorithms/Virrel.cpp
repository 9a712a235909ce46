// Covariate-prediction anomaly estimator: one regressor per target column
// predicts that column from the other target columns; a row's anomaly score
// is the mean squared error of those predictions over the target columns.
//
// Every name the methods use (MLPRegressor, np, print, the deep regressor
// module) is looked up when the method runs, so callers may patch them.
#include <pyext.h>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;

namespace {

const char* const kDeepRegressorModule = "corvane.siblings.deep_regressors";

// X[:, columns] for the target columns without the first occurrence of
// `column`: the regressor inputs for that column.
py::object covariates(py::handle X, py::handle estimator, py::handle column) {
    py::object others = estimator.attr("target_columns").attr("copy")();
    others.attr("remove")(column);
    return X[py::make_tuple(pyext::all_items(), others)];
}

}  // namespace

PYEXT_MODULE(Virrel, "Covariate-prediction anomaly estimator.") {
    pyext::import_names(m, "sklearn.base", {"BaseEstimator"});
    pyext::import_names(m, "sklearn.neural_network", {"MLPRegressor"});
    m.attr("np") = py::module_::import("numpy");

    pyext::ClassBuilder cls(
        m, "Virrel", py::make_tuple(m.attr("BaseEstimator")),
        "Scores the rows of a time-series matrix by how badly each target column is\n"
        "predicted from the other target columns of the same row.");

    cls.def("__init__",
            {arg("self"), arg("feature_columns", py::none()), arg("target_columns", py::none())},
            [](Arguments& a) {
                a[0].attr("feature_columns") = a[1];
                a[0].attr("target_columns") = a[2];
                return py::none();
            });

    cls.def(
        "fit", {arg("self"), arg("X"), arg("y", py::none())},
        [](Arguments& a) -> py::object {
            py::handle self = a[0], X = a[1];
            py::dict graph;
            for (py::handle column : self.attr("target_columns")) {
                py::object sources = covariates(X, self, column);
                py::object target = X[py::make_tuple(pyext::all_items(),
                                                     column)]
                                        .attr("reshape")(-1, 1);
                graph[column] = self.attr("_covariate_model")(sources, target);
            }
            // Only a fully trained set of models replaces the previous one.
            self.attr("graph") = graph;
            return py::reinterpret_borrow<py::object>(self);
        },
        "Trains one regressor per target column on the other target columns.\n"
        "y is ignored. Returns the estimator.");

    cls.def(
        "_covariate_model", {arg("self"), arg("src"), arg("tgt")},
        [](Arguments& a) -> py::object {
            py::handle src = a[1], tgt = a[2];
            py::object regressor = a.global("MLPRegressor")();
            try {
                py::object DNNRegressor = pyext::import_from(kDeepRegressorModule, "DNNRegressor");
                regressor = DNNRegressor(py::arg("input_dimension") =
                                             py::make_tuple(src.attr("shape")[py::int_(1)]),
                                         py::arg("output_dimension") = 1);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                // As in an except block: a failing print chains onto e.
                pyext::HandlingException handling(e.value());
                a.global("print")(e.value());
            }
            py::object history = regressor.attr("fit")(src, tgt);
            return py::make_tuple(regressor, history);
        },
        "Fits a regressor of tgt on src: the deep-learning DNNRegressor when it can\n"
        "be imported and built, else MLPRegressor(). Returns (regressor, history).");

    cls.def(
        "predict", {arg("self"), arg("X")},
        [](Arguments& a) -> py::object {
            py::handle self = a[0], X = a[1];
            py::object np = a.global("np");
            py::object all_rows = pyext::all_items();
            // Rows first, then the number of targets, as the tuple reads.
            py::object rows = X.attr("shape")[py::int_(0)];
            py::object reconstruction = np.attr("zeros")(
                py::make_tuple(rows, a.global("len")(self.attr("target_columns"))));
            size_t i = 0;
            for (py::handle column : self.attr("target_columns")) {
                py::object sources = covariates(X, self, column);
                py::object regressor = self.attr("graph")[column][py::int_(0)];
                py::object preds = regressor.attr("predict")(sources);
                py::object shape = preds.attr("shape");
                if (py::len(shape) > 1 && py::object(shape[py::int_(1)]).equal(py::int_(1)))
                    preds = preds.attr("reshape")(-1);
                reconstruction[py::make_tuple(all_rows, i)] = preds;
                ++i;
            }
            py::object observed = X[py::make_tuple(all_rows, self.attr("target_columns"))];
            py::object error = observed - reconstruction;
            return np.attr("mean")(error * error, py::arg("axis") = 1);
        },
        "The anomaly score of every row of X: the mean over the target columns of\n"
        "the squared error of predicting each from the others.");

    cls.def(
        "anomaly_score", {arg("self"), arg("X")},
        [](Arguments& a) { return a[0].attr("predict")(a[1]); },
        "The anomaly score of every row of X (the same as predict).");

    cls.create();
}
