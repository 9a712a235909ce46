"""The anomaly-detection catalogue: four lists of (estimator, sign, method, name)."""
import json

import pytest

from catalogue_checks import assert_constructed, estimators_in
from corvane.deps.brantu.utils import ostrand

SEED = {"random_state": 42}
NSA_KEYWORDS = {"scale": True, "sample_ratio": 25.0, "sample_delta": 0.05}

# (entry name, class, constructor keywords, score sign, scoring method)
OSTRAND = [
    ("isolationforest", "IsolationForest", SEED, -1, "decision_function"),
    ("nearestneighboranomalymodel", "NearestNeighborAnomalyModel", {}, 1, "anomaly_score"),
    ("mincovdet", "MinCovDet", SEED, 1, "mahalanobis"),
    ("anomalyensembler", "AnomalyEnsembler", SEED, 1, "anomaly_score"),
    ("nsa", "NSA", {**NSA_KEYWORDS, "base_model": ("RandomForestClassifier", {"random_state": 2})},
     1, "anomaly_score"),
    ("predictonly_anomalyensembler", "AnomalyEnsembler", {"predict_only": True, **SEED}, 1, "anomaly_score"),
    ("anomalyrobustpca", "AnomalyRobustPCA", {}, 1, "anomaly_score"),
    ("extendedisolationforest", "ExtendedIsolationForest", {}, 1, "anomaly_score"),
    ("lofnearestneighboranomalymodel", "LOFNearestNeighborAnomalyModel", {}, 1, "anomaly_score"),
    ("neuralnetworknsa", "NeuralNetworkNSA",
     {**NSA_KEYWORDS, "batch_size": 10, "epochs": 1, "dropout": 0.85, "layer_width": 150, "n_hidden_layers": 2},
     -1, "anomaly_score"),
    ("anomalypca_t2", "AnomalyPCA_T2", {}, 1, "anomaly_score"),
    ("anomalypca_q", "AnomalyPCA_Q", {}, 1, "anomaly_score"),
    ("samplesvdd", "SampleSVDD", {}, -1, "anomaly_score"),
    ("empiricalcovariance", "EmpiricalCovariance", {}, 1, "mahalanobis"),
    ("ellipticenvelope", "EllipticEnvelope", SEED, 1, "mahalanobis"),
    ("ledoitwolf", "LedoitWolf", {}, 1, "mahalanobis"),
    ("oas", "OAS", {}, 1, "mahalanobis"),
    ("shrunkcovariance", "ShrunkCovariance", {}, 1, "mahalanobis"),
    ("oneclasssvm", "OneClassSVM", {}, -1, "decision_function"),
    ("gaussiangraphicalmodel", "GaussianGraphicalModel", {"sliding_window_size": 0, "scale": False}, 1, "predict"),
    ("gmmoutlier", "GMMOutlier", {**SEED, "method": "quantile"}, 1, "decision_function"),
    ("cusum", "CUSUM", {}, 1, "predict"),
    ("kerneldensity", "KernelDensity", {}, -1, "score_samples"),
    ("graphpgscps", "GraphPgscps", {}, 1, "mahalanobis"),
    ("hotellingt2", "HotellingT2", {}, 1, "decision_function"),
    ("spad", "SPAD", {}, -1, "decision_function"),
    ("extendedspad", "ExtendedSPAD", {}, -1, "decision_function"),
    ("oob", "OOB", {}, 1, "decision_function"),
    ("DNNAutoEncoder", "DNNAutoEncoder", SEED, 1, "predict"),
]


def graph_model(name, scale, learner=None):
    keywords = {"sliding_window_size": 0, "scale": scale}
    if learner:
        keywords["base_learner"] = (learner, {})
    return (name, "GaussianGraphicalModel", keywords, 1, "predict")


def mixtures(cls, method, covariance_types):
    return [(f"{cls.lower()}_{cov}_{method}" if cov else f"{cls.lower()}_{method}", cls,
             {**SEED, **({"covariance_type": cov} if cov else {}), "method": method}, 1, "decision_function")
            for cov in covariance_types]


