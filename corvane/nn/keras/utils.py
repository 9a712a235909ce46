"""Utilities of the model interface."""
from corvane.nn._nn import set_random_seed  # noqa: F401

__all__ = ["set_random_seed"]
