"""Networks of the model interface and their saved form."""
from corvane.nn._nn.keras import History, Sequential, load_model  # noqa: F401

__all__ = ["Sequential", "History", "load_model"]
