/*
 * Saves and restores checkpoints and writes event logs of scalars. A save builds the data, the
 * graph description and the index in memory, writes them aside and renames them into place under
 * the folder's lock, index last. A load copies the files into memory under the shared lock, then
 * parses the index first, because it holds the sizes, offsets and checksums the other two are
 * checked against. Importing a graph also rebuilds its operations from the JSON description before
 * the variables receive their values. EventWriter works apart from this: it gathers framed records
 * in memory and appends them to its file on flush.
 */
#include "files.h"
#include "../file_io.h"

#include "errors.h"

#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include <array>
#include <chrono>
#include <random>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace corvane_nn {
namespace graph {

namespace fs = std::filesystem;

namespace {

// Checkpoint layout (integers in the machine's byte order):
//   data  "CVNNDAT2", save id (16 bytes), then the float32 values of every
//         tensor back to back;
//   index "CVNNIDX2", save id, step i64, data file size u64, meta size
//         u64, meta CRC32C u32, entry count u64, then per tensor: name
//         length u32, name, rank u32, rank x i64 sizes, offset u64 in the
//         data file, element count u64, CRC32C u32 of its bytes; last, the
//         CRC32C u32 of every index byte before it.
// The index is written last and is the commit point: it names the save its
// data file must carry and the checksums of everything it vouches for.
constexpr char kIndexMagic[8] = {'C', 'V', 'N', 'N', 'I', 'D', 'X', '2'};
constexpr char kDataMagic[8] = {'C', 'V', 'N', 'N', 'D', 'A', 'T', '2'};
// Known only so that parse_index can tell the user to save again instead of calling the file
// foreign.
constexpr char kFirstIndexMagic[8] = {'C', 'V', 'N', 'N', 'I', 'D', 'X', '1'};
constexpr size_t kSaveIdBytes = 16;
// 8 + 16 = 24 bytes, which is also the lowest offset a tensor can have.
constexpr size_t kDataHeaderBytes = sizeof kDataMagic + kSaveIdBytes;
// This and the next two limits bound the loops and allocations that numbers read from an index can
// cause.
constexpr uint64_t kMaxEntries = 1u << 20;
constexpr uint32_t kMaxNameLength = 4096;
constexpr uint32_t kMaxRank = 16;
const std::string kDataSuffix = ".data-00000-of-00001";

[[noreturn]] void corrupt(const std::string& path, const std::string& what) {
    throw py::value_error("corrupt checkpoint file " + shown_path(path) + ": " + what);
}

// pybind11 has no C++ exception for FileNotFoundError, so the Python error is set first and
// error_already_set picks it up.
[[noreturn]] void file_not_found(const std::string& message) {
    PyErr_SetString(PyExc_FileNotFoundError, message.c_str());
    throw py::error_already_set();
}

// T decides how many bytes reach the file, so callers spell it out: a size_t passed without it
// would take eight bytes where the layout wants four.
template <class T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Reads fixed-size fields from a byte string, refusing to run past its end.
class Reader {
public:
    // Keeps a reference to `bytes`, which must outlive the reader. `size` may be less than the
    // whole string: parse_index leaves out the closing checksum this way.
    Reader(const std::string& bytes, size_t size, std::string path) : bytes_(bytes), size_(size), path_(std::move(path)) {}
    template <class T>
    T get() {
        need(sizeof(T));
        T value;
        // Copied rather than read through a cast pointer, because names of any length come before
        // the numbers and leave them unaligned.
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
    bool done() const { return pos_ == size_; }

private:
    void need(size_t n) {
        // `pos_` never passes `size_`, so the subtraction cannot wrap, whereas `pos_ + n` could
        // for a huge n.
        if (n > size_ - pos_) corrupt(path_, "truncated");
    }
    const std::string& bytes_;
    size_t size_;
    std::string path_;
    size_t pos_ = 0;
};

// Four 32-bit draws make the 16 bytes. The same id goes into the data file and the index, which is
// how read_data notices files of two different saves.
std::string new_save_id() {
    std::random_device entropy;
    std::string id;
    while (id.size() < kSaveIdBytes) put<uint32_t>(id, entropy());
    return id;
}

struct IndexEntry {
    std::string name;
    std::vector<int64_t> dims;
    uint64_t offset = 0, elements = 0;
    uint32_t crc = 0;
};

struct Index {
    std::string save_id;
    int64_t step = 0;
    uint64_t data_size = 0, meta_size = 0;
    uint32_t meta_crc = 0;
    std::vector<IndexEntry> entries;
};

// Checks the magic, then the checksum of the whole index, and only then reads fields. The fields
// are still checked one by one, since a matching checksum shows that the bytes are as they were
// written, not that they make sense.
Index parse_index(const std::string& bytes, const std::string& path) {
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kFirstIndexMagic, 8) == 0)
        corrupt(path, "written in an older format without checksums; save the model again");
    // The length test also keeps the subtraction on the next line from going below zero.
    if (bytes.size() < 8 + 4 || std::memcmp(bytes.data(), kIndexMagic, 8) != 0) corrupt(path, "not an index file");
    size_t body = bytes.size() - 4;
    uint32_t stored;
    std::memcpy(&stored, bytes.data() + body, 4);
    if (stored != crc32c(bytes.data(), body)) corrupt(path, "checksum mismatch: the index is damaged");
    Reader r(bytes, body, path);
    r.text(8);
    Index index;
    index.save_id = r.text(kSaveIdBytes);
    index.step = r.get<int64_t>();
    if (index.step < 0) corrupt(path, "negative step");
    index.data_size = r.get<uint64_t>();
    index.meta_size = r.get<uint64_t>();
    index.meta_crc = r.get<uint32_t>();
    uint64_t count = r.get<uint64_t>();
    if (count > kMaxEntries) corrupt(path, "too many entries");
    for (uint64_t e = 0; e < count; ++e) {
        IndexEntry entry;
        uint32_t length = r.get<uint32_t>();
        if (length > kMaxNameLength) corrupt(path, "name too long");
        entry.name = r.text(length);
        uint32_t rank = r.get<uint32_t>();
        if (rank > kMaxRank) corrupt(path, "rank too large");
        // Bounded by the data file's size, so no product overflows.
        uint64_t elements = 1, limit = index.data_size / sizeof(float);
        // With a data file of 1024 bytes the limit is 256 elements. For [10, 20] the tests are 1
        // <= 25 and 10 <= 12, giving 200; for [10, 30] the second is 10 > 8 and the entry is
        // refused. A size of 0 skips the division and makes the product 0, and rank 0 leaves it at
        // 1, a scalar.
        for (uint32_t d = 0; d < rank; ++d) {
            int64_t size = r.get<int64_t>();
            if (size < 0 || (size > 0 && elements > limit / static_cast<uint64_t>(size)))
                corrupt(path, "bad dimension for " + entry.name);
            elements *= static_cast<uint64_t>(size);
            entry.dims.push_back(size);
        }
        entry.offset = r.get<uint64_t>();
        entry.elements = r.get<uint64_t>();
        entry.crc = r.get<uint32_t>();
        if (entry.elements != elements) corrupt(path, "size of " + entry.name + " does not match its shape");
        // The offset is compared with the file size before being subtracted from it, so the
        // difference cannot wrap. In a file of 1024 bytes an entry at offset 1000 has 24 bytes
        // left, room for six floats.
        if (entry.offset < kDataHeaderBytes || entry.offset > index.data_size ||
            elements * sizeof(float) > index.data_size - entry.offset)
            corrupt(path, "entry " + entry.name + " lies outside the data file");
        index.entries.push_back(std::move(entry));
    }
    if (!r.done()) corrupt(path, "trailing bytes");
    return index;
}

// The tensors `index` names, from the data file of the same save; each is
// allocated only once its bytes are known to be present and intact.
CheckpointData read_data(const Index& index, const std::string& blob, const std::string& path) {
    if (blob.size() < kDataHeaderBytes || std::memcmp(blob.data(), kDataMagic, 8) != 0) corrupt(path, "not a data file");
    // parse_index checked every offset against `data_size` alone, so this equality is what makes
    // the pointers below stay inside `blob`.
    if (blob.compare(8, kSaveIdBytes, index.save_id) != 0 || blob.size() != index.data_size)
        corrupt(path, "it belongs to another save than its index");
    CheckpointData data;
    data.step = index.step;
    for (const IndexEntry& entry : index.entries) {
        const char* bytes = blob.data() + entry.offset;
        size_t size = entry.elements * sizeof(float);
        if (crc32c(bytes, size) != entry.crc) corrupt(path, "checksum mismatch in " + entry.name);
        torch::Tensor t = torch::empty(entry.dims, torch::kFloat32);
        std::memcpy(t.data_ptr<float>(), bytes, size);
        // If an index names a tensor twice, the later entry replaces the earlier.
        data.tensors[entry.name] = t;
    }
    return data;
}

}  // namespace

