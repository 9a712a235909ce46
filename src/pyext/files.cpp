/*
 * Bridges Python callers to the plain C++ file layer: paths arrive as Python objects and become
 * file-system bytes, and a FileAccessError from below leaves as a Python exception showing the
 * caller's path. Reads go through a descriptor whose file was checked; writes fill a Temporary,
 * which is removed unless it gets published or released. Files written as a group are all synced
 * before the first rename. MadeFolders records which folders make() brought into being, and
 * remove_empty() relies on that record to undo them after a failure.
 */
#include "files.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "errors.h"
#include "objects.h"
#include "paths.h"

namespace pyext {

std::string native_path(py::handle path) {
    // The converter hands over a new reference, so it is stolen below: the bytes object is freed
    // once its content is copied into the returned string.
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(bytes);
}

void raise_read_error(const FileAccessError& error, py::handle path, const char* what) {
    // A refusal of what the file is has no errno, hence ValueError; everything else carries one,
    // from which Python picks the OSError subclass, such as FileNotFoundError for ENOENT.
    if (!error.found.empty()) {
        py::str message = py::str("ERROR: {} must be a regular file, found {!r}, {}").format(what, path, error.found);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
    errno = error.error_number;
    py::object shown = py::module_::import("os").attr("fspath")(path);  // as open() shows it
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
    throw py::error_already_set();
}

py::bytes read_file(py::handle path, const char* what) {
    std::string native = native_path(path);
    try {
        return py::bytes(read_regular_file(native));
    } catch (const FileAccessError& error) {
        raise_read_error(error, path, what);
    }
}

py::object open_file(py::handle path, const char* what) {
    std::string native = native_path(path);
    OpenedFile file;
    try {
        file = open_regular_file(native);
    } catch (const FileAccessError& error) {
        raise_read_error(error, path, what);
    }
    // Opened from the descriptor number, not the path, so what is streamed is the file that was
    // checked. Ownership moves only after success: released earlier, the descriptor would leak if
    // this call threw.
    py::object opened = builtin("open")(file.descriptor.get(), "rb");
    file.descriptor.release();  // the file object closes it now
    return opened;
}

void raise_write_error(const FileAccessError& error, py::handle target, const char* what) {
    py::object os = py::module_::import("os");
    py::object reason = os.attr("strerror")(error.error_number);
    py::str message = what ? py::str("ERROR: {}: cannot write {!r}: {}").format(what, target, reason)
                           : py::str("ERROR: cannot write {!r}: {}").format(target, reason);
    // The OSError subclass the file system's errno maps to.
    py::object type = py::type::of(py::reinterpret_borrow<py::object>(PyExc_OSError)(error.error_number, reason));
    // Built from the message alone, because an OSError given both errno and text prints as "[Errno
    // 13] ...". For 13 (EACCES) the type found above is PermissionError.
    py::object raised = type(message);
    raised.attr("errno") = error.error_number;  // errno alone keeps the text whole
    PyErr_SetObject(type.ptr(), raised.ptr());
    throw py::error_already_set();
}

void write_text_atomically(py::handle path, const std::function<void(py::handle file)>& write, const char* what) {
    py::object target = py::module_::import("os").attr("fspath")(path);
    refuse_unreplaceable_file(target, what ? what : "the file to write");
    std::string native = native_path(target);
    try {
        // Scoped to the try, so an exception from `write` destroys it and removes the unfinished
        // file.
        Temporary temporary(native);
        // Written through the descriptor created with the name, never by reopening the name.
        py::object dup = py::module_::import("os").attr("dup")(temporary.descriptor());
        // The file object owns the duplicate, while the Temporary keeps its own descriptor open
        // for publish(). Both share one open file description, so the flock survives the closing
        // of the duplicate.
        with_context(builtin("open")(dup, "w"), [&](py::handle file) {
            write(file);
            file.attr("flush")();
        });
        temporary.publish();
        sync_folder_of(native);
    } catch (const FileAccessError& error) {
        raise_write_error(error, target, what);
    }
}

void write_files_together(const std::vector<std::pair<py::object, py::object>>& files, const char* what) {
    py::object fsdecode = py::module_::import("os").attr("fsdecode");
    std::vector<std::unique_ptr<Temporary>> temporaries;
    // Declared outside the try because the handler uses it to name the file at which writing,
    // renaming or folder syncing stopped.
    size_t current = 0;
    try {
        for (current = 0; current < files.size(); ++current) {
            temporaries.push_back(std::make_unique<Temporary>(native_path(files[current].first)));
            // An exception from the callback is no FileAccessError: it passes on unchanged, and
            // the vector's destructors remove the temporaries made so far.
            files[current].second(fsdecode(py::bytes(temporaries.back()->path())));
            temporaries.back()->sync();
        }
        // Renamed by os.replace, with nothing between the renames: a
        // Python caller sees the renames as those of any Python writer.
        py::object replace = py::module_::import("os").attr("replace");
        for (current = 0; current < files.size(); ++current) {
            try {
                replace(fsdecode(py::bytes(temporaries[current]->path())), files[current].first);
            } catch (py::error_already_set& error) {
                // An OSError with an errno goes to the outer handler, which names the target;
                // passed on as it is, it would show the temporary's name. Other errors are
                // rethrown unchanged.
                py::object code = py::none();
                if (error.matches(PyExc_OSError)) code = error.value().attr("errno");
                if (code.is_none()) throw;
                throw FileAccessError(code.cast<int>(), temporaries[current]->target());  // named by its target
            }
            // The temporary's name is gone after the rename, so its destructor must no longer try
            // to remove it.
            temporaries[current]->release();
        }
        for (current = 0; current < files.size(); ++current) sync_folder_of(temporaries[current]->target());
    } catch (const FileAccessError& error) {
        raise_write_error(error, files[current].first, what);
    }
}

namespace {

void fsync_path(py::handle os, py::handle path) {
    py::object descriptor = os.attr("open")(path, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(descriptor);
    } catch (...) {
        os.attr("close")(descriptor);
        throw;
    }
    os.attr("close")(descriptor);
}

}  // namespace

py::object open_hdf5_for_reading(py::handle h5py, py::handle path, const char* what) {
    // Refused by the path first, then by the descriptor HDF5 reads through,
    // so a path swapped in between is refused as well.
    refuse_special_file(path, what);
    try {
        // A refusal by open_file is a ValueError and skips the rewording below, which is for
        // OSError alone.
        return h5py.attr("File")(open_file(path, what), "r");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        raise_os_error_again(error, py::str("ERROR: {} {!r} cannot be read as an HDF5 file: {}")
                                        .format(what, path, py::str(error.value())));
    }
}

void MadeFolders::make(py::handle path) {
    py::object os = py::module_::import("os");
    py::object os_path = os.attr("path");
    // The missing levels, from the path itself up to its first existing
    // ancestor, by the real paths they will have.
    std::vector<py::object> missing;
    py::object level = os.attr("fspath")(path);
    // For a/b/c where only a exists, missing becomes the real paths of [a/b/c, a/b]. A relative
    // path can end at the empty string, which stops the loop; a root is its own parent, which the
    // break catches.
    while (truthy(level) && !truthy(os_path.attr("lexists")(level))) {
        py::object real = os_path.attr("realpath")(level);
        if (!truthy(os_path.attr("lexists")(real))) missing.push_back(real);
        py::object parent = os_path.attr("dirname")(level);
        if (parent.equal(level)) break;
        level = parent;
    }
    // What exists of them afterwards was made here, also when makedirs
    // failed half-way (a last level that exists after all, say).
    auto remember = [&] {
        // Starts at the shallowest level, so made_ keeps parents first. lstat keeps a link from
        // passing for a folder.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            py::object status;
            try {
                status = os.attr("lstat")(*it);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_OSError)) throw;
                continue;
            }
            if (!S_ISDIR(status.attr("st_mode").cast<unsigned long>())) continue;
            bool known = false;
            for (const Made& earlier : made_) known = known || earlier.path.equal(*it);
            // Device and inode identify the folder itself, so remove_empty can leave alone another
            // one that later took the same path.
            if (!known) made_.push_back({*it, status.attr("st_dev"), status.attr("st_ino")});
        }
    };
    try {
        os.attr("makedirs")(path);
    } catch (py::error_already_set&) {
        remember();
        throw;
    }
    remember();
}

