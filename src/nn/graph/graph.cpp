/*
 * Builds deferred computation graphs: each operation is appended to a Graph with its shapes
 * inferred at once, and the values made here are those of constants and new variables. Python
 * values enter through to_tensor, variables through get_variable, and both end in add_op, which
 * names and stores the operation. Naming depends on two pieces of graph state, the current name
 * scope and the current variable scope; guards replace them and put them back, so scopes must
 * close in the reverse order of opening. A stack shared by the whole process, with a root graph
 * beneath it, decides which graph is the default.
 */
#include "graph.h"

#include "../kernels.h"
#include "errors.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <stdexcept>

namespace corvane_nn {
namespace graph {

// ---------------------------------------------------------------- graphs

std::string Graph::unique_name(const std::string& name) {
    // name_counts holds the next suffix to try for each name handed out. Asking for "fc" three
    // times gives "fc", "fc_1", "fc_2".
    auto it = name_counts.find(name);
    if (it == name_counts.end()) {
        name_counts[name] = 1;
        return name;
    }
    std::string candidate;
    // The loop skips suffixed names that were already taken directly: if "fc" and "fc_1" were both
    // asked for by name, the next "fc" becomes "fc_2".
    do {
        candidate = name + "_" + std::to_string(it->second++);
    } while (name_counts.count(candidate));
    // The suffixed name is recorded as well, so a later request for "fc_1" itself gets "fc_1_1"
    // and not a duplicate.
    name_counts[candidate] = 1;
    return candidate;
}

// The scope is joined on before the name is made unique, so uniqueness holds for the full path:
// "a/fc" and "b/fc" can coexist without suffixes.
std::string Graph::scoped_name(const std::string& base) {
    return unique_name(name_scope.empty() ? base : name_scope + "/" + base);
}

// Returns null for an unknown name; callers must test the result before use.
OpPtr Graph::op_by_name(const std::string& name) const {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
}

// Creates the list on first use and returns that same list, not a copy, so appending to the result
// changes the collection.
py::list Graph::collection_ref(py::handle key) {
    if (!collections.contains(key)) collections[key] = py::list();
    return py::reinterpret_borrow<py::list>(collections[key]);
}

namespace {
std::vector<GraphPtr>& default_stack() {
    static std::vector<GraphPtr> stack;
    return stack;
}
// Returns a reference to the pointer itself, which lets reset_default_graph put a new graph in its
// place.
GraphPtr& root_graph() {
    // Left alive at exit on purpose: its collections hold Python objects.
    static GraphPtr* root = new GraphPtr(std::make_shared<Graph>());
    return *root;
}
}  // namespace

GraphPtr default_graph() {
    auto& stack = default_stack();
    return stack.empty() ? root_graph() : stack.back();
}
void push_default(GraphPtr g) { default_stack().push_back(std::move(g)); }
// Popping an empty stack does nothing, and the root graph is not on the stack, so it cannot be
// popped.
void pop_default() {
    if (!default_stack().empty()) default_stack().pop_back();
}
// Refused while any graph is pushed, because default_graph would go on returning that one. Tensors
// of the old root graph stay usable, since each shares ownership of its graph.
void reset_default_graph() {
    if (!default_stack().empty())
        throw std::runtime_error("reset_default_graph() called inside a graph's as_default() context");
    root_graph() = std::make_shared<Graph>();
}

// ------------------------------------------------------------ operations

Tensor add_op(const GraphPtr& g, const std::string& type, const std::string& name,
              const std::vector<Tensor>& inputs, const std::function<void(Operation&)>& configure) {
    // The operation is completed before the graph is touched: if an input belongs to another
    // graph, or configure or shape inference throws, no name has been used up and nothing has been
    // stored.
    auto op = std::make_shared<Operation>();
    op->type = type;
    for (const Tensor& t : inputs) {
        if (t.graph.get() != g.get())
            throw py::value_error("Tensor " + t.name() + " must be from the same graph as the operation " +
                                  type + " it is used in");
        op->inputs.emplace_back(t.op, t.index);
    }
    // Runs after the inputs are set and before shapes are inferred, so configure can read the
    // inputs, and the attributes it sets are there for infer_shapes.
    if (configure) configure(*op);
    op->shapes = infer_shapes(*op);
    op->name = g->scoped_name(name.empty() ? type : name);
    // The id is the operation's position in ops, so it must be taken before the push. Inputs have
    // to exist first, so an operation made here has a higher id than the inputs it was built from.
    op->id = static_cast<int64_t>(g->ops.size());
    g->ops.push_back(op);
    g->by_name[op->name] = op;
    return Tensor{g, op, 0};
}

// Takes the graph from the first input, and the default graph only when there are no inputs; the
// call it forwards to then checks the remaining inputs against that graph.
Tensor add_op(const std::string& type, const std::string& name, const std::vector<Tensor>& inputs,
              const std::function<void(Operation&)>& configure) {
    return add_op(inputs.empty() ? default_graph() : inputs.front().graph, type, name, inputs, configure);
}

// Selects another output of the same operation, which is how callers get past the output 0 that
// add_op returns. The number of outputs is the number of inferred shapes.
Tensor output(const Tensor& t, int index) {
    if (index < 0 || index >= static_cast<int>(t.op->shapes.size()))
        throw py::index_error("operation " + t.op->name + " has no output " + std::to_string(index));
    return Tensor{t.graph, t.op, index};
}

bool is_tensor(py::handle value) { return py::isinstance<Tensor>(value); }
py::object wrap(const Tensor& t) { return py::cast(t); }
Tensor unwrap(py::handle value) {
    if (!is_tensor(value))
        throw py::type_error("expected a corvane.nn Tensor, got " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
    return value.cast<Tensor>();
}

// Stores the value as contiguous float32. Torch makes no copy when the tensor already has that
// form, so the operation may then share storage with the caller's tensor.
Tensor constant(const GraphPtr& g, const torch::Tensor& value, const std::string& name) {
    return add_op(g, "Const", name, {}, [&](Operation& op) {
        op.value = value.to(torch::kFloat32).contiguous();
    });
}

// Tries the cases in order: a Tensor is returned as it is, whatever its graph; an object with
// _as_tensor is asked for one; a list or tuple holding such items is packed; anything else becomes
// a constant through numpy.
Tensor to_tensor(py::handle value, const GraphPtr& g) {
    if (is_tensor(value)) return value.cast<Tensor>();
    // Both recursive paths below, through _as_tensor and through list items, come back through
    // this guard, so nesting counts against its limit.
    pyext::RecursionGuard level(" while converting to a tensor");
    if (py::hasattr(value, "_as_tensor")) return to_tensor(value.attr("_as_tensor")(), g);
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        // Looks at the direct items only. For [t, 2.0] with t a Tensor, 2.0 becomes a Const and
        // the two are stacked along a new first axis; [1.0, 2.0] skips this and becomes a single
        // constant.
        bool any_tensor = false;
        for (auto item : value) any_tensor = any_tensor || is_tensor(item) || py::hasattr(item, "_as_tensor");
        if (any_tensor) {
            std::vector<Tensor> parts;
            for (auto item : value) parts.push_back(to_tensor(item, g));
            return add_op(g, "Pack", "stack", parts, [](Operation& op) { op.ints["axis"] = 0; });
        }
    }
    py::object np = py::module_::import("numpy");
    // ascontiguousarray yields at least one dimension, so a plain number arrives with shape (1,)
    // and not ().
    py::array array = np.attr("ascontiguousarray")(value, "float32");
    std::vector<int64_t> dims(array.shape(), array.shape() + array.ndim());
    // from_blob only borrows numpy's memory, which is released with `array` at the end of this
    // function; the clone gives the constant storage of its own.
    torch::Tensor data = torch::from_blob(const_cast<void*>(array.data()), dims, torch::kFloat32).clone();
    return constant(g, data);
}

Tensor to_tensor(py::handle value) {
    if (is_tensor(value)) return value.cast<Tensor>();
    return to_tensor(value, default_graph());
}

// Formats like a Python tuple, with None for an unknown size: (), (3,) and (None, 3).
std::string shape_text(const Shape& s) {
    std::string out = "(";
    for (size_t i = 0; i < s.size(); ++i) {
        out += s[i] == kUnknown ? "None" : std::to_string(s[i]);
        if (i + 1 < s.size() || s.size() == 1) out += ", ";
    }
    // A single entry was given ", " above; dropping the space leaves "(3," and so "(3,)".
    if (s.size() == 1) out.erase(out.size() - 1);
    return out + ")";
}

py::object shape_tuple(const Shape& s) {
    py::tuple out(s.size());
    for (size_t i = 0; i < s.size(); ++i)
        out[i] = s[i] == kUnknown ? py::object(py::none()) : py::object(py::int_(s[i]));
    return std::move(out);
}

// ------------------------------------------------------------------ scopes

NameScopeGuard::NameScopeGuard(const GraphPtr& graph, const std::string& name) : g(graph) {
    // The given name replaces the whole current scope and is not appended to it, so callers pass a
    // full path, or "" for the root.
    saved = g->name_scope;
    g->name_scope = name;
}
NameScopeGuard::~NameScopeGuard() { g->name_scope = saved; }

namespace {
std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }
}  // namespace

// Opens a variable scope and a matching name scope. An explicit name is used as given, so opening
// "fc" twice reaches the same variables; a default_name is numbered to give a fresh scope each
// time. Both throwing and numbering come before the graph's current scopes are changed.
VariableScopeGuard::VariableScopeGuard(const GraphPtr& graph, const std::string& name,
                                       const std::string& default_name, py::object reuse,
                                       py::object regularizer)
    : g(graph) {
    saved_scope = g->var_scope;
    saved_name_scope = g->name_scope;
    std::string base = name;
    if (base.empty()) {
        if (default_name.empty()) throw py::value_error("variable_scope needs a name or a default_name");
        std::string full = join(saved_scope->name, default_name);
        // Counted per full path: under scope "a", default_name "rnn" gives "a/rnn", then
        // "a/rnn_1".
        int& count = g->default_scope_counts[full];
        base = count == 0 ? default_name : default_name + "_" + std::to_string(count);
        ++count;
    }
    scope = std::make_shared<VariableScope>();
    scope->name = join(saved_scope->name, base);
    // Reuse is inherited and can only be added to: reuse=False inside a reusing scope has no
    // effect.
    scope->reuse = saved_scope->reuse || (!reuse.is_none() && py::bool_(reuse));
    scope->regularizer = regularizer.is_none() ? saved_scope->regularizer : regularizer;
    g->var_scope = scope;
    // Unlike the variable scope, the name scope is made unique. A second "fc" keeps the variable
    // scope "fc" but puts its operations under "fc_1".
    g->name_scope = g->scoped_name(base);
}

VariableScopeGuard::~VariableScopeGuard() {
    g->var_scope = saved_scope;
    g->name_scope = saved_name_scope;
}

// ---------------------------------------------------------------- variables

namespace {

// init_value is used by TruncatedNormal alone, as the standard deviation: with 0.02, every value
// lies within 0.04 of zero.
torch::Tensor initial_value(const Shape& shape, Init init, double init_value) {
    std::vector<int64_t> dims(shape.begin(), shape.end());
    switch (init) {
        case Init::Zeros: return torch::zeros(dims);
        case Init::Ones: return torch::ones(dims);
        case Init::TruncatedNormal: {
            // Redraw until every value lies within two standard deviations.
            torch::Tensor v = torch::randn(dims, kernels::random_generator());
            torch::Tensor bad = v.abs() > 2.0;
            while (bad.any().item<bool>()) {
                // Only the positions marked bad take a new draw; accepted values stay. An empty
                // tensor has nothing marked, so the loop ends at once.
                v = torch::where(bad, torch::randn(dims, kernels::random_generator()), v);
                bad = v.abs() > 2.0;
            }
            return v * init_value;
        }
        case Init::GlorotUniform: {
            int64_t fan_in = shape.empty() ? 1 : shape.front();
            int64_t fan_out = shape.empty() ? 1 : shape.back();
            // Leading dimensions count as a receptive field, with the last two as inputs and
            // outputs: shape {5, 5, 3, 16} gives receptive 25, fan_in 75 and fan_out 400. A {10,
            // 4} matrix skips this and uses 10 and 4.
            if (shape.size() > 2) {
                int64_t receptive = 1;
                for (size_t i = 0; i + 2 < shape.size(); ++i) receptive *= shape[i];
                fan_in = receptive * shape[shape.size() - 2];
                fan_out = receptive * shape.back();
            }
            return kernels::glorot_uniform(dims, fan_in, fan_out);
        }
    }
    return torch::zeros(dims);
}

// The penalty of a regularizer on one variable, built in the graph. An L2
// regularizer (anything with an `l2` factor) is built here; any other
// callable must build its own Tensor from the variable.
Tensor regularizer_penalty(const GraphPtr& g, py::object regularizer, const Tensor& variable) {
    // The variable's name is already a full path, so it goes to unique_name; scoped_name would
    // prefix the current scope again.
    NameScopeGuard scope(g, g->unique_name(variable.op->name + "/Regularizer"));
    if (py::hasattr(regularizer, "l2")) {
        double factor = py::float_(regularizer.attr("l2"));
        Tensor square = add_op(g, "Square", "Square", {variable});
        // Sums over all elements, so the penalty is the factor times the sum of squares, with no
        // half: factor 0.1 on values 1 and 2 gives 0.5.
        Tensor sum = add_op(g, "Sum", "Sum", {square}, [](Operation& op) { op.ints["all"] = 1; });
        Tensor f = constant(g, torch::tensor(factor), "l2");
        return add_op(g, "Mul", "mul", {f, sum});
    }
    py::object penalty = regularizer(wrap(variable));
    return to_tensor(penalty, g);
}

}  // namespace

// Holds a penalty that is already built in the graph. is_tensor is false for it, so to_tensor
// reaches the tensor through the _as_tensor method registered below.
struct LazyEvalTensor {
    Tensor tensor;
};

// Creates or shares a variable depending on the scope's reuse flag: without reuse the name must be
// new, with reuse it must exist. When sharing, only the shape is compared; the initializer,
// regularizer and trainable arguments play no part.
Tensor get_variable(const GraphPtr& g, const std::string& name, const Shape& shape, Init init,
                    double init_value, py::object regularizer, bool trainable) {
    ScopePtr scope = g->var_scope;
    std::string full = join(scope->name, name);
    auto found = g->variables.find(full);
    if (found != g->variables.end()) {
        if (!scope->reuse)
            throw py::value_error("Variable " + full +
                                  " already exists, disallowed. Did you mean to set reuse=True in VarScope?");
        if (found->second->shapes[0] != shape)
            throw py::value_error("Trying to share variable " + full + ", but specified shape " +
                                  shape_text(shape) + " and found shape " +
                                  shape_text(found->second->shapes[0]) + ".");
        return Tensor{g, found->second, 0};
    }
    if (scope->reuse)
        throw py::value_error("Variable " + full +
                              " does not exist, or was not created with get_variable(). Did you mean "
                              "to set reuse=None in VarScope?");
    // Starting values are drawn right here, so every size must be known.
    for (int64_t d : shape)
        if (d < 0) throw py::value_error("Shape of a new variable (" + full + ") must be fully defined");
    // `full` already carries the variable scope. Clearing the name scope keeps it from being
    // prefixed again: the variable is "fc/W" even while operations go under "fc_1".
    NameScopeGuard root(g, "");
    Tensor v = add_op(g, "VariableV2", full, {}, [&](Operation& op) {
        op.lists["shape"] = shape;
        op.ints["trainable"] = trainable ? 1 : 0;
        op.value = initial_value(shape, init, init_value).to(torch::kFloat32);
        if (trainable) op.value.set_requires_grad(true);
    });
    g->variables[full] = v.op;
    g->collection_ref(keys::variables).append(wrap(v));
    if (trainable) g->collection_ref(keys::trainable).append(wrap(v));
    // The regularizer passed in wins over the one inherited from the scope.
    py::object effective = regularizer.is_none() ? scope->regularizer : regularizer;
    if (!effective.is_none()) {
        Tensor penalty = regularizer_penalty(g, effective, v);
        g->collection_ref(keys::regularization).append(py::cast(LazyEvalTensor{penalty}));
    }
    return v;
}

// ------------------------------------------------------------ Python side

namespace {

// A context manager whose enter and exit are C++ callables; exit runs also
// when the body raises, and never swallows the exception.
struct Context {
    std::function<py::object()> enter;
    std::function<void()> exit;
    // Set between enter and exit. It refuses a nested second entry of the same object, yet allows
    // entering it again after it has been left.
    bool entered = false;
};

py::object make_context(std::function<py::object()> enter, std::function<void()> exit) {
    return py::cast(Context{std::move(enter), std::move(exit)});
}

py::object scope_object(const ScopePtr& s) { return py::cast(s); }

// The graph is chosen when this is called, from the first Tensor in `values` or else the default;
// the scope itself changes only on entry.
py::object name_scope(py::object name, py::object default_name, py::object values) {
    GraphPtr g = default_graph();
    if (!values.is_none()) {
        for (auto v : values)
            if (is_tensor(v)) {
                g = v.cast<Tensor>().graph;
                break;
            }
    }
    // Shared by both callables, so exit sees the scope that enter saved.
    auto saved = std::make_shared<std::string>();
    return make_context(
        [g, saved, name, default_name]() -> py::object {
            *saved = g->name_scope;
            std::string base;
            // An empty or None name falls back to default_name; with neither, the current scope is
            // left as it is.
            if (py::bool_(name)) base = py::str(name);
            else if (!default_name.is_none()) base = py::str(default_name);
            else return py::str("");
            // A trailing slash means an exact scope, reopened without a new suffix. The string
            // returned on entry ends in one, so passing "fc_1/" back in continues "fc_1" and does
            // not open "fc_1_1".
            std::string full;
            if (base.empty()) full = "";  // the root scope
            else if (base.back() == '/') full = base.substr(0, base.size() - 1);
            else full = g->scoped_name(base);
            g->name_scope = full;
            return py::str(full.empty() ? "" : full + "/");
        },
        [g, saved]() { g->name_scope = *saved; });
}

py::object variable_scope(py::object name_or_scope, py::object default_name, py::object values,
                          py::object regularizer, py::object reuse) {
    GraphPtr g = default_graph();
    (void)values;
    // std::function needs copyable captures, so the move-only guard sits behind a shared pointer.
    // It is filled on entry and reset on exit, and its destructor restores both scopes.
    auto guard = std::make_shared<std::unique_ptr<VariableScopeGuard>>();
    return make_context(
        [g, guard, name_or_scope, default_name, regularizer, reuse]() -> py::object {
            std::string name;
            if (py::isinstance<VariableScope>(name_or_scope)) {
                // Re-entering a scope object: its full name, from the root.
                auto s = name_or_scope.cast<ScopePtr>();
                ScopePtr root = std::make_shared<VariableScope>();
                ScopePtr saved = g->var_scope;
                g->var_scope = root;
                // With the blank parent, an explicit reuse=False does switch reuse off here,
                // unlike in a scope opened by name.
                py::object r = reuse.is_none() ? py::object(py::bool_(s->reuse)) : reuse;
                py::object reg = regularizer.is_none() ? s->regularizer : regularizer;
                try {
                    *guard = std::make_unique<VariableScopeGuard>(g, s->name, "", r, reg);
                } catch (...) {
                    // When the constructor throws, no guard exists to restore the scope, so it is
                    // put back by hand.
                    g->var_scope = saved;
                    throw;
                }
                (*guard)->saved_scope = saved;
                return scope_object((*guard)->scope);
            }
            if (!name_or_scope.is_none()) name = py::str(name_or_scope);
            std::string dflt = default_name.is_none() ? "" : std::string(py::str(default_name));
            *guard = std::make_unique<VariableScopeGuard>(g, name, dflt, reuse, regularizer);
            return scope_object((*guard)->scope);
        },
        [guard]() { guard->reset(); });
}

}  // namespace

}  // namespace graph

