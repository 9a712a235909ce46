"""Pass-through transformer."""
from sklearn.base import BaseEstimator, TransformerMixin

__all__ = ["NoOp"]


class NoOp(TransformerMixin, BaseEstimator):
    """Transformer that leaves its input as it is: a stage's way of saying
    "no transformation here". `transform(X)` returns X itself."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X
