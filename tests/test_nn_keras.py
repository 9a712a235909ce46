"""The model interface of corvane.nn: numerics against PyTorch and NumPy,
learning, saving and loading, settings and argument checks."""
import json
import struct
import zlib

import numpy as np
import pytest

from corvane.nn import keras
from corvane.nn.keras import layers

torch = pytest.importorskip("torch")


def lstm_oracle(keras_weights, x, reverse=False):
    """Runs PyTorch's nn.LSTM with the weights of one of our LSTM layers.

    Our kernel is (features, 4u) and recurrent kernel (u, 4u) with gates
    input, forget, candidate, output, the same order as PyTorch's rows;
    PyTorch's two biases become ours plus zero."""
    kernel, recurrent_kernel, bias = keras_weights
    units = recurrent_kernel.shape[0]
    oracle = torch.nn.LSTM(kernel.shape[0], units, batch_first=True)
    with torch.no_grad():
        oracle.weight_ih_l0.copy_(torch.from_numpy(kernel.T.copy()))
        oracle.weight_hh_l0.copy_(torch.from_numpy(recurrent_kernel.T.copy()))
        oracle.bias_ih_l0.copy_(torch.from_numpy(bias))
        oracle.bias_hh_l0.zero_()
        inputs = torch.from_numpy(x.astype(np.float32))
        if reverse:
            inputs = inputs.flip(1)
        output, _ = oracle(inputs)
    return output.numpy()


@pytest.fixture
def sequences():
    rng = np.random.default_rng(0)
    return rng.normal(size=(5, 7, 3)).astype(np.float32)


@pytest.mark.parametrize("return_sequences", [False, True])
def test_lstm_matches_pytorch(sequences, return_sequences):
    model = keras.Sequential([layers.LSTM(4, return_sequences=return_sequences)])
    ours = model.predict(sequences)
    expected = lstm_oracle(model.layers[0].get_weights(), sequences)
    if not return_sequences:
        expected = expected[:, -1]
    np.testing.assert_allclose(ours, expected, rtol=1e-5, atol=1e-6)


def test_new_lstm_has_forget_bias_one_and_orthogonal_recurrent_kernel(sequences):
    layer = layers.LSTM(4)
    keras.Sequential([layer]).predict(sequences)
    kernel, recurrent_kernel, bias = layer.get_weights()
    assert kernel.shape == (3, 16) and recurrent_kernel.shape == (4, 16)
    np.testing.assert_array_equal(bias, np.r_[np.zeros(4), np.ones(4), np.zeros(8)])
    np.testing.assert_allclose(recurrent_kernel @ recurrent_kernel.T, np.eye(4), atol=1e-5)
    assert np.abs(kernel).max() <= np.sqrt(6 / (3 + 16))


@pytest.mark.parametrize("return_sequences", [False, True])
def test_bidirectional_matches_two_pytorch_lstms(sequences, return_sequences):
    wrapper = layers.Bidirectional(layers.LSTM(4, return_sequences=return_sequences))
    model = keras.Sequential([wrapper])
    ours = model.predict(sequences)
    weights = wrapper.get_weights()
    assert len(weights) == 6
    forward = lstm_oracle(weights[:3], sequences)
    backward = lstm_oracle(weights[3:], sequences, reverse=True)
    if return_sequences:
        expected = np.concatenate([forward, backward[:, ::-1]], axis=-1)
    else:
        expected = np.concatenate([forward[:, -1], backward[:, -1]], axis=-1)
    np.testing.assert_allclose(ours, expected, rtol=1e-5, atol=1e-6)


def torch_lstm(weights, bidirectional=False):
    """PyTorch's nn.LSTM holding one of our (bidirectional) LSTM's weights."""
    kernel, recurrent_kernel = weights[0], weights[1]
    oracle = torch.nn.LSTM(kernel.shape[0], recurrent_kernel.shape[0], batch_first=True,
                           bidirectional=bidirectional)
    directions = [("", weights[:3])] + ([("_reverse", weights[3:])] if bidirectional else [])
    with torch.no_grad():
        for suffix, (k, r, b) in directions:
            getattr(oracle, "weight_ih_l0" + suffix).copy_(torch.from_numpy(k.T.copy()))
            getattr(oracle, "weight_hh_l0" + suffix).copy_(torch.from_numpy(r.T.copy()))
            getattr(oracle, "bias_ih_l0" + suffix).copy_(torch.from_numpy(b))
            getattr(oracle, "bias_hh_l0" + suffix).zero_()
    return oracle


