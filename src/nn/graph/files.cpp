#include "files.h"

#include <pybind11/stl.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace corvane_nn {
namespace graph {

namespace fs = std::filesystem;

namespace {

constexpr char kIndexMagic[8] = {'C', 'V', 'N', 'N', 'I', 'D', 'X', '1'};
constexpr char kDataMagic[8] = {'C', 'V', 'N', 'N', 'D', 'A', 'T', '1'};
constexpr uint64_t kMaxEntries = 1u << 20;
constexpr uint32_t kMaxNameLength = 4096;
constexpr uint32_t kMaxRank = 16;

[[noreturn]] void corrupt(const std::string& path, const std::string& what) {
    throw py::value_error("corrupt checkpoint file " + path + ": " + what);
}

template <class T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Reads fixed-size fields from a byte string, refusing to run past its end.
class Reader {
public:
    Reader(const std::string& bytes, std::string path) : bytes_(bytes), path_(std::move(path)) {}
    template <class T>
    T get() {
        need(sizeof(T));
        T value;
        std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }
    std::string text(size_t n) {
        need(n);
        std::string s = bytes_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    bool done() const { return pos_ == bytes_.size(); }

private:
    void need(size_t n) {
        if (n > bytes_.size() - pos_) corrupt(path_, "truncated");
    }
    const std::string& bytes_;
    std::string path_;
    size_t pos_ = 0;
};

const std::string kDataSuffix = ".data-00000-of-00001";

}  // namespace

void write_file(const std::string& path, const std::string& bytes) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw py::value_error("cannot write " + tmp);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) throw py::value_error("cannot write " + tmp);
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp);
        throw py::value_error("cannot rename " + tmp + " to " + path + ": " + ec.message());
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        PyErr_SetString(PyExc_FileNotFoundError, ("cannot read " + path).c_str());
        throw py::error_already_set();
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_checkpoint(const std::string& prefix, const CheckpointData& data) {
    fs::path parent = fs::path(prefix).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    std::string index, blob;
    index.append(kIndexMagic, 8);
    put<int64_t>(index, data.step);
    put<uint64_t>(index, data.tensors.size());
    blob.append(kDataMagic, 8);
    for (const auto& [name, value] : data.tensors) {
        torch::Tensor t = value.detach().to(torch::kFloat32).contiguous();
        put<uint32_t>(index, static_cast<uint32_t>(name.size()));
        index += name;
        put<uint32_t>(index, static_cast<uint32_t>(t.dim()));
        for (int64_t d : t.sizes()) put<int64_t>(index, d);
        put<uint64_t>(index, blob.size());
        put<uint64_t>(index, static_cast<uint64_t>(t.numel()));
        blob.append(reinterpret_cast<const char*>(t.data_ptr<float>()), t.numel() * sizeof(float));
    }
    write_file(prefix + kDataSuffix, blob);
    write_file(prefix + ".index", index);
}

CheckpointData read_checkpoint(const std::string& prefix) {
    std::string index_path = prefix + ".index", data_path = prefix + kDataSuffix;
    if (!fs::exists(index_path)) {
        PyErr_SetString(PyExc_FileNotFoundError, ("no checkpoint under " + prefix + " (" + index_path + " is missing)").c_str());
        throw py::error_already_set();
    }
    std::string index = read_file(index_path), blob = read_file(data_path);
    if (blob.size() < 8 || std::memcmp(blob.data(), kDataMagic, 8) != 0) corrupt(data_path, "not a data file");
    Reader r(index, index_path);
    if (r.text(8) != std::string(kIndexMagic, 8)) corrupt(index_path, "not an index file");
    CheckpointData data;
    data.step = r.get<int64_t>();
    if (data.step < 0) corrupt(index_path, "negative step");
    uint64_t count = r.get<uint64_t>();
    if (count > kMaxEntries) corrupt(index_path, "too many entries");
    for (uint64_t e = 0; e < count; ++e) {
        uint32_t length = r.get<uint32_t>();
        if (length > kMaxNameLength) corrupt(index_path, "name too long");
        std::string name = r.text(length);
        uint32_t rank = r.get<uint32_t>();
        if (rank > kMaxRank) corrupt(index_path, "rank too large");
        std::vector<int64_t> dims(rank);
        uint64_t elements = 1;
        for (auto& d : dims) {
            d = r.get<int64_t>();
            if (d < 0 || (d > 0 && elements > (uint64_t(1) << 40) / static_cast<uint64_t>(d)))
                corrupt(index_path, "bad dimension for " + name);
            elements *= static_cast<uint64_t>(d);
        }
        uint64_t offset = r.get<uint64_t>(), n = r.get<uint64_t>();
        if (n != elements) corrupt(index_path, "size of " + name + " does not match its shape");
        if (offset < 8 || offset > blob.size() || n * sizeof(float) > blob.size() - offset)
            corrupt(data_path, "entry " + name + " lies outside the data file");
        torch::Tensor t = torch::empty(dims, torch::kFloat32);
        std::memcpy(t.data_ptr<float>(), blob.data() + offset, n * sizeof(float));
        data.tensors[name] = t;
    }
    if (!r.done()) corrupt(index_path, "trailing bytes");
    return data;
}