void MadeFolders::remove_empty() noexcept {
    // Python's error state is kept aside: this runs while a failure is on its way out.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        py::object os = py::module_::import("os");
        // Children go before parents: once a/b is removed, a may be empty for its own rmdir.
        // Errors are swallowed per folder, so the remaining ones are still tried.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            try {
                py::object status = os.attr("lstat")(it->path);
                bool same = py::object(status.attr("st_dev")).equal(it->device) &&
                            py::object(status.attr("st_ino")).equal(it->inode);
                if (S_ISDIR(status.attr("st_mode").cast<unsigned long>()) && same)
                    os.attr("rmdir")(it->path);  // fails, and keeps it, once anything is in it
            } catch (py::error_already_set&) {
            }
        }
    } catch (...) {
    }
    made_.clear();
    PyErr_Restore(type, value, traceback);
}

void sync_folder(py::handle folder) { fsync_path(py::module_::import("os"), folder); }

void sync_folder_contents(py::handle folder) {
    py::object os = py::module_::import("os");
    // Links are not followed and subfolders not entered; the folder's own entries are synced last.
    for (py::handle entry : py::list(os.attr("scandir")(folder)))
        if (truthy(entry.attr("is_file")(py::arg("follow_symlinks") = false))) fsync_path(os, entry.attr("path"));
    fsync_path(os, folder);
}

#if defined(RENAME_NOREPLACE) && defined(RENAME_EXCHANGE)
bool rename_path(py::handle from, py::handle to, RenameMode mode) {
    std::string from_bytes = native_path(from), to_bytes = native_path(to);
    unsigned flags = mode == RenameMode::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from_bytes.c_str(), AT_FDCWD, to_bytes.c_str(), flags) == 0) return true;
    // These two are taken to mean that the kernel or file system lacks the mode, so the caller can
    // fall back; others, such as EEXIST, are raised.
    if (errno == EINVAL || errno == ENOSYS) return false;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, from.ptr(), to.ptr());
    throw py::error_already_set();
}
#else
bool rename_path(py::handle, py::handle, RenameMode) { return false; }
#endif

}  // namespace pyext
