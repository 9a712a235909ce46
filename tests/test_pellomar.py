"""LSTMForecasting: the network a structure description asks for, the
wrappers around it, and real learning on each head."""
import inspect
import types

import numpy as np
import pytest

import corvane.deps.kelda.ml.dl.pellomar as pellomar
import corvane.deps.kelda.ml.dl.utils as codec
import corvane.nn
from corvane.deps.kelda.ml.dl.pellomar import LSTMForecasting
from corvane.siblings.network_config import Config, LayerConfig

VALID_TYPE_MESSAGE = "Please specify a valid prediction type (one of : {ad, value, distribution}"


# ---- what the builder asks of the library ----------------------------------

class RecordingSequential:
    def __init__(self, *args, **kwargs):
        assert not args and not kwargs
        self.added = []
        self.calls = []

    def add(self, layer):
        self.added.append(layer)

    def compile(self, *args, **kwargs):
        assert not args
        self.compiled = kwargs

    def __getattr__(self, name):  # fit, predict, evaluate, save
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return f"{name} result"
        return call


def recorder(kind):
    return lambda *args, **kwargs: (kind, args, kwargs)


@pytest.fixture
def fake_tf(monkeypatch):
    """Replaces the module's `tf` with one that records every layer made."""
    layers = types.SimpleNamespace(**{k: recorder(k) for k in
                                      ["LSTM", "Bidirectional", "Dense", "Reshape", "Activation"]})
    models = types.SimpleNamespace(load_model=lambda path: ("loaded", path))
    tf = types.SimpleNamespace(keras=types.SimpleNamespace(
        Sequential=RecordingSequential, layers=layers, models=models))
    monkeypatch.setattr(pellomar, "tf", tf)
    return tf


def lstm(units, dropout=0.0, recurrent_dropout=0.0, sequences=True):
    kwargs = {"dropout": dropout, "recurrent_dropout": recurrent_dropout}
    if sequences:
        kwargs["return_sequences"] = True
    return ("LSTM", (units,), kwargs)


def test_module_names_and_signatures():
    assert pellomar.tf is corvane.nn
    assert pellomar.layers is corvane.nn.keras.layers
    assert pellomar.models is corvane.nn.keras.models
    assert LSTMForecasting.__bases__ == (object,)
    signatures = {name: str(inspect.signature(getattr(LSTMForecasting, name))) for name in
                  ["__init__", "__build_model__", "__get_layer__", "train", "predict", "eval",
                   "save", "load", "get_model"]}
    assert signatures == {
        "__init__": "(self, config)", "__build_model__": "(config)",
        "__get_layer__": "(layer, last=False)",
        "train": "(self, x, y, batch_size, epochs, shuffle=True)", "predict": "(self, x)",
        "eval": "(self, x, y, batch_size)", "save": "(self, path)", "load": "(path)",
        "get_model": "(self)"}


@pytest.mark.parametrize("prediction_type, sizes, head, compiled", [
    ("ad", {}, [("Dense", (2,), {"activation": "sigmoid"})],
     {"optimizer": "adam", "loss": "binary_crossentropy", "metrics": ["accuracy"]}),
    ("classification", {"num_classes": 4}, [("Dense", (4,), {"activation": "softmax"})],
     {"optimizer": "adam", "loss": "categorical_crossentropy", "metrics": ["accuracy"]}),
    ("value", {"num_features": 3, "prediction_length": 2},
     [("Dense", (6,), {"activation": "linear"}), ("Reshape", ((2, 3),), {})],
     {"optimizer": "adam", "loss": "mse"}),
    ("distribution", {"num_features": 2, "distribution_buckets": 10, "prediction_length": 1},
     [("Dense", (20,), {}), ("Reshape", ((1, 2, 10),), {}), ("Activation", ("softmax",), {})],
     {"optimizer": "adam", "loss": "categorical_crossentropy"}),
])
def test_heads(fake_tf, prediction_type, sizes, head, compiled):
    config = Config([LayerConfig("LSTM", 8)], prediction_type=prediction_type, **sizes)
    model = LSTMForecasting(config).model
    assert model.added == [lstm(8, sequences=False)] + head
    assert model.compiled == compiled


