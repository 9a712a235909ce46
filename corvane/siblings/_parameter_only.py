"""Base of the stand-ins that only hold their parameters.

A catalogue constructs these estimators and hands them out; nothing here
computes their results, so every operation raises NotImplementedError
naming the class rather than returning something made up.
"""
from sklearn.base import BaseEstimator

__all__ = ["ParameterOnlyEstimator"]


def _unavailable(method):
    def unavailable(self, *args, **kwargs):
        raise NotImplementedError(f"{type(self).__name__}.{method} is not available: "
                                  f"this {type(self).__name__} holds its parameters only")
    unavailable.__name__ = unavailable.__qualname__ = method
    return unavailable


class ParameterOnlyEstimator(BaseEstimator):
    """Holds its constructor parameters (so `get_params`, `set_params` and
    `clone` work); `fit` and the scoring methods that catalogues name raise
    NotImplementedError."""

    fit = _unavailable("fit")
    predict = _unavailable("predict")
    decision_function = _unavailable("decision_function")
    anomaly_score = _unavailable("anomaly_score")
    mahalanobis = _unavailable("mahalanobis")
