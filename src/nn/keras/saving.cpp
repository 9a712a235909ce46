/*
 * Turns a model into one flat run of bytes and back. Encoding appends field after field to a
 * Writer and closes with a CRC of what was written; decoding checks that CRC first and then walks
 * the body with a Reader, whose reads all pass one bounds check. Fields carry no tags, so encoder
 * and decoder must visit them in the same order, and a change to one needs the same change in the
 * other. The file functions only move the complete buffer to or from disk.
 */
#include "keras/saving.h"
#include "file_io.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace corvane_nn::keras {

namespace {

constexpr char magic[8] = {'C', 'V', 'N', 'N', 'M', 'D', 'L', '\0'};
constexpr std::uint32_t format_version = 1;
// Bounds that no real network reaches; a larger count means a damaged file.
constexpr std::uint32_t max_name_bytes = 4096;
constexpr std::uint32_t max_rank = 8;

// Takes one byte at a time through a table built on the first call. Starting from all ones and
// inverting at the end gives 0 for empty input.
std::uint32_t crc32(const unsigned char* data, size_t size) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Each step shifts one bit out and folds in the polynomial if that bit was 1. For i =
            // 128, seven shifts leave 1 and the eighth gives 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

class Writer {
public:
    void bytes(const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        buffer_.insert(buffer_.end(), p, p + size);
    }
    template <typename Int>
    void integer(Int value) {
        // Shifting instead of copying memory keeps the byte order independent of the host: a
        // 32-bit 1 becomes 01 00 00 00.
        for (size_t i = 0; i < sizeof(Int); ++i)
            buffer_.push_back(static_cast<unsigned char>((std::uint64_t(value) >> (8 * i)) & 0xFF));
    }
    void floats(const float* values, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            std::uint32_t bits;
            // Copies the bit pattern unchanged, so NaNs and signed zeros survive; 1.0f is
            // 0x3F800000 and is stored as 00 00 80 3F.
            std::memcpy(&bits, &values[i], sizeof bits);
            integer(bits);
        }
    }
    std::vector<unsigned char>& buffer() { return buffer_; }

private:
    std::vector<unsigned char> buffer_;
};

// A cursor over bytes it doesn't own: pointers from `take` are valid only while the caller's
// buffer lives. `offset_` never passes `size_`, so `remaining` cannot wrap.
class Reader {
public:
    Reader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    size_t remaining() const { return size_ - offset_; }
    void need(std::uint64_t count, const char* what) const {
        // Compares against what is left rather than adding `count` to the offset, since a huge
        // count from the file could wrap that sum.
        if (count > remaining())
            throw ModelFileError(std::string("truncated (") + what + " runs past the end)");
    }
    const unsigned char* take(std::uint64_t count, const char* what) {
        need(count, what);
        const unsigned char* p = data_ + offset_;
        offset_ += count;
        return p;
    }
    template <typename Int>
    Int integer(const char* what) {
        const unsigned char* p = take(sizeof(Int), what);
        std::uint64_t value = 0;
        for (size_t i = 0; i < sizeof(Int); ++i) value |= std::uint64_t(p[i]) << (8 * i);
        return static_cast<Int>(value);
    }

private:
    const unsigned char* data_;
    size_t size_;
    size_t offset_ = 0;
};

}  // namespace

std::vector<unsigned char> encode_model(const ModelFile& model) {
    Writer out;
    out.bytes(magic, sizeof magic);
    out.integer<std::uint32_t>(format_version);
    out.integer<std::uint64_t>(model.architecture.size());
    out.bytes(model.architecture.data(), model.architecture.size());
    out.integer<std::uint32_t>(static_cast<std::uint32_t>(model.weights.size()));
    for (const auto& [name, tensor] : model.weights) {
        // Other element types are converted to float32 here, so doubles lose precision.
        // `contiguous` puts the values in row-major order without gaps, which the flat read
        // through `data_ptr` relies on.
        torch::Tensor values = tensor.detach().to(torch::kFloat).contiguous();
        out.integer<std::uint32_t>(static_cast<std::uint32_t>(name.size()));
        out.bytes(name.data(), name.size());
        out.integer<std::uint32_t>(static_cast<std::uint32_t>(values.dim()));
        for (int64_t size : values.sizes()) out.integer<std::uint64_t>(std::uint64_t(size));
        out.floats(values.data_ptr<float>(), size_t(values.numel()));
    }
    std::vector<unsigned char>& buffer = out.buffer();
    // Must be computed before the checksum itself is appended, because the decoder leaves those
    // last four bytes out.
    std::uint32_t checksum = crc32(buffer.data(), buffer.size());
    out.integer<std::uint32_t>(checksum);
    // `buffer` is a reference into the Writer, so without the move the return would copy the whole
    // model.
    return std::move(buffer);
}

