// Catalogue of ready-made anomaly detectors. Each entry is a 4-tuple
// (unfitted estimator, score sign, name of its scoring method, entry name);
// the score sign orients the scoring method's output (1: larger is more
// anomalous) for the caller to apply.
//
// Everything is built once when the module loads and shared by every user:
// `extended_ostrand` begins with the very entries of `ostrand`.
#include <pyext.h>

#include <cctype>
#include <initializer_list>
#include <string>

namespace py = pybind11;

namespace {

// Where the sibling classes live.
constexpr const char* kSiblings = "corvane.siblings.";

// Joins kSiblings and the short module name, so "oob_detector" is imported from
// "corvane.siblings.oob_detector". The classes become attributes of m, which is where make and
// append_mixture_outliers look them up; an import must therefore come before the first entry that
// uses its class.
void import_sibling(py::module_ m, const char* module, std::initializer_list<const char*> names) {
    pyext::import_names(m, (std::string(kSiblings) + module).c_str(), names);
}

// Fixes the tuple order that callers unpack by position. The scoring method is kept as text and is
// not checked against the estimator, so a misspelt name would show up only when a caller looks the
// method up.
py::tuple entry(py::object estimator, int score_sign, const char* scoring_method,
                const std::string& entry_name) {
    return py::make_tuple(std::move(estimator), score_sign, py::str(scoring_method),
                          py::str(entry_name));
}

// The mixture-model outliers, for each method: one entry without a covariance
// type, then one per covariance type. The very first of them ("gmmoutlier":
// GMMOutlier, quantile, no covariance type) stands in the base catalogue.
void append_mixture_outliers(py::list& entries, py::module_ m, const char* class_name,
                             bool first_is_in_base) {
    // Only the entry name is lowered ("GMMOutlier" gives "gmmoutlier"); class_name keeps its case
    // because the attribute lookup on m needs the exact spelling.
    std::string lowered(class_name);
    // The cast to unsigned char matters because std::tolower is undefined for negative char
    // values.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* method : {"quantile", "stddev"}) {
        // True for the quantile pass of a class whose plain entry is already in the base list. The
        // text is compared through std::string, since comparing two const char pointers would
        // compare addresses. With the flag set the function appends 9 entries (2 methods times 5,
        // less one), without it 10.
        bool in_base = first_is_in_base && std::string(method) == "quantile";
        if (!in_base) {
            // No covariance_type is passed, so this entry follows the default of the class.
            py::object estimator = m.attr(class_name)(py::arg("random_state") = m.attr("RANDOM_STATE"),
                                                      py::arg("method") = method);
            entries.append(entry(estimator, 1, "decision_function", lowered + "_" + method));
        }
        // Not affected by in_base: these four are added for both methods. Each one is a new
        // estimator, with a name such as "gmmoutlier_tied_quantile".
        for (const char* covariance_type : {"tied", "diag", "full", "spherical"}) {
            py::object estimator = m.attr(class_name)(py::arg("random_state") = m.attr("RANDOM_STATE"),
                                                      py::arg("covariance_type") = covariance_type,
                                                      py::arg("method") = method);
            entries.append(entry(estimator, 1, "decision_function",
                                 lowered + "_" + covariance_type + "_" + method));
        }
    }
}

}  // namespace