def test_recurrent_stack_and_dropouts(fake_tf):
    config = Config([LayerConfig("LSTM", 8, dropout=None, recurrent_dropout=0.25),
                     LayerConfig("BidirectionalLSTM", 4, dropout=0, recurrent_dropout=None),
                     LayerConfig("BidirectionalLSTM", 2, dropout=0.5)])
    added = LSTMForecasting(config).get_model().added[:3]
    assert added == [lstm(8, 0.0, 0.25),
                     ("Bidirectional", (lstm(4, 0, 0.0),), {}),
                     ("Bidirectional", (lstm(2, 0.5, 0.0, sequences=False),), {})]
    # A rate of 0 is used as given, not replaced by the float default.
    assert type(added[1][1][0][2]["dropout"]) is int
    assert type(added[0][2]["dropout"]) is float


def test_layer_factory_on_class_and_instance(fake_tf):
    layer = LayerConfig("LSTM", 5)
    assert LSTMForecasting.__get_layer__(layer) == lstm(5)
    assert LSTMForecasting.__get_layer__(layer, last=1) == lstm(5, sequences=False)
    assert LSTMForecasting.__get_layer__(LayerConfig("GRU", 5)) is None
    net = LSTMForecasting(Config([layer]))
    assert net.__get_layer__(layer, True) == lstm(5, sequences=False)


class Undecidable:
    def __bool__(self):
        raise RuntimeError("no truth value")


def test_last_is_tested_only_when_a_layer_is_made(fake_tf):
    assert LSTMForecasting.__get_layer__(LayerConfig("GRU", 5), Undecidable()) is None
    with pytest.raises(RuntimeError, match="no truth value"):
        LSTMForecasting.__get_layer__(LayerConfig("LSTM", 5), Undecidable())


def test_unknown_layer_type_adds_none(fake_tf):
    model = LSTMForecasting(Config([LayerConfig("GRU", 3)])).model
    assert model.added[0] is None


def test_builder_reaches_the_factory_through_the_module_class(fake_tf, monkeypatch):
    seen = []
    patched = types.SimpleNamespace(__get_layer__=lambda layer, last=False: seen.append(last))
    monkeypatch.setattr(pellomar, "LSTMForecasting", patched)
    LSTMForecasting.__build_model__(Config([LayerConfig(), LayerConfig()]))
    assert seen == [False, True]


@pytest.mark.parametrize("prediction_type", ["Value", "AD", "regression", None])
def test_invalid_prediction_type(fake_tf, prediction_type):
    with pytest.raises(ValueError) as error:
        LSTMForecasting(Config([LayerConfig()], prediction_type=prediction_type))
    assert str(error.value) == VALID_TYPE_MESSAGE


def test_empty_layer_stack(fake_tf):
    with pytest.raises(IndexError):
        LSTMForecasting(Config([]))


def test_wrappers_pass_calls_through(fake_tf):
    net = LSTMForecasting(Config([LayerConfig()]))
    assert net.train("x", "y", 32, 3, shuffle=False) is None
    assert net.train("x", "y", 8, 1) is None
    assert net.predict("x") == "predict result"
    assert net.eval("x", "y", 16) == "evaluate result"
    assert net.save("/some/path") is None
    assert net.model.calls == [
        ("fit", ("x", "y", 32, 3), {"shuffle": False}),
        ("fit", ("x", "y", 8, 1), {"shuffle": True}),
        ("predict", ("x",), {}),
        ("evaluate", ("x", "y", 16), {}),
        ("save", ("/some/path",), {}),
    ]
    assert net.get_model() is net.model
    assert LSTMForecasting.load("p") == net.load("p") == ("loaded", "p")
    assert vars(net).keys() == {"model"}


# ---- the real library --------------------------------------------------------

