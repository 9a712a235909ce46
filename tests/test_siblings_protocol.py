"""Estimator protocol of every stand-in: the constructor calls that the
catalogues make, clone with the same parameters, and parameter-only classes
refusing to fit."""
import importlib

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import RandomForestClassifier

from corvane.siblings.quic_graph_learner import GraphQUIC

# (module, class, constructor keywords as the catalogues pass them)
COMPUTING = [
    ("value_transformers", "Log", {}), ("value_transformers", "Reciprocal", {}),
    ("value_transformers", "Anscombe", {}), ("value_transformers", "Sqrt", {}),
    ("value_transformers", "Fisher", {}), ("value_transformers", "MeanDivision", {}),
    ("value_transformers", "MeanSubtraction", {}), ("value_transformers", "MeanDivisionLog", {}),
    ("value_transformers", "MeanSubtractionLog", {}), ("value_transformers", "TSMinMaxScaler", {}),
    ("value_transformers", "MinMaxXYScaler", {}),
    ("window_transformers", "Flatten", {}), ("window_transformers", "NormalizedFlatten", {}),
    ("window_transformers", "DifferenceFlatten", {}), ("window_transformers", "DifferenceNormalizedFlatten", {}),
    ("window_transformers", "LocalizedFlatten", {}), ("window_transformers", "WaveletFeatures", {}),
    ("window_transformers", "FFTFeatures", {}), ("window_transformers", "SummaryStatistics", {}),
    ("window_transformers", "AdvancedSummaryStatistics", {}), ("window_transformers", "HigherOrderStatistics", {}),
    ("window_transformers", "TimeTensorTransformer", {}),
    ("column_transformer", "TSColumnTransformer", {"transformers": []}),
    ("noop", "NoOp", {}), ("mean_model", "MeanModel", {}), ("zero_model", "ZeroModel", {}),
    ("arima_model", "ARIMAModel", {}), ("sarima_model", "SARIMAModel", {}),
]

PARAMETER_ONLY = [
    ("t2r_forecaster", "T2RForecaster", {}), ("mt2r_forecaster", "MT2RForecaster", {}),
    ("anomaly_ensembler", "AnomalyEnsembler", {"random_state": 42}),
    ("anomaly_ensembler", "AnomalyEnsembler", {"predict_only": True, "random_state": 42}),
    ("robust_pca_detector", "AnomalyRobustPCA", {}),
    ("bayesian_mixture_outlier", "BayesianGMMOutlier",
     {"random_state": 42, "covariance_type": "tied", "method": "stddev"}),
    ("extended_isolation_forest", "ExtendedIsolationForest", {}),
    ("pgscps_graph_learner", "GraphPgscps", {}), ("quic_graph_learner", "GraphQUIC", {}),
    ("mixture_outlier", "GMMOutlier", {"random_state": 42, "method": "quantile"}),
    ("mixture_outlier", "GMMOutlier", {"random_state": 42, "covariance_type": "diag", "method": "stddev"}),
    ("hotelling_t2_detector", "HotellingT2", {}),
    ("lof_nearest_neighbour", "LOFNearestNeighborAnomalyModel", {}),
    ("nearest_neighbour_detector", "NearestNeighborAnomalyModel", {}),
    ("negative_sample_detector", "NSA", {"scale": True, "sample_ratio": 25.0, "sample_delta": 0.05,
                                         "base_model": RandomForestClassifier(random_state=2)}),
    ("neural_negative_sample_detector", "NeuralNetworkNSA",
     {"scale": True, "sample_ratio": 25.0, "sample_delta": 0.05, "batch_size": 10, "epochs": 1,
      "dropout": 0.85, "layer_width": 150, "n_hidden_layers": 2}),
    ("pca_q_detector", "AnomalyPCA_Q", {}), ("pca_t2_detector", "AnomalyPCA_T2", {}),
    ("random_partition_forest", "RandomPartitionForest", {}), ("sample_svdd_detector", "SampleSVDD", {}),
    ("gaussian_graphical_detector", "GaussianGraphicalModel", {"sliding_window_size": 0, "scale": False}),
    ("gaussian_graphical_detector", "GaussianGraphicalModel",
     {"sliding_window_size": 0, "base_learner": GraphQUIC(), "scale": True}),
    ("cusum_detector", "CUSUM", {}), ("spad_detector", "SPAD", {}), ("extended_spad_detector", "ExtendedSPAD", {}),
    ("oob_detector", "OOB", {}), ("deep_anomaly_detector", "DNNAutoEncoder", {"random_state": 42}),
    ("pca_detector", "AnomalyPCA", {}), ("kde_detector", "KDE", {}),
    ("sparse_structure_learning", "SparseStructureLearning", {}), ("hbos_detector", "HBOS", {}),
]