void write_checkpoint(const std::string& prefix, const CheckpointData& data, const std::string& meta,
                      const std::function<void()>& under_lock) {
    fs::path parent = fs::path(prefix).parent_path();
    // A bare prefix such as "model" has an empty parent, which stands for the current folder and
    // is nothing to create.
    if (!parent.empty()) fs::create_directories(parent);
    std::string save_id = new_save_id();
    std::string entries, blob;
    blob.append(kDataMagic, 8);
    blob += save_id;
    for (const auto& [name, value] : data.tensors) {
        // The bytes are copied in one run below, so the values must be float32 and lie in row
        // order without gaps. `t` has to live until the copy is done, as it may own the converted
        // storage.
        torch::Tensor t = value.detach().to(torch::kFloat32).contiguous();
        const char* bytes = reinterpret_cast<const char*>(t.data_ptr<float>());
        size_t size = static_cast<size_t>(t.numel()) * sizeof(float);
        put<uint32_t>(entries, static_cast<uint32_t>(name.size()));
        entries += name;
        put<uint32_t>(entries, static_cast<uint32_t>(t.dim()));
        for (int64_t d : t.sizes()) put<int64_t>(entries, d);
        // Taken before the append, so it is where this tensor starts: 24 for the first, and 48 for
        // the next if the first holds six floats.
        put<uint64_t>(entries, blob.size());
        put<uint64_t>(entries, static_cast<uint64_t>(t.numel()));
        put<uint32_t>(entries, crc32c(bytes, size));
        blob.append(bytes, size);
    }
    std::string index(kIndexMagic, 8);
    index += save_id;
    put<int64_t>(index, data.step);
    // This size is final only after the last tensor, and it stands before the entries in the file;
    // hence the entries are gathered in a string of their own and added afterwards.
    put<uint64_t>(index, blob.size());
    put<uint64_t>(index, meta.size());
    // The description carries no save id, so its size and checksum are what tie it to this save;
    // import_meta_graph compares both.
    put<uint32_t>(index, crc32c(meta.data(), meta.size()));
    put<uint64_t>(index, data.tensors.size());
    index += entries;
    put<uint32_t>(index, crc32c(index.data(), index.size()));
    // Everything the index vouches for is in place and synced before the
    // index itself replaces the previous one; all three are written aside
    // first, so the unit's lock is held for the renames alone.
    std::vector<std::unique_ptr<pyext::Temporary>> parts;
    // The order of this list is the order of the renames below, so the index must stay last.
    // Pointers spare a second copy of what may be a large blob.
    for (const auto& [suffix, bytes] : {std::pair<std::string, const std::string*>{kDataSuffix, &blob},
                                        {".meta", &meta}, {".index", &index}}) {
        parts.push_back(std::make_unique<pyext::Temporary>(prefix + suffix));
        parts.back()->write(bytes->data(), bytes->size());
        parts.back()->sync();
    }
    pyext::FolderLock unit(pyext::folder_of(prefix), true);
    for (auto& part : parts) part->publish();
    // A rename is a change to the folder, so the folder too must be synced before the save can be
    // relied on after a power cut.
    pyext::sync_folder_of(prefix);
    // `unit` lives to the end of the function, so the callback runs with the folder still locked.
    // If it throws, the new checkpoint is already in place and stays there.
    if (under_lock) under_lock();
}