def torch_weights(lstm, bidirectional=False):
    """An nn.LSTM's weights in our layout and order."""
    result = []
    for suffix in [""] + (["_reverse"] if bidirectional else []):
        result += [getattr(lstm, "weight_ih_l0" + suffix).detach().numpy().T,
                   getattr(lstm, "weight_hh_l0" + suffix).detach().numpy().T,
                   (getattr(lstm, "bias_ih_l0" + suffix) + getattr(lstm, "bias_hh_l0" + suffix))
                   .detach().numpy()]
    return result


def test_training_matches_a_pytorch_adam_loop(sequences):
    """Gradients through time, both directions and returned sequences: a few
    full-batch Adam steps land on the same weights as PyTorch's."""
    # Seeded: on rare initial weights a gradient near zero lets float32
    # rounding move one Adam step past the tolerance, and the state the
    # earlier tests leave the random source in must not decide that.
    keras.utils.set_random_seed(9)
    rng = np.random.default_rng(9)
    x = rng.normal(size=(16, 6, 3)).astype(np.float32)
    y = rng.normal(size=(16, 2)).astype(np.float32)
    model = keras.Sequential([layers.Bidirectional(layers.LSTM(4, return_sequences=True)),
                              layers.LSTM(3), layers.Dense(2)])
    model.compile(optimizer="adam", loss="mse")
    model.predict(x)
    start = model.get_weights()

    first, second = torch_lstm(start[:6], bidirectional=True), torch_lstm(start[6:9])
    head = torch.nn.Linear(3, 2)
    with torch.no_grad():
        head.weight.copy_(torch.from_numpy(start[9].T.copy()))
        head.bias.copy_(torch.from_numpy(start[10]))
    for lstm in (first, second):
        lstm.bias_hh_l0.requires_grad_(False)
        if lstm.bidirectional:
            lstm.bias_hh_l0_reverse.requires_grad_(False)
    params = [p for m in (first, second, head) for p in m.parameters() if p.requires_grad]
    adam = torch.optim.Adam(params, lr=0.001, betas=(0.9, 0.999), eps=1e-7)
    for _ in range(4):
        adam.zero_grad()
        out = head(second(first(torch.from_numpy(x))[0])[0][:, -1])
        torch.nn.functional.mse_loss(out, torch.from_numpy(y)).backward()
        adam.step()

    model.fit(x, y, batch_size=16, epochs=4, shuffle=False, verbose=0)
    expected = (torch_weights(first, True) + torch_weights(second)
                + [head.weight.detach().numpy().T, head.bias.detach().numpy()])
    for ours, theirs, before in zip(model.get_weights(), expected, start):
        assert not np.allclose(ours, before)
        np.testing.assert_allclose(ours, theirs, atol=2e-6)


def test_lstm_predicts_any_sequence_length(sequences):
    model = keras.Sequential([layers.LSTM(4)])
    model.predict(sequences)
    for steps in (1, 3, 12):
        x = np.resize(sequences, (5, steps, 3))
        expected = lstm_oracle(model.layers[0].get_weights(), x)[:, -1]
        np.testing.assert_allclose(model.predict(x), expected, rtol=1e-5, atol=1e-6)


def test_dense_after_returned_sequences_works_on_every_step(sequences):
    model = keras.Sequential([layers.LSTM(4, return_sequences=True), layers.Dense(2)])
    output = model.predict(sequences)
    hidden = lstm_oracle(model.layers[0].get_weights(), sequences)
    kernel, bias = model.layers[1].get_weights()
    np.testing.assert_allclose(output, hidden @ kernel + bias, rtol=1e-5, atol=1e-6)


