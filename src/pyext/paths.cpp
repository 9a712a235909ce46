/*
 * Examines paths through Python's os module and reports or refuses entries of a kind the caller
 * cannot use, and outputs or folders that coincide with or hold an input. look_at turns stat modes
 * into a PathEntry, the checks on kinds decide from it, and the local refuse helper builds and
 * raises their error. The input searches compare resolved texts or device and inode pairs instead.
 * No state is kept between calls, so an answer holds only for the moment the file system was
 * looked at.
 */
#include "paths.h"

#include <cerrno>

#include <fcntl.h>

#include <sys/stat.h>

#include "errors.h"
#include "objects.h"

namespace pyext {

namespace {

// Expects the mode of what a link leads to: a link's own mode matches none of these tests and
// would come out as other. look_at follows the link first for that reason.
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
    // rstrip wants a separator of the text's own type, so a bytes path needs a bytes one; mixing
    // them raises TypeError.
    py::object separator = py::isinstance<py::bytes>(text) ? os.attr("fsencode")(os.attr("sep")) : os.attr("sep");
    py::object stripped = text.attr("rstrip")(separator);
    // Stripping "/" leaves an empty text, which names no folder, so the original is returned;
    // "out//" becomes "out".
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
        // ENOENT alone means absence. A path through a file (ENOTDIR), a folder without search
        // permission (EACCES) or a null byte (0) leaves the kind at missing but sets unexamined.
        entry.unexamined = error != ENOENT;
        return entry;
    }
    unsigned long bits = mode.cast<unsigned long>();
    if (S_ISLNK(bits)) {
        entry.link = true;
        // This second look follows the link. An absent target leaves link set with kind missing,
        // which description() words as leading nowhere; a loop fails with ELOOP and sets
        // unexamined as well.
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

void refuse_unreadable_file(py::handle path, const char* what) {
    refuse_special_file(path, what);
    const char* requirement = "a readable regular file";
    PathEntry entry = look_at(path);
    if (entry.kind == EntryKind::folder)
        refuse(PyExc_IsADirectoryError, EISDIR, what, requirement, path, entry.description());
    // A missing or unexamined path reaches the open on purpose: the errno it fails with decides
    // the exception type, so EACCES becomes a PermissionError carrying the system's own text.
    py::object os = py::module_::import("os");
    try {
        // Non-blocking: what turned into a FIFO since the look cannot hold the command.
        py::object descriptor = os.attr("open")(path, py::int_(O_RDONLY | O_NONBLOCK));
        os.attr("close")(descriptor);
    } catch (py::error_already_set& failure) {
        if (!failure.matches(PyExc_OSError)) throw;
        py::object code = failure.value().attr("errno");
        int error = code.is_none() ? 0 : code.cast<int>();
        // strerror alone would say that the file does not exist, although the link does, so an
        // absent target gets the link wording. A loop also has link set and kind missing, but its
        // errno is ELOOP and it keeps the system's text.
        std::string found = entry.link && entry.kind == EntryKind::missing && error == ENOENT
                                ? entry.description()
                                : std::string(py::str(failure.value().attr("strerror")));
        refuse(failure.type(), error, what, requirement, path, found);
    }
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
    // Only a real folder yields exactly this text, since a link to a folder is replaceable and
    // gives an empty string. Were unreplaceable_kind to word it differently, this would fall
    // through to the ValueError.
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
    // lstat follows a link named with a trailing separator, which would hide that it is a link.
    // Stripping also lets "file/" be looked at as "file", so it is refused below as a regular file
    // and not as a path through one.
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
    // Holds the first folder on the way that does not exist, None until one is met. With
    // "runs/new/../out" and only "runs" present, "runs" passes, "runs/new" is recorded, and the
    // ".." after it is refused.
    py::object missing = py::none();
    // Splitting drops the leading separator, so an absolute path must start from the root; "/a/b"
    // would otherwise be walked as "a/b" from the working folder.
    py::object walked = truthy(text.attr("startswith")(os.attr("sep"))) ? py::object(os.attr("sep")) : py::str("");
    for (py::handle part : text.attr("split")(os.attr("sep"))) {
        // Leading and doubled separators give empty parts: "/a//b" splits into "", "a", "", "b".
        if (!truthy(part)) continue;
        walked = os_path.attr("join")(walked, part);
        if (!missing.is_none() && py::str(part).equal(py::str(os.attr("pardir"))))
            refuse(PyExc_FileExistsError, EEXIST, what, "a folder or a path where one can be made", path,
                   std::string(py::str("whose \"..\" steps back out of {!r}, a folder that does not exist yet")
                                   .format(missing)));
        if (missing.is_none() && !truthy(os_path.attr("exists")(walked))) missing = walked;
    }
}

namespace {

// Inode numbers repeat across file systems, so both members must agree. Call equal only once both
// sides are known to have a device, since the members are null after a failed look.
struct Identity {
    py::object device, inode;
    bool equal(const Identity& other) const { return device.equal(other.device) && inode.equal(other.inode); }
};

// The identity of what `path` leads to (links followed); null members when
// it cannot be looked at (missing, a loop of links, no permission).
Identity identity_of(py::handle os, py::handle path) {
    Identity id;
    try {
        py::object status = os.attr("stat")(path);
        id.device = status.attr("st_dev");
        id.inode = status.attr("st_ino");
    } catch (py::error_already_set& failure) {
        if (!failure.matches(PyExc_OSError) && !failure.matches(PyExc_ValueError)) throw;
    }
    return id;
}

// The path with every link and ".." resolved; as given when it cannot be
// (a null byte), so that it names nothing else.
py::object resolved_text(py::handle os, py::handle path) {
    py::object text = os.attr("fsdecode")(path);
    try {
        return os.attr("path").attr("realpath")(text);
    } catch (py::error_already_set& failure) {
        if (!failure.matches(PyExc_ValueError)) throw;
        return text;
    }
}

bool path_given(py::handle path) { return path && !path.is_none(); }

}  // namespace

const InputFile* input_named_by(py::handle output, const std::vector<InputFile>& inputs) {
    py::object os = py::module_::import("os");
    Identity out = identity_of(os, output);
    py::object out_text = resolved_text(os, output);
    for (const InputFile& input : inputs) {
        if (!path_given(input.path)) continue;
        // Comparing texts first also covers an output that does not exist yet. The device and
        // inode test below adds hard links, whose resolved texts differ; without an output
        // identity it is skipped, but later inputs still get the text comparison.
        if (out_text.equal(resolved_text(os, input.path))) return &input;
        if (!out.device) continue;
        Identity in = identity_of(os, input.path);
        if (in.device && out.equal(in)) return &input;
    }
    return nullptr;
}

void refuse_output_over_input(py::handle output, const char* what, const std::vector<InputFile>& inputs) {
    const InputFile* input = input_named_by(output, inputs);
    if (input == nullptr) return;
    raise(PyExc_ValueError, py::str("ERROR: {} {!r} is the same file as {} {!r}: the run would write over its own "
                                    "input. Nothing was written.")
                                .format(what, output, input->what, input->path));
}

const InputFile* input_held_by(py::handle folder, const std::vector<InputFile>& inputs) {
    py::object os = py::module_::import("os"), os_path = os.attr("path");
    Identity held = identity_of(os, folder);
    if (!held.device) return nullptr;
    // Each folder from `start` up to the root.
    auto within = [&](py::object start) {
        // Climbs until dirname returns its own argument, as it does for "/". From "/data/run/sub"
        // it tests that folder, "/data/run", "/data" and "/". A level that cannot be looked at is
        // passed over and does not end the climb.
        for (py::object level = start;;) {
            Identity id = identity_of(os, level);
            if (id.device && id.equal(held)) return true;
            py::object parent = os_path.attr("dirname")(level);
            if (parent.equal(level)) return false;
            level = parent;
        }
    };
    // Both places matter: a link inside the folder to data elsewhere would lose its entry, and a
    // link elsewhere to data inside it would lose its target. The paths are resolved before the
    // climb, so each dirname is the real parent.
    for (const InputFile& input : inputs) {
        if (!path_given(input.path)) continue;
        py::object absolute = os_path.attr("abspath")(os.attr("fsdecode")(input.path));
        // Where its entry lies (a link's own folder) and where its data lie.
        if (within(os_path.attr("realpath")(os_path.attr("dirname")(absolute))) ||
            within(os_path.attr("dirname")(os_path.attr("realpath")(absolute))))
            return &input;
    }
    return nullptr;
}

// exist_ok accepts only an existing folder; a file at `path` still raises FileExistsError.
void remake_folder(py::handle path) { py::module_::import("os").attr("makedirs")(path, py::arg("exist_ok") = true); }

}  // namespace pyext