namespace {

// A checkpoint's files as one save left them: read under the unit's shared
// lock, so never between two renames of a save under way.
struct CheckpointBytes {
    std::string index, data, meta;
    bool indexed = false;  // the index is there (without one, neither index nor data is read)
};

// The flags choose which files are read besides the index, so that a caller who needs only names
// and shapes does not load the values.
CheckpointBytes read_checkpoint_bytes(const std::string& prefix, bool data, bool meta) {
    std::string index_path = prefix + ".index";
    pyext::FolderLock unit(pyext::folder_of(prefix), false);
    CheckpointBytes bytes;
    if (meta) bytes.meta = read_regular_file(prefix + ".meta");
    struct stat status;
    // Only ENOENT counts as a missing index. After any other failure, such as a folder without
    // access, the read below is tried and reports the actual error.
    bytes.indexed = ::stat(index_path.c_str(), &status) == 0 || errno != ENOENT;
    // With the description asked for, a missing index is left to the caller to judge through
    // `indexed`; without it there is nothing to return.
    if (!bytes.indexed && !meta)
        file_not_found("no checkpoint under " + shown_path(prefix) + " (" + shown_path(index_path) + " is missing)");
    if (!bytes.indexed) return bytes;
    bytes.index = read_regular_file(index_path);
    if (data) bytes.data = read_regular_file(prefix + kDataSuffix);
    return bytes;
}

}  // namespace

