"""Column transformer for time-series matrices: appends derived columns."""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin, clone

from corvane.siblings.ts_utils import as_matrix, column_values

__all__ = ["TSColumnTransformer"]


class TSColumnTransformer(TransformerMixin, BaseEstimator):
    """Appends, after every column of the time-series matrix it receives,
    the output columns of its transformers.

    `transformers` is a list of (name, transformer, columns) triples: each
    transformer is fitted on the listed columns of X (read as floats) and
    its output columns are appended in list order, so that the new columns
    carry the indices from the input's column count upward and the input's
    columns keep theirs. Each transformer is cloned at fit (the fitted
    copies are in `transformers_`), so the parameter keeps the caller's
    unfitted objects. A transformer must keep the number of rows.
    """

    def __init__(self, transformers):
        self.transformers = transformers

    def fit(self, X, y=None):
        X = as_matrix(X)
        fitted = []
        for entry in self.transformers:
            try:
                name, transformer, columns = entry
            except (TypeError, ValueError):
                raise ValueError(f"TSColumnTransformer entries must be (name, transformer, columns) "
                                 f"triples, got {entry!r}") from None
            fitted.append((name, clone(transformer).fit(column_values(X, columns), y), columns))
        self.transformers_ = fitted
        return self

    def transform(self, X):
        if not hasattr(self, "transformers_"):
            raise ValueError("This TSColumnTransformer instance is not fitted yet; call fit first")
        if X is None:  # no new rows: nothing to append to
            return None
        X = as_matrix(X)
        blocks = [X]
        for name, transformer, columns in self.transformers_:
            block = np.asarray(transformer.transform(column_values(X, columns)))
            block = block.reshape(-1, 1) if block.ndim == 1 else block
            if block.ndim != 2 or block.shape[0] != X.shape[0]:
                raise ValueError(f"TSColumnTransformer: transformer {name!r} returned shape {block.shape} "
                                 f"for {X.shape[0]} rows; it must return one row per row")
            blocks.append(block)
        return np.hstack(blocks)
