"""Layers and the trainable model object of graph mode."""
from corvane.nn._nn import fully_connected, regression, DNN, TrainOp  # noqa: F401

__all__ = ["fully_connected", "regression", "DNN", "TrainOp"]
