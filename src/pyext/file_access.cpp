/*
 * Reads regular files whole, and writes files or folders under a temporary name before they take
 * their final one. A read opens without blocking, checks the kind on the open descriptor, then
 * loops over partial reads. A write goes to a locked Temporary beside the target, which publish
 * syncs and renames into place; unless publish or release has run, the destructor removes it. The
 * temporary's name carries its writer's pid, and the next write to the same target uses that pid
 * and the lock to clear leftovers of dead writers.
 */
#include "file_access.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pyext {

// The base class is built first, so the message reads the parameters before they are moved into
// the members. A non-empty found replaces the errno text, and callers then pass 0 as the number.
FileAccessError::FileAccessError(int error_number, std::string path, std::string found)
    : std::runtime_error(found.empty() ? path + ": " + std::strerror(error_number) : path + " is " + found),
      error_number(error_number),
      path(std::move(path)),
      found(std::move(found)) {}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// The descriptor held so far is closed first, which is why assigning an empty Descriptor is enough
// to close a file and give up its lock.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    return "neither a regular file nor a folder";
}

}  // namespace

OpenedFile open_regular_file(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before its kind could
    // be checked. O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        struct stat status;
        // A socket cannot be opened at all: say what it is, as for a FIFO.
        if (error == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
            throw FileAccessError(0, path, kind_of(status.st_mode));
        throw FileAccessError(error, path);
    }
    OpenedFile file;
    // Ownership passes on at once, so each throw below closes the descriptor.
    file.descriptor = Descriptor(fd);
    struct stat status;
    // Asking the descriptor rather than the path describes the very object that was opened, even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &status) != 0) throw FileAccessError(errno, path);
    // A read-only open of a folder succeeds, so the error that a later read would give is raised
    // here.
    if (S_ISDIR(status.st_mode)) throw FileAccessError(EISDIR, path);
    if (!S_ISREG(status.st_mode)) throw FileAccessError(0, path, kind_of(status.st_mode));
    // Reads block as usual from here on (a regular file never waits anyway).
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file.size = static_cast<std::uint64_t>(status.st_size);
    return file;
}

std::string read_opened_file(OpenedFile& file, const std::string& path) {
    // A file the kernel makes as it is read (/proc, /sys) shows the size 0:
    // it is read to its end, which it has.
    bool sized = file.size > 0;
    // A known size gets a buffer of exactly that length; otherwise it starts at 65536 bytes and
    // doubles to 131072, 262144 and so on whenever it is full.
    std::string content(sized ? file.size : 1 << 16, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == content.size()) {
            // A sized file is read no further than its size at the open, so bytes appended since
            // then are left out.
            if (sized) break;
            content.resize(2 * content.size());
        }
        ssize_t count = ::read(file.descriptor.get(), &content[done], content.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw FileAccessError(errno, path);
        if (count == 0) break;  // its end, or shrunk since the open
        done += static_cast<std::size_t>(count);
    }
    // Cuts off the unused tail, which remains after a file of unknown size or one that shrank.
    content.resize(done);
    return content;
}

std::string read_regular_file(const std::string& path) {
    OpenedFile file = open_regular_file(path);
    return read_opened_file(file, path);
}

// ------------------------------------------------------------------ naming

