// The evaluator of graph mode and its plans. Graphs are built one small
// operation at a time, an unrolled recurrent network several per time step,
// and run one by one those spend most of a training step in per-operation
// overhead. A plan, made once per graph, set of fetches and set of fed
// outputs, runs the same computation with fewer, larger operations:
//  - the outputs of an unstacking are lanes of one stacked tensor;
//  - a chain of LSTM blocks (each reading the state of the one before, all
//    with the same weights and the tanh activation) runs as one fused LSTM
//    over all its steps, its input projection as one product; its states
//    are lanes too;
//  - operations repeated once per lane, alike but for the lane, run once on
//    the stacked lanes (a projection of every step, a per-step loss);
//  - stacking all lanes of a group in order is a view of its stacked tensor.
// What a plan cannot group, or could not order, runs operation by operation.
#include "graph.h"
#include "../kernels.h"
#include "gil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <queue>
#include <set>
#include <unordered_map>

namespace corvane_nn {
namespace graph {

namespace {

using ValueRef = std::pair<int64_t, int>;  // (operation id, output)

// Lane `t` of output `output` of group `group`.
struct Lane {
    int group = -1;
    int output = 0;
    int64_t t = 0;
};

enum class GroupKind { Unstack, Chain, Lifted };

struct Group {
    GroupKind kind = GroupKind::Lifted;
    std::vector<int64_t> members;  // Unstack: its one operation; else the member of lane t at [t]
    int64_t lanes = 0;
    // Lifted: per input, the (group, output) whose lanes it reads, or -1
    // for an input all members share.
    std::vector<std::pair<int, int>> lane_inputs;
    // Chain: its inputs per step, as runs of consecutive lanes of one group
    // output (group, output, first lane, count) or single values (group -1,
    // the value in `value`).
    struct Piece {
        int group = -1;
        int output = 0;
        int64_t first = 0;
        int64_t count = 1;
        ValueRef value{-1, 0};
    };
    std::vector<Piece> inputs;
    bool zero_cell = false, zero_hidden = false;  // initial states known to be zeros
    torch::Tensor gate_order, forget_bias;        // kernel columns i, f, j, o; bias to add
};

struct Step {
    int group = -1;    // a group, or
    int64_t op = -1;   // one operation,
    int pack = -1;     // which, when this is a group, stacks all its lanes
    int pack_output = 0;
};

}  // namespace

struct Plan {
    std::vector<char> needed;
    std::vector<char> has_fed_output;
    std::vector<Group> groups;
    std::map<ValueRef, Lane> lanes;
    std::vector<Step> steps;
};

struct PlanCache {
    std::mutex mutex;
    std::map<std::vector<int64_t>, std::shared_ptr<const Plan>> plans;
};

namespace {

const Shape& shape_of(const ValueRef& r, const Graph& g) { return g.ops[r.first]->shapes.at(r.second); }

int64_t normalised(int64_t axis, int64_t rank) { return axis < 0 ? axis + rank : axis; }

bool elementwise(const std::string& t) {
    static const std::set<std::string> types = {"Add", "Sub", "Mul", "RealDiv", "Neg", "Square", "Exp",
                                                "Log", "Sigmoid", "Tanh", "Relu", "Identity", "Softmax"};
    return types.count(t) > 0;
}

bool liftable(const std::string& t) {
    return elementwise(t) || t == "SoftmaxCrossEntropyWithLogits" || t == "Sum" || t == "Mean" || t == "Dense";
}

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%a", v);
    return buf;
}

// The attributes of an operation as text, for telling alike operations.
std::string attribute_text(const Operation& op) {
    std::string s = op.type;
    for (const auto& [k, v] : op.ints) s += "|" + k + "=" + std::to_string(v);
    for (const auto& [k, v] : op.floats) s += "|" + k + "=" + number_text(v);
    for (const auto& [k, v] : op.lists) {
        s += "|" + k + "=";
        for (int64_t x : v) s += std::to_string(x) + ",";
    }
    return s;
}

// A shared input as text: scalar constants by value (each step of a loop
// may make its own), anything else by identity.
std::string shared_text(const ValueRef& r, const Graph& g) {
    const Operation& src = *g.ops[r.first];
    if (src.type == "Const" && src.value.defined() && src.value.numel() == 1) {
        std::string s = "C";
        for (int64_t d : src.value.sizes()) s += std::to_string(d) + ",";
        return s + number_text(src.value.item<double>());
    }
    return "S" + std::to_string(r.first) + ":" + std::to_string(r.second);
}

class Planner {
public:
    Planner(const Graph& g, const std::vector<Tensor>& fetches, const Feeds& feeds) : g_(g), feeds_(feeds) {
        plan_ = std::make_shared<Plan>();
        const size_t n = g.ops.size();
        plan_->needed.assign(n, 0);
        plan_->has_fed_output.assign(n, 0);
        for (const auto& [key, value] : feeds)
            if (key.first >= 0 && static_cast<size_t>(key.first) < n) plan_->has_fed_output[key.first] = 1;
        // Mark what the fetches need, stopping at fed outputs.
        std::vector<int64_t> stack;
        for (const Tensor& t : fetches) {
            if (t.graph.get() != &g) throw py::value_error("Tensor " + t.name() + " is not an element of this graph.");
            if (!fed({t.op->id, t.index})) stack.push_back(t.op->id);
        }
        auto& needed = plan_->needed;
        while (!stack.empty()) {
            int64_t id = stack.back();
            stack.pop_back();
            if (needed[id]) continue;
            needed[id] = 1;
            for (const auto& [src, index] : g.ops[id]->inputs)
                if (!fed({src->id, index}) && !needed[src->id]) stack.push_back(src->id);
        }
        consumers_.resize(n);
        for (size_t id = 0; id < n; ++id)
            if (needed[id])
                for (const auto& [src, index] : g.ops[id]->inputs) consumers_[src->id].push_back(static_cast<int64_t>(id));
    }

