// Graph mode of corvane.nn: deferred graphs of named operations with static
// shapes, name and variable scopes, collections, and an evaluator that runs
// any set of outputs with a feed (autograd through libtorch).
#pragma once

#include <torch/torch.h>

#include <pybind11/pybind11.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane_nn {

void register_graph(pybind11::module_ m);

namespace graph {

namespace py = pybind11;

// A static shape; kUnknown marks a dimension fixed only when fed (the batch).
using Shape = std::vector<int64_t>;
constexpr int64_t kUnknown = -1;

struct Graph;
struct PlanCache;

struct Operation {
    int64_t id = 0;  // position in its graph: inputs always have smaller ids
    std::string type;
    std::string name;
    std::vector<std::pair<std::shared_ptr<Operation>, int>> inputs;  // (operation, output)
    std::map<std::string, int64_t> ints;
    std::map<std::string, double> floats;
    std::map<std::string, std::vector<int64_t>> lists;
    torch::Tensor value;        // a constant's data, or a variable's current value
    std::vector<Shape> shapes;  // static shape of each output
};
using OpPtr = std::shared_ptr<Operation>;

// One output of an operation. Holding it keeps the graph alive.
struct Tensor {
    std::shared_ptr<Graph> graph;
    OpPtr op;
    int index = 0;

    const Shape& shape() const { return op->shapes.at(index); }
    std::string name() const { return op->name + ":" + std::to_string(index); }
};

struct VariableScope {
    std::string name;  // full name; empty at the root
    bool reuse = false;
    py::object regularizer = py::none();
};
using ScopePtr = std::shared_ptr<VariableScope>;

struct Graph : std::enable_shared_from_this<Graph> {
    std::vector<OpPtr> ops;
    std::unordered_map<std::string, OpPtr> by_name;
    std::unordered_map<std::string, int> name_counts;
    std::string name_scope;  // "" or "outer/inner"
    ScopePtr var_scope = std::make_shared<VariableScope>();
    std::unordered_map<std::string, int> default_scope_counts;
    std::map<std::string, OpPtr> variables;  // full variable name -> its operation
    py::dict collections;                    // key -> list of entries
    // How evaluate runs this graph, per set of fetches and fed outputs.
    mutable std::shared_ptr<PlanCache> plans;

    // `name` made unique in this graph ("a", then "a_1", "a_2", ...); the
    // result is reserved.
    std::string unique_name(const std::string& name);
    // `base` under the current name scope, made unique.
    std::string scoped_name(const std::string& base);
    OpPtr op_by_name(const std::string& name) const;
    py::list collection_ref(py::handle key);
    py::list collection_ref(const std::string& key) { return collection_ref(py::str(key)); }
};
using GraphPtr = std::shared_ptr<Graph>;

// The graph operations are added to: the innermost `as_default` graph, else
// the process-wide default graph.
GraphPtr default_graph();
void push_default(GraphPtr g);
void pop_default();
void reset_default_graph();

// Adds an operation to `g` (the inputs must live in it), infers its output
// shapes and returns output 0. `configure` sets the attributes first.
Tensor add_op(const GraphPtr& g, const std::string& type, const std::string& name,
              const std::vector<Tensor>& inputs,
              const std::function<void(Operation&)>& configure = nullptr);
// The same into the graph of the inputs, or the default graph without inputs.
Tensor add_op(const std::string& type, const std::string& name, const std::vector<Tensor>& inputs,
              const std::function<void(Operation&)>& configure = nullptr);
Tensor output(const Tensor& t, int index);

// Python object -> Tensor: a Tensor, a lazily evaluated entry (its
// `_as_tensor()`), or numbers / arrays as a constant in `g`.
Tensor to_tensor(py::handle value, const GraphPtr& g);
Tensor to_tensor(py::handle value);
Tensor constant(const GraphPtr& g, const torch::Tensor& value, const std::string& name = "Const");
bool is_tensor(py::handle value);
py::object wrap(const Tensor& t);
Tensor unwrap(py::handle value);

std::vector<Shape> infer_shapes(const Operation& op);
// Runs one operation on the values of its inputs.
std::vector<torch::Tensor> run_operation(const Operation& op, const std::vector<torch::Tensor>& in);

// Values fed in place of operation outputs, keyed by (operation id, output).
using Feeds = std::map<std::pair<int64_t, int>, torch::Tensor>;

// Evaluates `fetches` in graph `g`; raises for an unfed placeholder a fetch needs.
std::vector<torch::Tensor> evaluate(const Graph& g, const std::vector<Tensor>& fetches,
                                    const Feeds& feeds);
// A float32 tensor from an array-like, checked against `t`'s static shape.
torch::Tensor feed_value(const Tensor& t, py::handle value);

std::string shape_text(const Shape& s);
py::object shape_tuple(const Shape& s);
// A shape given from Python (None for a free dimension); a size too large
// for C++ raises OverflowError naming `argument`.
Shape shape_from(py::handle value, const char* argument);

// Scopes, used by the layers and cells written in C++.
struct NameScopeGuard {
    NameScopeGuard(const GraphPtr& g, const std::string& name);  // name already full
    ~NameScopeGuard();
    GraphPtr g;
    std::string saved;
};
struct VariableScopeGuard {
    // Opens variable scope `name` (a `default_name` made unique when `name`
    // is empty) below the current one, with its name scope.
    VariableScopeGuard(const GraphPtr& g, const std::string& name, const std::string& default_name,
                       py::object reuse, py::object regularizer);
    ~VariableScopeGuard();
    GraphPtr g;
    ScopePtr saved_scope;
    std::string saved_name_scope;
    ScopePtr scope;
};

enum class Init { GlorotUniform, Zeros, Ones, TruncatedNormal };
// Creates or (under reuse) returns variable `name` of the current variable
// scope; a new variable's regularizer penalty goes to the regularization
// losses. `init_value` applies to Init::TruncatedNormal as its stddev.
Tensor get_variable(const GraphPtr& g, const std::string& name, const Shape& shape, Init init,
                    double init_value = 0.0, py::object regularizer = py::none(),
                    bool trainable = true);

// Graph key texts (also the values of GraphKeys).
namespace keys {
inline const char* variables = "variables";
inline const char* trainable = "trainable_variables";
inline const char* regularization = "regularization_losses";
inline const char* inputs = "inputs";
inline const char* targets = "targets";
inline const char* train_ops = "trainops";
inline const char* layer_variables = "layer_variables";
}  // namespace keys

void register_ops(py::module_ m);
void register_cells(py::module_ m);
void register_model(py::module_ m);

}  // namespace graph
}  // namespace corvane_nn
