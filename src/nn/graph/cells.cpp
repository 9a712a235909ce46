// Recurrent cells of graph mode and their static unrolling. A cell makes its
// variables at its first call, in a variable scope named after it, and
// reuses them at every later call; a copy taken before the first call makes
// variables of its own (a copy of a built cell shares the built ones).
#include "graph.h"
#include "../kernels.h"
#include "objects.h"

#include <pybind11/stl.h>

namespace corvane_nn {
namespace graph {

namespace {

// LSTMStateTuple(c, h): the state of one LSTM layer.
py::object& state_tuple_type() {
    // A plain pointer is never destroyed, whereas a static py::object would drop its reference at
    // process exit, when the interpreter may already be gone.
    static py::object* type = nullptr;  // kept for the life of the process
    if (!type) {
        py::object t = py::module_::import("collections").attr("namedtuple")("LSTMStateTuple", py::make_tuple("c", "h"));
        // Pickle finds a class by its module and name, and namedtuple would otherwise take the
        // module from the calling frame.
        t.attr("__module__") = "corvane.nn.rnn_cell";
        type = new py::object(t);
    }
    return *type;
}

enum class CellKind { LSTM, GRU, RNN };

// The settings and weights of one cell. register_cells fills the fields from `kind` to `weights`
// by position, so moving one of them or inserting another between them changes what those
// initialisers mean.
struct Cell {
    CellKind kind = CellKind::LSTM;
    std::string base_name;
    int64_t units = 0;
    double forget_bias = 1.0;
    kernels::Activation activation = kernels::Activation::Tanh;
    std::string name;  // the user's name for the variable scope, if any
    // Kernel then bias for LSTM and RNN; gates kernel, gates bias, candidate kernel, candidate
    // bias for GRU. call_cell picks them by position and takes an empty list to mean that the cell
    // is not built yet.
    std::vector<Tensor> weights;  // empty until the first call
    std::string scope_name;       // the variable scope it was built in, relative to its caller's

