"""Time-series utilities: helpers on the time-series parameters of a pipeline."""
import numbers

import numpy as np

__all__ = ["as_matrix", "column_values", "get_max_lookback"]


def _is_integer(value):
    # A plain int is answered first: the abstract-class check costs about a
    # microsecond, and windows and column indices are asked about at every call.
    return type(value) is int or (isinstance(value, numbers.Integral)
                                  and not isinstance(value, (bool, np.bool_)))


def get_max_lookback(lookback_win):
    """Returns the number of history rows that a look-back window needs.

    `lookback_win` is one integer (the same window for every feature column),
    a list (or tuple, or 1-D array) of integers with one entry per feature
    column, or None. The result is that integer, the largest entry of the
    list, or 0 for None and for an empty list: a model without a look-back
    window needs no history rows. The argument is never changed.

    Raises TypeError for anything that is not an integer or a sequence of
    integers, and ValueError for a negative window.
    """
    if lookback_win is None:
        return 0
    if type(lookback_win) is int and lookback_win >= 0:
        return lookback_win
    if _is_integer(lookback_win):
        entries = [lookback_win]
    elif isinstance(lookback_win, (list, tuple, np.ndarray)):
        entries = list(np.ravel(lookback_win)) if isinstance(lookback_win, np.ndarray) else list(lookback_win)
        for entry in entries:
            if not _is_integer(entry):
                raise TypeError(f"lookback_win entries must be integers, got {entry!r} in {lookback_win!r}")
    else:
        raise TypeError(f"lookback_win must be an integer or a list of integers, got {lookback_win!r}")
    entries = [int(entry) for entry in entries]
    if any(entry < 0 for entry in entries):
        raise ValueError(f"lookback_win cannot be negative, got {lookback_win!r}")
    return max(entries, default=0)


def as_matrix(X, name="X"):
    """Returns X as a 2-D NumPy array (object arrays stay object arrays); a
    1-D input is taken as one column. Raises ValueError for other ranks."""
    X = np.asarray(X)
    if X.ndim == 1:
        X = X.reshape(-1, 1)
    if X.ndim != 2:
        raise ValueError(f"{name} must be a 2-D time-series matrix, got an array of shape {X.shape}")
    return X


def column_values(X, columns, name="X"):
    """Returns the listed columns of the time-series matrix X as a float
    array of shape (rows, len(columns)); `columns` None selects every column."""
    X = as_matrix(X, name)
    if columns is None:
        columns = list(range(X.shape[1]))
    columns = list(columns)
    for column in columns:
        if not _is_integer(column) or not -X.shape[1] <= column < X.shape[1]:
            raise IndexError(f"column {column!r} is not a column index of {name}, "
                             f"which has {X.shape[1]} columns")
    return X[:, columns].astype(float)
