"""The autoencoder module dornvale: module body, constructor, one-hot feed,
graph inputs, network assembly, decoder loop, losses, training."""
import contextlib
import copy
import inspect
import io
import os
import sys
import types

import numpy as np
import pytest

import corvane.nn as nn
import corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline as pipeline_package

FOLDER = os.path.dirname(pipeline_package.__file__)
FULL_NAME = "corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.dornvale"

sys.path.insert(0, FOLDER)
import dornvale as module  # noqa: E402  (imported by its bare name, as the trainer does)
sys.path.remove(FOLDER)

dornvale = module.dornvale
DESCR = [["discrete", 3], ["discrete", 5]]


def session_run(graph, fetches, feed=None):
    return nn.Session(graph).run(fetches, feed)


def quiet(f, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return f(*args, **kwargs)


# ----------------------------------------------------------------- module body

def test_module_body():
    assert nn.GraphKeys.ATTENTION_MASKS == "attention_masks"
    assert nn.GraphKeys.WHITEBOX_FEATURES == "whitebox_features"
    assert nn.GraphKeys.HIDDEN_STATE == "hidden_state"
    assert nn.GraphKeys.BOTTLENECK_FEATURES == "bottleneck_features"
    assert module.DISCRETE_KEYWORD == "discrete"
    assert module.getargspec is inspect.getfullargspec
    assert module.tf is nn and module.copy.__name__ == "copy" and module.np is np
    assert dornvale.__module__ == FULL_NAME and module.rnn_decoder.__module__ == FULL_NAME
    assert dornvale.AVAILABLE_MODELS == ["basic_rnn", "attention_rnn", "basic_rnn_with_variances",
                                         "basic_rnn_with_vardropout"]
    assert dornvale.__bases__ == (object,)
    members = [k for k in vars(dornvale) if k in {
        "AVAILABLE_MODELS", "__init__", "_mean_square_loss", "_cross_entropy", "_mean_loglikelihood_loss",
        "_mean_loglikelihood_loss_no_variance", "_seq_loss_by_example", "_seq_loss_with_variance_by_example",
        "_direct_loop_function", "_direct_loop_function_with_variances", "_sequence_loss", "_sequence_ae_loss_ce",
        "_sequence_loss_with_variances", "rectify_tf2_tflearn_issues", "create_input_feed_list", "get_model_graph"}]
    assert members == ["AVAILABLE_MODELS", "__init__", "_mean_square_loss", "_cross_entropy",
                       "_mean_loglikelihood_loss", "_mean_loglikelihood_loss_no_variance", "_seq_loss_by_example",
                       "_seq_loss_with_variance_by_example", "_direct_loop_function",
                       "_direct_loop_function_with_variances", "_sequence_loss", "_sequence_ae_loss_ce",
                       "_sequence_loss_with_variances", "rectify_tf2_tflearn_issues", "create_input_feed_list",
                       "get_model_graph"]
    for name in ["_seq_loss_by_example", "create_input_feed_list", "rectify_tf2_tflearn_issues"]:
        assert isinstance(vars(dornvale)[name], staticmethod)
    defaults = dornvale._seq_loss_by_example.__defaults__
    assert defaults[0] is True and defaults[2:] == (None, 1.0)
    assert defaults[1] is vars(dornvale)["_mean_square_loss"]
    assert dornvale._seq_loss_with_variance_by_example.__defaults__[1] is vars(dornvale)["_mean_loglikelihood_loss"]
    assert str(inspect.signature(dornvale.get_model_graph)) == (
        "(self, mode='train', num_layers=1, cell_size=32, cell_type='BasicLSTMCell', learning_rate=0.0001, "
        "tensorboard_verbose=0, tensorboard_dir='/tmp/tensorboard_log', checkpoint_path=None, max_checkpoints=0, "
        "use_previous_from_t=0, dec_fuse_previous_from_to=None, input_keep_prob=1.0, output_keep_prob=1.0, "
        "state_keep_prob=1.0, apply_encoder_dropout=False)")
    assert str(inspect.signature(module.rnn_decoder)) == (
        "(decoder_inputs, initial_state, cell, projection_dim=None, loop_function=None, use_previous_from_t=0, "
        "loop_fuse_range=None, scope=None, verbose=True)")


def test_loading_without_the_multi_layer_cell_module_fails(python):
    result = python(f"""
        import corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.dornvale
        """)
    assert result.returncode == 1 and "No module named 'multi_rnn_cell'" in result.stderr


# ---------------------------------------------------------------- constructor

@pytest.mark.parametrize("kwargs, expected", [
    ({}, dict(seq2seq_model="basic_rnn", out_seq_len=10, verbose=0, l2_weight=None, regularizer=None, go_value=-1,
              num_att_heads=1, nll_variance_mode=0, att_look_at_all_layers=False, hidden_state_ae=None)),
    ({"seq2seq_model": ""}, dict(seq2seq_model="basic_rnn")),
    ({"seq2seq_model": False}, dict(seq2seq_model="basic_rnn")),
    ({"seq2seq_model": "attention_rnn"}, dict(seq2seq_model="attention_rnn")),
    ({"out_seq_len": 0}, dict(out_seq_len=0)),
    ({"verbose": False}, dict(verbose=0)),
    ({"l2_weight": "0"}, dict(l2_weight=0.0, regularizer=None)),
    ({"l2_weight": -1}, dict(l2_weight=-1.0, regularizer=None)),
    ({"hidden_state_ae_layers": [4]}, dict(hidden_state_ae=[4])),
])
def test_constructor_attributes(kwargs, expected):
    m = dornvale(10, DESCR, **kwargs)
    for name, value in expected.items():
        assert getattr(m, name) == value, name
    assert m.input_descr is DESCR
    assert m.graph is None and m.out_seq_dim is None and m.dec_inp_dim is None
    assert not hasattr(m, "inputs") and not hasattr(m, "outputs")


def test_constructor_l2_regularizer_and_warning(capsys):
    m = dornvale(10, DESCR, l2_weight="0.01", verbose=True, out_seq_len=5)
    assert m.l2_weight == 0.01 and m.regularizer.l2 == pytest.approx(0.005)
    assert capsys.readouterr().out == "WARN: AE re-configured for prediction!\n"
    dornvale(10, DESCR, verbose=True)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("args, kwargs, error", [
    ((10, DESCR), {"seq2seq_model": "transformer"}, AssertionError),
    ((10, tuple(DESCR)), {}, AssertionError),
    ((10, []), {}, AssertionError),
    ((10, DESCR), {"l2_weight": "lots"}, ValueError),
    ((10,), {}, TypeError),
])
def test_constructor_refusals(args, kwargs, error):
    with pytest.raises(error) as info:
        dornvale(*args, **kwargs)
    if error is AssertionError:
        assert str(info.value) == ""


# ------------------------------------------------------------- one-hot feed

def test_feed_example():
    [xoh] = dornvale.create_input_feed_list([["discrete", 3]], np.array([[[0], [2]], [[1], [1]]]))
    np.testing.assert_array_equal(xoh, [[[1, 0, 0], [0, 0, 1]], [[0, 1, 0], [0, 1, 0]]])
    assert xoh.dtype == np.float64


@pytest.mark.parametrize("dtype", [object, float, np.uint8])
def test_feed_accepts_whole_symbols_of_any_number_type(dtype):
    X = np.array([[[0], [2]], [[1], [1]]])
    [expected] = dornvale.create_input_feed_list([["discrete", 3]], X)
    [xoh] = dornvale.create_input_feed_list([["discrete", 3]], X.astype(dtype))
    np.testing.assert_array_equal(xoh, expected)


def test_feed_two_segments_in_order():
    X = np.zeros((4, 6, 2), int)
    feeds = dornvale(6, DESCR).create_input_feed_list(DESCR, X)
    assert [f.shape for f in feeds] == [(4, 6, 3), (4, 6, 5)]


@pytest.mark.parametrize("descr, X, error, text", [
    ([["discrete", 5]], np.array([[[0]], [[7]]]), RuntimeError,
     "ERROR: interpreting input data segment 0 as discrete symbol seq.(range=[0,7] but vocab is [0,4])"),
    ([["discrete", 5], ["discrete", 5]], np.array([[[0, -1], [0, 4]]]), RuntimeError,
     "ERROR: interpreting input data segment 1 as discrete symbol seq.(range=[-1,-1] but vocab is [0,4])"),
    ([["Discrete", 5]], np.zeros((1, 1, 1)), RuntimeError, "ERROR: unsupported keyword in inp_def (Discrete)"),
    ([["discrete", 3, 8]], np.zeros((1, 1, 1)), ValueError, "too many values to unpack (expected 2)"),
    ([["discrete", 3]], np.array([[[2.7]]]), RuntimeError,
     "ERROR: interpreting input data segment 0 as discrete symbol seq. found symbols that are not integers"),
    ([["discrete", 3]], np.array([[[np.inf]]]), RuntimeError,
     "ERROR: interpreting input data segment 0 as discrete symbol seq. found symbols that are not integers"),
    # Beyond 32 bits a symbol would wrap into the vocabulary (2**32 + 1 -> 1).
    ([["discrete", 3]], np.array([[[2**32 + 1]]]), RuntimeError,
     "ERROR: interpreting input data segment 0 as discrete symbol seq.(range=[4294967297,4294967297] but vocab is [0,2])"),
    ([["discrete", 3]], np.zeros((1, 1, 2)), AssertionError, ""),
])
def test_feed_refusals(descr, X, error, text):
    with pytest.raises(error) as info:
        dornvale.create_input_feed_list(descr, X)
    assert str(info.value) == text


# ----------------------------------------------------------------- graph inputs

def build(m, *args, **kwargs):
    kwargs.setdefault("tensorboard_dir", "/tmp/corvane-test-unused/")
    return quiet(m.get_model_graph, *args, **kwargs)


def test_placeholders_input_collection_and_step_lists():
    m = dornvale(10, DESCR, out_seq_len=4)
    model, g = build(m)
    inputs = g.get_collection(nn.GraphKeys.INPUTS)
    assert [(p.name, p.shape) for p in inputs] == [
        ("seg0_inputoh:0", (None, 10, 3)), ("seg1_inputoh:0", (None, 10, 5)),
        ("seg0_decinoh:0", (None, 4, 3)), ("seg1_decinoh:0", (None, 4, 5)),
        ("seg0_outputoh:0", (None, 4, 3)), ("seg1_outputoh:0", (None, 4, 5))]
    assert m.out_seq_dim == m.dec_inp_dim == 8
    assert len(m.inputs) == 4 and len(m.outputs) == 4
    assert all(t.shape == (None, 8) for t in m.inputs + m.outputs)
    assert m.graph is g and nn.get_default_graph() is not g
    # The GO step is go_value everywhere; step t gets step t - 1 of the fed decoder inputs.
    dec = np.random.default_rng(0).random((2, 4, 8)).astype(np.float32)
    got = session_run(g, m.inputs, {inputs[2]: dec[..., :3], inputs[3]: dec[..., 3:]})
    np.testing.assert_array_equal(got[0], -np.ones((2, 8)))
    for t in range(1, 4):
        np.testing.assert_array_equal(got[t], dec[:, t - 1])


@pytest.mark.parametrize("data_dir, checkpoint_path, expected", [
    (None, None, "s2s_checkpoint.tfl"),
    (None, "", "s2s_checkpoint.tfl"),
    ("runs", None, "runs/s2s_checkpoint.tfl"),
    ("runs/", None, "runs//s2s_checkpoint.tfl"),
    ("runs", "out/ckpt", "out/ckpt"),
])
def test_checkpoint_prefix(data_dir, checkpoint_path, expected):
    model, _ = build(dornvale(3, [["discrete", 2]], data_dir=data_dir), checkpoint_path=checkpoint_path,
                     max_checkpoints=None, tensorboard_verbose=2)
    assert model.checkpoint_path == expected
    assert model.max_checkpoints == 0 and model.tensorboard_verbose == 2


def test_two_builds_give_two_graphs_with_their_own_collections():
    m = dornvale(3, DESCR)
    _, g1 = build(m)
    _, g2 = build(m)
    assert g1 is not g2 and m.graph is g2
    for g in (g1, g2):
        assert len(g.get_collection("hidden_state")) == 1
        assert len(g.get_collection("whitebox_features")) == 1
        assert len(g.get_collection("layer_variables/seq2seq_model")) == 1
        assert g.get_collection("bottleneck_features") == []
        assert g.get_collection(nn.GraphKeys.INPUTS)[0].name == "seg0_inputoh:0"


@pytest.fixture
def recorded_graphs(monkeypatch):
    """The graphs that builds make, so a failed build's graph can be looked at."""
    made = []
    real = nn.Graph

    def recording():
        made.append(real())
        return made[-1]
    monkeypatch.setattr(nn, "Graph", recording)
    return made


def assert_state_kept(m, before):
    assert m.graph is before and nn.get_default_graph() is not m.graph


def test_vector_input_refused_and_object_unchanged(recorded_graphs):
    m = dornvale(3, [["discrete", 2], ["vector", 4]])
    with pytest.raises(RuntimeError, match="^This implementation does not allow vector input.$"):
        build(m)
    assert_state_kept(m, None)
    assert not hasattr(m, "inputs") and m.out_seq_dim is None
    [g] = recorded_graphs
    assert [p.name for p in g.get_collection(nn.GraphKeys.INPUTS)] == ["seg0_inputoh:0"]


@pytest.mark.parametrize("kind", ["attention_rnn", "basic_rnn_with_variances", "basic_rnn_with_vardropout"])
def test_other_model_kinds_refused(kind, recorded_graphs):
    m = dornvale(3, DESCR, seq2seq_model=kind)
    _, earlier = build(dornvale(3, DESCR))
    m.graph = earlier
    with pytest.raises(NotImplementedError) as info:
        build(m)
    assert str(info.value) == "Unknown seq2seq model requested " + kind
    assert_state_kept(m, earlier)
    g = recorded_graphs[-1]
    assert len(g.get_collection(nn.GraphKeys.INPUTS)) == 6
    assert not [o for o in g.get_operations() if o.name.startswith("basic_rnn_seq2seq")]


def test_mode_and_argument_refusals():
    m = dornvale(3, DESCR)
    with pytest.raises(AssertionError):
        build(m, "eval")
    with pytest.raises(TypeError):
        m.get_model_graph(*range(16))
    with pytest.raises(ValueError, match="too many values"):
        build(dornvale(3, [["discrete", 3, 1]]))


def test_attention_over_all_layers_needs_output_is_tuple(monkeypatch, recorded_graphs):
    class Plain:
        def __init__(self, cells, state_is_tuple=True):
            pass
    monkeypatch.setattr(module, "_multi_rnn_cell", types.SimpleNamespace(MultiRNNCell=Plain))
    m = dornvale(3, DESCR, att_look_at_all_layers=True)
    with pytest.raises(RuntimeError) as info:
        build(m, num_layers=2)
    assert str(info.value) == (
        'ERROR: User requested a feature (attention from all layers)that is not supported by currently installed '
        'TF version. The module "rnn_cell_impl" needs to be patched by modifed stuff - talk to Orlenby, maybe '
        '(gonna costya).')
    assert recorded_graphs[-1].variables == []


def test_multi_layer_cell_stand_in():
    multi = module._multi_rnn_cell.MultiRNNCell
    assert "output_is_tuple" in inspect.getfullargspec(multi).args
    m = dornvale(3, DESCR, att_look_at_all_layers=True)
    model, g = build(m, num_layers=2, cell_size=4)
    names = {v.name for v in g.variables}
    assert "basic_rnn_seq2seq/rnn/multi_rnn_cell/cell_1/basic_lstm_cell/kernel:0" in names
    # With outputs of all layers joined, the projection reads 2 x 4 columns.
    assert "basic_rnn_seq2seq/rnn_decoder/cell_proj/W:0" in names
    assert g.get_tensor_by_name("basic_rnn_seq2seq/rnn_decoder/cell_proj/W:0").shape == (8, 8)
    cell = multi([nn.rnn_cell.BasicLSTMCell(2)])
    assert copy.deepcopy(cell).output_is_tuple is False


# ------------------------------------------------------------------- compressor

def layer_sizes(g):
    return {v.name[len("basic_rnn_seq2seq/"):-len("/W:0")]: v.shape for v in g.variables
            if v.name.startswith("basic_rnn_seq2seq/hidden_ae_") and v.name.endswith("/W:0")}


def test_compressor_layers_one_recurrent_layer():
    m = dornvale(3, DESCR, hidden_state_ae_layers=[16, 8, 16])
    _, g = build(m)
    assert layer_sizes(g) == {
        "hidden_ae_h_0_0": (32, 16), "hidden_ae_h_1_0": (16, 8), "hidden_ae_h_2_0": (8, 16), "hidden_ae_h_3_0": (16, 32),
        "hidden_ae_c_0_0": (32, 16), "hidden_ae_c_1_0": (16, 8), "hidden_ae_c_2_0": (8, 16), "hidden_ae_c_3_0": (16, 32)}
    [bottleneck] = g.get_collection("bottleneck_features")
    assert bottleneck.shape == (None, 8) and bottleneck.op.name.startswith("basic_rnn_seq2seq/hidden_ae_h_1_0/")
    [hidden] = g.get_collection("hidden_state")
    assert type(hidden).__name__ == "LSTMStateTuple" and hidden.h.op.name.startswith("basic_rnn_seq2seq/rnn/")


def test_compressor_two_recurrent_layers_reads_all_layers():
    m = dornvale(3, DESCR, hidden_state_ae_layers=[10])
    _, g = build(m, num_layers=2)
    assert layer_sizes(g) == {
        "hidden_ae_h_0_0": (64, 10), "hidden_ae_h_1_0": (10, 32), "hidden_ae_c_0_0": (64, 10), "hidden_ae_c_1_0": (10, 32),
        "hidden_ae_h_0_1": (64, 10), "hidden_ae_h_1_1": (10, 32), "hidden_ae_c_0_1": (64, 10), "hidden_ae_c_1_1": (10, 32)}
    assert len(g.get_collection("bottleneck_features")) == 2


@pytest.mark.parametrize("sizes, bottleneck_layer", [([8, 4, 4], "1"), ([4, 8, 4], "0")])
def test_compressor_bottleneck_is_first_minimum(sizes, bottleneck_layer):
    _, g = build(dornvale(3, DESCR, hidden_state_ae_layers=sizes))
    [b] = g.get_collection("bottleneck_features")
    assert b.op.name.startswith("basic_rnn_seq2seq/hidden_ae_h_%s_0/" % bottleneck_layer)


@pytest.mark.parametrize("sizes, error", [((8,), AssertionError), ([], ValueError)])
def test_compressor_refusals(sizes, error):
    with pytest.raises(error):
        build(dornvale(3, DESCR, hidden_state_ae_layers=sizes))


def test_verbose_four_lists_variables(capsys):
    build(dornvale(3, DESCR, verbose=4))
    m = dornvale(3, DESCR, verbose=4)
    m.get_model_graph(tensorboard_dir="/tmp/corvane-test-unused/")
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if line.startswith("INFO: all_vars = [")]
    assert len([line for line in out if line.startswith("my_sequence_loss y_pred=")]) == 1


