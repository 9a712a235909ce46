// The file a saved network lives in: its architecture as JSON text and its
// weights as named float32 tensors, in one checked binary container.
//
// Layout (integers little-endian):
//   magic "CVNNMDL\0" (8 bytes), format version u32
//   architecture: u64 byte count, UTF-8 JSON text
//   u32 tensor count, then per tensor:
//     u32 name byte count, name, u32 rank, rank x u64 sizes, float32 values
//   CRC-32 (u32) of every byte before it
// A reader checks the checksum first and every count against the bytes that
// remain before it uses it; nothing may follow the checksum.
#pragma once

#include <torch/torch.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane_nn::keras {

// A file that is not a saved network, or is damaged.
class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operating system refused a file operation (errno kept).
class ModelFileIOError : public std::runtime_error {
public:
    ModelFileIOError(int error_number, std::string path)
        : std::runtime_error(path), error_number(error_number), path(std::move(path)) {}
    int error_number;
    std::string path;
};

using NamedTensors = std::vector<std::pair<std::string, torch::Tensor>>;

struct ModelFile {
    std::string architecture;
    NamedTensors weights;
};

// Writes to a temporary file beside `path` and renames it over `path`, so
// `path` holds either the old content or the whole new one.
void write_model_file(const std::string& path, const ModelFile& model);
ModelFile read_model_file(const std::string& path);

}  // namespace corvane_nn::keras