def softmax(z):
    e = np.exp(z - z.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


ACTIVATIONS = {
    None: lambda z: z,
    "linear": lambda z: z,
    "sigmoid": lambda z: 1 / (1 + np.exp(-z)),
    "softmax": softmax,
}


@pytest.mark.parametrize("activation", list(ACTIVATIONS))
def test_dense_matches_numpy(activation):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(6, 5)).astype(np.float32)
    dense = layers.Dense(4, activation=activation)
    model = keras.Sequential([dense])
    model.predict(x)
    kernel, bias = rng.normal(size=(5, 4)), rng.normal(size=4)
    dense.set_weights([kernel, bias])
    expected = ACTIVATIONS[activation](x @ kernel + bias)
    np.testing.assert_allclose(model.predict(x), expected, rtol=1e-5, atol=1e-6)


def test_dense_reshape_and_softmax_activation_match_numpy():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(3, 6, 2)).astype(np.float32)
    model = keras.Sequential([layers.LSTM(5), layers.Dense(12), layers.Reshape((2, 3, 2)),
                              layers.Activation("softmax")])
    output = model.predict(x)
    lstm_out = lstm_oracle(model.layers[0].get_weights(), x)[:, -1]
    kernel, bias = model.layers[1].get_weights()
    expected = softmax((lstm_out @ kernel + bias).reshape(3, 2, 3, 2))
    assert output.shape == (3, 2, 3, 2)
    np.testing.assert_allclose(output, expected, rtol=1e-5, atol=1e-6)


def dense_network(activation, loss, metrics=None, units=3):
    """A compiled one-layer network with known weights over 4 features."""
    rng = np.random.default_rng(5)
    model = keras.Sequential([layers.Dense(units, activation=activation)])
    model.compile(optimizer="adam", loss=loss, metrics=metrics)
    model.predict(np.zeros((1, 4)))
    model.set_weights([rng.normal(size=(4, units)), rng.normal(size=units)])
    return model


def test_losses_and_accuracy_match_numpy():
    rng = np.random.default_rng(6)
    x = rng.normal(size=(50, 4)).astype(np.float32)
    eps = 1e-7

    model = dense_network("linear", "mse")
    y = rng.normal(size=(50, 3))
    assert model.evaluate(x, y, verbose=0) == pytest.approx(np.mean((model.predict(x) - y) ** 2),
                                                             rel=1e-5)

    model = dense_network("sigmoid", "binary_crossentropy", ["accuracy"])
    y = rng.integers(0, 2, size=(50, 3)).astype(float)
    p = np.clip(model.predict(x).astype(float), eps, 1 - eps)
    loss, accuracy = model.evaluate(x, y, verbose=0)
    assert loss == pytest.approx(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)), rel=1e-5)
    assert accuracy == pytest.approx(np.mean((p > 0.5) == y))

    model = dense_network("softmax", "categorical_crossentropy", ["accuracy"])
    y = np.eye(3)[rng.integers(0, 3, size=50)]
    p = np.clip(model.predict(x).astype(float), eps, 1 - eps)
    loss, accuracy = model.evaluate(x, y, batch_size=7, verbose=0)
    assert loss == pytest.approx(-np.mean(np.sum(y * np.log(p), axis=-1)), rel=1e-5)
    assert accuracy == pytest.approx(np.mean(p.argmax(-1) == y.argmax(-1)))


def test_categorical_crossentropy_averages_over_leading_axes():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(8, 4)).astype(np.float32)
    model = keras.Sequential([layers.Dense(6), layers.Reshape((3, 2)), layers.Activation("softmax")])
    model.compile(optimizer="adam", loss="categorical_crossentropy")
    y = np.eye(2)[rng.integers(0, 2, size=(8, 3))]
    p = model.predict(x).astype(float)
    assert model.evaluate(x, y, verbose=0) == pytest.approx(
        -np.mean(np.sum(y * np.log(p), axis=-1)), rel=1e-5)


@pytest.fixture
def classification():
    """Two classes separated by the sign of the sequences' mean."""
    rng = np.random.default_rng(8)
    x = rng.normal(size=(200, 5, 2)).astype(np.float32)
    label = (x.mean(axis=(1, 2)) > 0).astype(int)
    return x, np.eye(2)[label]


