"""Sparse graph (precision matrix) learner, pgscps method (holds its parameters only)."""
from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["GraphPgscps"]


class GraphPgscps(ParameterOnlyEstimator):
    """Sparse graph (precision matrix) learner, pgscps method.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