    std::shared_ptr<const Plan> make() {
        // Each round drops the groups that turned out incomplete or could
        // not be ordered; the set of dropped operations only grows.
        for (;;) {
            detect();
            if (drop_incomplete()) continue;
            if (schedule()) break;
        }
        return plan_;
    }

private:
    bool fed(const ValueRef& r) const { return feeds_.count(r) > 0; }

    const Lane* lane_of(const ValueRef& r) const {
        auto it = plan_->lanes.find(r);
        return it == plan_->lanes.end() ? nullptr : &it->second;
    }

    bool usable(int64_t id) const {
        return plan_->needed[id] && !plan_->has_fed_output[id] && !banned_.count(id) && group_of_[id] < 0;
    }

    void detect() {
        plan_->groups.clear();
        plan_->lanes.clear();
        group_of_.assign(g_.ops.size(), -1);
        keys_.clear();
        for (size_t i = 0; i < g_.ops.size(); ++i) {
            int64_t id = static_cast<int64_t>(i);
            if (!usable(id)) continue;
            const Operation& op = *g_.ops[id];
            if (op.type == "Unpack") add_unstack(id);
            else if (op.type == "LSTMBlock") add_chain(id);
            else if (liftable(op.type)) add_lifted(id);
        }
    }

    int new_group(GroupKind kind, int64_t lanes) {
        Group grp;
        grp.kind = kind;
        grp.lanes = lanes;
        if (kind != GroupKind::Unstack) grp.members.assign(static_cast<size_t>(lanes), -1);
        plan_->groups.push_back(std::move(grp));
        return static_cast<int>(plan_->groups.size()) - 1;
    }