// The folder lock is released before parsing starts, which is fine because the bytes in memory
// already come from one save.
CheckpointData read_checkpoint(const std::string& prefix) {
    CheckpointBytes bytes = read_checkpoint_bytes(prefix, true, false);
    return read_data(parse_index(bytes.index, prefix + ".index"), bytes.data, prefix + kDataSuffix);
}

std::vector<std::pair<std::string, std::vector<int64_t>>> checkpoint_variables(const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> variables;
    // Names and shapes come from the index alone, so damage in the data file goes unnoticed here.
    // The loop binds to a member of the temporary Index and thereby keeps it alive; a function
    // returning a reference to the entries would not.
    for (const IndexEntry& entry : parse_index(read_checkpoint_bytes(prefix, false, false).index, prefix + ".index").entries)
        variables.emplace_back(entry.name, entry.dims);
    return variables;
}

// Writes file names without their folder, so the folder can be moved as a whole: "runs/a/model-10"
// is listed as "model-10" in runs/a/checkpoint. The paths in `all` are thus taken to lie in the
// same folder as `latest`.
void write_checkpoint_state(const std::string& latest, const std::vector<std::string>& all) {
    fs::path dir = fs::path(latest).parent_path();
    auto rel = [&](const std::string& p) { return fs::path(p).filename().string(); };
    std::string text = "model_checkpoint_path: \"" + rel(latest) + "\"\n";
    for (const auto& p : all) text += "all_model_checkpoint_paths: \"" + rel(p) + "\"\n";
    write_file_atomically((dir / "checkpoint").string(), text);
}

// fs::remove does not treat a missing file as an error, so an interrupted removal can be run
// again.
void remove_checkpoint(const std::string& prefix) {
    // The index first: a removal cut short never leaves a set that looks whole.
    for (const std::string& suffix : {std::string(".index"), std::string(".meta"), kDataSuffix}) fs::remove(prefix + suffix);
}

// ------------------------------------------------------------------ meta

