#include "paths.h"

#include <cerrno>

#include <sys/stat.h>

#include "errors.h"
#include "objects.h"

namespace pyext {

namespace {

EntryKind kind_of_mode(unsigned long mode) {
    if (S_ISREG(mode)) return EntryKind::regular_file;
    if (S_ISDIR(mode)) return EntryKind::folder;
    if (S_ISFIFO(mode)) return EntryKind::fifo;
    if (S_ISSOCK(mode)) return EntryKind::socket;
    if (S_ISCHR(mode)) return EntryKind::character_device;
    if (S_ISBLK(mode)) return EntryKind::block_device;
    return EntryKind::other;
}

const char* kind_text(EntryKind kind) {
    switch (kind) {
        case EntryKind::missing: return "nothing";
        case EntryKind::regular_file: return "a regular file";
        case EntryKind::folder: return "a folder";
        case EntryKind::fifo: return "a FIFO";
        case EntryKind::socket: return "a socket";
        case EntryKind::character_device: return "a character device";
        case EntryKind::block_device: return "a block device";
        case EntryKind::other: break;
    }
    return "neither a regular file nor a folder";
}

// The mode of `path` by `look` (os.lstat, os.stat or os.fstat); null when
// the look fails with an OSError or a ValueError (a null byte), whose errno
// (0 for the ValueError) goes to `error`.
py::object mode_or_null(py::handle look, py::handle path, int& error) {
    try {
        return look(path).attr("st_mode");
    } catch (py::error_already_set& failure) {
        if (failure.matches(PyExc_ValueError)) {
            error = 0;
            return py::object();
        }
        if (!failure.matches(PyExc_OSError)) throw;
        py::object code = failure.value().attr("errno");
        error = code.is_none() ? 0 : code.cast<int>();
        return py::object();
    }
}

[[noreturn]] void refuse(py::handle type, int code, const char* what, const char* requirement, py::handle path,
                         const std::string& found) {
    py::object error = py::reinterpret_borrow<py::object>(type)(
        py::str("ERROR: {} must be {}, found {!r}, {}").format(what, requirement, path, found));
    if (code != 0) error.attr("errno") = code;  // errno alone keeps the text whole
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// The path without trailing separators (a folder named with one is the
// same folder), the root left whole.
py::object without_trailing_separators(py::handle path) {
    py::object os = py::module_::import("os");
    py::object text = os.attr("fspath")(path);
    py::object separator = py::isinstance<py::bytes>(text) ? os.attr("fsencode")(os.attr("sep")) : os.attr("sep");
    py::object stripped = text.attr("rstrip")(separator);
    return truthy(stripped) ? stripped : text;
}

}  // namespace

bool PathEntry::special() const {
    return kind != EntryKind::missing && kind != EntryKind::regular_file && kind != EntryKind::folder;
}

std::string PathEntry::description() const {
    if (!link) return kind_text(kind);
    if (kind == EntryKind::missing) return "a link that leads nowhere";
    return std::string("a link to ") + kind_text(kind);
}

PathEntry look_at(py::handle path) {
    py::object os = py::module_::import("os");
    PathEntry entry;
    int error = 0;
    bool descriptor = PyLong_Check(path.ptr());
    py::object mode = mode_or_null(os.attr(descriptor ? "fstat" : "lstat"), path, error);
    if (!mode) {
        entry.unexamined = error != ENOENT;
        return entry;
    }
    unsigned long bits = mode.cast<unsigned long>();
    if (S_ISLNK(bits)) {
        entry.link = true;
        mode = mode_or_null(os.attr("stat"), path, error);
        if (!mode) {
            entry.unexamined = error != ENOENT;
            return entry;
        }
        bits = mode.cast<unsigned long>();
    }
    entry.kind = kind_of_mode(bits);
    return entry;
}

const char* special_file_kind(py::handle path) {
    PathEntry entry = look_at(path);
    return entry.special() ? kind_text(entry.kind) : nullptr;
}

void refuse_special_file(py::handle path, const char* what, const char* requirement) {
    if (const char* kind = special_file_kind(path)) refuse(PyExc_ValueError, 0, what, requirement, path, kind);
}

std::string unreplaceable_kind(py::handle path) {
    PathEntry entry = look_at(path);
    // A link is replaced itself, whatever it leads to, unless that is a FIFO,
    // socket or device: then the entry the user named is that one.
    if (entry.special() || (entry.kind == EntryKind::folder && !entry.link)) return entry.description();
    return {};
}

void refuse_unreplaceable_file(py::handle path, const char* what) {
    std::string kind = unreplaceable_kind(path);
    if (kind.empty()) return;
    const char* requirement = "a regular file or a path where none exists";
    if (kind == kind_text(EntryKind::folder)) refuse(PyExc_IsADirectoryError, EISDIR, what, requirement, path, kind);
    refuse(PyExc_ValueError, 0, what, requirement, path, kind);
}

void refuse_unwritable_in_place(py::handle path, const char* what) {
    PathEntry entry = look_at(path);
    const char* requirement = "a regular file, a FIFO, a character device or a path where none exists";
    if (entry.kind == EntryKind::folder)
        refuse(PyExc_IsADirectoryError, EISDIR, what, requirement, path, entry.description());
    if (entry.special() && entry.kind != EntryKind::fifo && entry.kind != EntryKind::character_device)
        refuse(PyExc_ValueError, 0, what, requirement, path, entry.description());
}

void refuse_non_folder(py::handle path, const char* what) {
    const char* requirement = "a folder or a path where one can be made";
    py::object os = py::module_::import("os");
    py::object looked = without_trailing_separators(path);
    int error = 0;
    // A path through a file (file/out) has no entry, and no folder can be made there.
    if (!mode_or_null(os.attr("stat"), looked, error) && error == ENOTDIR)
        refuse(PyExc_NotADirectoryError, ENOTDIR, what, requirement, path, "a path through a file that is no folder");
    PathEntry entry = look_at(looked);
    if (entry.link && entry.kind == EntryKind::missing && !entry.unexamined)
        refuse(PyExc_FileExistsError, EEXIST, what, requirement, path, entry.description());
    if (entry.kind != EntryKind::missing && entry.kind != EntryKind::folder)
        refuse(PyExc_NotADirectoryError, ENOTDIR, what, requirement, path, entry.description());
}

void refuse_unmakeable_folder(py::handle path, const char* what) {
    refuse_non_folder(path, what);
    py::object os = py::module_::import("os"), os_path = os.attr("path");
    py::str text = os.attr("fsdecode")(path);
    if (truthy(os_path.attr("lexists")(text))) return;
    py::object missing = py::none();
    py::object walked = truthy(text.attr("startswith")(os.attr("sep"))) ? py::object(os.attr("sep")) : py::str("");
    for (py::handle part : text.attr("split")(os.attr("sep"))) {
        if (!truthy(part)) continue;
        walked = os_path.attr("join")(walked, part);
        if (!missing.is_none() && py::str(part).equal(py::str(os.attr("pardir"))))
            refuse(PyExc_FileExistsError, EEXIST, what, "a folder or a path where one can be made", path,
                   std::string(py::str("whose \"..\" steps back out of {!r}, a folder that does not exist yet")
                                   .format(missing)));
        if (missing.is_none() && !truthy(os_path.attr("exists")(walked))) missing = walked;
    }
}

void remake_folder(py::handle path) { py::module_::import("os").attr("makedirs")(path, py::arg("exist_ok") = true); }

}  // namespace pyext