    void add_unstack(int64_t id) {
        const Operation& op = *g_.ops[id];
        int gi = new_group(GroupKind::Unstack, static_cast<int64_t>(op.shapes.size()));
        plan_->groups[gi].members = {id};
        group_of_[id] = gi;
        for (size_t t = 0; t < op.shapes.size(); ++t)
            plan_->lanes[{id, static_cast<int>(t)}] = Lane{gi, 0, static_cast<int64_t>(t)};
    }

    static bool chainable(const Operation& op) {
        return op.type == "LSTMBlock" &&
               static_cast<kernels::Activation>(op.ints.at("activation")) == kernels::Activation::Tanh;
    }

    // The next step of the chain at `id`: an LSTM block reading both its
    // states, with the same weights and settings.
    int64_t successor(int64_t id) const {
        const Operation& op = *g_.ops[id];
        for (int64_t next : consumers_[id]) {
            if (!usable(next) || next == id) continue;
            const Operation& n = *g_.ops[next];
            if (!chainable(n) || n.inputs[1] != std::make_pair(g_.ops[id], 0) ||
                n.inputs[2] != std::make_pair(g_.ops[id], 1) || n.inputs[3] != op.inputs[3] ||
                n.inputs[4] != op.inputs[4] || n.ints != op.ints || n.floats != op.floats ||
                n.inputs[0].first->shapes.at(n.inputs[0].second) != op.inputs[0].first->shapes.at(op.inputs[0].second))
                continue;
            return next;
        }
        return -1;
    }

    void add_chain(int64_t id) {
        const Operation& op = *g_.ops[id];
        if (!chainable(op)) return;
        std::vector<int64_t> chain{id};
        for (int64_t next = successor(id); next >= 0; next = successor(next)) {
            chain.push_back(next);
            group_of_[next] = -2;  // reserved while the chain grows
        }
        if (chain.size() < 2) {
            for (int64_t m : chain) group_of_[m] = -1;
            return;
        }
        int gi = new_group(GroupKind::Chain, static_cast<int64_t>(chain.size()));
        Group& grp = plan_->groups[gi];
        grp.members = chain;
        for (size_t t = 0; t < chain.size(); ++t) {
            group_of_[chain[t]] = gi;
            plan_->lanes[{chain[t], 0}] = Lane{gi, 0, static_cast<int64_t>(t)};  // c
            plan_->lanes[{chain[t], 1}] = Lane{gi, 1, static_cast<int64_t>(t)};  // h
        }
        // The step inputs, as runs of lanes where they are lanes in order.
        for (int64_t m : chain) {
            ValueRef x{g_.ops[m]->inputs[0].first->id, g_.ops[m]->inputs[0].second};
            const Lane* lane = fed(x) ? nullptr : lane_of(x);
            if (lane && !grp.inputs.empty()) {
                Group::Piece& last = grp.inputs.back();
                if (last.group == lane->group && last.output == lane->output && last.first + last.count == lane->t) {
                    ++last.count;
                    continue;
                }
            }
            Group::Piece piece;
            if (lane) {
                piece.group = lane->group;
                piece.output = lane->output;
                piece.first = lane->t;
            } else {
                piece.value = x;
            }
            grp.inputs.push_back(piece);
        }
        // Zero initial states (a cell's zero_state) need no product.
        auto zeros = [&](int input) {
            const auto& [src, index] = op.inputs[input];
            return src->type == "BatchZeros" && !fed({src->id, index});
        };
        grp.zero_cell = zeros(1);
        grp.zero_hidden = zeros(2);
        // The cell kernel's gate columns are input, candidate, forget,
        // output; the fused kernel takes input, forget, candidate, output.
        const int64_t units = op.ints.at("units");
        torch::Tensor blocks = torch::tensor({0, 2, 1, 3}, torch::kLong);
        grp.gate_order = (blocks.view({4, 1}) * units + torch::arange(units, torch::kLong).view({1, units})).reshape({-1});
        grp.forget_bias = torch::zeros({4 * units});
        grp.forget_bias.narrow(0, units, units).fill_(op.floats.at("forget_bias"));
    }