COVARIANCE_TYPES = ["tied", "diag", "full", "spherical"]
EXTENDED_ONLY = (
    [graph_model("gaussiangraphicalmodel_base", True),
     graph_model("gaussiangraphicalmodel_scale", False, "GraphQUIC"),
     graph_model("gaussiangraphicalmodel_scale_lo", True, "GraphQUIC"),
     graph_model("gaussiangraphicalmodel_lo", False, "GraphPgscps")]
    + mixtures("GMMOutlier", "quantile", COVARIANCE_TYPES)
    + mixtures("GMMOutlier", "stddev", [None] + COVARIANCE_TYPES)
    + mixtures("BayesianGMMOutlier", "quantile", [None] + COVARIANCE_TYPES)
    + mixtures("BayesianGMMOutlier", "stddev", [None] + COVARIANCE_TYPES))
OUTLIER_ALGORITHMS = [(name, cls, {}, 1, "decision_function") for name, cls in
                      [("hbos", "HBOS"), ("sparsestructurelearning", "SparseStructureLearning"),
                       ("kde", "KDE"), ("pca", "AnomalyPCA")]]
SCORING_METHODS = {"decision_function", "anomaly_score", "mahalanobis", "predict", "score_samples"}


@pytest.mark.parametrize("attribute, expected", [
    ("ostrand", OSTRAND),
    ("extended_ostrand", OSTRAND + EXTENDED_ONLY),
    ("outlier_algorithms", OUTLIER_ALGORITHMS),
    ("pyod_algorithms", []),
])
def test_catalogue_lists(attribute, expected):
    entries = getattr(ostrand, attribute)
    assert type(entries) is list
    assert [entry[3] for entry in entries] == [row[0] for row in expected]
    for entry, (name, cls, keywords, sign, method) in zip(entries, expected):
        assert type(entry) is tuple and len(entry) == 4
        assert_constructed(entry[0], cls, keywords)
        assert type(entry[1]) is int and entry[1] == sign
        assert type(entry[2]) is str and entry[2] == method in SCORING_METHODS
        assert type(entry[3]) is str


def test_extended_catalogue_begins_with_the_very_entries_of_the_base_one():
    assert len(ostrand.ostrand) == 29 and len(ostrand.extended_ostrand) == 52
    for base, extended in zip(ostrand.ostrand, ostrand.extended_ostrand):
        assert base is extended
    assert ostrand.extended_ostrand is not ostrand.ostrand


def test_names_are_unique_and_estimators_are_not_shared():
    entries = ostrand.extended_ostrand + ostrand.outlier_algorithms
    assert len({entry[3] for entry in entries}) == 56
    estimators = estimators_in([entry[0] for entry in entries])
    assert len(estimators) == 60
    assert len({id(estimator) for estimator in estimators}) == 60


def test_namespace_holds_every_imported_class_and_the_seed():
    assert ostrand.RANDOM_STATE == 42
    for name in ("RandomPartitionForest", "RandomForestClassifier", "AnomalyPCA", "HBOS", "GraphQUIC"):
        assert isinstance(getattr(ostrand, name), type)
    assert ostrand.pyod_algorithms == [] and type(ostrand.pyod_algorithms) is list


# ---- module load, in fresh interpreters ----------------------------------------