def sine_windows(n=400, steps=20, seed=0):
    rng = np.random.default_rng(seed)
    phase = rng.uniform(0, 2 * np.pi, size=(n, 1))
    t = phase + 0.3 * np.arange(steps + 1)
    wave = np.sin(t).astype(np.float32)
    return wave[:, :steps, None], wave[:, steps:, None]


def test_real_network_rejects_a_missing_layer():
    with pytest.raises(TypeError, match="must be an instance of class Layer"):
        LSTMForecasting(Config([LayerConfig("GRU", 3)]))


def test_value_head_learns_a_sine_one_step_ahead():
    x, y = sine_windows()
    net = LSTMForecasting(Config([LayerConfig("LSTM", 16)], prediction_type="value",
                                 num_features=1, prediction_length=1))
    before = net.eval(x, y, 100)
    net.train(x, y, 20, 10)
    after = net.eval(x, y, 100)
    assert net.predict(x[:3]).shape == (3, 1, 1)
    assert after * 10 <= before


def test_classification_head_separates_rising_and_falling_sequences():
    rng = np.random.default_rng(1)
    slopes = rng.choice([-1.0, 1.0], size=200)
    x = (slopes[:, None] * np.linspace(-1, 1, 8) + 0.2 * rng.normal(size=(200, 8)))
    x = x[:, :, None].astype(np.float32)
    y = np.eye(2, dtype=np.float32)[(slopes > 0).astype(int)]
    net = LSTMForecasting(Config([LayerConfig("LSTM", 8)], prediction_type="classification",
                                 num_classes=2))
    net.train(x, y, 20, 15)
    loss, accuracy = net.eval(x, y, 50)
    assert accuracy >= 0.95
    probabilities = net.predict(x)
    assert probabilities.shape == (200, 2)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1, rtol=1e-5)


def test_distribution_head_recovers_values_within_a_bucket():
    x, y = sine_windows(n=300, steps=10)
    buckets = 5
    labels = codec.transform_labels_to_distribution(y, buckets).astype(np.float32)
    assert labels.shape == (300, 1, 1, buckets)
    net = LSTMForecasting(Config([LayerConfig("LSTM", 16)], prediction_type="distribution",
                                 num_features=1, prediction_length=1,
                                 distribution_buckets=buckets))
    net.train(x, labels, 20, 30)
    distribution = net.predict(x)
    assert distribution.shape == (300, 1, 1, buckets)
    np.testing.assert_allclose(distribution.sum(axis=-1), 1, rtol=1e-5)
    decoded = codec.transform_distribution_to_labels(distribution)
    width = 2.0 / buckets
    assert np.mean(np.abs(decoded - y) <= width) >= 0.9


def test_ad_head_outputs_two_probabilities():
    x, _ = sine_windows(n=50, steps=5)
    y = np.zeros((50, 2), dtype=np.float32)
    y[:, 0] = 1
    net = LSTMForecasting(Config([LayerConfig("BidirectionalLSTM", 4)], prediction_type="ad"))
    net.train(x, y, 10, 1)
    out = net.predict(x)
    assert out.shape == (50, 2) and ((out > 0) & (out < 1)).all()
    loss, accuracy = net.eval(x, y, 10)
    assert loss > 0 and 0 <= accuracy <= 1


def test_save_then_load_gives_the_same_predictions(tmp_path):
    x, y = sine_windows(n=64, steps=6)
    net = LSTMForecasting(Config([LayerConfig("LSTM", 8), LayerConfig("BidirectionalLSTM", 4)],
                                 prediction_type="value", num_features=1, prediction_length=1))
    net.train(x, y, 16, 2)
    path = str(tmp_path / "network")
    net.save(path)
    loaded = LSTMForecasting.load(path)
    assert not isinstance(loaded, LSTMForecasting)
    np.testing.assert_array_equal(loaded.predict(x), net.predict(x))
    # Inputs of another length work as well.
    np.testing.assert_array_equal(loaded.predict(x[:, :3]), net.predict(x[:, :3]))