def test_network_learns_and_reports_progress(classification, capsys):
    x, y = classification
    model = keras.Sequential()
    model.add(layers.LSTM(8, dropout=0.1, recurrent_dropout=0.1))
    model.add(layers.Dense(2, activation="softmax"))
    model.compile(optimizer="adam", loss="categorical_crossentropy", metrics=["accuracy"])
    before, _ = model.evaluate(x, y, verbose=0)
    history = model.fit(x, y, batch_size=16, epochs=40, shuffle=True)
    after, accuracy = model.evaluate(x, y, verbose=0)
    assert after < 0.6 * before and accuracy > 0.85
    assert history.epoch == list(range(40))
    assert len(history.history["loss"]) == len(history.history["accuracy"]) == 40
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 40
    assert lines[0].startswith("Epoch 1/40") and "loss: " in lines[0] and "accuracy: " in lines[0]


def test_a_network_without_weights_reports_its_loss():
    model = keras.Sequential([layers.Activation("softmax")])
    model.compile(optimizer="adam", loss="categorical_crossentropy")
    x = np.log([[0.5, 0.25, 0.25], [0.1, 0.8, 0.1]])
    history = model.fit(x, np.eye(3)[[0, 1]], epochs=2, verbose=0)
    assert history.history["loss"] == pytest.approx([-np.mean(np.log([0.5, 0.8]))] * 2, rel=1e-5)


def test_fit_with_verbose_zero_prints_nothing(classification, capsys):
    x, y = classification
    model = keras.Sequential([layers.Dense(2, activation="softmax")])
    model.compile(optimizer="adam", loss="categorical_crossentropy")
    model.fit(x.reshape(200, -1), y, epochs=2, verbose=0, shuffle=False)
    assert capsys.readouterr().out == ""


def test_seeded_networks_start_alike_and_unseeded_ones_differ(sequences):
    def first_weights():
        model = keras.Sequential([layers.LSTM(3)])
        model.predict(sequences)
        return model.get_weights()[0]

    keras.utils.set_random_seed(11)
    a = first_weights()
    keras.utils.set_random_seed(11)
    np.testing.assert_array_equal(a, first_weights())
    assert not np.array_equal(first_weights(), first_weights())


# ---- saving -------------------------------------------------------------

@pytest.fixture
def trained(tmp_path, classification):
    x, y = classification
    model = keras.Sequential([layers.Bidirectional(layers.LSTM(4, return_sequences=True)),
                              layers.LSTM(3), layers.Dense(2, activation="softmax")])
    model.compile(optimizer="adam", loss="categorical_crossentropy", metrics=["accuracy"])
    model.fit(x, y, batch_size=50, epochs=1, verbose=0)
    path = tmp_path / "model.cvnn"
    model.save(str(path))
    return model, path, x


def test_load_model_restores_the_network(trained):
    model, path, x = trained
    loaded = keras.models.load_model(path)
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
    assert [type(layer).__name__ for layer in loaded.layers] == ["Bidirectional", "LSTM", "Dense"]
    assert loaded.layers[0].return_sequences and loaded.layers[0].layer.units == 4
    assert (loaded.loss, loaded.metrics) == ("categorical_crossentropy", ["accuracy"])
    loaded.fit(x, np.eye(2)[np.zeros(len(x), int)], epochs=1, verbose=0)  # trains on


def test_save_replaces_the_file_whole_and_leaves_no_temporary(trained):
    model, path, x = trained
    model.save(path)
    assert sorted(p.name for p in path.parent.iterdir()) == ["model.cvnn"]


