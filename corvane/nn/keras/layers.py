"""Layers of the model interface (compiled in corvane.nn._nn)."""
from corvane.nn._nn.keras import (  # noqa: F401
    Activation,
    Bidirectional,
    Dense,
    Layer,
    LSTM,
    Reshape,
)

__all__ = ["Layer", "LSTM", "Bidirectional", "Dense", "Reshape", "Activation"]