CLASSES = {
    "corvane.siblings.anomaly_ensembler": ["AnomalyEnsembler"],
    "corvane.siblings.robust_pca_detector": ["AnomalyRobustPCA"],
    "corvane.siblings.bayesian_mixture_outlier": ["BayesianGMMOutlier"],
    "corvane.siblings.extended_isolation_forest": ["ExtendedIsolationForest"],
    "corvane.siblings.pgscps_graph_learner": ["GraphPgscps"],
    "corvane.siblings.quic_graph_learner": ["GraphQUIC"],
    "corvane.siblings.mixture_outlier": ["GMMOutlier"],
    "corvane.siblings.hotelling_t2_detector": ["HotellingT2"],
    "corvane.siblings.lof_nearest_neighbour": ["LOFNearestNeighborAnomalyModel"],
    "corvane.siblings.nearest_neighbour_detector": ["NearestNeighborAnomalyModel"],
    "corvane.siblings.negative_sample_detector": ["NSA"],
    "corvane.siblings.neural_negative_sample_detector": ["NeuralNetworkNSA"],
    "corvane.siblings.pca_q_detector": ["AnomalyPCA_Q"],
    "corvane.siblings.pca_t2_detector": ["AnomalyPCA_T2"],
    "sklearn.ensemble": ["RandomForestClassifier", "IsolationForest"],
    "corvane.siblings.sample_svdd_detector": ["SampleSVDD"],
    "sklearn.covariance": ["EmpiricalCovariance", "EllipticEnvelope", "LedoitWolf", "MinCovDet", "OAS",
                           "ShrunkCovariance"],
    "sklearn.neighbors": ["KernelDensity"],
    "sklearn.svm": ["OneClassSVM"],
    "corvane.siblings.gaussian_graphical_detector": ["GaussianGraphicalModel"],
    "corvane.siblings.cusum_detector": ["CUSUM"],
    "corvane.siblings.spad_detector": ["SPAD"],
    "corvane.siblings.extended_spad_detector": ["ExtendedSPAD"],
    "corvane.siblings.oob_detector": ["OOB"],
    "corvane.siblings.deep_anomaly_detector": ["DNNAutoEncoder"],
    "corvane.siblings.pca_detector": ["AnomalyPCA"],
    "corvane.siblings.kde_detector": ["KDE"],
    "corvane.siblings.sparse_structure_learning": ["SparseStructureLearning"],
    "corvane.siblings.hbos_detector": ["HBOS"],
}

RECORD_CONSTRUCTIONS = """
import functools, importlib, json
built, seen = [], set()
def recording(cls):
    original = cls.__init__
    @functools.wraps(original)
    def __init__(self, *args, **kwargs):
        if type(self) is cls and id(self) not in seen:
            seen.add(id(self))
            built.append(cls.__name__)
        original(self, *args, **kwargs)
    cls.__init__ = __init__
for module, names in json.loads({classes!r}).items():
    for name in names:
        recording(getattr(importlib.import_module(module), name))
from corvane.deps.brantu.utils import ostrand
fitted = [e[3] for e in ostrand.extended_ostrand + ostrand.outlier_algorithms
          if any(k.endswith("_") and not k.startswith("_") for k in vars(e[0]))]
print(json.dumps({{"built": built, "fitted": fitted}}))
"""


def test_load_constructs_sixty_estimators_in_table_order_and_fits_none(python):
    result = python(RECORD_CONSTRUCTIONS.format(classes=json.dumps(CLASSES)))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    expected = []
    for _, cls, keywords, _, _ in OSTRAND + EXTENDED_ONLY + OUTLIER_ALGORITHMS:
        expected += [inner[0] for inner in keywords.values() if isinstance(inner, tuple)]
        expected.append(cls)
    assert len(expected) == 60
    assert report["built"] == expected
    assert report["fitted"] == []


@pytest.mark.parametrize("setup, expected", [
    ("sys.modules['corvane.siblings.random_partition_forest'] = None", "ModuleNotFoundError"),
    ("import corvane.siblings.hbos_detector as h; del h.HBOS",
     "ImportError | cannot import name 'HBOS' from 'corvane.siblings.hbos_detector'"),
    ("import corvane.siblings.oob_detector as o\n"
     "def refuse(self):\n    raise ValueError('no oob')\n"
     "o.OOB.__init__ = refuse", "ValueError | no oob"),
], ids=["unused-module-missing", "class-missing", "constructor-fails"])
def test_load_fails_on_any_missing_import_or_failing_constructor(python, setup, expected):
    result = python("import sys\n" + setup + """
try:
    import corvane.deps.brantu.utils.ostrand
except Exception as e:
    print(type(e).__name__, "|", e)
    print("corvane.deps.brantu.utils.ostrand" in sys.modules)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(expected)
    assert result.stdout.endswith("False\n")

