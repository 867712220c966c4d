// Whole-file load and the save that replaces a file by a new one and a rename, with its in-place fallback.
#include "fileio.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <stdexcept>

namespace {

// The operating system takes zero-terminated names: an embedded zero byte would
// silently name a different, truncated path.
void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

[[noreturn]] void open_for_writing_failed() { throw std::runtime_error("Could not open file for writing."); }
[[noreturn]] void write_failed() { throw std::runtime_error("File write error."); }
[[noreturn]] void open_for_reading_failed() { throw std::runtime_error("Could not open file for reading."); }

// Owns a file descriptor and closes it when the scope ends.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Takes `f` in place of the descriptor held so far.
    void reset(int f) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    // Closes now; false if the close failed (a delayed write error shows here).
    bool close() {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

int open_at(int dir, const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::openat(dir, path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int open_file(const char* path, int flags, mode_t mode = 0) { return open_at(AT_FDCWD, path, flags, mode); }

// At most 1 GiB per call: one call may transfer less than asked (the kernel stops
// near 2 GiB), so both loops resume after short transfers and interruptions.
constexpr size_t max_chunk = size_t(1) << 30;

bool write_all(int fd, const std::string& data) {
    const char* p = data.data();
    size_t n = data.size();
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n < max_chunk ? n : max_chunk);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// The target was opened non-blocking so that a FIFO without a reader is refused at
// once; once open, writes wait for the reader as they would without the flag.
bool make_blocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && ((fl & O_NONBLOCK) == 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0);
}

// Writes `data` over the open target: a regular file is truncated first, so a
// failure part of the way leaves a shorter file.
void write_in_place(Fd& f, const std::string& data) {
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !make_blocking(f.fd)) write_failed();
    if (S_ISREG(st.st_mode) && ftruncate(f.fd, 0) != 0) write_failed();
    if (!write_all(f.fd, data) || !f.close()) write_failed();
}

// "a/b" -> "a", "b"; "b" -> ".", "b"; "/b" -> "/", "b". False where the last part
// is not a name a file can be renamed to ("", ".", "..", a trailing slash).
bool split_path(const std::string& path, std::string& dir, std::string& base) {
    const size_t s = path.rfind('/');
    base = s == std::string::npos ? path : path.substr(s + 1);
    if (base.empty() || base == "." || base == "..") return false;
    dir = s == std::string::npos ? "." : s == 0 ? "/" : path.substr(0, s);
    return true;
}

// The directory that holds a file, open, and the file's name in it. Every step of a
// replacement is taken relative to `dir`, so a directory of the path renamed or
// swapped for a link in between cannot send a step elsewhere.
struct Place {
    Fd dir{-1};
    bool readable = false;  // false: opened for lookups only (no read permission), so it cannot be flushed
    std::string base;
    struct stat st;  // what `base` names, where it exists (links not followed)
};

// Opens the directory `path` (relative to `at`) for reading, so that it can be
// flushed, or else for lookups only: write and search permission are all that
// making a file in it takes.
bool open_dir(int at, const std::string& path, Place& p) {
    int fd = open_at(at, path.c_str(), O_RDONLY | O_DIRECTORY);
    p.readable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = open_at(at, path.c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0) return false;
    p.dir.reset(fd);
    return true;
}

enum class Found { file, missing, proc, failed };

// Follows `path` to the directory that holds its file and the file's name there.
// The directory part is looked up once; a symbolic link in the last place is read
// and followed from the directory that holds it, up to 40 links (the kernel's own
// limit), so the links stay links and the file is replaced where it is. `proc`: the
// path passes through /proc, where a link (/dev/stdout, /dev/fd/N, /proc/PID/fd/N)
// names an open file rather than a place, and no file can be made.
Found locate(const std::string& path, Place& p) {
    std::string dir;
    if (!split_path(path, dir, p.base)) return Found::failed;
    for (int links = 0;; ++links) {
        struct statfs fs;
        if (!open_dir(links ? p.dir.fd : AT_FDCWD, dir, p) || fstatfs(p.dir.fd, &fs) != 0) return Found::failed;
        if (fs.f_type == PROC_SUPER_MAGIC) return Found::proc;
        if (fstatat(p.dir.fd, p.base.c_str(), &p.st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? Found::missing : Found::failed;
        if (!S_ISLNK(p.st.st_mode)) return Found::file;
        char target[PATH_MAX];  // a link holds less than PATH_MAX bytes
        const ssize_t k = links < 40 ? readlinkat(p.dir.fd, p.base.c_str(), target, sizeof target) : -1;
        if (k <= 0 || size_t(k) == sizeof target || !split_path(std::string(target, size_t(k)), dir, p.base))
            return Found::failed;
    }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True while the place's name still names the file `st`.
bool still_names(const Place& p, const struct stat& st) {
    struct stat now;
    return fstatat(p.dir.fd, p.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st);
}

// n random bytes from getrandom(2), called directly (glibc wraps it only from 2.25 on,
// and the release wheel links against 2.17), or from /dev/urandom where the call
// fails in any way (a kernel older than 3.17 has no such call; a sandbox may refuse
// it with any error). False where neither gives all n bytes.
bool random_bytes(unsigned char* r, size_t n) {
    ssize_t k;
    do k = syscall(SYS_getrandom, r, n, 0);
    while (k < 0 && errno == EINTR);
    if (k == ssize_t(n)) return true;
    Fd f(open_file("/dev/urandom", O_RDONLY));
    if (f.fd < 0) return false;
    do k = ::read(f.fd, r, n);
    while (k < 0 && errno == EINTR);
    return k == ssize_t(n);
}

// 64 bits for a name where no random bytes can be had: the process, a count of
// the names drawn so far in it, and the clock, mixed so that every bit depends on
// all three. Such a name can be guessed; O_EXCL still makes the file new.
uint64_t fallback_tag() {
    static std::atomic<uint64_t> drawn{0};
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = (uint64_t(uint32_t(getpid())) << 32) ^ (drawn.fetch_add(1) << 16) ^
                 (uint64_t(ts.tv_sec) * 1000000007u + uint64_t(ts.tv_nsec));
    x ^= x >> 30;  // the finaliser of splitmix64
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

// Creates a new file in `dir` named after `base` with 64 random bits, so that no
// other process can guess the name in advance; O_EXCL never opens an existing file
// or follows a link planted under that name, and a name already taken draws
// another, up to 16 times. The random bits only make the name hard to guess:
// where none can be had, the name comes from fallback_tag. -1 (errno set) where
// no file is made.
int make_temp(int dir, const std::string& base, mode_t mode, std::string& tmp) {
    static const char hex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char r[8];
        if (!random_bytes(r, sizeof r)) {
            const uint64_t t = fallback_tag();
            for (size_t i = 0; i < sizeof r; ++i) r[i] = static_cast<unsigned char>(t >> (8 * i));
        }
        std::string tag;
        for (unsigned char b : r) (tag += hex[b >> 4]) += hex[b & 15];
        // 255 bytes is the usual limit of one name: the base is cut to leave room.
        tmp = "." + base.substr(0, 200) + "." + tag + ".tmp";
        const int fd = open_at(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Failures that say no file may be made in this directory (its permissions, a
// read-only mount): the target is then written in place. Any other failure to make
// the new file is a failed save.
bool create_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Failures that say the new file may not be renamed over the target (a mount point,
// another user's file in a sticky directory, permissions): the target is then
// written in place. Any other failure of the rename is a failed save.
bool rename_refused(int err) { return create_refused(err) || err == EBUSY || err == EXDEV; }

// Gives the open file `fd` the permission bits of `old`, and checks what it got.
// The kernel drops the set-group-ID bit, without an error, where the caller is
// neither in the file's group nor privileged: `open(path, "wb")` loses it the same
// way, so that is taken. Any other difference, or EPERM, says the bits cannot be
// kept: false. Other failures throw "File write error.".
bool keep_mode(int fd, const struct stat& old) {
    const mode_t want = old.st_mode & 07777;
    if (fchmod(fd, want) != 0) {
        if (errno == EPERM) return false;
        write_failed();
    }
    struct stat now;
    if (fstat(fd, &now) != 0) write_failed();
    const mode_t got = now.st_mode & 07777;
    return got == want || got == (want & ~mode_t(S_ISGID));
}

// Writes `data` to a new file in the place's directory, flushes it to disk and
// renames it over the place's name. `old` holds the attributes to keep, or is null
// for a new file (which then gets the mode a plain create gives: 0666 less the
// umask). False, with nothing changed, where this is refused here (see
// create_refused and rename_refused; also where the owner, the group or the
// permission bits cannot be kept). Any other failure throws, with the target
// untouched and the new file removed: "File write error.", or "Could not open
// file for writing." where a new file cannot be made.
bool write_and_rename(const Place& p, const struct stat* old, const std::string& data) {
    std::string tmp;
    Fd t(make_temp(p.dir.fd, p.base, old ? 0600 : 0666, tmp));
    if (t.fd < 0) {
        if (create_refused(errno)) return false;
        if (!old) open_for_writing_failed();
        write_failed();
    }
    struct Unlink {  // removes the new file on every exit before the rename
        int dir;
        const std::string* name;
        ~Unlink() {
            if (name) ::unlinkat(dir, name->c_str(), 0);
        }
    } guard{p.dir.fd, &tmp};
    struct stat st;
    if (fstat(t.fd, &st) != 0) write_failed();
    // The owner first (a change of owner clears the set-user-ID and set-group-ID
    // bits); another owner is not handed the file where the owner cannot be kept.
    if (old && (st.st_uid != old->st_uid || st.st_gid != old->st_gid) &&
        fchown(t.fd, old->st_uid, old->st_gid) != 0) {
        if (errno == EPERM) return false;
        write_failed();
    }
    if (!write_all(t.fd, data)) write_failed();
    // The permission bits after the data: a write by a process without CAP_FSETID
    // clears the set-user-ID and set-group-ID bits, and an owner may set them again.
    if (old && !keep_mode(t.fd, *old)) return false;
    // EINVAL: the file system has nothing to flush.
    if ((fsync(t.fd) != 0 && errno != EINVAL) || !t.close()) write_failed();
    if (::renameat(p.dir.fd, tmp.c_str(), p.dir.fd, p.base.c_str()) != 0) {
        if (rename_refused(errno)) return false;
        write_failed();
    }
    guard.name = nullptr;
    // The rename itself reaches the disk with the directory. It is done: a failure
    // here cannot bring the old content back and is not reported.
    if (p.readable) fsync(p.dir.fd);
    return true;
}

// How often a save starts over when the path stops naming the file it opened (a
// rename over it by another save in between). One pass takes a few system calls,
// so 16 lost in a row mean the path is being changed on purpose.
constexpr int max_passes = 16;

}  // namespace

void save_file(const std::string& path, const std::string& data) {
    check_path(path);
    for (int pass = 0; pass < max_passes; ++pass) {
        // Opened without creating or truncating: this checks that the target may be
        // written, and the non-blocking open refuses a FIFO without a reader (ENXIO)
        // or a socket instead of waiting.
        Fd f(open_file(path.c_str(), O_WRONLY | O_NONBLOCK));
        if (f.fd < 0 && errno != ENOENT) open_for_writing_failed();
        struct stat st;
        if (f.fd >= 0 && fstat(f.fd, &st) != 0) open_for_writing_failed();
        if (f.fd >= 0 && !S_ISREG(st.st_mode)) return write_in_place(f, data);  // a device, a FIFO
        Place p;
        const Found found = locate(path, p);
        if (found == Found::proc) {
            if (f.fd < 0) f.reset(open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666));
            if (f.fd < 0) open_for_writing_failed();
            return write_in_place(f, data);
        }
        if (f.fd < 0) {  // a new file
            if (found == Found::failed) open_for_writing_failed();
            if (found != Found::missing) continue;  // made in between: open it
            if (write_and_rename(p, nullptr, data)) return;
            Fd g(open_at(p.dir.fd, p.base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666));
            if (g.fd < 0) open_for_writing_failed();
            return write_in_place(g, data);
        }
        // The check: the place found holds the very file that was opened. Otherwise
        // the path has changed since (another save renamed its file over it): start
        // over, never writing into a file that the path no longer names.
        if (found != Found::file || !same_file(p.st, st)) continue;
        // A file with several names is written in place, so that all of them see
        // the new content.
        if (st.st_nlink == 1 && write_and_rename(p, &st, data)) return;
        if (!still_names(p, st)) continue;
        return write_in_place(f, data);
    }
    write_failed();
}

std::string load_file(const std::string& path) {
    check_path(path);
    // Regular files only. The path is looked at before it is opened, so a device is
    // never opened; what was opened is checked again, and the non-blocking open does
    // not wait for a writer if a FIFO took the file's place in between.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) open_for_reading_failed();
    Fd f(open_file(path.c_str(), O_RDONLY | O_NONBLOCK));
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) open_for_reading_failed();
    const size_t size = size_t(st.st_size);
    std::string buffer(size, '\0');
    for (size_t got = 0; got < size;) {
        const size_t n = size - got;
        const ssize_t k = ::read(f.fd, buffer.data() + got, n < max_chunk ? n : max_chunk);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) throw std::runtime_error("File read error.");  // an error, or the file shrank
        got += size_t(k);
    }
    return buffer;
}
