"""Graph mode of corvane.nn: graphs, scopes, collections, operations, cells,
static unrolling, layers, the model object, checkpoints and event files."""
import contextlib
import copy
import glob
import io
import json
import os
import pickle
import shutil
import struct

import numpy as np
import pytest

import corvane.nn as nn
from corvane.nn import layers, rnn, rnn_cell


def run(graph, fetches, feed=None):
    return nn.Session(graph).run(fetches, feed)


# ---------------------------------------------------------------- graph core

def test_default_graph_context_is_restored():
    outer = nn.get_default_graph()
    g = nn.Graph()
    with g.as_default():
        assert nn.get_default_graph() is g
        with pytest.raises(RuntimeError):
            with nn.Graph().as_default():
                raise RuntimeError("body fails")
        assert nn.get_default_graph() is g
    assert nn.get_default_graph() is outer


def test_collections_copy_and_reference():
    g = nn.Graph()
    with g.as_default():
        nn.add_to_collection("things", 1)
        copy = nn.get_collection("things")
        ref = nn.get_collection_ref("things")
    copy.append(2)
    assert g.get_collection("things") == [1]
    ref.append(3)
    assert g.get_collection("things") == [1, 3]
    assert g.get_collection("missing") == []


def test_graph_keys_take_new_attributes():
    nn.GraphKeys.SOMETHING_NEW = "something_new"
    assert nn.GraphKeys.SOMETHING_NEW == "something_new"
    assert nn.GraphKeys.REGULARIZATION_LOSSES == "regularization_losses"


def test_names_are_unique_per_graph_and_scoped():
    g = nn.Graph()
    with g.as_default():
        a = nn.placeholder(nn.float32, shape=[None, 3], name="x")
        b = nn.placeholder(nn.float32, shape=[None, 3], name="x")
        with nn.name_scope("loss") as scope:
            c = nn.square(a)
        with nn.name_scope("loss"):
            d = nn.square(b)
        with nn.name_scope(None, "dflt"):
            e = nn.exp(a)
    assert (a.name, b.name) == ("x:0", "x_1:0")
    assert scope == "loss/"
    assert c.op.name == "loss/Square" and d.op.name == "loss_1/Square"
    assert e.op.name == "dflt/Exp"
    with g.as_default(), nn.name_scope("outer"):
        with nn.name_scope(None, ""):
            assert nn.square(a).op.name == "Square"
        with nn.name_scope("abs/"):
            assert nn.square(a).op.name == "abs/Square"
    assert g.get_operation_by_name("loss/Square").type == "Square"
    assert g.get_tensor_by_name("x_1:0") == b


def test_variable_scope_reuse_and_errors():
    g = nn.Graph()
    with g.as_default():
        with nn.variable_scope("s"):
            v = nn.get_variable("w", [2, 3])
            with pytest.raises(ValueError, match="already exists"):
                nn.get_variable("w", [2, 3])
        with nn.variable_scope("s", reuse=True):
            assert nn.get_variable("w", [2, 3]) == v
            with pytest.raises(ValueError, match="does not exist"):
                nn.get_variable("other", [1])
            with pytest.raises(ValueError, match="shape"):
                nn.get_variable("w", [3, 3])
        with nn.variable_scope("t"):
            nn.get_variable_scope().reuse_variables()
            assert nn.get_variable_scope().reuse
        with nn.variable_scope("t"):
            assert not nn.get_variable_scope().reuse
    assert v.name == "s/w:0"
    assert g.get_collection(nn.GraphKeys.TRAINABLE_VARIABLES) == [v]


def test_regularizer_is_inherited_and_filed_lazily():
    g = nn.Graph()
    with g.as_default():
        with nn.variable_scope("outer", regularizer=nn.keras.regularizers.l2(0.5)):
            with nn.variable_scope("inner"):
                v = nn.get_variable("w", [2, 2])
        nn.get_variable("free", [2])
    entries = g.get_collection(nn.GraphKeys.REGULARIZATION_LOSSES)
    assert len(entries) == 1
    assert "_LazyEvalTensor" in str(type(entries[0]))
    value = run(g, entries[0]._as_tensor())
    w = run(g, v)
    np.testing.assert_allclose(value, 0.5 * np.sum(w ** 2), rtol=1e-6)


@pytest.mark.parametrize("build, shape", [
    (lambda x: nn.concat([x, x], 2), (None, 4, 6)),
    (lambda x: nn.unstack(x, axis=1)[0], (None, 3)),
    (lambda x: nn.stack(nn.unstack(x, axis=1), axis=1), (None, 4, 3)),
    (lambda x: x[..., 1:3], (None, 4, 2)),
    (lambda x: x[:, 0], (None, 3)),
    (lambda x: x[..., :0], (None, 4, 0)),
    (lambda x: nn.reduce_sum(input_tensor=x, axis=1), (None, 3)),
    (lambda x: nn.reduce_mean(input_tensor=x), ()),
    (lambda x: nn.multiply(nn.ones_like(x, dtype=nn.float32), -1), (None, 4, 3)),
])
def test_static_shapes_and_values(build, shape):
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, 4, 3], name="x")
        y = build(x)
    assert y.shape == shape
    data = np.arange(24, dtype=np.float32).reshape(2, 4, 3)
    got = run(g, y, {x: data})
    assert got.shape == tuple(2 if d is None else d for d in shape)


