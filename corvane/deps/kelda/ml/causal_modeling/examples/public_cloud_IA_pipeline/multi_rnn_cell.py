"""The multi-layer recurrent cell: a stack of cells run one after another.

Layer 0 reads the step input, each further layer reads the output of the
layer below; the state is a tuple with one state per layer, layer 0 first.
Each layer runs in variable scope "cell_<i>" below "multi_rnn_cell", so its
variables are its own.

`output_is_tuple` asks for the outputs of every layer instead of the top
layer's only: the output is then the per-layer outputs joined on the last
axis (layer 0 first), so whatever reads the output (a projection, the next
step) still receives one tensor, [batch, sum of the layers' output sizes].
"""
import corvane.nn as _nn


class MultiRNNCell:
    """Runs `cells` as layers of one recurrent cell."""

    def __init__(self, cells, state_is_tuple=True, output_is_tuple=False):
        cells = list(cells)
        if not cells:
            raise ValueError("Must specify at least one cell for MultiRNNCell.")
        if not state_is_tuple:
            raise ValueError("MultiRNNCell keeps one state per layer in a tuple; "
                             "state_is_tuple=False is not supported")
        self._cells = cells
        self._output_is_tuple = bool(output_is_tuple)

    @property
    def cells(self):
        return list(self._cells)

    @property
    def output_is_tuple(self):
        return self._output_is_tuple

    @property
    def state_size(self):
        return tuple(cell.state_size for cell in self._cells)

    @property
    def output_size(self):
        if self._output_is_tuple:
            return sum(cell.output_size for cell in self._cells)
        return self._cells[-1].output_size

    def zero_state(self, batch_size, dtype=None):
        return tuple(cell.zero_state(batch_size, dtype) for cell in self._cells)

    def __call__(self, inputs, state, scope=None):
        if len(state) != len(self._cells):
            raise ValueError("Expected state to be a tuple of length %d, but received: %r"
                             % (len(self._cells), state))
        layer_input = inputs
        outputs, new_states = [], []
        with _nn.variable_scope(scope or "multi_rnn_cell"):
            for i, cell in enumerate(self._cells):
                with _nn.variable_scope("cell_%d" % i):
                    layer_input, layer_state = cell(layer_input, state[i])
                outputs.append(layer_input)
                new_states.append(layer_state)
        output = _nn.concat(outputs, -1) if self._output_is_tuple else layer_input
        return output, tuple(new_states)
