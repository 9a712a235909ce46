"""Network structure descriptions for the LSTM forecasting network.

A `Config` names the stack of recurrent layers (a sequence of `LayerConfig`)
and the output head; the network builder reads these attributes and nothing
else. Both follow the estimator protocol, so `get_params`, `set_params` and
`clone` work on them and on estimators that hold them.
"""
from sklearn.base import BaseEstimator


class LayerConfig(BaseEstimator):
    """One recurrent layer.

    type: "LSTM" or "BidirectionalLSTM".
    units: number of LSTM units.
    dropout, recurrent_dropout: input and recurrent dropout rates; None means
    no dropout.
    """

    def __init__(self, type="LSTM", units=32, dropout=None, recurrent_dropout=None):
        self.type = type
        self.units = units
        self.dropout = dropout
        self.recurrent_dropout = recurrent_dropout


class Config(BaseEstimator):
    """The structure of one network.

    layers: sequence of LayerConfig, the first receiving the input.
    prediction_type: the head, one of "ad", "classification", "value",
    "distribution".
    num_classes: output units of the "classification" head.
    num_features: series variables predicted by "value" and "distribution".
    prediction_length: future steps predicted by "value" and "distribution".
    distribution_buckets: value buckets of the "distribution" head.

    Example: a value head forecasting 3 variables one step ahead from two
    stacked LSTM layers::

        Config([LayerConfig("LSTM", 32), LayerConfig("LSTM", 16)],
               prediction_type="value", num_features=3, prediction_length=1)
    """

    def __init__(self, layers, prediction_type="value", num_features=1, prediction_length=1,
                 num_classes=2, distribution_buckets=10):
        self.layers = layers
        self.prediction_type = prediction_type
        self.num_features = num_features
        self.prediction_length = prediction_length
        self.num_classes = num_classes
        self.distribution_buckets = distribution_buckets
