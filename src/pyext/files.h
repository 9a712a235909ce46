// Files written whole or not at all: the content goes to `<path>.tmp`, which
// is then renamed over `path`, so a reader never sees half a file and a failed
// write leaves any earlier file at `path` as it was.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace pyext {

namespace py = pybind11;

// Writes `content` to the file named by `path` (a str or bytes path, as
// open() takes it), created with the process's default permissions. A failure
// raises the OSError that open(), write() or rename() reports, naming the file,
// and removes the temporary file.
void write_file_atomically(py::handle path, const std::string& content);

}  // namespace pyext
