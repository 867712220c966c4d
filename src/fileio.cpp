#include "fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    // Closes now; false if the close failed (a delayed write error shows here).
    bool close() {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

int open_file(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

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

// n random bytes from getrandom(2), called directly (glibc wraps it only from 2.25 on,
// and the release wheel links against 2.17), or from /dev/urandom on a kernel older
// than 3.17, which has no such call. The count read, or -1.
ssize_t random_bytes(unsigned char* r, size_t n) {
    ssize_t k;
    do k = syscall(SYS_getrandom, r, n, 0);
    while (k < 0 && errno == EINTR);
    if (k >= 0 || errno != ENOSYS) return k;
    Fd f(open_file("/dev/urandom", O_RDONLY));
    if (f.fd < 0) return -1;
    do k = ::read(f.fd, r, n);
    while (k < 0 && errno == EINTR);
    return k;
}

// Creates a new file in `dir` named after `base` with 64 random bits, so that no
// other process can guess the name in advance; O_EXCL never opens an existing file
// or follows a link planted under that name. -1 where no file can be made there.
int make_temp(const std::string& dir, const std::string& base, mode_t mode, std::string& tmp) {
    static const char hex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char r[8];
        if (random_bytes(r, sizeof r) != ssize_t(sizeof r)) return -1;
        std::string tag;
        for (unsigned char b : r) (tag += hex[b >> 4]) += hex[b & 15];
        // 255 bytes is the usual limit of one name: the base is cut to leave room.
        tmp = dir + "/." + base.substr(0, 200) + "." + tag + ".tmp";
        const int fd = open_file(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the new file the old one's owner, group and permission bits, the owner
// first (a change of owner clears the set-user-ID and set-group-ID bits). False
// where the owner or group cannot be kept: the old file is then written in place
// rather than handed to another owner.
bool keep_attributes(int fd, const struct stat& old) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    return fchmod(fd, old.st_mode & 07777) == 0;
}

// Writes `data` to a new file in `dir`, flushes it to disk and renames it to
// `target`. `old` holds the attributes to keep, or is null for a new file (which
// then gets the mode a plain create gives: 0666 less the umask). False, with
// nothing changed, where this cannot be done here; throws "File write error." with
// the target untouched and the new file removed where the write fails.
bool write_and_rename(const std::string& dir, const std::string& base, const std::string& target,
                      const struct stat* old, const std::string& data) {
    std::string tmp;
    Fd t(make_temp(dir, base, old ? 0600 : 0666, tmp));
    if (t.fd < 0) return false;
    struct Unlink {  // removes the new file on every exit before the rename
        const std::string* path;
        ~Unlink() {
            if (path) ::unlink(path->c_str());
        }
    } guard{&tmp};
    if (old && !keep_attributes(t.fd, *old)) return false;
    // EINVAL: the file system has nothing to flush.
    if (!write_all(t.fd, data) || (fsync(t.fd) != 0 && errno != EINVAL) || !t.close()) write_failed();
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        // A target that cannot be renamed over (a mount point, another user's file
        // in a sticky directory) is still written in place, as before; any other
        // failure is a failed write.
        if (errno == EBUSY || errno == EPERM || errno == EACCES || errno == EXDEV) return false;
        write_failed();
    }
    guard.path = nullptr;
    // The rename itself reaches the disk with the directory. It is done: a failure
    // here cannot bring the old content back and is not reported.
    Fd d(open_file(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (d.fd >= 0) fsync(d.fd);
    return true;
}

// An existing regular file `st`, open as the path names it: replaced through the
// directory of the file that the path's links end at, so the links stay links.
bool replace_existing(const std::string& path, const struct stat& st, const std::string& data) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return false;
    const std::string real(r);
    std::free(r);
    struct stat rs;
    std::string dir, base;
    if (stat(real.c_str(), &rs) != 0 || rs.st_dev != st.st_dev || rs.st_ino != st.st_ino ||
        !split_path(real, dir, base))
        return false;
    return write_and_rename(dir, base, real, &st, data);
}

}  // namespace

void save_file(const std::string& path, const std::string& data) {
    check_path(path);
    // Opened without creating or truncating: this checks that the target may be
    // written, and the non-blocking open refuses a FIFO without a reader (ENXIO) or
    // a socket instead of waiting.
    Fd f(open_file(path.c_str(), O_WRONLY | O_NONBLOCK));
    if (f.fd >= 0) {
        struct stat st;
        if (fstat(f.fd, &st) != 0) open_for_writing_failed();
        // A file with several names is written in place, so that all of them see
        // the new content.
        if (S_ISREG(st.st_mode) && st.st_nlink == 1 && replace_existing(path, st, data)) return;
        write_in_place(f, data);
        return;
    }
    if (errno != ENOENT) open_for_writing_failed();
    // A new file. A dangling link (lstat finds it) is left to the plain create,
    // which makes the file the link names.
    struct stat ls;
    std::string dir, base;
    if (lstat(path.c_str(), &ls) != 0 && errno == ENOENT && split_path(path, dir, base) &&
        write_and_rename(dir, base, path, nullptr, data))
        return;
    Fd g(open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666));
    if (g.fd < 0) open_for_writing_failed();
    write_in_place(g, data);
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
