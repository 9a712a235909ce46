"""Static unrolling of a recurrent cell over a list of steps."""
from corvane.nn._nn import static_rnn  # noqa: F401

__all__ = ["static_rnn"]