def test_operators_and_softmax_cross_entropy_match_numpy():
    g = nn.Graph()
    with g.as_default():
        a = nn.placeholder(nn.float32, shape=[None, 3])
        b = nn.placeholder(nn.float32, shape=[None, 3])
        z = (a + b) * 2 - b / 4
        z += 1
        ce = nn.nn.softmax_cross_entropy_with_logits(labels=b, logits=a)
    x = np.array([[0.1, 0.2, 0.3], [1.0, -1.0, 0.5]], np.float32)
    y = np.array([[0.0, 1.0, 0.0], [0.5, 0.0, 0.5]], np.float32)
    np.testing.assert_allclose(run(g, z, {a: x, b: y}), (x + y) * 2 - y / 4 + 1, rtol=1e-6)
    logp = x - np.log(np.exp(x).sum(-1, keepdims=True))
    np.testing.assert_allclose(run(g, ce, {a: x, b: y}), -(y * logp).sum(-1), rtol=1e-5)


def test_unfed_placeholder_and_bad_feed_are_refused():
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, 3], name="x")
        y = nn.square(x)
    with pytest.raises(ValueError, match="must feed a value for placeholder tensor 'x'"):
        run(g, y)
    with pytest.raises(ValueError, match=r"Cannot feed value of shape \(2, 4\)"):
        run(g, y, {x: np.zeros((2, 4))})


# --------------------------------------------------------------------- cells

def torch_lstm_from_cell(kernel, bias, units, forget_bias=1.0):
    """torch.nn.LSTM carrying the weights of a cell kernel [in + units, 4 units]
    whose gate blocks are input, candidate, forget, output."""
    torch = pytest.importorskip("torch")
    n_in = kernel.shape[0] - units
    i, j, f, o = np.split(kernel, 4, axis=1)
    bi, bj, bf, bo = np.split(bias, 4)
    lstm = torch.nn.LSTM(n_in, units, batch_first=True)
    with torch.no_grad():
        order = [i, f, j, o]
        lstm.weight_ih_l0.copy_(torch.from_numpy(np.concatenate([m[:n_in].T for m in order])))
        lstm.weight_hh_l0.copy_(torch.from_numpy(np.concatenate([m[n_in:].T for m in order])))
        lstm.bias_ih_l0.copy_(torch.from_numpy(np.concatenate([bi, bf + forget_bias, bj, bo])))
        lstm.bias_hh_l0.zero_()
    return lstm


@pytest.mark.parametrize("cell_class", [rnn_cell.BasicLSTMCell, rnn_cell.LSTMCell])
def test_lstm_static_rnn_matches_torch(cell_class):
    torch = pytest.importorskip("torch")
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, 5, 3])
        cell = cell_class(4, state_is_tuple=True)
        outputs, state = rnn.static_rnn(cell, nn.unstack(x, axis=1), dtype=nn.float32)
        kernel, bias = cell.variables
    # the bias starts at zero; feeding values checks its gate layout too
    bias_value = np.random.default_rng(1).normal(size=16).astype(np.float32)
    data = np.random.default_rng(0).normal(size=(2, 5, 3)).astype(np.float32)
    got_outputs, got_state = run(g, (outputs, state), {x: data, bias: bias_value})
    lstm = torch_lstm_from_cell(run(g, kernel), bias_value, 4)
    expected, (h, c) = lstm(torch.from_numpy(data))
    np.testing.assert_allclose(np.stack(got_outputs, 1), expected.detach().numpy(), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(got_state.h, h[0].detach().numpy(), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(got_state.c, c[0].detach().numpy(), rtol=1e-5, atol=1e-6)
    assert type(got_state).__name__ == "LSTMStateTuple"


def sigmoid(v):
    return 1 / (1 + np.exp(-v))


def test_gru_and_basic_rnn_cells_match_numpy():
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, 3])
        h = nn.placeholder(nn.float32, shape=[None, 2])
        gru = rnn_cell.GRUCell(2)
        gru_out, _ = gru(x, h)
        plain = rnn_cell.BasicRNNCell(2)
        plain_out, _ = plain(x, h)
    xv = np.random.default_rng(0).normal(size=(4, 3)).astype(np.float32)
    hv = np.random.default_rng(1).normal(size=(4, 2)).astype(np.float32)
    gk, gb, ck, cb = run(g, gru.variables)
    ru = sigmoid(np.concatenate([xv, hv], 1) @ gk + gb)
    r, u = ru[:, :2], ru[:, 2:]
    cand = np.tanh(np.concatenate([xv, r * hv], 1) @ ck + cb)
    np.testing.assert_allclose(run(g, gru_out, {x: xv, h: hv}), u * hv + (1 - u) * cand, rtol=1e-5, atol=1e-6)
    k, b = run(g, plain.variables)
    np.testing.assert_allclose(run(g, plain_out, {x: xv, h: hv}),
                               np.tanh(np.concatenate([xv, hv], 1) @ k + b), rtol=1e-5, atol=1e-6)