void write_checkpoint_state(const std::string& latest, const std::vector<std::string>& all) {
    fs::path dir = fs::path(latest).parent_path();
    auto rel = [&](const std::string& p) { return fs::path(p).filename().string(); };
    std::string text = "model_checkpoint_path: \"" + rel(latest) + "\"\n";
    for (const auto& p : all) text += "all_model_checkpoint_paths: \"" + rel(p) + "\"\n";
    write_file((dir / "checkpoint").string(), text);
}

// ------------------------------------------------------------------ meta

namespace {

py::object encode_entry(py::handle item, const Graph& g, bool& ok) {
    if (py::hasattr(item, "_as_tensor") && !is_tensor(item)) return encode_entry(item.attr("_as_tensor")(), g, ok);
    if (is_tensor(item)) {
        Tensor t = unwrap(item);
        if (t.graph.get() != &g) {
            ok = false;
            return py::none();
        }
        py::dict d;
        d["tensor"] = py::make_tuple(t.op->id, t.index);
        return d;
    }
    py::dict d;
    if (py::isinstance<Operation>(item)) {
        d["operation"] = item.cast<OpPtr>()->id;
        return d;
    }
    if (py::isinstance<py::tuple>(item) && py::hasattr(item, "_fields") &&
        std::string(py::str(py::type::of(item).attr("__name__"))) == "LSTMStateTuple") {
        py::list parts;
        for (auto x : item) parts.append(encode_entry(x, g, ok));
        d["state"] = parts;
        return d;
    }
    if (py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item)) {
        py::list parts;
        for (auto x : item) parts.append(encode_entry(x, g, ok));
        d[py::isinstance<py::list>(item) ? "list" : "tuple"] = parts;
        return d;
    }
    if (item.is_none() || py::isinstance<py::str>(item) || py::isinstance<py::bool_>(item) ||
        py::isinstance<py::int_>(item) || py::isinstance<py::float_>(item)) {
        d["value"] = item;
        return d;
    }
    ok = false;
    return py::none();
}

// A collection entry as write_meta encodes it; any other shape of entry
// is a damaged description. Nesting is bounded so a crafted file cannot
// exhaust the stack.
py::object decode_entry(py::handle item, const GraphPtr& g, int depth = 0) {
    constexpr int kMaxDepth = 100;
    if (depth > kMaxDepth) throw py::value_error("collection entries nested too deeply");
    if (!py::isinstance<py::dict>(item) || py::len(item) != 1) throw py::value_error("bad collection entry");
    auto [key_object, content] = *py::reinterpret_borrow<py::dict>(item).begin();
    std::string key = py::str(key_object);
    if (key == "tensor") {
        auto ref = content.cast<std::vector<int64_t>>();
        if (ref.size() != 2 || ref[0] < 0 || ref[0] >= static_cast<int64_t>(g->ops.size()) || ref[1] < 0 ||
            ref[1] >= static_cast<int64_t>(g->ops[ref[0]]->shapes.size()))
            throw py::value_error("tensor reference out of range");
        return wrap(Tensor{g, g->ops[ref[0]], static_cast<int>(ref[1])});
    }
    if (key == "operation") {
        int64_t id = content.cast<int64_t>();
        if (id < 0 || id >= static_cast<int64_t>(g->ops.size())) throw py::value_error("operation reference out of range");
        return py::cast(g->ops[id]);
    }
    if (key == "value") {
        if (!(content.is_none() || py::isinstance<py::str>(content) || py::isinstance<py::int_>(content) ||
              py::isinstance<py::float_>(content)))
            throw py::value_error("a plain value entry holds a " + std::string(py::str(py::type::of(content).attr("__name__"))));
        return py::reinterpret_borrow<py::object>(content);
    }
    if (key != "list" && key != "tuple" && key != "state") throw py::value_error("unknown collection entry kind '" + key + "'");
    if (!py::isinstance<py::list>(content)) throw py::value_error("a " + key + " entry holds no list");
    py::list parts;
    for (auto x : content) parts.append(decode_entry(x, g, depth + 1));
    if (key == "list") return std::move(parts);
    if (key == "tuple") return py::tuple(parts);
    if (py::len(parts) != 2) throw py::value_error("a state entry holds (c, h)");
    return py::module_::import("corvane.nn._nn").attr("LSTMStateTuple")(parts[0], parts[1]);
}

