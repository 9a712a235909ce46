"""Outlier detector on a Bayesian Gaussian mixture (holds its parameters only)."""
from corvane.siblings.mixture_outlier import GMMOutlier

__all__ = ["BayesianGMMOutlier"]


class BayesianGMMOutlier(GMMOutlier):
    """Outlier detector on a Bayesian Gaussian mixture; the parameters of
    `GMMOutlier`.

    Holds its parameters only: `fit` raises NotImplementedError.
    """