def test_cells_copied_before_use_get_their_own_variables():
    import copy
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, 3])
        cell = rnn_cell.BasicLSTMCell(4)
        twin = copy.deepcopy(cell)
        state = cell.zero_state(x, nn.float32)
        cell(x, state)
        twin(x, state)
        cell(x, state)
    names = sorted(v.name for v in g.variables)
    assert names == ["basic_lstm_cell/bias:0", "basic_lstm_cell/kernel:0",
                     "basic_lstm_cell_1/bias:0", "basic_lstm_cell_1/kernel:0"]


def test_gru_refuses_state_is_tuple_keyword():
    with pytest.raises(TypeError):
        rnn_cell.GRUCell(3, state_is_tuple=True)


# ------------------------------------------------- unrolled networks at once

def numpy_lstm_step(x, c, h, kernel, bias, forget_bias=1.0):
    i, j, f, o = np.split(np.concatenate([x, h], 1) @ kernel + bias, 4, axis=1)
    c = sigmoid(f + forget_bias) * c + sigmoid(i) * np.tanh(j)
    return c, sigmoid(o) * np.tanh(c)


@pytest.mark.parametrize("masked, initial, size", [
    (False, False, (5, 4, 3)), (False, True, (5, 4, 3)), (True, True, (5, 4, 3)),
    # large enough to run in slices of samples on several threads
    (True, True, (8, 64, 64)),
])
def test_lstm_kernel_with_initial_states_matches_autograd(masked, initial, size):
    """The LSTM kernel both halves share, from given initial states, with
    gradients arriving at every hidden and cell state."""
    torch = pytest.importorskip("torch")
    from corvane.nn import _nn

    rng = np.random.default_rng(11)
    steps, samples, units = size
    projected = rng.normal(size=(steps, samples, 4 * units)).astype(np.float32)
    # scaled so the gates stay off saturation whatever the width
    kernel = (0.5 * np.sqrt(3 / units) * rng.normal(size=(units, 4 * units))).astype(np.float32)
    mask = ((rng.random((samples, units)) < 0.7) / 0.7).astype(np.float32) if masked else None
    h0, c0 = (rng.normal(size=(2, samples, units)).astype(np.float32) if initial else (None, None))
    grad_hidden, grad_cells = rng.normal(size=(2, steps, samples, units)).astype(np.float32)

    hidden, cells, grad_p, grad_k, grad_h0, grad_c0 = _nn._lstm_states_gradients(
        projected, kernel, mask, h0, c0, grad_hidden, grad_cells)

    p, k = (torch.from_numpy(a).requires_grad_() for a in (projected, kernel))
    start = [torch.from_numpy(a).requires_grad_() for a in (h0, c0)] if initial else []
    h, c = start if initial else (torch.zeros(samples, units), torch.zeros(samples, units))
    hs, cs = [], []
    for t in range(steps):
        h_in = h * torch.from_numpy(mask) if masked else h
        i, f, g, o = (p[t] + h_in @ k).chunk(4, 1)  # this kernel's gate order
        c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
        h = torch.sigmoid(o) * torch.tanh(c)
        hs.append(h)
        cs.append(c)
    expected_h, expected_c = torch.stack(hs), torch.stack(cs)
    ((expected_h * torch.from_numpy(grad_hidden)).sum() + (expected_c * torch.from_numpy(grad_cells)).sum()).backward()
    for got, want in [(hidden, expected_h), (cells, expected_c)]:
        np.testing.assert_allclose(got, want.detach().numpy(), rtol=1e-5, atol=1e-6)
    # the kernel's gradient sums over all samples, and so do its rounding errors
    for got, want in [(grad_p, p), (grad_k, k)] + list(zip((grad_h0, grad_c0), start)):
        np.testing.assert_allclose(got, want.grad.numpy(), rtol=1e-4, atol=1e-6 * max(1, samples // 4))
    if not initial:
        assert grad_h0 is None and grad_c0 is None


SEQ_STEPS, SEQ_WIDTH, SEQ_UNITS = 4, 5, 3


def sequence_autoencoder(n_layers, loop):
    """Encoder and decoder of `n_layers` LSTM layers run step by step, a
    projection per decoder step and a cross entropy per step, averaged. The
    decoder reads the inputs one step late, or (loop) its previous output."""
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, SEQ_STEPS, SEQ_WIDTH])
        steps = nn.unstack(x, axis=1)
        encoder, decoder = ([rnn_cell.BasicLSTMCell(SEQ_UNITS, name="%s%d" % (part, n)) for n in range(n_layers)]
                            for part in ("encoder", "decoder"))
        state = [cell.zero_state(steps[0], nn.float32) for cell in encoder]

        def run_layers(cells, inp):
            for n, cell in enumerate(cells):
                inp, state[n] = cell(inp, state[n])
            return inp

        for inp in steps:
            run_layers(encoder, inp)
        inp, logits = nn.ones_like(steps[0]) * -1.0, []
        for t in range(SEQ_STEPS):
            logits.append(layers.fully_connected(run_layers(decoder, inp), SEQ_WIDTH, scope="proj", reuse=t > 0))
            inp = logits[-1] if loop else steps[t]
        per_step = [nn.reduce_mean(nn.nn.softmax_cross_entropy_with_logits(labels=target / 2.0, logits=logit))
                    for target, logit in zip(steps, nn.unstack(nn.stack(logits, axis=1), axis=1))]
        loss = nn.reduce_mean(per_step)
    variables = [v for cell in encoder + decoder for v in cell.variables]
    variables += [g.get_tensor_by_name("proj/W:0"), g.get_tensor_by_name("proj/b:0")]
    return g, x, loss, variables