    void add_lifted(int64_t id) {
        const Operation& op = *g_.ops[id];
        const size_t rank = op.shapes[0].size();
        std::string key = attribute_text(op);
        std::vector<std::pair<int, int>> lane_inputs;
        int64_t t = -1, lanes = -1;
        for (size_t i = 0; i < op.inputs.size(); ++i) {
            ValueRef r{op.inputs[i].first->id, op.inputs[i].second};
            const Lane* lane = fed(r) ? nullptr : lane_of(r);
            const size_t in_rank = shape_of(r, g_).size();
            // A lane input must keep the lane axis leading: of the rank of
            // the result (one more for the cross entropy's class axis).
            const size_t lane_rank = op.type == "SoftmaxCrossEntropyWithLogits" ? rank + 1 : rank;
            bool lane_here = lane && !(op.type == "Dense" && i > 0);
            if (lane_here) {
                const int64_t group_lanes = plan_->groups[lane->group].lanes;
                if ((t >= 0 && lane->t != t) || (lanes >= 0 && group_lanes != lanes)) return;
                if ((elementwise(op.type) || op.type == "SoftmaxCrossEntropyWithLogits") && in_rank != lane_rank) return;
                if (op.type == "Dense" && in_rank != 2) return;
                t = lane->t;
                lanes = group_lanes;
                lane_inputs.emplace_back(lane->group, lane->output);
                key += "|L" + std::to_string(lane->group) + ":" + std::to_string(lane->output);
            } else {
                if (lane) return;  // a Dense's weights from lanes: none of ours
                if (in_rank > lane_rank) return;  // it would not broadcast along the lanes
                lane_inputs.emplace_back(-1, 0);
                key += "|" + shared_text(r, g_);
            }
        }
        if (t < 0) return;
        if (op.type == "Softmax" && rank == 0) return;  // its axis would be the lanes'
        auto [it, made] = keys_.emplace(key, -1);
        if (made) {
            it->second = new_group(GroupKind::Lifted, lanes);
            plan_->groups[it->second].lane_inputs = lane_inputs;
        }
        Group& grp = plan_->groups[it->second];
        if (grp.members[t] >= 0) return;  // two alike for one lane: left apart
        grp.members[t] = id;
        group_of_[id] = it->second;
        plan_->lanes[{id, 0}] = Lane{it->second, 0, t};
    }

    // Drops lifted groups that do not cover all their lanes, or read a group
    // that is dropped; true when any was.
    bool drop_incomplete() {
        std::vector<char> bad(plan_->groups.size(), 0);
        bool any = false;
        for (size_t gi = 0; gi < plan_->groups.size(); ++gi) {
            const Group& grp = plan_->groups[gi];
            if (grp.kind != GroupKind::Lifted) continue;
            bool incomplete = std::count(grp.members.begin(), grp.members.end(), -1) > 0;
            for (const auto& [src, output] : grp.lane_inputs)
                if (src >= 0 && bad[src]) incomplete = true;
            if (!incomplete) continue;
            bad[gi] = 1;
            any = true;
            for (int64_t m : grp.members)
                if (m >= 0) banned_.insert(m);
        }
        return any;
    }

