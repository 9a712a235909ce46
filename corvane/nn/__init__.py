"""corvane.nn: the package's deep-learning layer on libtorch.

Graph mode (graphs, placeholders, scopes, collections, tensor operations) is
this flat namespace; the model interface is `corvane.nn.keras`; recurrent
cells, static unrolling and the trainable model object are `rnn_cell`, `rnn`
and `layers`.
"""
from corvane.nn import _nn  # noqa: F401
from corvane.nn._graph import *  # noqa: F401,F403
from corvane.nn import keras  # noqa: F401