def torch_sequence_autoencoder(data, values, n_layers, loop):
    """The same network in PyTorch: its loss and the gradients of `values`."""
    torch = pytest.importorskip("torch")
    params = [torch.from_numpy(v).requires_grad_() for v in values]
    cells = list(zip(params[0:-2:2], params[1:-2:2]))
    encoder, decoder = cells[:n_layers], cells[n_layers:]
    x = torch.from_numpy(data)
    h = [torch.zeros(len(data), SEQ_UNITS) for _ in range(n_layers)]
    c = list(h)

    def run_layers(layer_cells, inp):
        for n, (kernel, bias) in enumerate(layer_cells):
            i, j, f, o = (torch.cat([inp, h[n]], 1) @ kernel + bias).chunk(4, 1)
            c[n] = torch.sigmoid(f + 1.0) * c[n] + torch.sigmoid(i) * torch.tanh(j)
            h[n] = inp = torch.sigmoid(o) * torch.tanh(c[n])
        return inp

    for t in range(SEQ_STEPS):
        run_layers(encoder, x[:, t])
    inp, loss = -torch.ones(len(data), SEQ_WIDTH), 0.0
    for t in range(SEQ_STEPS):
        logit = run_layers(decoder, inp) @ params[-2] + params[-1]
        loss = loss + (-(x[:, t] / 2.0 * torch.log_softmax(logit, -1)).sum(-1)).mean()
        inp = logit if loop else x[:, t]
    loss = loss / SEQ_STEPS
    loss.backward()
    return loss.item(), [p.grad.numpy() for p in params]


@pytest.mark.parametrize("n_layers, loop", [(1, False), (2, False), (1, True), (2, True)])
def test_unrolled_sequence_loss_and_gradients_match_torch(n_layers, loop):
    from corvane.nn import _nn

    g, x, loss, variables = sequence_autoencoder(n_layers, loop)
    data = np.random.default_rng(3).random((6, SEQ_STEPS, SEQ_WIDTH)).astype(np.float32)
    got_loss = run(g, loss, {x: data})
    got_grads = _nn._gradients(loss, variables, {x: data})
    want_loss, want_grads = torch_sequence_autoencoder(data, run(g, variables), n_layers, loop)
    np.testing.assert_allclose(got_loss, want_loss, rtol=1e-5)
    assert len(got_grads) == len(want_grads)
    for got, want in zip(got_grads, want_grads):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-6)


def test_fed_state_inside_an_unrolled_lstm_takes_its_place():
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, 5, 3])
        cell = rnn_cell.BasicLSTMCell(4)
        outputs, state = rnn.static_rnn(cell, nn.unstack(x, axis=1), dtype=nn.float32)
    rng = np.random.default_rng(5)
    data = rng.normal(size=(2, 5, 3)).astype(np.float32)
    fed = rng.normal(size=(2, 4)).astype(np.float32)
    got = run(g, outputs + [state.c], {x: data, outputs[2]: fed})
    kernel, bias = run(g, cell.variables)
    c = h = np.zeros((2, 4), np.float32)
    expected = []
    for t in range(5):
        c, h = numpy_lstm_step(data[:, t], c, h, kernel, bias)
        if t == 2:
            h = fed
        expected.append(h)
    for got_value, want in zip(got, expected + [c]):
        np.testing.assert_allclose(got_value, want, rtol=1e-5, atol=1e-6)


# ---------------------------------------------------------- layers and model

def test_fully_connected_scope_and_reuse():
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, 3])
        y0 = layers.fully_connected(x, 5, activation="linear", scope="proj")
        y1 = layers.fully_connected(x, 5, activation="linear", scope="proj", reuse=True)
        layers.fully_connected(x, 2, activation="relu")
    assert sorted(v.name for v in g.variables) == [
        "FullyConnected/W:0", "FullyConnected/b:0", "proj/W:0", "proj/b:0"]
    xv = np.ones((2, 3), np.float32)
    a, b = run(g, [y0, y1], {x: xv})
    np.testing.assert_array_equal(a, b)
    with g.as_default(), pytest.raises(ValueError, match="already exists"):
        layers.fully_connected(x, 5, scope="proj")


