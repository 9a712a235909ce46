// Files written whole or not at all: the text goes to a temporary file
// beside the target, is synced, and is renamed over the target only once
// complete, so a reader never finds a partial file and a failed write
// leaves the target as it was.
//
//   pyext::write_text_atomically(path, [&](py::handle file) {
//       file.attr("write")("Rundir=...\n");
//   });
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace pyext {

namespace py = pybind11;

// `write` gets a text file opened as `open(temporary, "x")` would (the
// platform's default encoding, permissions from the umask).
void write_text_atomically(py::handle path, const std::function<void(py::handle file)>& write);

}  // namespace pyext
