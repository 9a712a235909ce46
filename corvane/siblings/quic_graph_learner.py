"""Sparse graph (precision matrix) learner, QUIC method (holds its parameters only)."""
from corvane.siblings._parameter_only import ParameterOnlyEstimator

__all__ = ["GraphQUIC"]


class GraphQUIC(ParameterOnlyEstimator):
    """Sparse graph (precision matrix) learner, QUIC method.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