namespace {

// Encodes an entry as a dict whose single key names its kind: the tuple (3, t), with t the first
// output of operation 7, becomes {"tuple": [{"value": 3}, {"tensor": [7, 0]}]}. Once `ok` turns
// false at any depth it stays so, and describe_graph drops the whole entry.
py::object encode_entry(py::handle item, const Graph& g, bool& ok) {
    // A list that contains itself would otherwise recurse without end.
    pyext::RecursionGuard level(" while describing a collection entry");
    // Objects that stand for a tensor are stored as that tensor, so they come back from a file as
    // plain tensors.
    if (py::hasattr(item, "_as_tensor") && !is_tensor(item)) return encode_entry(item.attr("_as_tensor")(), g, ok);
    if (is_tensor(item)) {
        Tensor t = unwrap(item);
        // Operation ids count within one graph, so a reference to another graph's tensor would
        // point at an unrelated operation.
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
    // Must come before the test for plain tuples: a named tuple is a tuple too, and would be read
    // back without its c and h fields.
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
        // Both numbers come from the file and are used as indices, so each is checked first: the
        // operation against the graph, the output against that operation's shapes.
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
        // Booleans pass as well, because Python's bool is a subclass of int.
        if (!(content.is_none() || py::isinstance<py::str>(content) || py::isinstance<py::int_>(content) ||
              py::isinstance<py::float_>(content)))
            throw py::value_error("a plain value entry holds a " + std::string(py::str(py::type::of(content).attr("__name__"))));
        return py::reinterpret_borrow<py::object>(content);
    }
    if (key != "list" && key != "tuple" && key != "state") throw py::value_error("unknown collection entry kind '" + key + "'");
    // JSON has no tuples, so all three kinds arrive as lists and the key alone says what to
    // rebuild.
    if (!py::isinstance<py::list>(content)) throw py::value_error("a " + key + " entry holds no list");
    py::list parts;
    for (auto x : content) parts.append(decode_entry(x, g, depth + 1));
    if (key == "list") return std::move(parts);
    if (key == "tuple") return py::tuple(parts);
    if (py::len(parts) != 2) throw py::value_error("a state entry holds (c, h)");
    // The accessor for this type in cells.cpp is local to that file, so the class is fetched from
    // the Python module.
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
    // Names are the keys by which variables are later matched with the checkpoint's tensors, so
    // each may occur once.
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
        // The loop only stops products that grow too large. Shape [2, 2] with five values gets
        // through it (1 <= 2, then 2 <= 2) and is caught here, as 4 is not 5.
        if (n != data.size()) throw py::value_error("constant size does not match its shape");
        // from_blob borrows the vector's memory, which goes away at the end of this block; clone
        // gives the constant its own.
        op->value = torch::from_blob(data.data(), shape, torch::kFloat32).clone();
    }
    // Shapes are worked out again rather than read from the file. Inputs and attributes must be
    // set by now, and later operations have their input references checked against the result.
    op->shapes = infer_shapes(*op);
    return op;
}

// Runs `decode`, turning what a damaged description makes it throw into a
// ValueError that names the file and the part.
template <class F>
auto decoded(const std::string& path, const std::string& part, F&& decode) {
    // Python errors that say nothing about the file, such as MemoryError or KeyboardInterrupt, are
    // passed on unchanged. The others leave their text here for the single call of `corrupt` at
    // the end, which never returns.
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
        // This handler must stand before the next one: cast_error derives from builtin_exception
        // and would be caught there with a less helpful text.
        reason = "a value of the wrong type or out of range";
    } catch (py::builtin_exception& e) {  // our own complaints
        reason = e.what();
    } catch (std::out_of_range& e) {
        reason = e.what();
    }
    corrupt(path, part + ": " + reason);
}

}  // namespace