// One operation of a description, checked as the graph's own operations
// are (its attributes, input references and static shapes). Variables get
// their shape only: their values come from the checkpoint data.
OpPtr decode_operation(py::handle o, const Graph& g) {
    auto op = std::make_shared<Operation>();
    op->type = o["type"].cast<std::string>();
    op->name = o["name"].cast<std::string>();
    if (op->name.empty()) throw py::value_error("an operation without a name");
    if (g.by_name.count(op->name)) throw py::value_error("duplicate operation name " + op->name);
    for (auto in : o["inputs"]) {
        auto ref = in.cast<std::vector<int64_t>>();
        // Inputs come before their users: no cycles, no forward references.
        if (ref.size() != 2 || ref[0] < 0 || ref[0] >= static_cast<int64_t>(g.ops.size()) || ref[1] < 0 ||
            ref[1] >= static_cast<int64_t>(g.ops[ref[0]]->shapes.size()))
            throw py::value_error("bad input reference");
        op->inputs.emplace_back(g.ops[ref[0]], static_cast<int>(ref[1]));
    }
    op->ints = o["ints"].cast<std::map<std::string, int64_t>>();
    op->floats = o["floats"].cast<std::map<std::string, double>>();
    op->lists = o["lists"].cast<std::map<std::string, std::vector<int64_t>>>();
    if (op->type == "Const") {
        auto shape = o["shape"].cast<std::vector<int64_t>>();
        auto data = o["data"].cast<std::vector<float>>();
        uint64_t n = 1;
        for (int64_t d : shape) {
            // Bounded by the values actually present, so no product overflows.
            if (d < 0 || (d > 0 && n > data.size() / static_cast<uint64_t>(d))) throw py::value_error("constant size does not match its shape");
            n *= static_cast<uint64_t>(d);
        }
        if (n != data.size()) throw py::value_error("constant size does not match its shape");
        op->value = torch::from_blob(data.data(), shape, torch::kFloat32).clone();
    }
    op->shapes = infer_shapes(*op);
    return op;
}

// Runs `decode`, turning what a damaged description makes it throw into a
// ValueError that names the file and the part.
template <class F>
auto decoded(const std::string& path, const std::string& part, F&& decode) {
    std::string reason;
    try {
        return decode();
    } catch (py::error_already_set& e) {
        // Text that is not JSON or nests too deeply for the parser, a missing
        // key, a number where a list belongs, an integer too large.
        if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
            !e.matches(PyExc_OverflowError) && !e.matches(PyExc_RecursionError))
            throw;
        reason = e.what();
    } catch (py::cast_error&) {
        reason = "a value of the wrong type or out of range";
    } catch (py::builtin_exception& e) {  // our own complaints
        reason = e.what();
    } catch (std::out_of_range& e) {
        reason = e.what();
    }
    corrupt(path, part + ": " + reason);
}

}  // namespace

void write_meta(const std::string& path, const Graph& g) {
    py::list operations;
    for (const auto& op : g.ops) {
        py::dict o;
        o["name"] = op->name;
        o["type"] = op->type;
        py::list inputs;
        for (const auto& [src, index] : op->inputs) inputs.append(py::make_tuple(src->id, index));
        o["inputs"] = inputs;
        o["ints"] = py::cast(op->ints);
        o["floats"] = py::cast(op->floats);
        o["lists"] = py::cast(op->lists);
        if (op->type == "Const") {
            torch::Tensor v = op->value.contiguous();
            o["shape"] = py::cast(std::vector<int64_t>(v.sizes().begin(), v.sizes().end()));
            o["data"] = py::cast(std::vector<float>(v.data_ptr<float>(), v.data_ptr<float>() + v.numel()));
        }
        operations.append(o);
    }
    py::dict collections;
    for (auto [key, entries] : g.collections) {
        if (!py::isinstance<py::str>(key)) continue;
        py::list encoded;
        for (auto item : entries) {
            bool ok = true;
            py::object e = encode_entry(item, g, ok);
            if (ok) encoded.append(e);  // entries of no graph meaning (training records) stay behind
        }
        collections[key] = encoded;
    }
    py::dict meta;
    meta["format"] = "corvane.nn graph";
    meta["version"] = 1;
    meta["operations"] = operations;
    meta["collections"] = collections;
    std::string text = py::str(py::module_::import("json").attr("dumps")(meta));
    write_file(path, text);
}