@pytest.mark.parametrize("damage", ["truncate", "flip", "append", "empty", "foreign"])
def test_damaged_files_raise_value_error(trained, damage):
    _, path, _ = trained
    data = bytearray(path.read_bytes())
    if damage == "truncate":
        data = data[: len(data) // 2]
    elif damage == "flip":
        data[len(data) // 2] ^= 0x40
    elif damage == "append":
        data += b"\0"
    elif damage == "empty":
        data = b""
    else:
        data = b'{"layers": []}'
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="model.cvnn"):
        keras.models.load_model(path)


def test_load_missing_file_raises_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        keras.models.load_model(tmp_path / "absent")


def test_directories_are_refused_with_os_errors(trained, tmp_path):
    model, _, _ = trained
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(IsADirectoryError):
        model.save(folder)
    with pytest.raises(IsADirectoryError):
        keras.models.load_model(folder)
    assert list(folder.iterdir()) == []


def write_model_file(path, architecture, weights):
    """A model file in the saved format, holding what it is given."""
    body = b"CVNNMDL\0" + struct.pack("<I", 1)
    text = json.dumps(architecture).encode()
    body += struct.pack("<Q", len(text)) + text + struct.pack("<I", len(weights))
    for name, array in weights:
        array = np.asarray(array, "<f4")
        body += struct.pack("<I", len(name)) + name.encode() + struct.pack("<I", array.ndim)
        body += b"".join(struct.pack("<Q", size) for size in array.shape) + array.tobytes()
    path.write_bytes(body + struct.pack("<I", zlib.crc32(body)))


def lstm_weights(prefix, features, units):
    return [(prefix + "kernel", np.zeros((features, 4 * units))),
            (prefix + "recurrent_kernel", np.zeros((units, 4 * units))),
            (prefix + "bias", np.zeros(4 * units))]


def architecture(layer, compile=None):
    return {"format": "corvane.nn.keras", "version": 1, "input_shape": [7, 3],
            "layers": [layer], "compile": compile}


HUGE_LSTM = {"class_name": "LSTM", "config": {"units": 4000}}


@pytest.mark.parametrize("layer, weights", [
    (HUGE_LSTM, lstm_weights("layers.0.", 3, 2)),
    ({"class_name": "Bidirectional", "config": {"layer": HUGE_LSTM}},
     lstm_weights("layers.0.forward_layer.", 3, 2) + lstm_weights("layers.0.backward_layer.", 3, 2)),
], ids=["LSTM", "Bidirectional"])
def test_claimed_sizes_are_checked_against_the_weights_held_before_building(
        python, tmp_path, layer, weights):
    # Building and initialising the claimed network first took minutes.
    path = tmp_path / "small.cvnn"
    write_model_file(path, architecture(layer), weights)
    result = python(f"""
        from corvane.nn import keras
        try:
            keras.models.load_model({str(path)!r})
        except ValueError as e:
            print(e)
    """, timeout=60)
    assert "small.cvnn' is not a usable saved network" in result.stdout, result.stderr
    assert "the architecture needs" in result.stdout


def test_metrics_given_as_text_in_a_file_are_refused(tmp_path):
    path = tmp_path / "m.cvnn"
    compile = {"optimizer": "adam", "loss": "mse", "metrics": "accuracy"}
    write_model_file(path, architecture({"class_name": "Dense", "config": {"units": 2}}, compile),
                     [("layers.0.kernel", np.zeros((3, 2))), ("layers.0.bias", np.zeros(2))])
    with pytest.raises(ValueError, match="'metrics' has the wrong type"):
        keras.models.load_model(path)


@pytest.mark.parametrize("inner", [
    {"class_name": "Dense", "config": {"units": 2}},
    {"class_name": "Bidirectional", "config": {"layer": {"class_name": "LSTM", "config": {"units": 2}}}},
])
def test_a_file_wrapping_what_cannot_be_wrapped_is_refused_naming_it(tmp_path, inner):
    # Bidirectional takes an LSTM only; the refusal once came as a bare TypeError.
    path = tmp_path / "m.cvnn"
    write_model_file(path, architecture({"class_name": "Bidirectional", "config": {"layer": inner}}), [])
    with pytest.raises(ValueError, match="m.cvnn' is not a usable saved network: bad settings for Bidirectional"):
        keras.models.load_model(path)


# ---- copies and pickles ---------------------------------------------------

def test_copies_predict_identically_and_train_on_their_own(classification, duplicate):
    x, y = classification
    model = keras.Sequential([layers.Bidirectional(layers.LSTM(4, return_sequences=True)),
                              layers.LSTM(3, dropout=0.1), layers.Dense(2, activation="softmax")])
    model.compile(optimizer="adam", loss="categorical_crossentropy", metrics=["accuracy"])
    model.fit(x, y, epochs=2, verbose=0)
    twin = duplicate(model)
    assert type(twin) is keras.Sequential and twin is not model
    np.testing.assert_array_equal(twin.predict(x), model.predict(x))
    assert (twin.optimizer, twin.loss, twin.metrics) == ("adam", "categorical_crossentropy", ["accuracy"])
    assert [repr(layer) for layer in twin.layers] == [repr(layer) for layer in model.layers]
    kept = model.get_weights()
    twin.fit(x, y, epochs=1, verbose=0)
    for before, after in zip(kept, model.get_weights()):
        np.testing.assert_array_equal(before, after)
    assert not all(np.array_equal(a, b) for a, b in zip(kept, twin.get_weights()))


def test_a_network_not_built_yet_copies_its_layers_and_settings(sequences, duplicate):
    model = keras.Sequential([layers.LSTM(3), layers.Dense(1)])
    model.compile(loss="mse")
    twin = duplicate(model)
    assert not twin.built and twin.loss == "mse"
    assert [repr(layer) for layer in twin.layers] == [repr(layer) for layer in model.layers]
    assert twin.predict(sequences).shape == (5, 1)


@pytest.mark.parametrize("damage", [
    lambda data: data[:-1],
    lambda data: data[:40] + bytes([data[40] ^ 1]) + data[41:],
    lambda data: b"not a network",
])
def test_damaged_pickled_networks_are_refused(lstm_network, damage):
    rebuild, (data,) = lstm_network.__reduce__()
    with pytest.raises(ValueError, match="^the pickled data is not a usable saved network: "):
        rebuild(damage(data))


def test_training_history_copies_and_pickles(classification, duplicate):
    x, y = classification
    model = keras.Sequential([layers.Dense(2, activation="softmax")])
    model.compile(loss="categorical_crossentropy", metrics=["accuracy"])
    history = model.fit(x.reshape(len(x), -1), y, epochs=2, verbose=0)
    twin = duplicate(history)
    assert twin.history == history.history and twin.epoch == [0, 1]


def test_save_before_build_raises(tmp_path):
    model = keras.Sequential([layers.Dense(1)])
    with pytest.raises(ValueError, match="not built"):
        model.save(tmp_path / "m")
    assert not list(tmp_path.iterdir())


# ---- settings and argument checks ------------------------------------------

def test_layers_expose_their_settings():
    lstm = layers.LSTM(7, dropout=0.25, recurrent_dropout=0, return_sequences=True)
    assert (lstm.units, lstm.dropout, lstm.recurrent_dropout, lstm.return_sequences) == (
        7, 0.25, 0.0, True)
    assert layers.LSTM(3).return_sequences is False
    wrapper = layers.Bidirectional(lstm)
    assert wrapper.layer is lstm and wrapper.return_sequences
    assert wrapper.forward_layer.units == wrapper.backward_layer.units == 7
    assert layers.Dense(2, activation="sigmoid").activation == "sigmoid"
    assert layers.Dense(2).activation == "linear"
    assert layers.Reshape([2, 3]).target_shape == (2, 3)
    assert layers.Activation("softmax").activation == "softmax"


def test_network_exposes_layers_and_compile_settings():
    first, second = layers.LSTM(2), layers.Dense(1)
    model = keras.Sequential()
    assert model.layers == [] and model.loss is None and model.metrics == []
    model.add(first)
    model.add(second)
    assert model.layers[0] is first and model.layers[1] is second
    model.compile(optimizer="adam", loss="binary_crossentropy", metrics=["accuracy"])
    assert (model.optimizer, model.loss, model.metrics) == ("adam", "binary_crossentropy",
                                                            ["accuracy"])
    assert not model.built


@pytest.mark.parametrize("thing", [None, "LSTM", 3, layers.LSTM])
def test_add_refuses_what_is_not_a_layer(thing):
    with pytest.raises(TypeError, match="must be an instance of class Layer"):
        keras.Sequential().add(thing)


@pytest.mark.parametrize("make, error", [
    (lambda: layers.LSTM(0), ValueError),
    (lambda: layers.LSTM(3, dropout=1.0), ValueError),
    (lambda: layers.LSTM(3, recurrent_dropout=-0.1), ValueError),
    (lambda: layers.Dense(2, activation="swish"), ValueError),
    (lambda: layers.Dense(2, activation=3), TypeError),
    (lambda: layers.Reshape((2, -1, -1)), ValueError),
    (lambda: layers.Reshape(6), TypeError),
    (lambda: layers.Bidirectional(layers.Dense(2)), TypeError),
    (lambda: keras.Sequential().compile(optimizer="sgd", loss="mse"), ValueError),
    (lambda: keras.Sequential().compile(loss="hinge"), ValueError),
    (lambda: keras.Sequential().compile(loss="mse", metrics=["mae"]), ValueError),
    (lambda: keras.Sequential().compile(loss="mse", metrics="accuracy"), TypeError),
    (lambda: keras.Sequential().fit(np.zeros((2, 1)), np.zeros(2), batch_size=2.0), TypeError),
])
def test_bad_settings_raise(make, error):
    with pytest.raises(error):
        make()


@pytest.fixture
def lstm_network(sequences):
    model = keras.Sequential([layers.LSTM(3), layers.Dense(1)])
    model.compile(optimizer="adam", loss="mse")
    model.predict(sequences)
    return model


@pytest.mark.parametrize("call, message", [
    (lambda m: m.predict(np.zeros((4, 3))), "rank 3"),
    (lambda m: m.predict(np.zeros((4, 7, 2))), "built for samples of shape"),
    (lambda m: m.predict(np.zeros((4, 0, 3))), "at least one time step"),
    (lambda m: m.predict(np.zeros(4)), "samples axis"),
    (lambda m: m.fit(np.zeros((4, 7, 3)), np.zeros(5), verbose=0), "same number of samples"),
    (lambda m: m.fit(np.zeros((4, 7, 3)), np.zeros((4, 2)), verbose=0), "output samples"),
    (lambda m: m.fit(np.zeros((4, 7, 3)), np.zeros(4), batch_size=0), "batch_size"),
    (lambda m: m.fit(np.zeros((0, 7, 3)), np.zeros(0)), "zero samples"),
    (lambda m: m.set_weights([np.zeros((3, 12))]), "weight arrays"),
    (lambda m: m.set_weights([np.zeros((2, 12))] + m.get_weights()[1:]), "has shape"),
])
def test_bad_input_raises_value_error(lstm_network, call, message):
    with pytest.raises(ValueError, match=message):
        call(lstm_network)


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 1e39])
@pytest.mark.parametrize("argument", ["x", "y"])
def test_fit_refuses_non_finite_data_before_any_step(lstm_network, sequences, argument, bad):
    data = {"x": sequences.astype(np.float64), "y": np.zeros(len(sequences))}
    data[argument].flat[3] = bad
    before = lstm_network.get_weights()
    with pytest.raises(ValueError, match=f"^{argument} holds 1 NaN or infinite value "):
        lstm_network.fit(data["x"], data["y"], epochs=2, verbose=0)
    for kept, weights in zip(before, lstm_network.get_weights()):
        np.testing.assert_array_equal(kept, weights)