    // Orders the groups and the remaining operations so that each comes
    // after what it reads; groups caught in a cycle are dropped (false).
    bool schedule() {
        const auto& groups = plan_->groups;
        const auto& needed = plan_->needed;
        std::vector<Step> nodes;
        std::vector<int> node_of(g_.ops.size(), -1);
        std::vector<int64_t> first_op;
        for (size_t gi = 0; gi < groups.size(); ++gi) {
            Step s;
            s.group = static_cast<int>(gi);
            for (int64_t m : groups[gi].members) node_of[m] = static_cast<int>(nodes.size());
            first_op.push_back(*std::min_element(groups[gi].members.begin(), groups[gi].members.end()));
            nodes.push_back(s);
        }
        for (size_t id = 0; id < g_.ops.size(); ++id) {
            if (!needed[id] || node_of[id] >= 0) continue;
            Step s;
            s.op = static_cast<int64_t>(id);
            pack_lanes(s);
            node_of[id] = static_cast<int>(nodes.size());
            first_op.push_back(static_cast<int64_t>(id));
            nodes.push_back(s);
        }
        std::vector<std::vector<int>> users(nodes.size());
        std::vector<int> waiting(nodes.size(), 0);
        for (size_t ni = 0; ni < nodes.size(); ++ni) {
            std::set<int> deps;
            auto read = [&](int64_t id) {
                for (const auto& [src, index] : g_.ops[id]->inputs)
                    if (!fed({src->id, index}) && node_of[src->id] != static_cast<int>(ni)) deps.insert(node_of[src->id]);
            };
            if (nodes[ni].group >= 0)
                for (int64_t m : groups[nodes[ni].group].members) read(m);
            else
                read(nodes[ni].op);
            for (int d : deps) users[d].push_back(static_cast<int>(ni));
            waiting[ni] = static_cast<int>(deps.size());
        }
        using Entry = std::pair<int64_t, int>;  // (first operation, node)
        std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> ready;
        for (size_t ni = 0; ni < nodes.size(); ++ni)
            if (waiting[ni] == 0) ready.emplace(first_op[ni], static_cast<int>(ni));
        std::vector<char> done(nodes.size(), 0);
        plan_->steps.clear();
        while (!ready.empty()) {
            int ni = ready.top().second;
            ready.pop();
            done[ni] = 1;
            plan_->steps.push_back(nodes[ni]);
            for (int u : users[ni])
                if (--waiting[u] == 0) ready.emplace(first_op[u], u);
        }
        if (plan_->steps.size() == nodes.size()) return true;
        for (size_t ni = 0; ni < nodes.size(); ++ni)
            if (!done[ni] && nodes[ni].group >= 0)
                for (int64_t m : groups[nodes[ni].group].members) banned_.insert(m);
        return false;
    }

    // Marks a stacking of all lanes of one group output, in order.
    void pack_lanes(Step& s) const {
        const Operation& op = *g_.ops[s.op];
        if (op.type != "Pack" || plan_->has_fed_output[s.op]) return;
        int gi = -1, output = 0;
        for (size_t t = 0; t < op.inputs.size(); ++t) {
            ValueRef r{op.inputs[t].first->id, op.inputs[t].second};
            const Lane* lane = fed(r) ? nullptr : lane_of(r);
            if (!lane || lane->t != static_cast<int64_t>(t) || (gi >= 0 && (lane->group != gi || lane->output != output)))
                return;
            gi = lane->group;
            output = lane->output;
        }
        if (gi < 0 || plan_->groups[gi].lanes != static_cast<int64_t>(op.inputs.size())) return;
        s.pack = gi;
        s.pack_output = output;
    }