namespace {

// The limit applies to one path component, in bytes. The extra parts below add up to 33, so names
// of up to 222 bytes are used whole.
constexpr std::size_t kNameMax = 255;
// "." + "." + the largest pid + "-" + 16 hex digits + ".tmp"
constexpr std::size_t kTemporaryExtra = 2 + 10 + 1 + 16 + 4;
// A cut stem has at most 200 bytes plus "~" and 16 hex digits, 217 in all; with the 33 extra bytes
// that makes 250, within the limit.
constexpr std::size_t kStemBytes = 200;

// SHA-256 (FIPS 180-4), for the cut names' tails only.
std::array<std::uint8_t, 32> sha256(const std::string& message) {
    static const std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string padded = message;
    // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the length in bits as 8 big-endian
    // bytes. A name of 230 bytes becomes 231, then 248, then 256, which is four whole blocks.
    padded += static_cast<char>(0x80);
    while (padded.size() % 64 != 56) padded += '\0';
    std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
    for (int shift = 56; shift >= 0; shift -= 8) padded += static_cast<char>((bits >> shift) & 0xff);
    auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (std::size_t block = 0; block < padded.size(); block += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(padded.data() + block + 4 * i);
            w[i] = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
        }
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
    std::array<std::uint8_t, 32> digest;
    // Each word is written most significant byte first, with shifts 24, 16, 8 and 0, so the digest
    // does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    return digest;
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The result has two digits per byte: 8 bytes take two 32-bit words and give the 16 digits that
// temporary_owner checks for.
std::string random_hex(std::size_t bytes) {
    std::random_device entropy;
    std::string raw;
    while (raw.size() < bytes) {
        std::uint32_t word = entropy();
        raw.append(reinterpret_cast<const char*>(&word), std::min<std::size_t>(4, bytes - raw.size()));
    }
    return hex(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
}

// A path that ends in a slash gives an empty name, which Temporary refuses and
// remove_stale_temporaries ignores.
std::string base_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Digits only, no leading zero, at most `max_digits`: the number, else 0.
unsigned long long digits_value(const std::string& text, std::size_t max_digits = 20) {
    // Zero doubles as "not a number", which works for pids because no writer has pid 0. "4021"
    // gives 4021, while "04021" and "40x" give 0.
    if (text.empty() || text.size() > max_digits || text[0] == '0') return 0;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

bool all_of(const std::string& text, const char* allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

bool has_prefix(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }
bool has_suffix(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The process id that wrote `entry` as a temporary of the file `name`, in
// any of the namings this system has used; 0 when `entry` is no such one.
unsigned long long temporary_owner(const std::string& entry, const std::string& name) {
    // A match can lead to deletion, so each pattern checks every part of the entry and anything
    // that deviates falls through to 0.
    const char* hex_digits = "0123456789abcdef";
    // .<stem or name>.<pid>-<16 hex>.tmp
    for (const std::string& stem : {temporary_stem(name), name}) {
        std::string lead = "." + stem + ".";
        if (!has_prefix(entry, lead) || !has_suffix(entry, ".tmp")) continue;
        // For the name m.bin, the entry .m.bin.4021-0123456789abcdef.tmp leaves
        // 4021-0123456789abcdef: the dash is at 4, and 21 - 4 - 1 = 16 digits follow it.
        std::string rest = entry.substr(lead.size(), entry.size() - lead.size() - 4);
        std::size_t dash = rest.find('-');
        if (dash == std::string::npos || rest.size() - dash - 1 != 16 || !all_of(rest.substr(dash + 1), hex_digits))
            continue;
        if (unsigned long long pid = digits_value(rest.substr(0, dash), 10)) return pid;
    }
    // <name>.<pid>.<hex>.tmp, the earlier text writer's
    if (has_prefix(entry, name + ".") && has_suffix(entry, ".tmp")) {
        // The 5 covers the dot after the name and the .tmp ending, so m.bin.4021.7f.tmp leaves
        // 4021.7f.
        std::string rest = entry.substr(name.size() + 1, entry.size() - name.size() - 5);
        std::size_t dot = rest.find('.');
        if (dot != std::string::npos && all_of(rest.substr(dot + 1), hex_digits))
            if (unsigned long long pid = digits_value(rest.substr(0, dot), 10)) return pid;
    }
    // <name>.tmp-<pid>-<digits>, the earlier writer of corvane.nn's
    if (has_prefix(entry, name + ".tmp-")) {
        std::string rest = entry.substr(name.size() + 5);
        std::size_t dash = rest.find('-');
        if (dash != std::string::npos && all_of(rest.substr(dash + 1), "0123456789"))
            if (unsigned long long pid = digits_value(rest.substr(0, dash), 10)) return pid;
    }
    return 0;
}

bool process_exists(unsigned long long pid) {
    if (pid == static_cast<unsigned long long>(::getpid())) return true;  // a write under way on another thread
    // A larger value would change in the cast to pid_t, and kill gives negative numbers a
    // different meaning.
    if (pid > static_cast<unsigned long long>(INT_MAX)) return false;
    // Signal 0 delivers nothing and only tests for the process. A reused pid counts as alive,
    // which merely keeps a leftover longer.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;  // EPERM: another user's
}

}  // namespace

// The result depends on the name alone, so a later process computes the same stem and finds the
// leftovers. The hash tail keeps long names apart that share their first 200 bytes.
std::string temporary_stem(const std::string& name) {
    if (name.size() + kTemporaryExtra <= kNameMax) return name;
    std::size_t cut = kStemBytes;
    // Whole characters only: never end inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut) + "~" + hex(sha256(name).data(), 8);
}

// "a.bin" gives ".", "/a.bin" gives "/" and "/data/a.bin" gives "/data".
std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Cleanup is best effort: whatever cannot be opened, examined or locked is skipped, and no failure
// is reported. An entry goes only if its name matches, its writer is gone and its lock is free.
void remove_stale_temporaries(const std::string& target) {
    std::string folder = folder_of(target), name = base_name(target);
    if (name.empty()) return;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;  // the write itself reports what is wrong
    int folder_fd = ::dirfd(listing);
    while (dirent* entry = ::readdir(listing)) {
        unsigned long long owner = temporary_owner(entry->d_name, name);
        if (owner == 0 || process_exists(owner)) continue;
        // O_NOFOLLOW makes a symbolic link fail to open, so it is skipped rather than followed.
        // The descriptor closes at the end of each round, after the removal, and the lock goes
        // with it.
        Descriptor held(::openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status;
        if (!held || ::fstat(held.get(), &status) != 0) continue;
        bool folder_entry = S_ISDIR(status.st_mode);
        if (!S_ISREG(status.st_mode) && !folder_entry) continue;
        if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer not visible here still at work
        if (folder_entry) {
            std::error_code ignored;
            std::filesystem::remove_all(joined(folder, entry->d_name), ignored);
        } else {
            ::unlinkat(folder_fd, entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

// The temporary lies in the target's own folder because rename cannot cross file systems. For
// /data/m.bin and pid 4021 the path is /data/.m.bin.4021-, 16 random digits and .tmp.
std::string temporary_path(const std::string& target) {
    return joined(folder_of(target), "." + temporary_stem(base_name(target)) + "." + std::to_string(::getpid()) +
                                         "-" + random_hex(8) + ".tmp");
}

Temporary::Temporary(const std::string& target, TemporaryKind kind) : target_(target), kind_(kind) {
    std::string name = base_name(target);
    // These names stand for a folder itself, so nothing could be renamed onto them.
    if (name.empty() || name == "." || name == "..") throw FileAccessError(EISDIR, target);
    remove_stale_temporaries(target);
    path_ = temporary_path(target);
    if (kind == TemporaryKind::file) {
        // O_EXCL: never written through a file or link already there.
        descriptor_ = Descriptor(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!descriptor_) throw FileAccessError(errno, target);
    } else {
        // mkdir fails on an existing name, which gives folders the same exclusive creation that
        // O_EXCL gives files.
        if (::mkdir(path_.c_str(), 0777) != 0) throw FileAccessError(errno, target);
        descriptor_ = Descriptor(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!descriptor_) {
            // rmdir may overwrite errno, so the cause is saved first. Errors name the target, the
            // path the caller knows.
            int error = errno;
            ::rmdir(path_.c_str());
            throw FileAccessError(error, target);
        }
    }
    // The lock tells a cleaner that cannot see this pid, such as one in another pid namespace,
    // that the writer is still at work.
    if (::flock(descriptor_.get(), LOCK_EX) != 0) {
        int error = errno;
        // The destructor does not run when a constructor throws, so the new entry must be removed
        // here.
        discard();
        throw FileAccessError(error, target);
    }
}

Temporary::~Temporary() { discard(); }

// A single call may accept only part of the data, so the loop continues from the first unwritten
// byte; a size of 0 writes nothing.
void Temporary::write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    for (std::size_t written = 0; written < size;) {
        ssize_t count = ::write(descriptor_.get(), bytes + written, size - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw FileAccessError(errno, target_);
        written += static_cast<std::size_t>(count);
    }
}

void Temporary::sync() {
    if (::fsync(descriptor_.get()) != 0) throw FileAccessError(errno, target_);
}

void Temporary::publish() {
    // The sync comes before the rename so that a crash cannot leave the final name on a file whose
    // data never reached the disk. If either step throws, done_ is still false and the destructor
    // removes the temporary.
    sync();
    if (std::rename(path_.c_str(), target_.c_str()) != 0) throw FileAccessError(errno, target_);
    done_ = true;
    descriptor_ = Descriptor();  // the lock goes once the name is gone
}

// Ends ownership without a sync, rename or removal: the entry stays on disk, and the destructor
// then leaves it alone.
void Temporary::release() {
    done_ = true;
    descriptor_ = Descriptor();
}

void Temporary::discard() noexcept {
    if (done_) return;
    // Set before the removal, so later calls, including the destructor's, do nothing.
    done_ = true;
    if (kind_ == TemporaryKind::file) {
        ::unlink(path_.c_str());
    } else {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Closed last, so the lock is held until the removal has been attempted.
    descriptor_ = Descriptor();
}

void write_file_atomically(const std::string& target, const void* data, std::size_t size) {
    // If a step up to the rename throws, the destructor removes the temporary and the target keeps
    // its former content.
    Temporary temporary(target);
    temporary.write(data, size);
    temporary.publish();
    // The rename is an entry in the folder, so the folder needs its own sync before the new name
    // is sure to survive a crash.
    sync_folder_of(target);
}

void sync_folder_of(const std::string& path) {
    Descriptor folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems cannot sync a folder; the rename has happened.
    if (folder) ::fsync(folder.get());
}

FolderLock::FolderLock(const std::string& folder, bool exclusive)
    : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // A folder that cannot be opened leaves the object without a lock and raises nothing.
    if (!descriptor_) return;
    // Waits until the lock is granted. An interrupting signal restarts the wait, while any other
    // error ends it without the lock.
    while (::flock(descriptor_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
}

}  // namespace pyext