def read_events(path):
    """An independent reader of the event-record framing: length, masked
    CRC32C of the length, data, masked CRC32C of the data."""
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)

    def masked_crc(data):
        crc = 0xFFFFFFFF
        for byte in data:
            crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
        crc ^= 0xFFFFFFFF
        return (((crc >> 15) | (crc << 17)) + 0xA282EAD8) & 0xFFFFFFFF

    def varint(buf, pos):
        shift = value = 0
        while True:
            b = buf[pos]
            pos += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value, pos

    def fields(buf):
        pos = 0
        while pos < len(buf):
            key, pos = varint(buf, pos)
            number, wire = key >> 3, key & 7
            if wire == 0:
                value, pos = varint(buf, pos)
            elif wire == 1:
                value, pos = buf[pos:pos + 8], pos + 8
            elif wire == 5:
                value, pos = buf[pos:pos + 4], pos + 4
            else:
                size, pos = varint(buf, pos)
                value, pos = buf[pos:pos + size], pos + size
            yield number, value

    data = open(path, "rb").read()
    pos, events = 0, []
    while pos < len(data):
        header = data[pos:pos + 8]
        (length,) = struct.unpack("<Q", header)
        assert struct.unpack("<I", data[pos + 8:pos + 12])[0] == masked_crc(header)
        body = data[pos + 12:pos + 12 + length]
        assert struct.unpack("<I", data[pos + 12 + length:pos + 16 + length])[0] == masked_crc(body)
        pos += 16 + length
        event = {}
        for number, value in fields(body):
            if number == 2:
                event["step"] = value
            elif number == 3:
                event["file_version"] = value.decode()
            elif number == 5:
                for _, summary_value in fields(value):
                    parts = dict(fields(summary_value))
                    event["tag"] = parts[1].decode()
                    event["value"] = struct.unpack("<f", parts[2])[0]
        events.append(event)
    return events


def build_regressor(checkpoint_path=None, max_checkpoints=None, tensorboard_dir="/tmp/unused/", width=3, hidden=0):
    """A linear regressor of `width` inputs, or one with a tanh layer of
    `hidden` units first."""
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, width], name="x")
        t = nn.placeholder(nn.float32, shape=[None, 1], name="t")
        nn.add_to_collection(nn.GraphKeys.INPUTS, x)
        nn.add_to_collection(nn.GraphKeys.INPUTS, t)
        inner = layers.fully_connected(x, hidden, activation="tanh", scope="hidden") if hidden else x
        y = layers.fully_connected(inner, 1, activation="linear", scope="out")

        def loss(y_pred, y_true):
            return nn.reduce_mean(input_tensor=nn.square(y_pred - t))
        net = layers.regression(y, placeholder=None, optimizer="adam", learning_rate=0.05, loss=loss,
                                metric=None, name="Y", trainable_vars=None)
        model = layers.DNN(net, tensorboard_dir=tensorboard_dir, checkpoint_path=checkpoint_path,
                           max_checkpoints=max_checkpoints)
    return g, model, x, y


@pytest.fixture
def regression_data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3)).astype(np.float32)
    T = (X @ np.array([[1.0], [-2.0], [0.5]]) + 0.3).astype(np.float32)
    return X, T


def test_fit_learns_checkpoints_and_logs(tmp_path, regression_data, capsys):
    X, T = regression_data
    prefix = str(tmp_path / "ck" / "model")
    nn.set_random_seed(5)
    g, model, x, y = build_regressor(prefix, max_checkpoints=2, tensorboard_dir=str(tmp_path / "tb") + "/")
    assert model.loss is None and model.val_loss is None
    model.fit([X, T], None, n_epoch=60, batch_size=10, shuffle=True, validation_set=([X, T], []),
              show_metric=True, run_id="run1")
    out = capsys.readouterr().out
    assert out.count("| Adam | epoch:") == 60 and "val_loss" in out
    # The last epoch's losses, as its line prints them.
    last = out.strip().split("\n")[-1]
    assert f"| loss: {model.loss:.5f} " in last and last.endswith(f"| val_loss: {model.val_loss:.5f}")
    assert np.mean((run(g, y, {x: X}) - T) ** 2) < 0.05
    assert model.training_step == 240
    files = sorted(os.listdir(tmp_path / "ck"))
    assert files == ["checkpoint", "model-236.data-00000-of-00001", "model-236.index", "model-236.meta",
                     "model-240.data-00000-of-00001", "model-240.index", "model-240.meta"]
    state = (tmp_path / "ck" / "checkpoint").read_text().splitlines()
    assert state == ['model_checkpoint_path: "model-240"', 'all_model_checkpoint_paths: "model-236"',
                     'all_model_checkpoint_paths: "model-240"']
    [event_file] = glob.glob(str(tmp_path / "tb" / "run1" / "events.out.tfevents.*"))
    events = read_events(event_file)
    assert events[0]["file_version"].startswith("brain.Event")
    losses = [e for e in events if e.get("tag") == "Loss"]
    assert [e["step"] for e in losses] == list(range(1, 241))
    assert losses[-1]["value"] < losses[0]["value"]
    assert len([e for e in events if e.get("tag") == "Loss/Validation"]) == 60


