"""The model interface of corvane.nn: numerics against PyTorch and NumPy,
learning, saving and loading, settings and argument checks."""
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