def construct(module, name, keywords):
    cls = getattr(importlib.import_module(f"corvane.siblings.{module}"), name)
    return cls(**keywords)


def table_id(entry):
    return f"{entry[1]}({','.join(entry[2])})"


@pytest.mark.parametrize("entry", COMPUTING + PARAMETER_ONLY, ids=table_id)
def test_clone_keeps_the_catalogue_parameters(entry):
    module, name, keywords = entry
    estimator = construct(module, name, keywords)
    for key, value in keywords.items():
        assert getattr(estimator, key) is value
    copy = clone(estimator)
    assert type(copy) is type(estimator) and copy is not estimator
    params, copied = estimator.get_params(deep=False), copy.get_params(deep=False)
    assert params.keys() == copied.keys()
    for key, value in params.items():
        if hasattr(value, "get_params"):
            assert type(copied[key]) is type(value) and copied[key].get_params() == value.get_params()
        else:
            assert copied[key] == value


@pytest.mark.parametrize("entry", PARAMETER_ONLY, ids=table_id)
def test_parameter_only_classes_refuse_to_fit(entry):
    estimator = construct(*entry)
    with pytest.raises(NotImplementedError, match=f"{entry[1]}.fit .*parameters only"):
        estimator.fit(np.zeros((4, 2)))


@pytest.mark.parametrize("module, name", [("deep_anomaly_detector", "DNNAutoEncoder"), ("cusum_detector", "CUSUM")])
def test_parameter_only_scoring_methods_refuse_too(module, name):
    estimator = construct(module, name, {})
    for method in ("predict", "decision_function", "anomaly_score", "mahalanobis"):
        with pytest.raises(NotImplementedError, match=f"{name}.{method}"):
            getattr(estimator, method)(np.zeros((2, 2)))


@pytest.mark.parametrize("module, name", [("hbos_detector", "HBOS"), ("quic_graph_learner", "GraphQUIC")])
def test_classes_without_parameters_take_no_arguments(module, name):
    with pytest.raises(TypeError):
        construct(module, name, {"random_state": 1})


TIME_SERIES_PARAMETERS = {"feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
                          "id_column", "look_ahead_columns"}
WINDOW_PARAMETERS = {"feature_columns", "target_columns", "lookback_win", "pred_win", "look_ahead_columns"}


@pytest.mark.parametrize("module, name, declared", [
    ("window_transformers", "Flatten", WINDOW_PARAMETERS),
    ("window_transformers", "TimeTensorTransformer", WINDOW_PARAMETERS),
    ("value_transformers", "Log", {"feature_columns", "target_columns"}),
    ("arima_model", "ARIMAModel", {"target_columns", "pred_win"}),
    ("mean_model", "MeanModel", {"target_columns", "pred_win"}),
    ("value_transformers", "MinMaxXYScaler", set()),
    ("noop", "NoOp", set()),
])
def test_declared_time_series_parameters(module, name, declared):
    params = construct(module, name, {}).get_params()
    assert TIME_SERIES_PARAMETERS & params.keys() == declared