# ---------------------------------------------------------------- decoder loop

def lstm_step(x, c, h, kernel, bias):
    z = np.concatenate([x, h], 1) @ kernel + bias
    i, j, f, o = np.split(z, 4, axis=1)
    sig = lambda v: 1 / (1 + np.exp(-v))  # noqa: E731
    c = sig(f + 1.0) * c + sig(i) * np.tanh(j)
    return c, sig(o) * np.tanh(c)


def decoder_case(loop, use_previous_from_t=0, fuse=None, verbose=False, steps=4, width=5):
    g = nn.Graph()
    with g.as_default():
        x = nn.placeholder(nn.float32, shape=[None, steps, width])
        inputs = nn.unstack(x, axis=1)
        cell = nn.rnn_cell.BasicLSTMCell(3)
        init = cell.zero_state(inputs[0], nn.float32)
        outputs, states = module.rnn_decoder(inputs, init, cell, projection_dim=width,
                                             loop_function=dornvale._direct_loop_function if loop else None,
                                             use_previous_from_t=use_previous_from_t, loop_fuse_range=fuse,
                                             verbose=verbose)
    data = np.random.default_rng(0).normal(size=(2, steps, width)).astype(np.float32)
    got_out, got_states = session_run(g, (outputs, states), {x: data})
    kernel, bias = session_run(g, cell.variables)
    W, b = session_run(g, [g.get_tensor_by_name("rnn_decoder/cell_proj/W:0"),
                           g.get_tensor_by_name("rnn_decoder/cell_proj/b:0")])
    c = h = np.zeros((2, 3), np.float32)
    prev, expected = None, []
    for t in range(steps):
        inp = data[:, t]
        if loop and prev is not None and t >= use_previous_from_t:
            if fuse is None:
                inp = prev
            else:
                a, z = fuse
                inp = np.concatenate([inp[:, :a], prev[:, a:z + 1], inp[:, z + 1:]], 1)
        c, h = lstm_step(inp, c, h, kernel, bias)
        prev = h @ W + b
        expected.append(prev)
    np.testing.assert_allclose(np.stack(got_out, 1), np.stack(expected, 1), rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(got_states[-1].h, h, rtol=1e-4, atol=1e-5)
    assert len(got_states) == steps


@pytest.mark.parametrize("loop, use_previous_from_t, fuse", [
    (False, 0, None), (False, 0, (1, 2)), (True, 0, None), (True, 2, None), (True, -3, None), (True, 9, None),
    (True, 1, (1, 2)), (True, 0, (0, 4)),
])
def test_decoder_matches_hand_written_loop(loop, use_previous_from_t, fuse):
    decoder_case(loop, use_previous_from_t, fuse)


def test_decoder_information_lines(capsys):
    decoder_case(True, use_previous_from_t=2, verbose=True)
    assert capsys.readouterr().out.splitlines() == [
        "INFO: using decoder inputs (GT) for time slot t=1",
        "INFO: using previous decoder output for time slot t=2",
        "INFO: using previous decoder output for time slot t=3"]
    decoder_case(True, use_previous_from_t=3, fuse=(2, 4), verbose=1)
    assert capsys.readouterr().out.splitlines()[-1] == (
        "INFO: using masked FUSION (from/to=2/4) of previous decoder output for time slot t=3")
    decoder_case(False, verbose=True)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("fuse", [(0, 5), (-1, 2), (1, 2, 3)])
def test_decoder_fuse_range_refusals(fuse):
    with pytest.raises(AssertionError):
        decoder_case(True, fuse=fuse)


def test_decoder_empty_inputs_and_loop_functions():
    assert module.rnn_decoder([], None, None) == ([], [])
    g = nn.Graph()
    with g.as_default():
        prev = nn.placeholder(nn.float32, shape=[None, 6])
        assert dornvale._direct_loop_function(prev, 3) is prev
        half = dornvale._direct_loop_function_with_variances(prev, 0)
        assert half.shape == (None, 3)
        with pytest.raises(AssertionError):
            dornvale._direct_loop_function_with_variances(nn.placeholder(nn.float32, shape=[None, 5]), 0)


# --------------------------------------------------------------------- losses

@pytest.fixture
def loss_graph():
    g = nn.Graph()
    rng = np.random.default_rng(0)
    with g.as_default():
        yield g, rng


def test_step_and_sequence_losses_match_numpy(loss_graph):
    g, rng = loss_graph
    t = [rng.random((4, 3)).astype(np.float32) for _ in range(2)]
    p = [rng.normal(size=(4, 3)).astype(np.float32) for _ in range(2)]
    lv = rng.normal(size=(4, 3)).astype(np.float32)
    msl = dornvale._seq_loss_by_example(p, t)
    ce = dornvale._seq_loss_by_example(p, t, loss_function=dornvale._cross_entropy, normfactor=2.0)
    per_step = dornvale._seq_loss_by_example(p, t, average_across_timesteps=False)
    nll = dornvale._mean_loglikelihood_loss(t[0], p[0], lv)
    nll_plain = dornvale._mean_loglikelihood_loss_no_variance(t[0], p[0], lv)
    msl_v, ce_v, steps_v, nll_v, plain_v = session_run(g, [msl, ce, per_step, nll, nll_plain])
    mse = [np.mean((pi - ti) ** 2) for pi, ti in zip(p, t)]
    assert msl_v == pytest.approx(np.mean(mse), rel=1e-5)
    np.testing.assert_allclose(steps_v, mse, rtol=1e-5)

    def softmax_ce(labels, logits):
        logp = logits - np.log(np.exp(logits).sum(-1, keepdims=True))
        return np.mean(-(labels * logp).sum(-1))
    assert ce_v == pytest.approx(np.mean([softmax_ce(ti / 2, pi) for pi, ti in zip(p, t)]), rel=1e-5)
    assert nll_v == pytest.approx(np.mean((p[0] - t[0]) ** 2 / np.exp(lv) + lv), rel=1e-5)
    assert plain_v == pytest.approx(mse[0], rel=1e-5)
    assert ce.op.name.startswith("sequence_loss_by_example")
    assert g.get_operation_by_name("sequence_loss_by_example_1/CE/Mean").type == "Mean"


def test_variance_sequence_loss_splits_the_logits(loss_graph):
    g, rng = loss_graph
    t = [rng.random((4, 2)).astype(np.float32) for _ in range(3)]
    p = [rng.normal(size=(4, 4)).astype(np.float32) for _ in range(3)]
    got = session_run(g, dornvale._seq_loss_with_variance_by_example(p, t))
    expected = np.mean([np.mean((pi[:, :2] - ti) ** 2 / np.exp(pi[:, 2:]) + pi[:, 2:]) for pi, ti in zip(p, t)])
    assert got == pytest.approx(expected, rel=1e-5)
    with pytest.raises(AssertionError):
        dornvale._seq_loss_with_variance_by_example([nn.constant(np.zeros((1, 5)))], t[:1])


@pytest.mark.parametrize("helper", ["_seq_loss_by_example", "_seq_loss_with_variance_by_example"])
def test_sequence_length_mismatch(helper):
    with pytest.raises(ValueError) as info:
        getattr(dornvale, helper)([1, 2, 3], [1, 2, 3, 4])
    assert str(info.value) == "Lengths of logits, and targets must be the same 3, 4."


def l2_of(g):
    return sum(float(np.sum(session_run(g, v) ** 2)) for v in g.variables)


@pytest.mark.parametrize("l2_weight", [None, 0.02])
def test_training_loss_and_l2_term_match_numpy(l2_weight):
    descr = [["discrete", 4], ["discrete", 5], ["discrete", 6]]
    m = dornvale(3, descr, l2_weight=l2_weight)
    model, g = build(m)
    cost = g.get_collection(nn.GraphKeys.TRAIN_OPS)[0].loss
    rng = np.random.default_rng(0)
    X = np.stack([rng.integers(0, c, (7, 3)) for _, c in descr], -1)
    feed = dornvale.create_input_feed_list(descr, X)
    feed_dict = dict(zip(g.get_collection(nn.GraphKeys.INPUTS), feed * 3))
    network = g.get_tensor_by_name("stack:0")
    logits, got = session_run(g, [network, cost], feed_dict)
    labels = np.concatenate(feed, -1) / 3.0
    logp = logits - np.log(np.exp(logits).sum(-1, keepdims=True))
    expected = np.mean(-(labels * logp).sum(-1))  # the mean over batch and steps
    acc = [o.name for o in g.get_operations() if o.name.endswith("acc_L2_loss")]
    if l2_weight:
        expected += 0.5 * l2_weight * l2_of(g)
        assert acc == ["sequence_ae_loss_ce/acc_L2_loss"]
        entries = g.get_collection(nn.GraphKeys.REGULARIZATION_LOSSES)
        assert len(entries) == len(g.variables) and all(isinstance(e, nn.Tensor) for e in entries)
    else:
        assert acc == [] and g.get_collection(nn.GraphKeys.REGULARIZATION_LOSSES) == []
    assert got == pytest.approx(expected, rel=1e-5)


def test_ae_loss_ignores_y_true_and_prints_at_verbose_three(capsys):
    m = dornvale(2, DESCR, verbose=3)
    build(m)
    capsys.readouterr()
    with m.graph.as_default():
        y_pred = nn.stack(m.outputs, axis=1)
        a = m._sequence_ae_loss_ce(y_pred, None)
        b = m._sequence_ae_loss_ce(y_pred, nn.constant(np.zeros((2, 2))))
        m._sequence_loss_with_variances(nn.concat([y_pred, y_pred], 2), y_pred)
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("my_sequence_loss y_pred=<") and out[1].startswith("my_sequence_loss y_pred=<")
    assert out[2].startswith("_sequence_likelihood_loss y_pred=") and ", y_true=<" in out[2]
    X = np.zeros((3, 2, 2), int)
    feed = dornvale.create_input_feed_list(DESCR, X)
    fd = dict(zip(m.graph.get_collection(nn.GraphKeys.INPUTS), feed * 3))
    va, vb = session_run(m.graph, [a, b], fd)
    assert va == vb
    with pytest.raises(AttributeError), m.graph.as_default():
        dornvale(2, DESCR)._sequence_ae_loss_ce(y_pred, None)


def test_variance_mode_two_uses_loss_without_variance(monkeypatch):
    used = []

    class Recording(dornvale):
        @staticmethod
        def _mean_loglikelihood_loss(targets, preds, lvariance):
            used.append("with")
            return nn.reduce_mean(input_tensor=preds)

        @staticmethod
        def _mean_loglikelihood_loss_no_variance(targets, preds, lvariance):
            used.append("without")
            return nn.reduce_mean(input_tensor=preds)
    g = nn.Graph()
    with g.as_default():
        y = nn.placeholder(nn.float32, shape=[None, 2, 3])
        y2 = nn.placeholder(nn.float32, shape=[None, 2, 6])
        for mode in (0, 2):
            Recording(2, DESCR, nll_variance_mode=mode)._sequence_loss_with_variances(y2, y)
    assert used == ["with", "with", "without", "without"]


def test_rectify_converts_lazy_entries_in_place():
    g = nn.Graph()
    with g.as_default():
        with nn.variable_scope("s", regularizer=nn.keras.regularizers.l2(0.1)):
            nn.get_variable("a", [2])
        plain = nn.constant(np.ones(2))
        ref = nn.get_collection_ref(nn.GraphKeys.REGULARIZATION_LOSSES)
        ref.insert(0, plain)
        with nn.variable_scope("s", regularizer=nn.keras.regularizers.l2(0.1)):
            nn.get_variable("b", [2])
        lazy = list(ref)
        assert dornvale.rectify_tf2_tflearn_issues() is None
        assert nn.get_collection_ref(nn.GraphKeys.REGULARIZATION_LOSSES) is ref
    assert len(ref) == 3 and ref[0] is plain
    assert ref[1] == lazy[1]._as_tensor() and ref[2] == lazy[2]._as_tensor()
    with nn.Graph().as_default():
        dornvale.rectify_tf2_tflearn_issues()


# ------------------------------------------------------------------- learning

@pytest.mark.parametrize("compressor", [None, [24, 16, 24]])
def test_autoencoder_reproduces_short_sequences(compressor, tmp_path):
    descr = [["discrete", 5], ["discrete", 3]]
    rng = np.random.default_rng(0)
    X = np.stack([rng.integers(0, 5, (64, 6)), rng.integers(0, 3, (64, 6))], axis=-1)
    nn.set_random_seed(3)  # initial weights and shuffling, so the run is the same every time
    m = dornvale(6, descr, hidden_state_ae_layers=compressor)
    model, g = build(m, cell_size=48, learning_rate=0.02, checkpoint_path=str(tmp_path / "ck"),
                     tensorboard_dir=str(tmp_path) + "/", max_checkpoints=1)
    feed = dornvale.create_input_feed_list(descr, X)
    # Trained in rounds until it reproduces the data (random starts differ in speed).
    for _ in range(8):
        quiet(model.fit, feed + feed + feed, None, n_epoch=50, shuffle=True, batch_size=16, run_id="ae",
              snapshot_epoch=False)
        out = model.predict(feed * 3)
        accuracy = np.mean(np.concatenate([out[..., :5].argmax(-1) == X[..., 0],
                                           out[..., 5:].argmax(-1) == X[..., 1]]))
        if accuracy > 0.98:
            break
    assert accuracy > 0.98
    # The run's checkpoint rebuilds without the code and reproduces the model's outputs.
    model.save(str(tmp_path / "final"))
    rebuilt = nn.import_meta_graph(str(tmp_path / "final"))
    decoded = rebuilt.get_collection("layer_variables/seq2seq_model")[0]
    fd = dict(zip(rebuilt.get_collection(nn.GraphKeys.INPUTS), feed * 3))
    np.testing.assert_allclose(np.stack(session_run(rebuilt, decoded, fd), 1), out, rtol=1e-5, atol=1e-5)
    assert len(rebuilt.get_collection("hidden_state")) == 1


def test_without_assertions_the_later_checks_decide(python):
    result = python(f"""
        import sys
        sys.path.insert(0, {FOLDER!r})
        import numpy as np
        from dornvale import dornvale
        m = dornvale(3, [["discrete", 2]], seq2seq_model="transformer")
        print(m.seq2seq_model)
        try:
            m.get_model_graph("eval", tensorboard_dir="/tmp/corvane-test-unused/")
        except NotImplementedError as e:
            print(e)
        [feed] = dornvale.create_input_feed_list([["discrete", 2]], np.zeros((1, 2, 3), int))
        print(feed.shape)
        m = dornvale(3, [["discrete", 2]], hidden_state_ae_layers=(8,))
        model, g = m.get_model_graph("predict", tensorboard_dir="/tmp/corvane-test-unused/")
        print(len(g.get_collection("bottleneck_features")))
        """, optimize=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["transformer", "Unknown seq2seq model requested transformer",
                                          "(1, 2, 2)", "1"]