ModelFile decode_model(const unsigned char* data, size_t size) {
    if (size < sizeof magic || std::memcmp(data, magic, sizeof magic) != 0)
        throw ModelFileError("not a saved corvane.nn network (no file signature)");
    // At least 16 bytes from here on: signature, version and checksum.
    if (size < sizeof magic + 4 + 4) throw ModelFileError("truncated (no checksum)");
    size_t body = size - 4;
    Reader tail(data + body, 4);
    if (tail.integer<std::uint32_t>("checksum") != crc32(data, body))
        throw ModelFileError("checksum mismatch: the file is damaged or truncated");

    Reader in(data, body);
    in.take(sizeof magic, "signature");
    std::uint32_t version = in.integer<std::uint32_t>("format version");
    // Tested after the checksum, so a damaged version field is reported as damage and not as an
    // unsupported version.
    if (version != format_version)
        throw ModelFileError("unsupported format version " + std::to_string(version));
    ModelFile model;
    std::uint64_t architecture_bytes = in.integer<std::uint64_t>("architecture size");
    const unsigned char* architecture = in.take(architecture_bytes, "architecture");
    model.architecture.assign(reinterpret_cast<const char*>(architecture), architecture_bytes);

    std::uint32_t count = in.integer<std::uint32_t>("tensor count");
    // Every tensor takes at least its name and rank counts.
    in.need(std::uint64_t(count) * 8, "tensor table");
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t name_bytes = in.integer<std::uint32_t>("tensor name size");
        if (name_bytes > max_name_bytes) throw ModelFileError("tensor name too long");
        const unsigned char* name = in.take(name_bytes, "tensor name");
        std::uint32_t rank = in.integer<std::uint32_t>("tensor rank");
        if (rank > max_rank) throw ModelFileError("tensor rank " + std::to_string(rank) + " too large");
        std::vector<int64_t> sizes;
        std::uint64_t elements = 1;
        for (std::uint32_t d = 0; d < rank; ++d) {
            std::uint64_t size = in.integer<std::uint64_t>("tensor size");
            // Bound each size by the bytes left so the product cannot overflow.
            if (size > in.remaining() / 4 + 1) throw ModelFileError("truncated (tensor larger than the file)");
            // The + 1 makes this a coarse limit. With 12 bytes left, 4 elements still pass, and
            // `take` then refuses the 16 bytes they need. Rank 0 skips the loop and leaves one
            // element.
            elements *= size;
            if (elements > in.remaining() / 4 + 1) throw ModelFileError("truncated (tensor larger than the file)");
            sizes.push_back(int64_t(size));
        }
        const unsigned char* raw = in.take(elements * 4, "tensor values");
        // Allocated only once the value bytes are known to be present, so a false size cannot
        // request more memory than the input backs.
        torch::Tensor values = torch::empty(sizes, torch::kFloat);
        float* target = values.data_ptr<float>();
        for (std::uint64_t k = 0; k < elements; ++k) {
            // Each byte is widened to unsigned before shifting; a plain `int` could overflow at
            // the shift by 24.
            std::uint32_t bits = std::uint32_t(raw[4 * k]) | std::uint32_t(raw[4 * k + 1]) << 8 |
                                 std::uint32_t(raw[4 * k + 2]) << 16 |
                                 std::uint32_t(raw[4 * k + 3]) << 24;
            std::memcpy(&target[k], &bits, sizeof bits);
        }
        // The name is copied out of the input buffer. Entries keep file order, and a repeated name
        // stays a separate entry.
        model.weights.emplace_back(std::string(reinterpret_cast<const char*>(name), name_bytes),
                                   values);
    }
    if (in.remaining() != 0) throw ModelFileError("unexpected bytes after the last tensor");
    return model;
}

void write_model_file(const std::string& path, const ModelFile& model) {
    // Encoding finishes before the path is touched, so an exception here leaves an existing file
    // as it was.
    std::vector<unsigned char> bytes = encode_model(model);
    write_file_atomically(path, bytes.data(), bytes.size());
}

ModelFile read_model_file(const std::string& path) {
    std::string content = read_regular_file(path);
    // `content` may go away afterwards: the decoded text, names and tensors are all copies.
    return decode_model(reinterpret_cast<const unsigned char*>(content.data()), content.size());
}

}  // namespace corvane_nn::keras
