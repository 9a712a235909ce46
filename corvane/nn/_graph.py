"""Graph-mode names of corvane.nn, re-exported flat by the package."""
import logging as _logging
import types as _types

from corvane.nn import _nn
from corvane.nn._nn import (  # noqa: F401
    Graph, Operation, Tensor, VariableScope, Session,
    get_default_graph, reset_default_graph, name_scope, variable_scope,
    get_variable_scope, get_variable, add_to_collection, get_collection,
    get_collection_ref, placeholder, constant, concat, unstack, stack,
    ones_like, zeros_like, identity, add, subtract, multiply, divide, matmul,
    square, exp, log, sigmoid, tanh, relu, softmax, negative, reduce_sum,
    reduce_mean, import_meta_graph, list_variables,
)
# The one random source of the whole layer (initial weights, dropout,
# shuffling), for graph mode and the model interface alike.
from corvane.nn._nn import set_random_seed  # noqa: F401
# Per calling thread, so that concurrent callers never change it for each other.
from corvane.nn._nn import set_intra_op_threads  # noqa: F401


class DType:
    """An element type; graph mode computes in float32 only."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "corvane.nn." + self.name


float32 = DType("float32")


class GraphKeys:
    """Names of the standard graph collections; callers may add their own."""
    GLOBAL_VARIABLES = "variables"
    VARIABLES = "variables"
    TRAINABLE_VARIABLES = "trainable_variables"
    REGULARIZATION_LOSSES = "regularization_losses"
    INPUTS = "inputs"
    TARGETS = "targets"
    TRAIN_OPS = "trainops"
    LAYER_VARIABLES = "layer_variables"


# The log verbosity of this layer ("logging.set_verbosity(logging.ERROR)").
logging = _types.SimpleNamespace(
    DEBUG=_logging.DEBUG, INFO=_logging.INFO, WARN=_logging.WARNING,
    ERROR=_logging.ERROR, FATAL=_logging.FATAL,
    set_verbosity=_logging.getLogger("corvane.nn").setLevel,
    get_verbosity=_logging.getLogger("corvane.nn").getEffectiveLevel,
)

nn = _types.SimpleNamespace(
    softmax_cross_entropy_with_logits=_nn.softmax_cross_entropy_with_logits,
    sigmoid=_nn.sigmoid, tanh=_nn.tanh, relu=_nn.relu, softmax=_nn.softmax,
)

__all__ = [
    "Graph", "Operation", "Tensor", "VariableScope", "Session", "DType",
    "float32", "GraphKeys", "logging", "nn",
    "get_default_graph", "reset_default_graph", "name_scope", "variable_scope",
    "get_variable_scope", "get_variable", "add_to_collection", "get_collection",
    "get_collection_ref", "placeholder", "constant", "concat", "unstack",
    "stack", "ones_like", "zeros_like", "identity", "add", "subtract",
    "multiply", "divide", "matmul", "square", "exp", "log", "sigmoid", "tanh",
    "relu", "softmax", "negative", "reduce_sum", "reduce_mean",
    "import_meta_graph", "list_variables", "set_random_seed", "set_intra_op_threads",
]

# The graph-mode submodules, reachable from the package namespace.
from corvane.nn import rnn_cell, rnn, layers  # noqa: E402,F401

__all__ += ["rnn_cell", "rnn", "layers"]
