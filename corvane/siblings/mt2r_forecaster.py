"""Multi-target series-to-regression forecaster (holds its parameters only)."""
from corvane.siblings.t2r_forecaster import T2RForecaster

__all__ = ["MT2RForecaster"]


class MT2RForecaster(T2RForecaster):
    """Forecaster of several target series that needs no look-back window;
    the parameters of `T2RForecaster`.

    Holds its parameters only: `fit` and `predict` raise NotImplementedError.
    """