// Runs at import in a fixed order: bind the classes, set RANDOM_STATE, then build the lists by
// reading both back from m. Nothing here catches an exception, so a class that cannot be imported
// or constructed stops the load.
PYEXT_MODULE(ostrand, "Anomaly-detection catalogue: unfitted detectors with their scoring conventions.") {
    import_sibling(m, "anomaly_ensembler", {"AnomalyEnsembler"});
    import_sibling(m, "robust_pca_detector", {"AnomalyRobustPCA"});
    import_sibling(m, "bayesian_mixture_outlier", {"BayesianGMMOutlier"});
    import_sibling(m, "extended_isolation_forest", {"ExtendedIsolationForest"});
    import_sibling(m, "pgscps_graph_learner", {"GraphPgscps"});
    import_sibling(m, "quic_graph_learner", {"GraphQUIC"});
    import_sibling(m, "mixture_outlier", {"GMMOutlier"});
    import_sibling(m, "hotelling_t2_detector", {"HotellingT2"});
    import_sibling(m, "lof_nearest_neighbour", {"LOFNearestNeighborAnomalyModel"});
    import_sibling(m, "nearest_neighbour_detector", {"NearestNeighborAnomalyModel"});
    import_sibling(m, "negative_sample_detector", {"NSA"});
    import_sibling(m, "neural_negative_sample_detector", {"NeuralNetworkNSA"});
    import_sibling(m, "pca_q_detector", {"AnomalyPCA_Q"});
    import_sibling(m, "pca_t2_detector", {"AnomalyPCA_T2"});
    import_sibling(m, "random_partition_forest", {"RandomPartitionForest"});
    pyext::import_names(m, "sklearn.ensemble", {"RandomForestClassifier", "IsolationForest"});
    import_sibling(m, "sample_svdd_detector", {"SampleSVDD"});
    pyext::import_names(m, "sklearn.covariance",
                        {"EmpiricalCovariance", "EllipticEnvelope", "LedoitWolf", "MinCovDet", "OAS",
                         "ShrunkCovariance"});
    pyext::import_names(m, "sklearn.neighbors", {"KernelDensity"});
    pyext::import_names(m, "sklearn.svm", {"OneClassSVM"});
    import_sibling(m, "gaussian_graphical_detector", {"GaussianGraphicalModel"});
    import_sibling(m, "cusum_detector", {"CUSUM"});
    import_sibling(m, "spad_detector", {"SPAD"});
    import_sibling(m, "extended_spad_detector", {"ExtendedSPAD"});
    import_sibling(m, "oob_detector", {"OOB"});
    import_sibling(m, "deep_anomaly_detector", {"DNNAutoEncoder"});

    // Must stand before the first call of seed and before append_mixture_outliers, which both read
    // it from the module.
    m.attr("RANDOM_STATE") = 42;

    // Returns the class, not an instance; the second pair of parentheses at each use constructs
    // the estimator.
    auto make = [&](const char* class_name) -> py::object { return m.attr(class_name); };
    auto seed = [&]() -> py::object { return m.attr("RANDOM_STATE"); };

    py::list ostrand;
    // The sign is -1 because scikit-learn's decision_function is lower for more abnormal samples:
    // a score of -0.2 becomes 0.2 once the caller applies the sign.
    ostrand.append(entry(make("IsolationForest")(py::arg("random_state") = seed()), -1,
                         "decision_function", "isolationforest"));
    ostrand.append(entry(make("NearestNeighborAnomalyModel")(), 1, "anomaly_score",
                         "nearestneighboranomalymodel"));
    // A Mahalanobis distance grows as a sample moves away from the fitted centre, hence sign 1
    // here and for the other covariance estimators below.
    ostrand.append(entry(make("MinCovDet")(py::arg("random_state") = seed()), 1, "mahalanobis",
                         "mincovdet"));
    ostrand.append(entry(make("AnomalyEnsembler")(py::arg("random_state") = seed()), 1,
                         "anomaly_score", "anomalyensembler"));
    {
        py::object nsa_class = make("NSA");
        // This classifier has its own fixed seed of 2, so changing RANDOM_STATE does not change
        // the nsa entry.
        py::object classifier = make("RandomForestClassifier")(py::arg("random_state") = 2);
        ostrand.append(entry(nsa_class(py::arg("scale") = true, py::arg("sample_ratio") = 25.0,
                                       py::arg("sample_delta") = 0.05,
                                       py::arg("base_model") = classifier),
                             1, "anomaly_score", "nsa"));
    }
    // A second, separate instance of the class behind "anomalyensembler"; apart from the entry
    // name only predict_only differs.
    ostrand.append(entry(make("AnomalyEnsembler")(py::arg("predict_only") = true,
                                                  py::arg("random_state") = seed()),
                         1, "anomaly_score", "predictonly_anomalyensembler"));
    ostrand.append(entry(make("AnomalyRobustPCA")(), 1, "anomaly_score", "anomalyrobustpca"));
    ostrand.append(entry(make("ExtendedIsolationForest")(), 1, "anomaly_score",
                         "extendedisolationforest"));
    ostrand.append(entry(make("LOFNearestNeighborAnomalyModel")(), 1, "anomaly_score",
                         "lofnearestneighboranomalymodel"));
    // The sign is -1 although nsa, with the same method name, has 1. The sign belongs to the entry
    // and cannot be derived from the scoring method's name.
    ostrand.append(entry(make("NeuralNetworkNSA")(py::arg("scale") = true, py::arg("sample_ratio") = 25.0,
                                                  py::arg("sample_delta") = 0.05,
                                                  py::arg("batch_size") = 10, py::arg("epochs") = 1,
                                                  py::arg("dropout") = 0.85, py::arg("layer_width") = 150,
                                                  py::arg("n_hidden_layers") = 2),
                         -1, "anomaly_score", "neuralnetworknsa"));
    ostrand.append(entry(make("AnomalyPCA_T2")(), 1, "anomaly_score", "anomalypca_t2"));
    ostrand.append(entry(make("AnomalyPCA_Q")(), 1, "anomaly_score", "anomalypca_q"));
    ostrand.append(entry(make("SampleSVDD")(), -1, "anomaly_score", "samplesvdd"));
    ostrand.append(entry(make("EmpiricalCovariance")(), 1, "mahalanobis", "empiricalcovariance"));
    // Scored by distance rather than by its decision_function, which is why the sign is 1;
    // scikit-learn's decision_function for this class is lower for outliers and would need -1.
    ostrand.append(entry(make("EllipticEnvelope")(py::arg("random_state") = seed()), 1, "mahalanobis",
                         "ellipticenvelope"));
    ostrand.append(entry(make("LedoitWolf")(), 1, "mahalanobis", "ledoitwolf"));
    ostrand.append(entry(make("OAS")(), 1, "mahalanobis", "oas"));
    ostrand.append(entry(make("ShrunkCovariance")(), 1, "mahalanobis", "shrunkcovariance"));
    // The decision_function of a one-class SVM is positive for inliers and negative for outliers,
    // so the sign turns it round.
    ostrand.append(entry(make("OneClassSVM")(), -1, "decision_function", "oneclasssvm"));
    ostrand.append(entry(make("GaussianGraphicalModel")(py::arg("sliding_window_size") = 0,
                                                        py::arg("scale") = false),
                         1, "predict", "gaussiangraphicalmodel"));
    // This is the entry that append_mixture_outliers leaves out when first_is_in_base is true. If
    // it is removed or changed here, that flag has to be reconsidered, or the extended catalogue
    // loses the variant.
    ostrand.append(entry(make("GMMOutlier")(py::arg("random_state") = seed(), py::arg("method") = "quantile"),
                         1, "decision_function", "gmmoutlier"));
    ostrand.append(entry(make("CUSUM")(), 1, "predict", "cusum"));
    // score_samples returns a log density, which is low for unusual samples, hence -1.
    ostrand.append(entry(make("KernelDensity")(), -1, "score_samples", "kerneldensity"));
    ostrand.append(entry(make("GraphPgscps")(), 1, "mahalanobis", "graphpgscps"));
    ostrand.append(entry(make("HotellingT2")(), 1, "decision_function", "hotellingt2"));
    ostrand.append(entry(make("SPAD")(), -1, "decision_function", "spad"));
    ostrand.append(entry(make("ExtendedSPAD")(), -1, "decision_function", "extendedspad"));
    ostrand.append(entry(make("OOB")(), 1, "decision_function", "oob"));
    // The one entry name in this list with capitals, so a case-sensitive lookup must spell it this
    // way.
    ostrand.append(entry(make("DNNAutoEncoder")(py::arg("random_state") = seed()), 1, "predict",
                         "DNNAutoEncoder"));
    m.attr("ostrand") = ostrand;

    py::list extended;
    // Graph models under labels kept from earlier releases; they do not
    // describe their keywords ("_scale" is built with scale=False).
    auto graph_model = [&](bool scale, const char* learner) {
        py::object model_class = make("GaussianGraphicalModel");
        // A null learner means that the base_learner keyword is left out altogether, so the class
        // falls back on its own default.
        if (learner == nullptr)
            return model_class(py::arg("sliding_window_size") = 0, py::arg("scale") = scale);
        // A new learner is made per call, so the two GraphQUIC entries below do not share one.
        py::object base_learner = make(learner)();
        return model_class(py::arg("sliding_window_size") = 0, py::arg("base_learner") = base_learner,
                           py::arg("scale") = scale);
    };
    extended.append(entry(graph_model(true, nullptr), 1, "predict", "gaussiangraphicalmodel_base"));
    extended.append(entry(graph_model(false, "GraphQUIC"), 1, "predict", "gaussiangraphicalmodel_scale"));
    extended.append(entry(graph_model(true, "GraphQUIC"), 1, "predict", "gaussiangraphicalmodel_scale_lo"));
    extended.append(entry(graph_model(false, "GraphPgscps"), 1, "predict", "gaussiangraphicalmodel_lo"));
    append_mixture_outliers(extended, m, "GMMOutlier", /*first_is_in_base=*/true);
    append_mixture_outliers(extended, m, "BayesianGMMOutlier", /*first_is_in_base=*/false);

    // A new list, so appending to it leaves ostrand alone. The tuples inside are the same objects,
    // though: an estimator fitted through one list is fitted in the other as well. The length is
    // 29 base entries plus 4 graph models, 9 and 10 mixtures, 52 in all.
    py::list extended_ostrand;
    for (py::handle shared : ostrand) extended_ostrand.append(shared);
    for (py::handle own : extended) extended_ostrand.append(own);
    m.attr("extended_ostrand") = extended_ostrand;

    m.attr("pyod_algorithms") = py::list();

    // These four classes serve only outlier_algorithms, and they have to be bound before the make
    // calls that follow.
    import_sibling(m, "pca_detector", {"AnomalyPCA"});
    import_sibling(m, "kde_detector", {"KDE"});
    import_sibling(m, "sparse_structure_learning", {"SparseStructureLearning"});
    import_sibling(m, "hbos_detector", {"HBOS"});

    // A separate catalogue that is not merged into extended_ostrand. Its "kde" entry is a
    // different class from "kerneldensity" above and has the opposite sign.
    py::list outlier_algorithms;
    outlier_algorithms.append(entry(make("HBOS")(), 1, "decision_function", "hbos"));
    outlier_algorithms.append(entry(make("SparseStructureLearning")(), 1, "decision_function",
                                    "sparsestructurelearning"));
    outlier_algorithms.append(entry(make("KDE")(), 1, "decision_function", "kde"));
    outlier_algorithms.append(entry(make("AnomalyPCA")(), 1, "decision_function", "pca"));
    m.attr("outlier_algorithms") = outlier_algorithms;
}