// Describes the structure of the graph as JSON. Constants carry their values; variables do not,
// since those belong in the data file.
std::string describe_graph(const Graph& g) {
    py::list operations;
    for (const auto& op : g.ops) {
        py::dict o;
        o["name"] = op->name;
        o["type"] = op->type;
        py::list inputs;
        // read_meta uses this id as a position in its list of operations, so every operation's id
        // must equal its place in `g.ops`.
        for (const auto& [src, index] : op->inputs) inputs.append(py::make_tuple(src->id, index));
        o["inputs"] = inputs;
        o["ints"] = py::cast(op->ints);
        o["floats"] = py::cast(op->floats);
        o["lists"] = py::cast(op->lists);
        if (op->type == "Const") {
            torch::Tensor v = op->value.contiguous();
            o["shape"] = py::cast(std::vector<int64_t>(v.sizes().begin(), v.sizes().end()));
            // Widening a float to a double is exact, and json writes a double with enough digits
            // to read back the same value.
            o["data"] = py::cast(std::vector<float>(v.data_ptr<float>(), v.data_ptr<float>() + v.numel()));
        }
        operations.append(o);
    }
    py::dict collections;
    for (auto [key, entries] : g.collections) {
        // JSON keys are strings: a key 1 would come back as "1", another collection, so such keys
        // are left out.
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
    // read_meta accepts this number alone, so the two must change together.
    meta["version"] = 1;
    meta["operations"] = operations;
    meta["collections"] = collections;
    return py::str(py::module_::import("json").attr("dumps")(meta));
}

namespace {

// Rebuilds the operations in file order, decoding each against the graph made so far. The
// variables have no values yet when it returns; import_meta_graph supplies them.
GraphPtr read_meta(const std::string& path, const std::string& text) {
    py::object meta = decoded(path, "the description", [&] {
        // Given as bytes so that json.loads does the decoding: text in a broken encoding then
        // raises a ValueError inside `decoded`, like other damage.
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
        // The name is tested before use because this label is built outside `decoded`, where a
        // malformed operation would raise an error that does not name the file.
        if (py::isinstance<py::dict>(o) && o.contains("name") && py::isinstance<py::str>(o["name"]))
            part += " (" + std::string(py::str(o["name"])) + ")";
        OpPtr op = decoded(path, part, [&] { return decode_operation(o, *g); });
        op->id = static_cast<int64_t>(position++);
        g->ops.push_back(op);
        g->by_name[op->name] = op;
        g->name_counts[op->name] = 1;
        if (op->type == "VariableV2") g->variables[op->name] = op;
    }
    // Collections come after the operations because their entries may refer to any of them.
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
    std::string meta_path = prefix + ".meta";
    CheckpointBytes bytes = read_checkpoint_bytes(prefix, true, true);
    const std::string& text = bytes.meta;
    // Parsed before the missing index is reported, so a damaged description is named as the
    // problem even when there is no index.
    GraphPtr g = read_meta(meta_path, text);
    // A graph without its trained values would run with made-up weights.
    if (!bytes.indexed)
        file_not_found("no trained values for the graph of " + shown_path(meta_path) + ": " +
                       shown_path(prefix + ".index") + " is missing");
    Index index = parse_index(bytes.index, prefix + ".index");
    if (text.size() != index.meta_size || crc32c(text.data(), text.size()) != index.meta_crc)
        corrupt(meta_path, "it belongs to another save than its index");
    CheckpointData data = read_data(index, bytes.data, prefix + kDataSuffix);
    // The graph decides what is needed: each of its variables must be present with the same shape,
    // while further tensors in the checkpoint are ignored.
    for (auto& [name, op] : g->variables) {
        auto it = data.tensors.find(name);
        if (it == data.tensors.end() || Shape(it->second.sizes().begin(), it->second.sizes().end()) != op->shapes[0])
            throw py::value_error("checkpoint " + shown_path(prefix) + " does not hold variable " + name +
                                  " as the graph describes it");
        op->value = it->second;
    }
    return g;
}

// --------------------------------------------------------------- events

uint32_t crc32c(const void* data, size_t n) {
    // One entry per byte value for CRC-32C, computed bit by bit from the low end with the
    // reflected polynomial. It is built at the first call, and C++ makes that initialisation
    // happen once even with several threads.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    // The low byte of the running value, mixed with the next input byte, picks the table entry.
    // With n = 0 the loop does not run and the result is 0, because the starting value and the
    // final inversion cancel out.
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// The form event files use: the CRC rotated right by 15 bits plus a constant, wrapping at 32 bits.
// Checkpoints store the plain crc32c, so the two must not be exchanged.
uint32_t masked_crc32c(const char* data, size_t n) {
    uint32_t crc = crc32c(data, n);
    return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

namespace {

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02. Zero still takes one byte.
void varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Writes a protobuf field of wire type 2: key, length, contents. For field 5 the key is 5 * 8 + 2
// = 42.
void field_bytes(std::string& out, int field, const std::string& bytes) {
    varint(out, (static_cast<uint64_t>(field) << 3) | 2);
    varint(out, bytes.size());
    out += bytes;
}

std::string event_header(int64_t step) {
    std::string e;
    double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Key 9 is field 1 with wire type 1, which means that eight fixed bytes follow; here they are
    // the time in seconds as a double.
    varint(e, (1 << 3) | 1);
    put<double>(e, wall);
    varint(e, 2 << 3);
    // A negative step turns into a huge unsigned number and takes ten bytes, which is how protobuf
    // writes a negative int64.
    varint(e, static_cast<uint64_t>(step));
    return e;
}

}  // namespace

EventWriter::EventWriter(const std::string& directory) : directory_(directory) {
    // gethostname need not end a name it cuts short, so the zeroed last byte, kept out of its
    // reach, does that.
    char host[256] = {0};
    gethostname(host, sizeof(host) - 1);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    path_ = (fs::path(directory) / ("events.out.tfevents." + std::to_string(now) + "." + host)).string();
    open_log();
}

EventWriter::~EventWriter() {
    try {
        flush();
    } catch (...) {
        // Events are a log: a run that ends is not failed for them.
    }
}

// Called by the constructor, and again by flush when the file has vanished. The opening record
// goes into `pending_` only and reaches the file with the next flush.
void EventWriter::open_log() {
    fs::create_directories(directory_);
    file_ = pyext::Descriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!file_) throw py::value_error("cannot write event file " + shown_path(path_));
    struct stat status;
    if (::fstat(file_.get(), &status) == 0 && status.st_size == 0) {
        // Every event file starts with the record that names its format.
        std::string e = event_header(0);
        field_bytes(e, 3, "brain.Event:2");
        // Inserted in front, because after a reopening `pending_` already holds events and the
        // version record must precede them.
        pending_.insert(0, framed(e));
    }
}

// The name alone proves nothing, as another file may have been made under it; device and inode
// show whether it is still the one held open.
bool EventWriter::still_named() const {
    struct stat named, opened;
    return ::stat(path_.c_str(), &named) == 0 && ::fstat(file_.get(), &opened) == 0 && opened.st_nlink > 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Frames an event as length, masked CRC of the length, event, masked CRC of the event. That adds 8
// + 4 + 4 bytes, so an event of 20 bytes takes 36. The separate checksum lets a reader check the
// length before relying on it.
std::string EventWriter::framed(const std::string& event) {
    std::string header;
    put<uint64_t>(header, event.size());
    std::string out = header;
    put<uint32_t>(out, masked_crc32c(header.data(), header.size()));
    out += event;
    put<uint32_t>(out, masked_crc32c(event.data(), event.size()));
    return out;
}

void EventWriter::record(const std::string& event) {
    pending_ += framed(event);
    // Events wait in memory until 65536 bytes have gathered, so the latest ones are not in the
    // file until a flush or the destructor.
    if (pending_.size() >= (1u << 16)) flush();
}

// Builds the nested messages from the inside out, since each is preceded by its length: tag and
// value first, then the summary around them, then the event.
void EventWriter::scalar(const std::string& tag, float value, int64_t step) {
    std::string v;
    field_bytes(v, 1, tag);
    // Key 21 is field 2 with wire type 5, which means that four fixed bytes follow, the float
    // itself.
    varint(v, (2 << 3) | 5);
    put<float>(v, value);
    std::string summary;
    field_bytes(summary, 1, v);
    std::string e = event_header(step);
    field_bytes(e, 5, summary);
    record(e);
}

void EventWriter::flush() {
    if (pending_.empty()) return;
    // The folder or the file removed while the run goes on (a clean-up of
    // the log folder): made again, as the checkpoints' folder is, rather
    // than writing to a file that no longer has a name.
    if (!still_named()) open_log();
    // `write` may take only part of the bytes, so the loop goes on from where it stopped; a call
    // interrupted by a signal before writing anything is simply made again.
    for (size_t written = 0; written < pending_.size();) {
        ssize_t count = ::write(file_.get(), pending_.data() + written, pending_.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw pyext::FileAccessError(errno, path_);
        written += static_cast<size_t>(count);
    }
    pending_.clear();
}

}  // namespace graph
}  // namespace corvane_nn