void register_graph(pybind11::module_ m) {
    using namespace graph;
    py::class_<Context>(m, "_Context")
        .def("__enter__", [](Context& c) {
            if (c.entered) throw std::runtime_error("this context is already entered");
            c.entered = true;
            return c.enter();
        })
        .def("__exit__", [](Context& c, py::args) {
            if (c.entered) {
                c.entered = false;
                c.exit();
            }
            return false;
        });

    py::class_<Graph, GraphPtr>(m, "Graph", "A deferred computation graph with collections.")
        .def(py::init([]() { return std::make_shared<Graph>(); }))
        .def("as_default", [](GraphPtr g) {
            // Exit pops whatever is on top, so nested as_default contexts have to be left in
            // reverse order.
            return make_context([g]() -> py::object { push_default(g); return py::cast(g); },
                                []() { pop_default(); });
        }, "A context in which this graph is the default graph.")
        .def("get_collection", [](GraphPtr g, py::object key, py::object scope) {
            py::list out;
            // Reading a missing collection gives an empty list and does not create the key, unlike
            // get_collection_ref.
            if (!g->collections.contains(key)) return out;
            for (auto item : g->collections[key]) {
                // A plain prefix test: scope "fc" also matches "fc_1/W", while "fc/" does not.
                // Entries without a name pass the filter.
                if (!scope.is_none() && py::hasattr(item, "name")) {
                    std::string n = py::str(item.attr("name"));
                    if (n.rfind(std::string(py::str(scope)), 0) != 0) continue;
                }
                out.append(item);
            }
            return out;
        }, py::arg("name"), py::arg("scope") = py::none(), "A new list of the collection's entries.")
        .def("get_collection_ref", [](GraphPtr g, py::object key) { return g->collection_ref(key); },
             py::arg("name"), "The collection's own list.")
        .def("add_to_collection", [](GraphPtr g, py::object key, py::object value) {
            g->collection_ref(key).append(value);
        }, py::arg("name"), py::arg("value"))
        .def("add_to_collections", [](GraphPtr g, py::object names, py::object value) {
            for (auto key : names) g->collection_ref(key).append(value);
        }, py::arg("names"), py::arg("value"))
        .def("clear_collection", [](GraphPtr g, py::object key) {
            // Drops the key and leaves the list's contents alone, so a list obtained earlier from
            // get_collection_ref is no longer the collection; the next use starts a new one.
            if (g->collections.contains(key)) PyDict_DelItem(g->collections.ptr(), key.ptr());
        })
        .def_property_readonly("collections", [](GraphPtr g) {
            return py::list(g->collections.attr("keys")());
        })
        .def("get_operations", [](GraphPtr g) {
            py::list out;
            for (auto& op : g->ops) out.append(py::cast(op));
            return out;
        })
        .def("get_operation_by_name", [](GraphPtr g, const std::string& name) {
            OpPtr op = g->op_by_name(name);
            if (!op) throw py::key_error("The name '" + name + "' refers to an Operation not in the graph.");
            return py::cast(op);
        })
        .def("get_tensor_by_name", [](GraphPtr g, const std::string& name) {
            // Splits at the last colon: "fc/MatMul:0" is output 0 of the operation "fc/MatMul".
            // output() checks the index.
            auto colon = name.rfind(':');
            if (colon == std::string::npos)
                throw py::value_error("The name '" + name + "' looks like an Operation name, not a Tensor name");
            OpPtr op = g->op_by_name(name.substr(0, colon));
            if (!op) throw py::key_error("The name '" + name + "' refers to a Tensor which does not exist.");
            return output(Tensor{g, op, 0}, std::stoi(name.substr(colon + 1)));
        })
        .def_property_readonly("variables", [](GraphPtr g) {
            py::list out;
            for (auto& [name, op] : g->variables) out.append(Tensor{g, op, 0});
            return out;
        });

    // Python holds the same object as the graph, so reuse_variables on the current scope affects
    // the very next get_variable. Scopes nested in it copied the flag when they were opened and do
    // not change.
    py::class_<VariableScope, ScopePtr>(m, "VariableScope")
        .def_property_readonly("name", [](const VariableScope& s) { return s.name; })
        .def_property_readonly("reuse", [](const VariableScope& s) { return s.reuse; })
        .def_property_readonly("regularizer", [](const VariableScope& s) { return s.regularizer; })
        .def("reuse_variables", [](VariableScope& s) { s.reuse = true; });

    py::class_<LazyEvalTensor>(m, "_LazyEvalTensor",
                               "A regularization penalty filed before it is asked for as a tensor.")
        .def("_as_tensor", [](const LazyEvalTensor& l) { return l.tensor; })
        .def("__repr__", [](const LazyEvalTensor& l) { return "<_LazyEvalTensor " + l.tensor.name() + ">"; });

    m.def("get_default_graph", []() { return default_graph(); });
    m.def("reset_default_graph", []() { reset_default_graph(); });
    m.def("name_scope", &name_scope, py::arg("name") = py::none(), py::arg("default_name") = py::none(),
          py::arg("values") = py::none(), "Opens a name scope (unique within the graph).");
    m.def("variable_scope", &variable_scope, py::arg("name_or_scope") = py::none(),
          py::arg("default_name") = py::none(), py::arg("values") = py::none(),
          py::arg("regularizer") = py::none(), py::arg("reuse") = py::none(),
          "Opens a variable scope with its name scope; `reuse` and `regularizer` are inherited.");
    m.def("get_variable_scope", []() { return default_graph()->var_scope; });
    m.def("add_to_collection", [](py::object key, py::object value) {
        default_graph()->collection_ref(key).append(value);
    }, py::arg("name"), py::arg("value"));
    m.def("get_collection", [](py::object key, py::object scope) {
        // Goes through the Python method so that the scope filter exists in one place.
        return py::cast(default_graph()).attr("get_collection")(key, scope);
    }, py::arg("key"), py::arg("scope") = py::none());
    m.def("get_collection_ref", [](py::object key) { return default_graph()->collection_ref(key); },
          py::arg("key"));
    m.def("get_variable", [](const std::string& name, py::object shape, py::object dtype,
                             py::object initializer, py::object regularizer, bool trainable) {
        (void)dtype;
        Shape s = shape.cast<std::vector<int64_t>>();
        GraphPtr g = default_graph();
        Init init = Init::GlorotUniform;
        // Stays 0.0, because neither initializer that can be named here reads it.
        double value = 0.0;
        if (!initializer.is_none()) {
            std::string text = py::str(initializer);
            if (text == "zeros") init = Init::Zeros;
            else if (text == "glorot_uniform") init = Init::GlorotUniform;
            else throw py::value_error("unknown initializer: " + text);
        }
        return get_variable(g, name, s, init, value, regularizer, trainable);
    }, py::arg("name"), py::arg("shape"), py::arg("dtype") = py::none(), py::arg("initializer") = py::none(),
       py::arg("regularizer") = py::none(), py::arg("trainable") = true,
       "Creates a variable of the current variable scope, or returns it under reuse.");

    // These calls must come before the loop below, which looks up classes on the module that are
    // not registered in this function.
    register_ops(m);
    register_cells(m);
    register_model(m);

    // Graph-mode objects belong to their graph, which other objects share, so
    // none can be copied or pickled on its own (cells, copyable before first
    // use, are the exception). A trained model is kept through its checkpoint.
    for (const char* name : {"Graph", "Operation", "Tensor", "VariableScope", "TrainOp", "DNN", "Session"}) {
        py::object cls = m.attr(name);
        std::string message = std::string("cannot copy or pickle a corvane.nn graph-mode ") + name +
                              ": it belongs to its graph; keep a trained model with DNN.save(prefix) and "
                              "restore it into the rebuilt graph with DNN.load(prefix)";
        // copy and pickle both fall back on __reduce__, so overriding it stops either one. The
        // message is captured by value because the string ends with each pass of the loop.
        cls.attr("__reduce__") = py::cpp_function(
            [message](py::handle) -> py::object { throw py::type_error(message); }, py::is_method(cls),
            py::name("__reduce__"));
    }
}

}  // namespace corvane_nn
