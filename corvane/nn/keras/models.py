"""Networks of the model interface and their saved form."""
from corvane.nn._nn import keras as _keras
from corvane.nn._nn.keras import History, Sequential, load_model  # noqa: F401

__all__ = ["Sequential", "History", "load_model"]


def _network_from_pickle(data):
    """The network a pickled Sequential carries. A Python function, so that
    pickles can name it (a compiled function cannot be pickled by name)."""
    return _keras._network_from_pickle(data)