def test_fit_makes_its_folders_again_when_they_were_removed_empty(tmp_path, regression_data):
    """A peer trainer that made them and failed removes them while they are empty."""
    X, T = regression_data
    (tmp_path / "runs" / "exp" / "checkpoints").mkdir(parents=True)
    (tmp_path / "logs" / "exp").mkdir(parents=True)
    g, model, x, y = build_regressor(str(tmp_path / "runs" / "exp" / "checkpoints"),
                                     tensorboard_dir=str(tmp_path / "logs") + "/")
    for folder in ("runs/exp/checkpoints", "runs/exp", "runs", "logs/exp", "logs"):
        (tmp_path / folder).rmdir()
    model.fit([X, T], None, n_epoch=2, batch_size=20, run_id="exp")
    assert sorted(os.listdir(tmp_path / "runs" / "exp")) == [
        "checkpoint", "checkpoints-2.data-00000-of-00001", "checkpoints-2.index", "checkpoints-2.meta",
        "checkpoints-4.data-00000-of-00001", "checkpoints-4.index", "checkpoints-4.meta"]
    assert len(glob.glob(str(tmp_path / "logs" / "exp" / "events.out.tfevents.*"))) == 1


@pytest.mark.parametrize("removed", ["run folder", "event file"])
def test_events_go_to_a_file_made_again_when_theirs_was_removed(tmp_path, regression_data, removed):
    """The run's log folder (or its event file) removed after the first
    epoch: the second epoch's events land in a new file there, which starts
    with its format record as any event file does."""
    X, T = regression_data
    g, model, x, y = build_regressor(tensorboard_dir=str(tmp_path / "logs") + "/")
    log_folder = tmp_path / "logs" / "exp"

    class RemovingAtFirstEpochLine(io.StringIO):
        def write(self, text):
            if "epoch: 001" in text:
                if removed == "run folder":
                    shutil.rmtree(log_folder)
                else:
                    for event_file in log_folder.glob("events.out.tfevents.*"):
                        event_file.unlink()
            return super().write(text)
    with contextlib.redirect_stdout(RemovingAtFirstEpochLine()):
        model.fit([X, T], None, n_epoch=2, batch_size=20, run_id="exp")
    [event_file] = glob.glob(str(log_folder / "events.out.tfevents.*"))
    events = read_events(event_file)
    assert events[0]["file_version"].startswith("brain.Event")
    assert [e["step"] for e in events if e.get("tag") == "Loss"] == [3, 4]


def test_seed_makes_initial_weights_and_shuffled_training_repeat(tmp_path, regression_data):
    X, T = regression_data

    def seeded_run(seed):
        nn.set_random_seed(seed)
        g, model, x, y = build_regressor(tensorboard_dir=str(tmp_path) + "/")
        initial = run(g, y, {x: X})
        model.fit([X, T], None, n_epoch=2, batch_size=7, shuffle=True, run_id="r")
        return initial, run(g, y, {x: X})

    first, again, other = seeded_run(11), seeded_run(11), seeded_run(12)
    np.testing.assert_array_equal(first[0], again[0])
    np.testing.assert_array_equal(first[1], again[1])
    assert not np.array_equal(first[0], other[0])
    # The model interface's seed is the same source.
    assert nn.keras.utils.set_random_seed is nn.set_random_seed


def test_all_checkpoints_kept_when_max_is_zero(tmp_path, regression_data):
    X, T = regression_data
    _, model, _, _ = build_regressor(str(tmp_path / "m"), max_checkpoints=0, tensorboard_dir=str(tmp_path) + "/")
    model.fit([X, T], None, n_epoch=3, batch_size=20, run_id="r")
    assert sorted(glob.glob(str(tmp_path / "m-*.index"))) == [str(tmp_path / f"m-{s}.index") for s in (2, 4, 6)]


def test_load_into_fresh_build_restores_outputs_and_step(tmp_path, regression_data):
    X, T = regression_data
    g, model, x, y = build_regressor(str(tmp_path / "m"), tensorboard_dir=str(tmp_path) + "/")
    model.fit([X, T], None, n_epoch=2, batch_size=10, run_id="r")
    g2, model2, x2, y2 = build_regressor(str(tmp_path / "again"), tensorboard_dir=str(tmp_path) + "/")
    model2.load(str(tmp_path / "m-8"))
    np.testing.assert_array_equal(run(g2, y2, {x2: X}), run(g, y, {x: X}))
    assert model2.training_step == 8
    model2.fit([X, T], None, n_epoch=1, batch_size=10, run_id="r")
    assert os.path.exists(str(tmp_path / "again-12.index"))


