"""corvane.nn: the package's deep-learning layer (graph mode and model interface) on libtorch."""
from corvane.nn import _nn  # noqa: F401
