// Files of graph mode: checkpoints (index, data, meta and the `checkpoint`
// state file) and TensorBoard-style event logs. Formats are ours except the
// event-record framing; every file is written to a temporary name and
// renamed, and every size read back is checked before it is used.
#pragma once

#include "graph.h"

#include <cstdint>
#include <fstream>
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

void write_checkpoint(const std::string& prefix, const CheckpointData& data);
CheckpointData read_checkpoint(const std::string& prefix);

// The graph's operations and collections as JSON text.
void write_meta(const std::string& path, const Graph& g);
// The graph `<prefix>.meta` describes, every operation checked before use,
// with its variables' values from the checkpoint under `prefix`.
GraphPtr import_meta_graph(const std::string& prefix);

// Rewrites `<dir of prefix>/checkpoint`: the latest path and all kept paths.
void write_checkpoint_state(const std::string& latest, const std::vector<std::string>& all);

// Atomic write: `path`.tmp, then rename.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

uint32_t masked_crc32c(const char* data, size_t n);

class EventWriter {
public:
    explicit EventWriter(const std::string& directory);
    ~EventWriter();
    void scalar(const std::string& tag, float value, int64_t step);
    void flush();
    const std::string& path() const { return path_; }

private:
    void record(const std::string& event);
    std::string path_;
    std::ofstream out_;
};

}  // namespace graph
}  // namespace corvane_nn
