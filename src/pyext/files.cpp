#include "files.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "errors.h"
#include "objects.h"
#include "paths.h"

namespace pyext {

void write_text_atomically(py::handle path, const std::function<void(py::handle file)>& write) {
    py::object os = py::module_::import("os");
    py::object target = os.attr("fspath")(path);
    refuse_unreplaceable_file(target, "the file to write");
    // Unique per process and call, in the target's own folder so the rename
    // stays on one file system.
    py::object temporary =
        target + percent(".%d.%s.tmp", py::make_tuple(os.attr("getpid")(), os.attr("urandom")(4).attr("hex")()));
    try {
        with_context(builtin("open")(temporary, "x"), [&](py::handle file) {
            write(file);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        });
        os.attr("replace")(temporary, target);
    } catch (...) {
        try {
            os.attr("unlink")(temporary);
        } catch (py::error_already_set&) {
            // Never created, or already renamed: the first failure is the one to report.
        }
        throw;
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
    refuse_special_file(path, what);
    try {
        return h5py.attr("File")(path, "r");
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
    for (py::handle entry : py::list(os.attr("scandir")(folder)))
        if (truthy(entry.attr("is_file")(py::arg("follow_symlinks") = false))) fsync_path(os, entry.attr("path"));
    fsync_path(os, folder);
}

#if defined(RENAME_NOREPLACE) && defined(RENAME_EXCHANGE)
namespace {

// The bytes `os` functions would pass for `path` (ValueError for an embedded null).
std::string encoded_path(py::handle path) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(bytes);
}

}  // namespace

bool rename_path(py::handle from, py::handle to, RenameMode mode) {
    std::string from_bytes = encoded_path(from), to_bytes = encoded_path(to);
    unsigned flags = mode == RenameMode::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from_bytes.c_str(), AT_FDCWD, to_bytes.c_str(), flags) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) return false;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, from.ptr(), to.ptr());
    throw py::error_already_set();
}
#else
bool rename_path(py::handle, py::handle, RenameMode) { return false; }
#endif

}  // namespace pyext