namespace {

GraphPtr read_meta(const std::string& path) {
    std::string text = read_file(path);
    py::object meta = decoded(path, "the description", [&] {
        py::object parsed = py::module_::import("json").attr("loads")(py::bytes(text));
        if (!py::isinstance<py::dict>(parsed) || !parsed.contains("format") || !parsed.contains("version") ||
            !py::isinstance<py::str>(parsed["format"]) || std::string(py::str(parsed["format"])) != "corvane.nn graph" ||
            !py::isinstance<py::int_>(parsed["version"]) || parsed["version"].cast<int64_t>() != 1)
            throw py::value_error("not a corvane.nn graph description");
        if (!py::isinstance<py::list>(parsed["operations"]) || !py::isinstance<py::dict>(parsed["collections"]))
            throw py::value_error("no list of operations or no mapping of collections");
        return parsed;
    });
    auto g = std::make_shared<Graph>();
    size_t position = 0;
    for (auto o : meta["operations"]) {
        std::string part = "operation " + std::to_string(position);
        if (py::isinstance<py::dict>(o) && o.contains("name") && py::isinstance<py::str>(o["name"]))
            part += " (" + std::string(py::str(o["name"])) + ")";
        OpPtr op = decoded(path, part, [&] { return decode_operation(o, *g); });
        op->id = static_cast<int64_t>(position++);
        g->ops.push_back(op);
        g->by_name[op->name] = op;
        g->name_counts[op->name] = 1;
        if (op->type == "VariableV2") g->variables[op->name] = op;
    }
    for (auto [key, entries] : meta["collections"].cast<py::dict>()) {
        std::string name = py::str(key);
        g->collections[key] = decoded(path, "collection " + name, [&] {
            if (!py::isinstance<py::list>(entries)) throw py::value_error("not a list");
            py::list out;
            for (auto e : entries) out.append(decode_entry(e, g));
            return out;
        });
    }
    return g;
}

}  // namespace

GraphPtr import_meta_graph(const std::string& prefix) {
    std::string meta_path = prefix + ".meta", index_path = prefix + ".index";
    GraphPtr g = read_meta(meta_path);
    // A graph without its trained values would run with made-up weights.
    if (!fs::exists(index_path)) {
        PyErr_SetString(PyExc_FileNotFoundError, ("no trained values for the graph of " + meta_path + ": " +
                                                  index_path + " is missing").c_str());
        throw py::error_already_set();
    }
    CheckpointData data = read_checkpoint(prefix);
    for (auto& [name, op] : g->variables) {
        auto it = data.tensors.find(name);
        if (it == data.tensors.end() || Shape(it->second.sizes().begin(), it->second.sizes().end()) != op->shapes[0])
            throw py::value_error("checkpoint " + prefix + " does not hold variable " + name + " as the graph describes it");
        op->value = it->second;
    }
    return g;
}

// --------------------------------------------------------------- events

uint32_t masked_crc32c(const char* data, size_t n) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (crc >> 8);
    crc ^= 0xFFFFFFFFu;
    return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

namespace {

void varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

void field_bytes(std::string& out, int field, const std::string& bytes) {
    varint(out, (static_cast<uint64_t>(field) << 3) | 2);
    varint(out, bytes.size());
    out += bytes;
}

std::string event_header(int64_t step) {
    std::string e;
    double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    varint(e, (1 << 3) | 1);
    put<double>(e, wall);
    varint(e, 2 << 3);
    varint(e, static_cast<uint64_t>(step));
    return e;
}

}  // namespace

EventWriter::EventWriter(const std::string& directory) {
    fs::create_directories(directory);
    char host[256] = {0};
    gethostname(host, sizeof(host) - 1);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    path_ = (fs::path(directory) / ("events.out.tfevents." + std::to_string(now) + "." + host)).string();
    out_.open(path_, std::ios::binary | std::ios::app);
    if (!out_) throw py::value_error("cannot write event file " + path_);
    std::string e = event_header(0);
    field_bytes(e, 3, "brain.Event:2");
    record(e);
}

EventWriter::~EventWriter() { out_.flush(); }

void EventWriter::record(const std::string& event) {
    std::string header;
    put<uint64_t>(header, event.size());
    std::string framed = header;
    put<uint32_t>(framed, masked_crc32c(header.data(), header.size()));
    framed += event;
    put<uint32_t>(framed, masked_crc32c(event.data(), event.size()));
    out_.write(framed.data(), static_cast<std::streamsize>(framed.size()));
}

void EventWriter::scalar(const std::string& tag, float value, int64_t step) {
    std::string v;
    field_bytes(v, 1, tag);
    varint(v, (2 << 3) | 5);
    put<float>(v, value);
    std::string summary;
    field_bytes(summary, 1, v);
    std::string e = event_header(step);
    field_bytes(e, 5, summary);
    record(e);
}

void EventWriter::flush() { out_.flush(); }

}  // namespace graph
}  // namespace corvane_nn