    const Graph& g_;
    const Feeds& feeds_;
    std::shared_ptr<Plan> plan_;
    std::vector<std::vector<int64_t>> consumers_;
    std::vector<int> group_of_;
    std::set<int64_t> banned_;
    std::map<std::string, int> keys_;
};

std::shared_ptr<const Plan> plan_for(const Graph& g, const std::vector<Tensor>& fetches, const Feeds& feeds) {
    std::vector<int64_t> key{static_cast<int64_t>(g.ops.size()), static_cast<int64_t>(fetches.size())};
    for (const Tensor& t : fetches) {
        if (t.graph.get() != &g) throw py::value_error("Tensor " + t.name() + " is not an element of this graph.");
        key.push_back(t.op->id);
        key.push_back(t.index);
    }
    for (const auto& [ref, value] : feeds) {
        key.push_back(ref.first);
        key.push_back(ref.second);
    }
    if (!g.plans) g.plans = std::make_shared<PlanCache>();
    PlanCache& cache = *g.plans;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.plans.find(key);
        if (it != cache.plans.end()) return it->second;
    }
    auto plan = Planner(g, fetches, feeds).make();
    std::lock_guard<std::mutex> lock(cache.mutex);
    constexpr size_t kMaxPlans = 64;  // graphs are run with a few fetch sets each
    if (cache.plans.size() >= kMaxPlans) cache.plans.clear();
    cache.plans[key] = plan;
    return plan;
}

// Runs a plan: the values of the operations it ran, and the stacked
// outputs of its groups.
class Run {
public:
    Run(const Graph& g, const Plan& plan, const Feeds& feeds)
        : g_(g), plan_(plan), feeds_(feeds), values_(g.ops.size()), stacked_(plan.groups.size()) {
        for (const auto& [ref, value] : feeds) {
            if (ref.first < 0 || static_cast<size_t>(ref.first) >= g.ops.size()) continue;
            auto& v = values_[ref.first];
            if (v.size() <= static_cast<size_t>(ref.second)) v.resize(ref.second + 1);
            v[ref.second] = value;
        }
    }

    void all() {
        std::vector<torch::Tensor> in;
        for (const Step& s : plan_.steps) {
            // Between steps, so Ctrl-C stops a long evaluation promptly.
            pyext::check_signals();
            if (s.group >= 0) {
                group(s.group);
                continue;
            }
            const Operation& op = *g_.ops[s.op];
            if (s.pack >= 0) {
                const torch::Tensor& stacked = stacked_[s.pack][s.pack_output];
                store(s.op, {stacked.movedim(0, normalised(op.ints.at("axis"), stacked.dim()))});
                continue;
            }
            in.clear();
            for (const auto& [src, index] : op.inputs) in.push_back(value({src->id, index}));
            store(s.op, run_operation(op, in));
        }
    }

    torch::Tensor value(const ValueRef& r) {
        auto& v = values_[r.first];
        if (static_cast<size_t>(r.second) < v.size() && v[r.second].defined()) return v[r.second];
        auto lane = plan_.lanes.find(r);
        if (lane == plan_.lanes.end())
            throw std::logic_error("graph evaluation: no value for " + g_.ops[r.first]->name);
        const Lane& l = lane->second;
        torch::Tensor view = stacked_[l.group][l.output].select(0, l.t);
        if (v.size() <= static_cast<size_t>(r.second)) v.resize(r.second + 1);
        v[r.second] = view;
        return view;
    }

private:
    void store(int64_t id, std::vector<torch::Tensor> outputs) {
        auto& v = values_[id];
        if (!plan_.has_fed_output[id]) {
            v = std::move(outputs);
            return;
        }
        // A fed output keeps its fed value.
        if (v.size() < outputs.size()) v.resize(outputs.size());
        for (size_t i = 0; i < outputs.size(); ++i)
            if (!feeds_.count({id, static_cast<int>(i)})) v[i] = std::move(outputs[i]);
    }

    const Operation& member(const Group& grp) const { return *g_.ops[grp.members[0]]; }

    void group(int gi) {
        const Group& grp = plan_.groups[gi];
        switch (grp.kind) {
            case GroupKind::Unstack: {
                const Operation& op = member(grp);
                torch::Tensor x = value({op.inputs[0].first->id, op.inputs[0].second});
                stacked_[gi] = {x.movedim(normalised(op.ints.at("axis"), x.dim()), 0)};
                return;
            }
            case GroupKind::Chain: return chain(gi);
            case GroupKind::Lifted: return lifted(gi);
        }
    }