    py::object state_size() const {
        if (kind == CellKind::LSTM) return state_tuple_type()(units, units);
        return py::int_(units);
    }
};

// Takes None (tanh), a name, or a Python function, of which only `__name__` is used: a function
// called "relu" selects the kernel of that name and is never called itself.
kernels::Activation activation_of(py::handle activation) {
    if (activation.is_none()) return kernels::Activation::Tanh;
    std::string name = py::isinstance<py::str>(activation) ? std::string(py::str(activation))
                                                           : std::string(py::str(activation.attr("__name__")));
    try {
        return kernels::activation_from_name(name);
    } catch (const std::invalid_argument&) {
        throw py::value_error("unsupported cell activation: " + name);
    }
}

// A tensor's batch size may be unknown while the graph is built, so an operation takes the tensor
// as input and carries the width. A plain number belongs to no graph, so its zeros become a
// constant in the default one.
Tensor zeros_for_batch(py::handle batch, int64_t width) {
    if (is_tensor(batch)) {
        Tensor ref = unwrap(batch);
        return add_op(ref.graph, "BatchZeros", "zeros", {ref}, [&](Operation& op) { op.ints["width"] = width; });
    }
    int64_t b = pyext::index_value(batch, "batch_size");
    return constant(default_graph(), torch::zeros({b, width}), "zeros");
}

// Makes the weights in the variable scope that call_cell has already entered. Each kernel has
// input width + units rows, because x and h are multiplied by it side by side: for inputs of width
// 3 and 5 units an LSTM gets a kernel [8, 20] and a bias [20], a GRU gets [8, 10] and [8, 5]
// kernels.
void build(Cell& cell, const GraphPtr& g, int64_t input_width) {
    Shape gates_in{input_width + cell.units};
    auto shape = [&](int64_t out) { return Shape{input_width + cell.units, out}; };
    switch (cell.kind) {
        case CellKind::LSTM:
            cell.weights = {get_variable(g, "kernel", shape(4 * cell.units), Init::GlorotUniform),
                            get_variable(g, "bias", {4 * cell.units}, Init::Zeros)};
            break;
        case CellKind::GRU: {
            {
                // The inner block ends this guard before `candidate` is opened; otherwise the
                // candidate's scope would be opened while `gates` is still in force, and its
                // variables would get other names.
                VariableScopeGuard gates(g, "gates", "", py::none(), py::none());
                cell.weights.push_back(get_variable(g, "kernel", shape(2 * cell.units), Init::GlorotUniform));
                cell.weights.push_back(get_variable(g, "bias", {2 * cell.units}, Init::Ones));
            }
            VariableScopeGuard candidate(g, "candidate", "", py::none(), py::none());
            cell.weights.push_back(get_variable(g, "kernel", shape(cell.units), Init::GlorotUniform));
            cell.weights.push_back(get_variable(g, "bias", {cell.units}, Init::Zeros));
            break;
        }
        case CellKind::RNN:
            cell.weights = {get_variable(g, "kernel", shape(cell.units), Init::GlorotUniform),
                            get_variable(g, "bias", {cell.units}, Init::Zeros)};
            break;
    }
}

// Adds one time step to the graph and returns (output, new state), the pair static_rnn expects.
// The first call builds the weights and so fixes the input width; later calls reuse them and must
// bring inputs of the same width.
py::tuple call_cell(Cell& cell, py::object inputs, py::object state, py::object scope) {
    Tensor x = to_tensor(inputs);
    GraphPtr g = x.graph;
    if (x.shape().size() != 2) throw py::value_error("cell inputs must be [batch, width], got shape " + shape_text(x.shape()));
    int64_t width = x.shape()[1];
    // The kernel's size is computed from this width, so it cannot be left open as the batch
    // dimension can.
    if (width == kUnknown) throw py::value_error("the last dimension of a cell's inputs must be known");
    // An explicit scope wins; a built cell otherwise goes back to the scope it was built in, and
    // an unbuilt one uses the user's name, which may be empty.
    std::string scope_name = !scope.is_none() ? std::string(py::str(scope)) : !cell.weights.empty() ? cell.scope_name : cell.name;
    VariableScopeGuard guard(g, scope_name, cell.base_name, py::none(), py::none());
    if (cell.weights.empty()) {
        build(cell, g, width);
        std::string full = guard.scope->name;
        // Keeps the last part only, since the name is used again inside the caller's scope:
        // "rnn/lstm_cell" gives "lstm_cell". Without a slash rfind returns npos, npos + 1 wraps to
        // 0 and the whole name stays.
        cell.scope_name = full.substr(full.rfind('/') + 1);
    }
    // Undoes the sum made in build: 8 kernel rows with 5 units mean inputs of width 3. The check
    // matters for calls after the first, which may bring another width.
    int64_t expected = cell.weights[0].shape()[0] - cell.units;
    if (expected != width)
        throw py::value_error("cell built for inputs of width " + std::to_string(expected) + " got width " +
                              std::to_string(width));
    if (cell.kind == CellKind::LSTM) {
        // Any sequence of two will do as the state, not just an LSTMStateTuple; the order (c, h)
        // is what counts.
        py::sequence s = state.cast<py::sequence>();
        if (py::len(s) != 2) throw py::value_error("an LSTM state is a pair (c, h)");
        Tensor c = to_tensor(s[0], g), h = to_tensor(s[1], g);
        Tensor block = add_op(g, "LSTMBlock", "lstm", {x, c, h, cell.weights[0], cell.weights[1]}, [&](Operation& op) {
            op.ints["units"] = cell.units;
            op.ints["activation"] = static_cast<int64_t>(cell.activation);
            op.floats["forget_bias"] = cell.forget_bias;
        });
        // The block's output 0 is the new c and output 1 the new h. The h is returned twice, as
        // the step's output and inside the state.
        Tensor new_h = output(block, 1);
        return py::make_tuple(new_h, state_tuple_type()(output(block, 0), new_h));
    }
    Tensor h = to_tensor(state, g);
    if (cell.kind == CellKind::GRU) {
        Tensor out = add_op(g, "GRUBlock", "gru", {x, h, cell.weights[0], cell.weights[1], cell.weights[2], cell.weights[3]},
                            [&](Operation& op) {
                                op.ints["units"] = cell.units;
                                op.ints["activation"] = static_cast<int64_t>(cell.activation);
                            });
        return py::make_tuple(out, out);
    }
    // Joined along the width, [batch, 3] and [batch, 5] become [batch, 8], which matches the
    // kernel's rows. The order x, h must stay the same for trained kernels to keep their meaning.
    Tensor joined = add_op(g, "ConcatV2", "concat", {x, h}, [](Operation& op) { op.ints["axis"] = 1; });
    Tensor out = add_op(g, "Dense", "rnn", {joined, cell.weights[0], cell.weights[1]},
                        [&](Operation& op) { op.ints["activation"] = static_cast<int64_t>(cell.activation); });
    return py::make_tuple(out, out);
}

// One C++ type per Python class, all laid out as a Cell.
struct BasicLSTMCellType : Cell {};
struct LSTMCellType : Cell {};
struct GRUCellType : Cell {};
struct BasicRNNCellType : Cell {};

// The cell types add no fields to Cell, so assigning the Cell part fills the whole object.
template <class T>
T make_cell(Cell c) {
    T t;
    static_cast<Cell&>(t) = std::move(c);
    return t;
}

// Binds what the cell classes have in common; register_cells adds the constructors, whose
// arguments differ. Each class needs a C++ type of its own because pybind11 ties a type to one
// Python class.
template <class T>
py::class_<T> bind_cell(py::module_ m, const char* name, const char* doc) {
    py::class_<T> cls(m, name, doc);
    cls.def("__call__", [](T& c, py::object inputs, py::object state, py::object scope) {
            return call_cell(c, inputs, state, scope);
        }, py::arg("inputs"), py::arg("state"), py::arg("scope") = py::none())
        .def("zero_state", [](const T& c, py::object batch, py::object dtype) -> py::object {
            (void)dtype;
            // An LSTM's state is a pair, so c and h each get zeros of their own. `dtype` has no
            // effect on the result.
            if (c.kind == CellKind::LSTM)
                return state_tuple_type()(zeros_for_batch(batch, c.units), zeros_for_batch(batch, c.units));
            return py::cast(zeros_for_batch(batch, c.units));
        }, py::arg("batch_size"), py::arg("dtype") = py::none(),
           "Zero state; `batch_size` is a number or a tensor whose first dimension is the batch.")
        .def_property_readonly("state_size", [](const T& c) { return c.state_size(); })
        .def_property_readonly("output_size", [](const T& c) { return c.units; })
        .def_property_readonly("built", [](const T& c) { return !c.weights.empty(); })
        .def_property_readonly("variables", [](const T& c) { return c.weights; })
        .def("__copy__", [](const T& c) { return T(c); })
        .def("__deepcopy__", [](const T& c, py::dict) { return T(c); });
    return cls;
}

std::string optional_name(py::handle name) { return name.is_none() ? "" : std::string(py::str(name)); }

void require_tuple_state(bool state_is_tuple) {
    if (!state_is_tuple)
        throw py::value_error("LSTM cells keep their state as an LSTMStateTuple; state_is_tuple=False is not supported");
}

}  // namespace

void register_cells(py::module_ m) {
    m.attr("LSTMStateTuple") = state_tuple_type();
    // `tag` only carries a type into the generic lambda: decltype recovers the cell class from it
    // and its value is not used.
    auto lstm = [](auto tag, const char* base) {
        using T = decltype(tag);
        // The returned factory outlives this function and keeps `base` as a bare pointer, so
        // callers must pass a string literal or something that lives as long.
        return [base](py::object units, double forget_bias, bool state_is_tuple, py::object activation, py::object reuse,
                      py::object name) {
            (void)reuse;
            require_tuple_state(state_is_tuple);
            return make_cell<T>(Cell{CellKind::LSTM, base, pyext::index_value(units, "num_units"), forget_bias, activation_of(activation), optional_name(name), {}});
        };
    };
    auto lstm_args = [](auto& cls, auto factory) {
        cls.def(py::init(factory), py::arg("num_units"), py::arg("forget_bias") = 1.0, py::arg("state_is_tuple") = true,
                py::arg("activation") = py::none(), py::arg("reuse") = py::none(), py::arg("name") = py::none());
    };
    auto basic_lstm = bind_cell<BasicLSTMCellType>(m, "BasicLSTMCell",
                                "LSTM cell: kernel [input + units, 4 units] (gates i, j, f, o), bias, forget bias.");
    lstm_args(basic_lstm, lstm(BasicLSTMCellType{}, "basic_lstm_cell"));
    auto lstm_cell = bind_cell<LSTMCellType>(m, "LSTMCell", "LSTM cell without peepholes or projection (same layout as BasicLSTMCell).");
    lstm_args(lstm_cell, lstm(LSTMCellType{}, "lstm_cell"));
    auto plain = [](auto tag, CellKind kind, const char* base) {
        using T = decltype(tag);
        return [kind, base](py::object units, py::object activation, py::object reuse, py::object name) {
            (void)reuse;
            // The 1.0 fills the forget_bias position, which call_cell reads for LSTM cells alone.
            return make_cell<T>(Cell{kind, base, pyext::index_value(units, "num_units"), 1.0, activation_of(activation), optional_name(name), {}});
        };
    };
    bind_cell<GRUCellType>(m, "GRUCell", "GRU cell: gates kernel [input + units, 2 units] (r, u), candidate kernel.")
        .def(py::init(plain(GRUCellType{}, CellKind::GRU, "gru_cell")), py::arg("num_units"), py::arg("activation") = py::none(),
             py::arg("reuse") = py::none(), py::arg("name") = py::none());
    bind_cell<BasicRNNCellType>(m, "BasicRNNCell", "Plain recurrent cell: act([x, h] kernel + bias).")
        .def(py::init(plain(BasicRNNCellType{}, CellKind::RNN, "basic_rnn_cell")), py::arg("num_units"), py::arg("activation") = py::none(),
             py::arg("reuse") = py::none(), py::arg("name") = py::none());

    // Calls the cell once per input, so the graph holds a separate copy of the step's operations
    // for each while the weights are shared. `cell` may be any Python callable that returns a
    // pair; it needs `zero_state` only when no initial state is given.
    m.def("static_rnn", [](py::object cell, py::object inputs, py::object initial_state, py::object dtype,
                           py::object sequence_length, py::object scope) {
        if (!sequence_length.is_none()) throw py::value_error("static_rnn does not take sequence_length here");
        py::list steps(inputs);
        if (py::len(steps) == 0) throw py::value_error("inputs must not be empty");
        Tensor first = to_tensor(steps[0]);
        GraphPtr g = first.graph;
        VariableScopeGuard guard(g, scope.is_none() ? "rnn" : std::string(py::str(scope)), "", py::none(), py::none());
        py::object state = initial_state;
        if (state.is_none()) {
            if (dtype.is_none()) throw py::value_error("If no initial_state is provided, dtype must be specified");
            // The first input stands in for the batch size, which zero_state takes from its first
            // dimension.
            state = cell.attr("zero_state")(wrap(first), dtype);
        }
        py::list outputs;
        for (size_t i = 0; i < py::len(steps); ++i) {
            // The first step makes the variables and the later ones must find them again. The
            // cells above hold on to their weights anyway; the flag matters for a cell that looks
            // its variables up at every call.
            if (i > 0) g->var_scope->reuse = true;
            py::tuple result = cell(steps[i], state);
            if (py::len(result) != 2) throw py::value_error("a cell must return (output, new_state)");
            outputs.append(result[0]);
            state = result[1];
        }
        return py::make_tuple(outputs, state);
    }, py::arg("cell"), py::arg("inputs"), py::arg("initial_state") = py::none(), py::arg("dtype") = py::none(),
       py::arg("sequence_length") = py::none(), py::arg("scope") = py::none(),
       "Unrolls `cell` over the list `inputs`; returns (outputs, final state).");
}

}  // namespace graph
}  // namespace corvane_nn
