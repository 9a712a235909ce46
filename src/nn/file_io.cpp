#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace corvane_nn {

namespace py = pybind11;

namespace {

constexpr char kTemporaryMark[] = ".tmp-";

std::pair<std::string, std::string> directory_and_name(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The process that made `entry` as a temporary of the file `name`
// (`<name>.tmp-<pid>-<digits>`), or 0 when `entry` is no such temporary.
pid_t temporary_owner(const std::string& entry, const std::string& name) {
    std::string lead = name + kTemporaryMark;
    if (entry.compare(0, lead.size(), lead) != 0) return 0;
    const char* p = entry.c_str() + lead.size();
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(p, &end, 10);
    if (errno || end == p || *end != '-' || pid <= 0) return 0;
    const char* digits = end + 1;
    if (*digits == '\0') return 0;
    for (const char* q = digits; *q; ++q)
        if (*q < '0' || *q > '9') return 0;
    return static_cast<pid_t>(pid);
}

// Removes the temporaries of `path` that writers killed mid-save left
// behind. A temporary stays while its writer's process exists or while
// someone holds its lock: writers lock their temporary from creation to
// rename, and the lock covers writers whose process is not visible here.
void remove_stale_temporaries(const std::string& path) {
    auto [directory, name] = directory_and_name(path);
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return;  // the write itself reports what is wrong
    int dir_fd = ::dirfd(listing);
    while (dirent* entry = ::readdir(listing)) {
        pid_t owner = temporary_owner(entry->d_name, name);
        if (owner == 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir_fd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(listing);
}

void sync_directory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Some file systems cannot sync a directory; the rename has happened.
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string path_argument(py::handle value, const char* what) {
    if (!py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value) && !py::hasattr(value, "__fspath__"))
        throw py::type_error(std::string(what) + " must be a path (str, bytes or os.PathLike), not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
    std::string native = py::bytes(py::module_::import("os").attr("fsencode")(value));
    if (native.find('\0') != std::string::npos) throw py::value_error(std::string(what) + ": embedded null byte");
    return native;
}

py::str path_text(const std::string& path) {
    return py::module_::import("os").attr("fsdecode")(py::bytes(path));
}

std::string shown_path(const std::string& path) {
    return py::bytes(path).attr("decode")("utf-8", "backslashreplace").cast<std::string>();
}

std::string read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileIOError(errno, path);
    std::string content;
    char chunk[1 << 16];
    for (;;) {
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            int error = errno;
            ::close(fd);
            throw FileIOError(error, path);
        }
        if (count == 0) break;
        content.append(chunk, static_cast<size_t>(count));
    }
    ::close(fd);
    return content;
}

void write_file_atomically(const std::string& path, const void* data, std::size_t size) {
    remove_stale_temporaries(path);
    std::random_device entropy;
    std::string temporary = path + kTemporaryMark + std::to_string(::getpid()) + "-" +
                            std::to_string((static_cast<unsigned long long>(entropy()) << 32) | entropy());
    // O_EXCL: never write through a file or link that is already there.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw FileIOError(errno, path);
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw FileIOError(error, path);
    };
    if (::flock(fd, LOCK_EX) != 0) fail(errno);
    const char* bytes = static_cast<const char*>(data);
    for (size_t written = 0; written < size;) {
        ssize_t count = ::write(fd, bytes + written, size - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail(errno);
        written += static_cast<size_t>(count);
    }
    // On disk before the rename makes it visible under `path`.
    if (::fsync(fd) != 0) fail(errno);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
    ::close(fd);  // releases the lock; the name is already gone
    sync_directory(directory_and_name(path).first);
}

}  // namespace corvane_nn
