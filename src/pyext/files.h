// Files written whole or not at all: the text goes to a temporary file
// beside the target, is synced, and is renamed over the target only once
// complete, so a reader never finds a partial file and a failed write
// leaves the target as it was. Folders are put in place whole by renames
// that never replace by accident or that swap two entries in one step.
//
//   pyext::write_text_atomically(path, [&](py::handle file) {
//       file.attr("write")("Rundir=...\n");
//   });
//   if (!pyext::rename_path(built, target, pyext::RenameMode::exchange)) ...
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file_access.h"

namespace pyext {

namespace py = pybind11;

// The bytes the file system takes for `path` (str, bytes or path-like), as
// os.fsencode makes them; ValueError for an embedded null byte.
std::string native_path(py::handle path);

// The content of the regular file `path` (read_regular_file), `what` naming
// it for the user ("-taskfn", "the Dictionaries file (-dicts_fn)"). A FIFO,
// socket or device, or a link to one, is refused without waiting on it:
// ValueError "ERROR: <what> must be a regular file, found <repr(path)>, a
// FIFO"; a failing open raises what open() raises, naming `path`.
py::bytes read_file(py::handle path, const char* what);
// The same file opened for readers that stream (h5py): a binary file
// object over the descriptor that was checked.
py::object open_file(py::handle path, const char* what);
// Raises `error` as read_file does.
[[noreturn]] void raise_read_error(const FileAccessError& error, py::handle path, const char* what);

// `write` gets a text file, the temporary opened as `open(temporary, "w")`
// would (the platform's default encoding, permissions from the umask). A
// `path` that is a FIFO, socket or device (or a link to one), or a folder, is
// refused before anything is written (refuse_unreplaceable_file). `what`
// names the file in errors ("-infofn_exploc"); a failure of the file system
// is its OSError type, naming `what` and `path`, never the temporary.
void write_text_atomically(py::handle path, const std::function<void(py::handle file)>& write,
                           const char* what = nullptr);
// Several files put in place together: every `write(temporary path)` is
// done and synced before the first rename, and the renames follow each
// other with nothing between them. A failed write leaves every path as it was.
void write_files_together(const std::vector<std::pair<py::object, py::object>>& files, const char* what = nullptr);
// Raises `error` as the writers do.
[[noreturn]] void raise_write_error(const FileAccessError& error, py::handle target, const char* what);

// Makes the files directly inside `folder` and the folder's own entries
// durable (fsync), so a folder built aside survives a power cut once it is
// renamed into place. sync_folder(parent) then makes that rename durable.
void sync_folder_contents(py::handle folder);
void sync_folder(py::handle folder);

enum class RenameMode {
    no_replace,  // FileExistsError when `to` exists
    exchange,    // `from` and `to`, both existing, trade places in one step
};

// Renames `from` to `to` (str, bytes or path-like) in one of the modes above.
// Returns false, having changed nothing, when the file system offers no such
// mode; any other failure raises the matching OSError naming both paths.
bool rename_path(py::handle from, py::handle to, RenameMode mode);

// `h5py.File(path, "r")` for a file the command reads, `what` naming it for
// the user ("the feature file (-i)"). A FIFO, socket or device is refused
// first; a file that cannot be opened (missing, unreadable, not HDF5) raises
// the open's OSError type again, with a text that names `what` and the path.
py::object open_hdf5_for_reading(py::handle h5py, py::handle path, const char* what);
// The folders a command makes for its outputs, so that a run that fails
// leaves none of them behind empty:
//
//   pyext::MadeFolders made;
//   made.make(outdir);             // os.makedirs(outdir)
//   try { ... } catch (...) { made.remove_empty(); throw; }
//
// Only folders that did not exist before make() are removed (a path such as
// missing/../out names an existing folder when it resolves to one), only
// while they are empty and still the folder made, deepest first.
class MadeFolders {
public:
    void make(py::handle path);
    // Never raises: what cannot be removed stays.
    void remove_empty() noexcept;

private:
    struct Made {
        py::object path;  // the real path
        py::object device, inode;
    };
    std::vector<Made> made_;  // parents before their children
};

}  // namespace pyext
