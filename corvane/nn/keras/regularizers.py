"""Weight penalties."""
import numbers

import numpy as np


class L2:
    """The penalty `l2 * sum(square(x))`.

    Called with a NumPy array (or number) it computes with NumPy; with a
    corvane.nn graph tensor it builds the penalty from corvane.nn's
    `square` and `reduce_sum`.
    """

    def __init__(self, l2=0.01, l=None):  # noqa: E741 - `l` is the factor's older keyword
        if l is not None:
            l2 = l
        if not isinstance(l2, numbers.Real) or isinstance(l2, bool) or l2 < 0:
            raise ValueError(f"l2 must be a non-negative number, got {l2!r}")
        self.l2 = float(l2)

    def __call__(self, x):
        if isinstance(x, (np.ndarray, numbers.Number, list, tuple)):
            return self.l2 * float(np.sum(np.square(np.asarray(x, dtype=float))))
        import corvane.nn as nn
        return nn.reduce_sum(nn.square(x)) * self.l2

    def get_config(self):
        return {"l2": self.l2}

    def __repr__(self):
        return f"L2(l2={self.l2})"


l2 = L2

__all__ = ["L2", "l2"]
