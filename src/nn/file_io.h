// Files of corvane.nn, for both halves: paths taken from Python, whole-file
// reads, and writes that replace a file whole or not at all. The path
// helpers need the interpreter lock; reads and writes run without it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvane_nn {

// The operating system refused a file operation: errno, and the path the
// caller asked for (never a temporary name). Raised in Python as OSError
// with that errno and file name.
class FileIOError : public std::runtime_error {
public:
    FileIOError(int error_number, std::string path)
        : std::runtime_error(path), error_number(error_number), path(std::move(path)) {}
    int error_number;
    std::string path;
};

// A path given from Python (str, bytes or os.PathLike) as the file system
// sees it: bytes, as os.fsencode makes them. A NUL byte is a ValueError
// ("embedded null byte", as open() says), anything that is not a path a
// TypeError naming `what`. Call with the interpreter lock held.
std::string path_argument(pybind11::handle value, const char* what);
// A path as Python shows it back (os.fsdecode), for attributes.
pybind11::str path_text(const std::string& path);
// A path for messages: UTF-8 as it stands, any other byte as \xNN.
std::string shown_path(const std::string& path);

// The whole content of `path`; FileIOError when it cannot be read.
std::string read_whole_file(const std::string& path);

// Replaces `path` with `data`, so that it holds either its old content or
// the whole new one: the bytes go to a temporary of a unique name beside it
// (`<path>.tmp-<pid>-<random>`, created exclusively and locked while in
// use), are synced, and are renamed over `path`; the directory is synced
// after the rename. Temporaries of `path` that killed writers left behind
// are removed first. Failures are FileIOError naming `path`.
void write_file_atomically(const std::string& path, const void* data, std::size_t size);
inline void write_file_atomically(const std::string& path, const std::string& bytes) {
    write_file_atomically(path, bytes.data(), bytes.size());
}

}  // namespace corvane_nn
