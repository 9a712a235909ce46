// What a command may do with a path it is given, decided in one place from
// one look at the path. A command refuses up front, naming the option, what
// it cannot safely read or replace:
//
//   pyext::refuse_special_file(args.attr("taskfn"), "-taskfn");       // read
//   pyext::refuse_unreplaceable_file(info_path, "-infofn_exploc");     // replaced by a rename
//   pyext::refuse_unwritable_in_place(profile_path, "-profile");       // written into as it stands
//   pyext::refuse_non_folder(run_dir, "-rd");                          // a folder to write in
//
// Reading a FIFO or a device would block a command or feed it without end;
// replacing one by a rename would take the entry away from whoever uses it
// (as root, /dev/null itself). Each refusal is a ValueError for what the path
// is ("ERROR: -taskfn must be a regular file, found 'x', a FIFO"), or the
// OSError type the file system would give (a folder where a file goes:
// IsADirectoryError; a file where a folder goes: NotADirectoryError) with
// that text.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace pyext {

namespace py = pybind11;

enum class EntryKind { missing, regular_file, folder, fifo, socket, character_device, block_device, other };

struct PathEntry {
    EntryKind kind = EntryKind::missing;  // what the path leads to, links followed
    bool link = false;                    // the path itself is a symbolic link
    // The entry could not be examined for another reason than its absence
    // (no permission on the way, a loop of links): left to the open that
    // follows, which reports it.
    bool unexamined = false;

    bool special() const;  // a FIFO, socket or device (or another kind that is no file or folder)
    // "a FIFO", "a link to a FIFO", "a link that leads nowhere", "a folder", ...
    std::string description() const;
};

// One lstat and, for a link, one stat of `path` (str, bytes or path-like; an
// int is an open descriptor, looked at by fstat).
PathEntry look_at(py::handle path);

// What the existing entry at `path` is when it is neither a regular file nor
// a folder (links followed): "a FIFO", "a socket", "a character device", ...;
// null otherwise, also when there is no such entry or it cannot be examined.
const char* special_file_kind(py::handle path);

// Inputs: refuses a FIFO, socket or device (or a link to one) before it is
// opened: ValueError "ERROR: <what> must be <requirement>, found <repr(path)>, a FIFO".
void refuse_special_file(py::handle path, const char* what, const char* requirement = "a regular file");

// Inputs a command copies or reads whole later, once it has made its
// outputs' folders: refused now, each with the OSError type its open or copy
// would give (a link that leads nowhere: FileNotFoundError; a loop of links:
// OSError ELOOP; a folder: IsADirectoryError; no permission:
// PermissionError), or ValueError for a FIFO, socket or device, which is
// never opened.
void refuse_unreadable_file(py::handle path, const char* what);

// Files a command puts in place by a rename (written aside, then swapped in):
// a missing path, a regular file or a link (which the new file replaces) is
// fine. A FIFO, socket or device, or a link to one, is never replaced
// (ValueError); a folder cannot be (IsADirectoryError).
void refuse_unreplaceable_file(py::handle path, const char* what);
// The description of what makes `path` unreplaceable, empty when nothing does.
std::string unreplaceable_kind(py::handle path);

// Files a command opens and writes into as they stand, never swapping them:
// a FIFO or a character device (/dev/null) takes the bytes as a file would,
// on purpose. A folder is refused (IsADirectoryError), and so are a socket,
// which cannot be opened, and a block device, whose disk the bytes would
// overwrite (ValueError).
void refuse_unwritable_in_place(py::handle path, const char* what);

// Folders a command writes in (making them when missing): anything at the
// path that is no folder is refused, a trailing separator ignored:
// NotADirectoryError for an entry of another kind or one on the way, and
// FileExistsError for a link that leads nowhere (no folder can be made there).
void refuse_non_folder(py::handle path, const char* what);

// refuse_non_folder, and, for a missing path, what os.makedirs could not make
// of it: a ".." that steps back out of a folder that does not exist yet
// ("missing/../out" names "out" once "missing" is made, which makedirs then
// finds present: FileExistsError).
void refuse_unmakeable_folder(py::handle path, const char* what);

// Makes the folder `path` again, with any missing parents, when it is gone
// (a peer that made it may have removed it while it was empty): a writer
// calls it before it writes in the folder. An existing folder is left alone.
void remake_folder(py::handle path);

// A file a command reads, gathered at set-up with what names it for the user
// ("the feature file (-i)").
struct InputFile {
    py::object path;
    std::string what;
};

// The input among `inputs` that `output` is: the same file (device and
// inode, links followed and ".." resolved, a hard link included), or the
// same path once resolved while either is missing. Null when none is.
const InputFile* input_named_by(py::handle output, const std::vector<InputFile>& inputs);

// A command refuses, before it makes anything, an output that is one of its
// inputs: ValueError "ERROR: <what> 'out' is the same file as <input's
// what> 'in': ...". An output the command also reads by design (a cache)
// is left out of `inputs` when it is checked itself.
void refuse_output_over_input(py::handle output, const char* what, const std::vector<InputFile>& inputs);

// The input among `inputs` whose entry lies inside `folder` (by device and
// inode of the folders on its way, through links): removing the folder would
// take it along. Null when none does.
const InputFile* input_held_by(py::handle folder, const std::vector<InputFile>& inputs);

}  // namespace pyext
