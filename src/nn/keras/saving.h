// The file a saved network lives in, and the bytes a pickled network carries:
// its architecture as JSON text and its weights as named float32 tensors, in
// one checked binary container.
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
#include <vector>

namespace corvane_nn::keras {

// A file that is not a saved network, or is damaged.
class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using NamedTensors = std::vector<std::pair<std::string, torch::Tensor>>;

struct ModelFile {
    std::string architecture;
    NamedTensors weights;
};

// The container's bytes, for a file or for a copy in memory (pickles).
std::vector<unsigned char> encode_model(const ModelFile& model);
// Checks everything as a file is checked; ModelFileError when not usable.
ModelFile decode_model(const unsigned char* data, size_t size);

// Replaces `path` whole (write_file_atomically); file-system failures are
// pyext::FileAccessError naming `path`.
void write_model_file(const std::string& path, const ModelFile& model);
ModelFile read_model_file(const std::string& path);

}  // namespace corvane_nn::keras
