// Files of graph mode: checkpoints (index, data, meta and the `checkpoint`
// state file) and TensorBoard-style event logs. Formats are ours except the
// event-record framing. A checkpoint's files are one unit: each is written
// under a unique temporary name, synced and renamed, the index last; the
// index names the save its data and meta belong to and their checksums, so
// a reader refuses a mixed, torn or damaged set. Every size read back is
// checked against the bytes present before it is used. Paths are bytes as
// the file system takes them (see path_argument).
#pragma once

#include "graph.h"
#include "file_access.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvane_nn {
namespace graph {

// Named float tensors plus the training step, as one checkpoint holds them.
struct CheckpointData {
    int64_t step = 0;
    std::map<std::string, torch::Tensor> tensors;
};

// Writes `<prefix>.data-00000-of-00001`, `<prefix>.meta` (the text
// `meta`) and, as the commit point, `<prefix>.index`. The three are put in
// place under an exclusive lock on their folder (pyext::FolderLock), which
// readers take shared, so saves of one prefix by two processes never mix
// their files and a reader never reads half of a save; `under_lock` runs
// before the lock is released (the state file and the pruning that go
// with the save).
void write_checkpoint(const std::string& prefix, const CheckpointData& data, const std::string& meta,
                      const std::function<void()>& under_lock = {});
CheckpointData read_checkpoint(const std::string& prefix);
// The names and shapes of a checkpoint's variables, from its index alone
// (checked as read_checkpoint checks it), in the index's order.
std::vector<std::pair<std::string, std::vector<int64_t>>> checkpoint_variables(const std::string& prefix);
// Removes a checkpoint's files, its index first.
void remove_checkpoint(const std::string& prefix);

// The graph's operations and collections as JSON text, for a checkpoint's
// .meta.
std::string describe_graph(const Graph& g);
// The graph `<prefix>.meta` describes, every operation checked before use,
// with its variables' values from the checkpoint under `prefix`.
GraphPtr import_meta_graph(const std::string& prefix);

// Rewrites `<dir of latest>/checkpoint`: the latest path and all kept paths.
void write_checkpoint_state(const std::string& latest, const std::vector<std::string>& all);

// CRC32C (Castagnoli) of `n` bytes; the masked form frames event records.
uint32_t crc32c(const void* data, size_t n);
uint32_t masked_crc32c(const char* data, size_t n);

// Appends events to `<directory>/events.out.tfevents.<time>.<host>`,
// buffered until flush(). A flush that finds the file gone (its folder
// removed meanwhile) makes both again, the format record first.
class EventWriter {
public:
    explicit EventWriter(const std::string& directory);
    ~EventWriter();
    void scalar(const std::string& tag, float value, int64_t step);
    void flush();
    const std::string& path() const { return path_; }

private:
    void open_log();
    bool still_named() const;
    static std::string framed(const std::string& event);
    void record(const std::string& event);
    std::string directory_, path_;
    pyext::Descriptor file_;
    std::string pending_;
};

}  // namespace graph
}  // namespace corvane_nn
