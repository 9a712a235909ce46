// Reading and writing files without the interpreter: the one reader and the
// one atomic writer every file of the road goes through, in plain C++ so
// that corvane.nn uses them while the interpreter lock is released. The
// Python-facing forms are in files.h.
//
//   std::string bytes = pyext::read_regular_file(path);       // a FIFO or /dev/zero refused
//   pyext::write_file_atomically(path, bytes.data(), bytes.size());
//
//   pyext::Temporary temporary(path);                         // for a writer that needs a path
//   write_into(temporary.path());
//   temporary.publish();                                      // renamed over `path`
//
// A temporary is `.<name>.<pid>-<16 hex digits>.tmp` beside its target (a
// long name cut to fit, see temporary_stem), created exclusively and locked
// (flock) by its writer until it is renamed or removed. Before a new one is
// made, the temporaries of the same target that writers which are gone left
// behind are removed; one whose writer's process runs, or that someone
// locks, stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pyext {

// A file operation refused or failed, named by the path the caller gave
// (never by a temporary).
class FileAccessError : public std::runtime_error {
public:
    FileAccessError(int error_number, std::string path, std::string found = {});
    int error_number;  // errno; 0 for a refusal of what the file is
    std::string path;
    // What the path leads to when it is no regular file to read: "a FIFO",
    // "a character device", "a socket", ...; empty otherwise.
    std::string found;
};

// An open descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// ------------------------------------------------------------------ reading

struct OpenedFile {
    Descriptor descriptor;
    std::uint64_t size = 0;  // as seen at open
};

// Opens `path` to read without ever waiting (a FIFO without a writer, a
// terminal), then looks at the open descriptor: anything but a regular file
// is refused (found = what it is), so a path swapped after a look at it
// cannot slip through. A folder is EISDIR, as open() would say.
OpenedFile open_regular_file(const std::string& path);

// The content of the regular file `path`, at most the size seen at open: a
// file growing meanwhile is read as it was, one shrinking gives what is there.
// A file of the size 0 (/proc's, which the kernel makes as it is read) is
// read to its end.
std::string read_regular_file(const std::string& path);
std::string read_opened_file(OpenedFile& file, const std::string& path);

// ------------------------------------------------------------------ writing

// The part of a temporary's name that tells which file `name` it stands for:
// `name` itself, or, when its temporary would pass the common limit of 255
// bytes, its first 200 bytes (whole characters) + "~" + 16 hex digits of
// its SHA-256.
std::string temporary_stem(const std::string& name);

// A new name for a temporary of `target`, beside it, of this process.
std::string temporary_path(const std::string& target);

// Removes what writers of `target` that are gone left beside it: the
// temporaries above, files and folders, and those of the earlier namings
// (`<name>.<pid>.<hex>.tmp`, `<name>.tmp-<pid>-<digits>`). Never one of a
// running process, one someone locks, a link, or another target's.
void remove_stale_temporaries(const std::string& target);

enum class TemporaryKind { file, folder };

// A new temporary beside `target`, created and locked; removed with its
// owner unless published (or given up by release(), once renamed by the
// caller). Failures are FileAccessError naming `target`.
class Temporary {
public:
    explicit Temporary(const std::string& target, TemporaryKind kind = TemporaryKind::file);
    ~Temporary();
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    const std::string& path() const { return path_; }
    const std::string& target() const { return target_; }
    int descriptor() const { return descriptor_.get(); }

    // A file: writes all of `data` at the current offset.
    void write(const void* data, std::size_t size);
    // A file: synced, then renamed over the target; the lock is released.
    void sync();
    void publish();
    // The caller has moved the temporary itself (a folder swapped into
    // place): it is neither renamed nor removed any more.
    void release();
    // Removes it now, unless published or released. Never throws.
    void discard() noexcept;

private:
    std::string target_, path_;
    TemporaryKind kind_;
    Descriptor descriptor_;
    bool done_ = false;
};

// Replaces `target` by `data`: it holds its old content or the whole new one.
void write_file_atomically(const std::string& target, const void* data, std::size_t size);
inline void write_file_atomically(const std::string& target, const std::string& bytes) {
    write_file_atomically(target, bytes.data(), bytes.size());
}

// Makes the entries of the folder of `path` (a rename into it) durable.
void sync_folder_of(const std::string& path);
std::string folder_of(const std::string& path);

// ------------------------------------------------------------------ units

// A lock on a folder for a unit of several files in it (a checkpoint's
// three): exclusive while a writer publishes them, shared while a reader
// reads them, so a reader never sees half of a unit and two writers never
// mix theirs. Waits its turn. A folder that cannot be opened (missing) is
// not locked: the reads or writes that follow report it.
class FolderLock {
public:
    FolderLock(const std::string& folder, bool exclusive);
    ~FolderLock() = default;

private:
    Descriptor descriptor_;
};

}  // namespace pyext