@pytest.mark.parametrize("call, argument", [
    (lambda m, x: m.fit(x, np.zeros(len(x)), batch_size=2**63, verbose=0), "batch_size"),
    (lambda m, x: m.fit(x, np.zeros(len(x)), epochs=2**64, verbose=0), "epochs"),
    (lambda m, x: m.predict(x, batch_size=2**63), "batch_size"),
    (lambda m, x: m.evaluate(x, np.zeros(len(x)), verbose=2**63), "verbose"),
    (lambda m, x: layers.LSTM(2**63), "units"),
    (lambda m, x: layers.Dense(2**63), "units"),
    (lambda m, x: layers.Reshape((2, 2**63)), "target_shape"),
])
def test_integers_too_large_for_cpp_raise_overflow_error_naming_them(
        lstm_network, sequences, call, argument):
    with pytest.raises(OverflowError, match=f"^{argument} is too large"):
        call(lstm_network, sequences)


def test_an_array_too_large_to_convert_raises_memory_error(lstm_network):
    # A float32 view whose contiguous copy would take 4 TB.
    huge = np.broadcast_to(np.float32(1), (10**6, 10**6))
    with pytest.raises(MemoryError):
        lstm_network.predict(huge)
    with pytest.raises(MemoryError):
        lstm_network.fit(huge, np.zeros(10**6), verbose=0)