def test_meta_rebuilds_graph_without_code(tmp_path, regression_data):
    X, T = regression_data
    g, model, x, y = build_regressor(tensorboard_dir=str(tmp_path) + "/")
    with g.as_default():
        nn.add_to_collection("outputs", [y, (y, 3)])
    model.fit([X, T], None, n_epoch=1, batch_size=10, run_id="r")
    model.save(str(tmp_path / "saved"))
    rebuilt = nn.import_meta_graph(str(tmp_path / "saved"))
    [x_again, _] = rebuilt.get_collection(nn.GraphKeys.INPUTS)
    [[y_again, (y_twice, three)]] = rebuilt.get_collection("outputs")
    assert x_again.name == "x:0" and three == 3 and y_twice == y_again
    np.testing.assert_array_equal(run(rebuilt, y_again, {x_again: X}), run(g, y, {x: X}))


@pytest.mark.parametrize("damage", ["truncate_index", "truncate_data", "bad_magic"])
def test_damaged_checkpoints_are_refused(tmp_path, regression_data, damage):
    X, T = regression_data
    g, model, x, y = build_regressor(tensorboard_dir=str(tmp_path) + "/")
    model.save(str(tmp_path / "s"))
    before = run(g, y, {x: X})
    target = {"truncate_index": "s.index", "truncate_data": "s.data-00000-of-00001", "bad_magic": "s.index"}[damage]
    path = tmp_path / target
    data = path.read_bytes()
    path.write_bytes(b"XXXXXXXX" + data[8:] if damage == "bad_magic" else data[:-6])
    with pytest.raises(ValueError, match="corrupt checkpoint"):
        model.load(str(tmp_path / "s"))
    np.testing.assert_array_equal(run(g, y, {x: X}), before)


@pytest.mark.parametrize("damage", [
    lambda meta: meta.pop("version"),
    lambda meta: meta.update(version="1"),
    lambda meta: meta.update(operations=5),
    lambda meta: meta.update(operations=[5]),
    lambda meta: meta["operations"][0].pop("inputs"),
    lambda meta: meta.update(collections=5),
])
def test_malformed_graph_descriptions_are_refused(tmp_path, damage):
    _, model, _, _ = build_regressor(tensorboard_dir=str(tmp_path) + "/")
    model.save(str(tmp_path / "s"))
    meta = json.loads((tmp_path / "s.meta").read_text())
    damage(meta)
    (tmp_path / "s.meta").write_text(json.dumps(meta))
    with pytest.raises(ValueError, match="corrupt checkpoint file"):
        nn.import_meta_graph(str(tmp_path / "s"))


def test_load_refuses_missing_or_mismatched_checkpoints(tmp_path):
    _, model, _, _ = build_regressor(tensorboard_dir=str(tmp_path) + "/")
    with pytest.raises(FileNotFoundError):
        model.load(str(tmp_path / "nothing"))
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, 4])
        y = layers.fully_connected(x, 1, scope="out")
        net = layers.regression(y, loss=lambda p, t: nn.reduce_mean(input_tensor=p))
        other = layers.DNN(net, tensorboard_dir=str(tmp_path) + "/")
    other.save(str(tmp_path / "other"))
    with pytest.raises(ValueError, match="another shape"):
        model.load(str(tmp_path / "other"))


def test_fit_refuses_wrong_feed_count(tmp_path, regression_data):
    X, T = regression_data
    _, model, _, _ = build_regressor(tensorboard_dir=str(tmp_path) + "/")
    with pytest.raises(ValueError, match="1 arrays given for 2 input placeholders"):
        model.fit([X], None, n_epoch=1, run_id="r")
    with pytest.raises(TypeError, match="validation_set is a pair"):
        model.fit([X, T], None, n_epoch=1, validation_set=0.1, run_id="r")


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 1e39])
@pytest.mark.parametrize("fed, argument", [
    ("inputs", r"X_inputs \(fed to x:0\)"),
    ("targets", r"Y_targets \(fed to Y/Y:0\)"),
    ("validation", r"validation_set \(fed to t:0\)"),
])
def test_fit_refuses_non_finite_data_before_any_step(tmp_path, regression_data, fed, argument, bad):
    X, T = regression_data
    poisoned_x, poisoned = X.astype(np.float64), T.astype(np.float64)
    poisoned_x[3, 1] = poisoned[3, 0] = bad
    logs = tmp_path / "logs"
    g, model, x, y = build_regressor(tensorboard_dir=str(logs) + "/")
    before = run(g, y, {x: X})
    calls = {
        "inputs": lambda: model.fit([poisoned_x, T], None, run_id="r"),
        "targets": lambda: model.fit([X, T], poisoned, run_id="r"),
        "validation": lambda: model.fit([X, T], None, validation_set=([X, poisoned], []), run_id="r"),
    }
    with pytest.raises(ValueError, match=f"^{argument} holds 1 NaN or infinite value "):
        calls[fed]()
    np.testing.assert_array_equal(run(g, y, {x: X}), before)
    assert model.training_step == 0 and not logs.exists()


