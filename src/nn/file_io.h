// Files of corvane.nn, for both halves: paths taken from Python, whole-file
// reads, and writes that replace a file whole or not at all. The path
// helpers need the interpreter lock; reads and writes run without it.
#pragma once

#include <pybind11/pybind11.h>

#include "file_access.h"

#include <string>

namespace corvane_nn {

// A path given from Python (str, bytes or os.PathLike) as the file system
// sees it: bytes, as os.fsencode makes them. A NUL byte is a ValueError
// ("embedded null byte", as open() says), anything that is not a path a
// TypeError naming `what`. Call with the interpreter lock held.
std::string path_argument(pybind11::handle value, const char* what);
// A path as Python shows it back (os.fsdecode), for attributes.
pybind11::str path_text(const std::string& path);
// A path for messages: UTF-8 as it stands, any other byte as \xNN.
std::string shown_path(const std::string& path);

// Reads and writes go through the helper layer's reader and writer
// (file_access.h): read_regular_file refuses a FIFO, socket or device and
// reads at most the size seen at open; write_file_atomically replaces a
// file whole. Their failures are pyext::FileAccessError, raised in Python
// as OSError with errno and the path asked for, or as ValueError for a path
// that is no regular file.
using pyext::read_regular_file;
using pyext::write_file_atomically;

}  // namespace corvane_nn