def test_fit_and_evaluate_need_compile_and_predict_needs_layers(sequences):
    model = keras.Sequential([layers.Dense(1)])
    with pytest.raises(ValueError, match="compile"):
        model.fit(np.zeros((4, 2)), np.zeros(4), verbose=0)
    with pytest.raises(ValueError, match="compile"):
        model.evaluate(np.zeros((4, 2)), np.zeros(4), verbose=0)
    with pytest.raises(RuntimeError, match="no layers"):
        keras.Sequential().predict(sequences)


def test_regularizer_l2_penalty():
    penalty = keras.regularizers.l2(0.5)
    assert penalty.l2 == 0.5
    assert penalty(np.array([[1.0, -2.0], [3.0, 0.0]])) == pytest.approx(7.0)
    assert keras.regularizers.l2().get_config() == {"l2": 0.01}
    with pytest.raises(ValueError):
        keras.regularizers.l2(-1)


# ---- the LSTM kernel's gradients -------------------------------------------

def reference_lstm(projected, kernel, mask, return_sequences):
    """The LSTM recurrence in PyTorch operations, differentiated by autograd."""
    samples, steps, _ = projected.shape
    units = kernel.shape[0]
    h = torch.zeros(samples, units)
    c = torch.zeros(samples, units)
    outputs = []
    for t in range(steps):
        h_in = h * mask if mask is not None else h
        i, f, g, o = (projected[:, t] + h_in @ kernel).chunk(4, dim=1)
        c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
        h = torch.sigmoid(o) * torch.tanh(c)
        outputs.append(h)
    return torch.stack(outputs, 1) if return_sequences else h


