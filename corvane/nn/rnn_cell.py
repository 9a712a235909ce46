"""Recurrent cells of graph mode (computed in corvane.nn._nn)."""
from corvane.nn._nn import (  # noqa: F401
    BasicLSTMCell, LSTMCell, GRUCell, BasicRNNCell, LSTMStateTuple,
)

__all__ = ["BasicLSTMCell", "LSTMCell", "GRUCell", "BasicRNNCell", "LSTMStateTuple"]