    void chain(int gi) {
        const Group& grp = plan_.groups[gi];
        const Operation& op = member(grp);
        auto input = [&](int i) { return value({op.inputs[i].first->id, op.inputs[i].second}); };
        std::vector<torch::Tensor> pieces;
        for (const Group::Piece& p : grp.inputs) {
            if (p.group < 0) {
                pieces.push_back(value(p.value).unsqueeze(0));
                continue;
            }
            const torch::Tensor& all = stacked_[p.group][p.output];
            pieces.push_back(p.first == 0 && p.count == all.size(0) ? all : all.narrow(0, p.first, p.count));
        }
        torch::Tensor x = pieces.size() == 1 ? pieces[0] : torch::cat(pieces, 0);
        const int64_t steps = x.size(0), samples = x.size(1), width = x.size(2);
        const int64_t units = op.ints.at("units");
        torch::Tensor kernel = input(3).index_select(1, grp.gate_order);
        torch::Tensor bias = input(4).index_select(0, grp.gate_order) + grp.forget_bias;
        torch::Tensor projected =
            kernels::sized_dense(x.reshape({steps * samples, width}), kernel.narrow(0, 0, width), bias)
                .view({steps, samples, 4 * units});
        kernels::LstmStates states =
            kernels::lstm_states(projected, kernel.narrow(0, width, units), {},
                                 grp.zero_hidden ? torch::Tensor() : input(2), grp.zero_cell ? torch::Tensor() : input(1));
        stacked_[gi] = {states.cells, states.hidden};
    }

    void lifted(int gi) {
        const Group& grp = plan_.groups[gi];
        const Operation& op = member(grp);
        std::vector<torch::Tensor> in;
        for (size_t i = 0; i < grp.lane_inputs.size(); ++i) {
            const auto& [src, output] = grp.lane_inputs[i];
            in.push_back(src >= 0 ? stacked_[src][output] : value({op.inputs[i].first->id, op.inputs[i].second}));
        }
        const std::string& t = op.type;
        torch::Tensor out;
        if (t == "Sum" || t == "Mean") {
            const torch::Tensor& x = in[0];
            bool keep = op.ints.count("keepdims") && op.ints.at("keepdims");
            std::vector<int64_t> dims;
            if (op.ints.count("all") && op.ints.at("all")) {
                for (int64_t d = 1; d < x.dim(); ++d) dims.push_back(d);
            } else {
                for (int64_t a : op.lists.at("axes")) dims.push_back(normalised(a, x.dim() - 1) + 1);
            }
            // Reducing over no axis is the identity (an empty list would
            // mean all axes, the lanes' too).
            if (dims.empty()) out = x;
            else out = t == "Sum" ? x.sum(dims, keep) : x.mean(dims, keep);
        } else if (t == "Dense") {
            const torch::Tensor& x = in[0];
            const int64_t lanes = x.size(0), samples = x.size(1);
            torch::Tensor y = kernels::sized_dense(x.reshape({lanes * samples, x.size(2)}), in[1], in[2]);
            out = kernels::activate(y, static_cast<kernels::Activation>(op.ints.at("activation")))
                      .view({lanes, samples, y.size(1)});
        } else {
            out = run_operation(op, in)[0];
        }
        stacked_[gi] = {out};
    }

    const Graph& g_;
    const Plan& plan_;
    const Feeds& feeds_;
    std::vector<std::vector<torch::Tensor>> values_;
    std::vector<std::vector<torch::Tensor>> stacked_;
};

}  // namespace

std::vector<torch::Tensor> evaluate(const Graph& g, const std::vector<Tensor>& fetches, const Feeds& feeds) {
    auto plan = plan_for(g, fetches, feeds);
    kernels::IntraOpThreads threads(1);  // larger operations ask for more
    Run run(g, *plan, feeds);
    run.all();
    std::vector<torch::Tensor> out;
    for (const Tensor& t : fetches) {
        auto f = feeds.find({t.op->id, t.index});
        out.push_back(f != feeds.end() ? f->second : run.value({t.op->id, t.index}));
    }
    return out;
}

}  // namespace graph
}  // namespace corvane_nn