@pytest.mark.parametrize("masked", [False, True])
@pytest.mark.parametrize("return_sequences", [False, True])
def test_lstm_kernel_gradients_match_autograd(masked, return_sequences):
    from corvane.nn import _nn

    rng = np.random.default_rng(10)
    projected = rng.normal(size=(4, 5, 12)).astype(np.float32)
    kernel = (0.5 * rng.normal(size=(3, 12))).astype(np.float32)
    mask = (rng.random(size=(4, 3)) < 0.7) / 0.7 if masked else None
    out_shape = (4, 5, 3) if return_sequences else (4, 3)
    grad_output = rng.normal(size=out_shape).astype(np.float32)

    output, grad_projected, grad_kernel = _nn._lstm_sequence_gradients(
        projected, kernel, mask, return_sequences, grad_output)

    p = torch.from_numpy(projected).requires_grad_()
    k = torch.from_numpy(kernel).requires_grad_()
    m = torch.from_numpy(mask.astype(np.float32)) if masked else None
    expected = reference_lstm(p, k, m, return_sequences)
    expected.backward(torch.from_numpy(grad_output))
    np.testing.assert_allclose(output, expected.detach().numpy(), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(grad_projected, p.grad.numpy(), rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(grad_kernel, k.grad.numpy(), rtol=1e-4, atol=1e-6)


def test_concurrent_calls_on_one_network_are_serialised(classification):
    import threading

    x, y = classification
    model = keras.Sequential([layers.LSTM(np.int64(4)), layers.Dense(2, activation="softmax")])
    model.compile(optimizer="adam", loss="categorical_crossentropy")
    errors = []

    def work(call):
        try:
            for _ in range(3):
                call()
        except Exception as error:  # reported below, with the thread's failure
            errors.append(error)

    calls = [lambda: model.fit(x, y, epochs=1, verbose=0), lambda: model.predict(x),
             lambda: model.get_weights(), lambda: model.evaluate(x, y, verbose=0)]
    threads = [threading.Thread(target=work, args=(call,)) for call in calls * 2]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    assert model.predict(x).shape == (200, 2)