@pytest.mark.parametrize("how", [pickle.dumps, copy.copy, copy.deepcopy])
def test_graph_mode_objects_refuse_copies_and_say_how_to_keep_a_model(tmp_path, how):
    g, model, x, _ = build_regressor(tensorboard_dir=str(tmp_path) + "/")
    with g.as_default():
        scope = nn.get_variable_scope()
    for thing, name in [(g, "Graph"), (x, "Tensor"), (x.op, "Operation"), (scope, "VariableScope"),
                        (model, "DNN"), (nn.Session(g), "Session")]:
        with pytest.raises(TypeError, match=rf"graph-mode {name}: .* DNN\.save\(prefix\)"):
            how(thing)


def test_fit_argument_types_and_unwritable_log_directory(tmp_path, regression_data):
    X, T = regression_data
    _, model, _, _ = build_regressor(tensorboard_dir=str(tmp_path) + "/")
    with pytest.raises(TypeError):
        model.fit([X, T], None, n_epoch=1, batch_size="10", run_id="r")
    with pytest.raises(TypeError):
        build_regressor(max_checkpoints="2", tensorboard_dir=str(tmp_path) + "/")
    (tmp_path / "a_file").write_text("")
    _, model, _, _ = build_regressor(tensorboard_dir=str(tmp_path / "a_file") + "/")
    with pytest.raises(NotADirectoryError):
        model.fit([X, T], None, n_epoch=1, run_id="r")


@pytest.mark.parametrize("call, argument", [
    (lambda model, x, X: model.fit(X, None, n_epoch=1, batch_size=2**63, run_id="r"), "batch_size"),
    (lambda model, x, X: model.fit(X, None, n_epoch=2**63, run_id="r"), "n_epoch"),
    (lambda model, x, X: layers.DNN(x, max_checkpoints=2**63), "max_checkpoints"),
    (lambda model, x, X: layers.fully_connected(x, 2**63), "n_units"),
    (lambda model, x, X: layers.regression(x, loss=lambda p, t: nn.reduce_mean(input_tensor=p),
                                           batch_size=2**64), "batch_size"),
    (lambda model, x, X: rnn_cell.LSTMCell(2**63), "num_units"),
    (lambda model, x, X: rnn_cell.GRUCell(4).zero_state(2**63, nn.float32), "batch_size"),
    (lambda model, x, X: nn.placeholder(nn.float32, shape=[None, 2**63]), "shape"),
    (lambda model, x, X: nn.get_variable("v", [2**63]), "shape"),
    (lambda model, x, X: nn.reduce_sum(x, axis=2**63), "axis"),
    (lambda model, x, X: nn.set_random_seed(2**64), "seed"),
])
def test_integers_too_large_for_cpp_raise_overflow_error_naming_them(
        tmp_path, regression_data, call, argument):
    g, model, x, _ = build_regressor(tensorboard_dir=str(tmp_path) + "/")
    with g.as_default(), pytest.raises(OverflowError, match=f"^{argument} "):
        call(model, x, list(regression_data))


def test_slices_clamp_bounds_too_large_for_cpp_as_python_does():
    g = nn.Graph()
    with g.as_default():
        x = nn.constant(np.arange(6, dtype=np.float32).reshape(2, 3))
        assert run(g, x[:, 2**63:]).shape == (2, 0)
        np.testing.assert_array_equal(run(g, x[-2**70:, 1:2**64]), [[1, 2], [4, 5]])
        with pytest.raises(IndexError):
            x[2**63]


def test_regression_needs_a_scalar_loss_and_adam():
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, 3])
        with pytest.raises(ValueError, match="scalar"):
            layers.regression(x, loss=lambda p, t: nn.square(p))
        with pytest.raises(ValueError, match="optimizer"):
            layers.regression(x, optimizer="sgd", loss=lambda p, t: nn.reduce_mean(input_tensor=p))
    with pytest.raises(ValueError, match="no training head"):
        layers.DNN(x)


def test_constants_from_strided_arrays_keep_their_layout():
    g = nn.Graph()
    data = np.arange(16, dtype=np.float32).reshape(4, 4)
    with g.as_default():
        c = nn.exp(data[:, 2:] / 10)
    np.testing.assert_allclose(run(g, c), np.exp(data[:, 2:] / 10), rtol=1e-6)


@pytest.mark.parametrize("edit", [
    lambda ops: ops[-1].update(inputs=[]),
    lambda ops: ops.append({"name": "u", "type": "Unpack", "inputs": [[0, 0]], "ints": {"axis": 7, "num": 2},
                            "floats": {}, "lists": {}}),
    lambda ops: ops.append({"name": "w", "type": "Launch", "inputs": [], "ints": {}, "floats": {}, "lists": {}}),
    lambda ops: ops[-1].update(inputs=[[99, 0]]),
])
def test_damaged_meta_files_are_refused(tmp_path, edit):
    import json
    g, model, x, y = build_regressor(tensorboard_dir=str(tmp_path) + "/")
    model.save(str(tmp_path / "s"))
    os.remove(tmp_path / "s.index")
    meta = json.loads((tmp_path / "s.meta").read_text())
    edit(meta["operations"])
    (tmp_path / "s.meta").write_text(json.dumps(meta))
    with pytest.raises(ValueError, match="corrupt checkpoint file"):
        nn.import_meta_graph(str(tmp_path / "s"))
