/* Preloaded (LD_PRELOAD) into a child interpreter by test_save_safety.py: the file
 * calls a save makes pass through here (and getrandom, which it makes through
 * syscall(2)), and a test's Python callback sees each one
 * before and after it runs. Before it, the callback can act (rename a directory,
 * plant a file) or make the call fail: a return value other than 0 is the errno
 * the call then fails with, without running. After it, the return value is
 * ignored. Calls the callback itself makes are not reported.
 *
 * callback(call, when, fd, flags, path, path2, result): `call` is the function's
 * name; `when` 0 before, 1 after; `fd` the descriptor written, flushed, closed or
 * changed (-1 for the calls that take a path); `flags` the open flags (the mode
 * for fchmod, the new owner for fchown, the flags of fstatat and getrandom); `path` and `path2` the names (null where
 * none); `result` the return value (after only).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*save_shim_hook)(const char *call, int when, int fd, long flags, const char *path,
                              const char *path2, long result);

static save_shim_hook hook;
static __thread int busy;

void save_shim_set_hook(save_shim_hook h) { hook = h; }

static int report(const char *call, int when, int fd, long flags, const char *path, const char *path2,
                  long result) {
    if (!hook || busy) return 0;
    const int saved = errno;
    busy = 1;
    const int r = hook(call, when, fd, flags, path, path2, result);
    busy = 0;
    errno = saved;
    return when == 0 ? r : 0;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* Every function below: report, then fail with the callback's errno or run the
 * real function and report its result. */
#define AROUND(call, fd, flags, path, path2, fail, expr)                    \
    do {                                                                    \
        const int e = report(call, 0, fd, flags, path, path2, 0);           \
        if (e) {                                                            \
            errno = e;                                                      \
            return fail;                                                    \
        }                                                                   \
        const __typeof__(expr) r = expr;                                    \
        const int keep = errno;                                             \
        report(call, 1, fd, flags, path, path2, (long)r);                   \
        errno = keep;                                                       \
        return r;                                                           \
    } while (0)

/* The mode argument of an open that creates a file, inside the variadic function. */
#define MODE_ARG(flags, mode)                                                     \
    mode_t mode = 0;                                                              \
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {                  \
        va_list ap;                                                               \
        va_start(ap, flags);                                                      \
        mode = (mode_t)va_arg(ap, int);                                           \
        va_end(ap);                                                               \
    }

int open(const char *path, int flags, ...) {
    MODE_ARG(flags, mode);
    AROUND("open", -1, flags, path, NULL, -1, REAL(open)(path, flags, mode));
}
int open64(const char *path, int flags, ...) {
    MODE_ARG(flags, mode);
    AROUND("open", -1, flags, path, NULL, -1, REAL(open64)(path, flags, mode));
}
int openat(int dir, const char *path, int flags, ...) {
    MODE_ARG(flags, mode);
    AROUND("open", -1, flags, path, NULL, -1, REAL(openat)(dir, path, flags, mode));
}
int openat64(int dir, const char *path, int flags, ...) {
    MODE_ARG(flags, mode);
    AROUND("open", -1, flags, path, NULL, -1, REAL(openat64)(dir, path, flags, mode));
}

ssize_t write(int fd, const void *buf, size_t n) { AROUND("write", fd, 0, NULL, NULL, -1, REAL(write)(fd, buf, n)); }
int fsync(int fd) { AROUND("fsync", fd, 0, NULL, NULL, -1, REAL(fsync)(fd)); }
int fdatasync(int fd) { AROUND("fdatasync", fd, 0, NULL, NULL, -1, REAL(fdatasync)(fd)); }
int close(int fd) { AROUND("close", fd, 0, NULL, NULL, -1, REAL(close)(fd)); }
int fchmod(int fd, mode_t mode) { AROUND("fchmod", fd, mode, NULL, NULL, -1, REAL(fchmod)(fd, mode)); }
int fchown(int fd, uid_t uid, gid_t gid) { AROUND("fchown", fd, uid, NULL, NULL, -1, REAL(fchown)(fd, uid, gid)); }
int rename(const char *from, const char *to) { AROUND("rename", -1, 0, from, to, -1, REAL(rename)(from, to)); }
int renameat(int d1, const char *from, int d2, const char *to) {
    AROUND("rename", -1, 0, from, to, -1, REAL(renameat)(d1, from, d2, to));
}
int renameat2(int d1, const char *from, int d2, const char *to, unsigned int fl) {
    AROUND("rename", -1, fl, from, to, -1, REAL(renameat2)(d1, from, d2, to, fl));
}
int unlink(const char *path) { AROUND("unlink", -1, 0, path, NULL, -1, REAL(unlink)(path)); }
int unlinkat(int dir, const char *path, int fl) {
    AROUND("unlink", -1, fl, path, NULL, -1, REAL(unlinkat)(dir, path, fl));
}
int fstatat(int dir, const char *path, struct stat *st, int fl) {
    AROUND("fstatat", -1, fl, path, NULL, -1, REAL(fstatat)(dir, path, st, fl));
}
int fstatat64(int dir, const char *path, struct stat64 *st, int fl) {
    AROUND("fstatat", -1, fl, path, NULL, -1, REAL(fstatat64)(dir, path, st, fl));
}

/* What a module built against a glibc older than 2.33 calls for fstatat (the
 * release wheel links against 2.17); newer ones keep these for such modules only,
 * as versioned symbols. */
typedef int (*fxstatat_fn)(int, int, const char *, void *, int);
static fxstatat_fn real_fxstatat(const char *name) {
    fxstatat_fn f = (fxstatat_fn)dlsym(RTLD_NEXT, name);
    return f ? f : (fxstatat_fn)dlvsym(RTLD_NEXT, name, "GLIBC_2.4");
}
int __fxstatat(int ver, int dir, const char *path, struct stat *st, int fl) {
    AROUND("fstatat", -1, fl, path, NULL, -1, real_fxstatat("__fxstatat")(ver, dir, path, st, fl));
}
int __fxstatat64(int ver, int dir, const char *path, struct stat64 *st, int fl) {
    AROUND("fstatat", -1, fl, path, NULL, -1, real_fxstatat("__fxstatat64")(ver, dir, path, st, fl));
}

/* Only getrandom is reported; every other system call passes straight through. */
long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_getrandom)
        AROUND("getrandom", -1, a[2], NULL, NULL, -1L, REAL(syscall)(number, a[0], a[1], a[2]));
    return REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
