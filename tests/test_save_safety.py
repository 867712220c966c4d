"""How c_save_file holds up against its environment: a write that fails part of
the way, full file systems, no free descriptors or inodes, a sandbox that refuses
getrandom, every call of a save failing in turn (tests/save_shim.c), readers and
other saves racing it, a process killed in the middle. Whatever happens, the old
file stays exactly as it was or the new content is there whole, and no temporary
file is left behind."""
import errno
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import zorv_cpp
from guard import SANITIZED
from save_helpers import LIMITED_SAVE, in_mount_namespace, run_child, umask  # noqa: F401

@pytest.mark.parametrize("size", [(64 << 10) + 1, 1 << 20])
@pytest.mark.parametrize("case", ["existing", "new", "symlink"])
def test_failed_write_keeps_the_old_file(tmp_path, umask, case, size):
    umask(0o022)
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    target = a / "f.bin"
    if case != "new":
        target.write_bytes(b"old content")
        os.chmod(target, 0o640)
    path = target
    if case == "symlink":
        path = b / "link"
        os.symlink(target, path)
    before = os.stat(target) if case != "new" else None
    r = run_child(LIMITED_SAVE, path, 64 << 10, size)
    assert (r.returncode, r.stdout, r.stderr) == (0, "File write error.\n", "")
    if case == "new":
        assert os.listdir(a) == []
    else:
        after = os.stat(target)
        assert target.read_bytes() == b"old content"
        assert (after.st_ino, after.st_mode, after.st_mtime_ns) == (before.st_ino, before.st_mode, before.st_mtime_ns)
        assert os.listdir(a) == ["f.bin"]
    assert os.listdir(b) == ([] if case != "symlink" else ["link"])


# A sandbox that refuses getrandom (tests/refuse_getrandom.c: a seccomp filter
# answers it with the errno given). The random bytes only make the temporary name
# hard to guess: the save still goes through a new file and a rename, so a write
# that fails part of the way (the file size capped at 100 bytes) keeps the old
# file exactly as it was, and a save that succeeds puts a new file in its place.
# The interpreter takes its hash seed from the environment, as it would stop at
# start-up where getrandom fails otherwise than with ENOSYS or EPERM.
@pytest.fixture(scope="session")
def refuse_getrandom(tmp_path_factory):
    """The launcher, built here with the system's C compiler; the test is skipped
    where it cannot be built or no seccomp filter can be installed."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the seccomp launcher")
    exe = tmp_path_factory.mktemp("seccomp") / "refuse_getrandom"
    src = os.path.join(os.path.dirname(__file__), "refuse_getrandom.c")
    r = subprocess.run([cc, "-O1", "-o", str(exe), src], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"the seccomp launcher does not build here: {r.stderr.strip()}")
    probe = subprocess.run([str(exe), sys.executable, "-c", "import os; os.getrandom(1)"],
                           env=dict(os.environ, GETRANDOM_ERRNO=str(errno.EPERM), PYTHONHASHSEED="0"),
                           capture_output=True, text=True, timeout=120)
    if probe.returncode == 77 or "PermissionError" not in probe.stderr:
        pytest.skip(f"no seccomp filter can be installed here: {probe.stderr.strip()}")
    return exe


OLD_CONTENT = b"precious old content " * 10
SANDBOXED_SAVE = """
    import os, resource, sys, zorv_cpp
    p = sys.argv[1]
    try:
        os.getrandom(8)
        print("getrandom works")
    except OSError as e:
        print("getrandom", e.errno)
    with open(p, "wb") as f:
        f.write(b"precious old content " * 10)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))
    try:
        zorv_cpp.c_save_file(p, b"N" * 1000)
        print("returned")
    except RuntimeError as e:
        print(e)
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    with open(p, "rb") as f:
        print(f.read() == b"precious old content " * 10, os.listdir(os.path.dirname(p)))
    ino = os.stat(p).st_ino
    zorv_cpp.c_save_file(p, b"N" * 1000)
    with open(p, "rb") as f:
        print(f.read() == b"N" * 1000, os.stat(p).st_ino != ino, os.listdir(os.path.dirname(p)))
"""


@pytest.mark.parametrize("err", ["EPERM", "EACCES", "ENOSYS", "EROFS", "EBUSY", "EXDEV", "EIO"])
def test_sandbox_that_refuses_getrandom_still_gets_a_new_file(tmp_path, refuse_getrandom, err):
    p = tmp_path / "f"
    r = subprocess.run([str(refuse_getrandom), sys.executable, "-c", textwrap.dedent(SANDBOXED_SAVE), str(p)],
                       env=dict(os.environ, GETRANDOM_ERRNO=str(getattr(errno, err)), PYTHONHASHSEED="0"),
                       capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (f"getrandom {getattr(errno, err)}\nFile write error.\nTrue ['f']\nTrue True ['f']\n")
    assert p.read_bytes() == b"N" * 1000


# A save on a small tmpfs of its own, over an 11-byte file: what it printed, and
# whether the old file and the free space are as they were.
SAVE_ON_TMPFS = """
    import os, sys, zorv_cpp
    p = os.path.join(sys.argv[1], "f.bin")
    with open(p, "wb") as f:
        f.write(b"old content")
    free = os.statvfs(sys.argv[1]).f_bfree
    try:
        zorv_cpp.c_save_file(p, os.urandom(int(sys.argv[2])))
        print("returned")
    except RuntimeError as e:
        print(e)
    with open(p, "rb") as f:
        print(f.read() == b"old content", os.listdir(sys.argv[1]))
    print(os.statvfs(sys.argv[1]).f_bfree == free)  # the partial temporary file's space is free again
"""


def save_on_tmpfs(tmp_path, options, size):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = in_mount_namespace(f'mount -t tmpfs -o {options} zorv "$1" || exit 77; exec "$2" -c "$3" "$1" "$4"',
                           mnt, sys.executable, textwrap.dedent(SAVE_ON_TMPFS), size)
    if r is None:
        pytest.skip("cannot mount a tmpfs here")
    return r


def test_full_tmpfs_keeps_the_old_file(tmp_path):
    """A real full file system where one can be mounted: a 256 KiB tmpfs."""
    r = save_on_tmpfs(tmp_path, "size=256k", 1 << 20)
    assert (r.returncode, r.stdout, r.stderr) == (0, "File write error.\nTrue ['f.bin']\nTrue\n", "")


READ_REPEATEDLY = """
    import os, sys
    p, ready, stop = sys.argv[1:]
    allowed = {b"a" * (256 << 10), b"b" * (64 << 10)}
    reads = bad = 0
    open(ready, "w").close()
    while not os.path.exists(stop):
        with open(p, "rb") as f:
            bad += f.read() not in allowed
        reads += 1
    print(reads, bad)
"""


@pytest.mark.serial
@pytest.mark.slow
def test_reader_sees_the_old_or_the_new_content_never_a_part(tmp_path):
    p, ready, stop = tmp_path / "f.bin", tmp_path / "ready", tmp_path / "stop"
    contents = [b"a" * (256 << 10), b"b" * (64 << 10)]
    p.write_bytes(contents[0])
    reader = subprocess.Popen([sys.executable, "-c", textwrap.dedent(READ_REPEATEDLY), str(p), str(ready), str(stop)],
                              stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not ready.exists() and reader.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        for i in range(400):
            zorv_cpp.c_save_file(str(p), contents[i % 2])
    finally:
        stop.touch()
        out, _ = reader.communicate(timeout=120)
    reads, bad = map(int, out.split())
    assert reader.returncode == 0 and reads > 0 and bad == 0


# The file calls of a save, seen and steered: tests/save_shim.c, preloaded into a
# child interpreter, hands every open, write, flush, close, rename and removal to
# a Python callback there, which can act before or after it or make it fail.

@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    """The environment that preloads the shim, built here with the system's C
    compiler; the test is skipped where it cannot be built or preloaded."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the shim")
    so = tmp_path_factory.mktemp("shim") / "save_shim.so"
    src = os.path.join(os.path.dirname(__file__), "save_shim.c")
    r = subprocess.run([cc, "-shared", "-fPIC", "-O1", "-U_FORTIFY_SOURCE", "-o", str(so), src, "-ldl"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"the shim does not build here: {r.stderr.strip()}")
    env = dict(os.environ, ZORV_SAVE_SHIM=str(so),
               LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(so)])))
    probe = run_child(SHIM_PRELUDE + """
    seen = []
    print(save(sys.argv[1], b"x", lambda call, *a: seen.append(call)), b"rename" in seen)
    """, so.parent / "probe", env=env)
    if probe.stdout != "returned True\n":
        pytest.skip(f"the shim cannot be preloaded here: {probe.stderr.strip()}")
    return env


SHIM_PRELUDE = """
    import ctypes, errno, os, sys, zorv_cpp
    _shim = ctypes.CDLL(os.environ["ZORV_SAVE_SHIM"])
    _HOOK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_long,
                             ctypes.c_char_p, ctypes.c_char_p, ctypes.c_long)

    def save(path, data, hook):
        '''c_save_file(path, data), every file call it makes handed to
        hook(call, when, fd, flags, path, path2, result) (see save_shim.c):
        "returned", or the message of the error it raised.'''
        cb = _HOOK(lambda *a: hook(*a) or 0)
        _shim.save_shim_set_hook(cb)
        try:
            zorv_cpp.c_save_file(path, data)
            return "returned"
        except RuntimeError as e:
            return str(e)
        finally:
            _shim.save_shim_set_hook(None)

    def is_temp(flags):
        return flags & (os.O_CREAT | os.O_EXCL) == os.O_CREAT | os.O_EXCL
"""


def tree(root):
    """Every file (its content and permission bits) and link (its target) under
    `root`, by relative path."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = os.readlink(full)
            else:
                with open(full, "rb") as f:
                    out[rel] = (f.read(), stat.S_IMODE(os.lstat(full).st_mode))
    return out


# The path changes under a running save: another save renames its file over the
# target, or a directory of the path is renamed or swapped for a link. The child
# holds the target it starts from open and reads it again at the end: a save
# never writes into a file the path no longer names, and every step of it stays
# in the directory that held the file it checked.
RACE = SHIM_PRELUDE + """
    root = sys.argv[1]
    p = os.path.join(root, "d", "f.bin")
    P = os.fsencode(p)
    held = os.open(p, os.O_RDONLY)
    state = {"n": 0}

    def once():
        state["n"] += 1
        return state["n"] == 1

    def plant():  # another save's file, renamed over the target
        state["n"] += 1
        q = os.path.join(root, "d", f"other{state['n']}")
        with open(q, "wb") as f:
            f.write(b"other")
        os.rename(q, p)

    def swap():  # the directory moved away and a link to another one in its place
        os.rename(os.path.join(root, "d"), os.path.join(root, "d2"))
        os.symlink("e", os.path.join(root, "d"))

    def opened_target(call, when, flags, path):
        return call == b"open" and when == 1 and path == P and flags & os.O_ACCMODE == os.O_WRONLY

    def hook(call, when, fd, flags, path, path2, result):
        {hook}

    print(save(p, b"new", hook))
    print(os.pread(held, 100, 0))
"""

OLD = (b"old", 0o640)
THEIRS = (b"theirs", 0o444)


@pytest.mark.parametrize("hook, out, after", [
    pytest.param("opened_target(call, when, flags, path) and once() and plant()",
                 "returned", {"d/f.bin": (b"new", 0o644), "e/f.bin": THEIRS}, id="renamed over after the open"),
    pytest.param("opened_target(call, when, flags, path) and once() and plant()",
                 "returned", {"d/f.bin": (b"new", 0o644), "d/link": OLD, "e/f.bin": THEIRS},
                 id="hard-linked target renamed over after the open"),
    pytest.param("opened_target(call, when, flags, path) and plant()",
                 "File write error.", {"d/f.bin": (b"other", 0o644), "e/f.bin": THEIRS},
                 id="renamed over after every open"),
    # The lookup found the file it opened, which is then written in place (it has
    # other names, or the rename is refused): the path is looked at once more just
    # before that write, and the save starts over where it names another file now.
    pytest.param("call == b'fstatat' and when == 1 and path == b'f.bin' and once() and plant()",
                 "returned", {"d/f.bin": (b"new", 0o644), "d/link": OLD, "e/f.bin": THEIRS},
                 id="hard-linked target renamed over after the lookup"),
    pytest.param("return errno.EXDEV if call == b'rename' and when == 0 and once() and not plant() else 0",
                 "returned", {"d/f.bin": (b"new", 0o644), "e/f.bin": THEIRS},
                 id="target renamed over while the rename is refused"),
    pytest.param("call == b'open' and when == 1 and is_temp(flags) and swap()",
                 "returned", {"d": "e", "d2/f.bin": (b"new", 0o640), "e/f.bin": THEIRS},
                 id="directory swapped for a link after the temporary file is made"),
    pytest.param("call == b'open' and when == 0 and is_temp(flags) and swap()",
                 "returned", {"d": "e", "d2/f.bin": (b"new", 0o640), "e/f.bin": THEIRS},
                 id="directory swapped for a link before the temporary file is made"),
    pytest.param("call == b'rename' and when == 0 and swap()",
                 "returned", {"d": "e", "d2/f.bin": (b"new", 0o640), "e/f.bin": THEIRS},
                 id="directory swapped for a link before the rename"),
    pytest.param("call == b'open' and when == 1 and is_temp(flags) and swap()\n"
                 "        if call == b'fsync' and when == 0: return errno.EIO",
                 "File write error.", {"d": "e", "d2/f.bin": OLD, "e/f.bin": THEIRS},
                 id="directory swapped for a link, then the flush fails"),
])
def test_save_stays_with_the_file_it_checked(tmp_path, shim, umask, hook, out, after):
    umask(0o022)
    (tmp_path / "d").mkdir()
    (tmp_path / "e").mkdir()
    (tmp_path / "d" / "f.bin").write_bytes(OLD[0])
    os.chmod(tmp_path / "d" / "f.bin", OLD[1])
    if "d/link" in after:
        os.link(tmp_path / "d" / "f.bin", tmp_path / "d" / "link")
    (tmp_path / "e" / "f.bin").write_bytes(THEIRS[0])
    os.chmod(tmp_path / "e" / "f.bin", THEIRS[1])
    r = run_child(RACE.replace("{hook}", hook), tmp_path, env=shim)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{out}\nb'old'\n", "")
    assert tree(tmp_path) == after


# Every call of a save failing in turn, with each error number it can give: the
# step's own (as its manual page lists them) and what a sandbox or a security
# module answers any call it refuses (EPERM, EACCES, ENOSYS). The fault hits the
# first matching call once (EINTR: the call is made again), and the random bytes
# fail on every call: a sandbox that refuses getrandom refuses it every time.
# "/dev/urandom unreadable": its open fails as well (EACCES), so that no random
# bytes can be had at all. The outcome follows the README: the refusals it lists
# write the file in place; any other failure leaves the old file exactly as it
# was, with "File write error." (or "Could not open file for writing." where the
# target cannot be opened or a new file cannot be made); a failure that a save
# gets past (the lookup starts over, an interrupted call is made again, the
# directory's flush is not reported) replaces the file whole.
TABLE = SHIM_PRELUDE + """
    p, step, err, times = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    P, base = os.fsencode(p), os.fsencode(os.path.basename(p))
    state = {"temp": None, "dir": None, "hits": 0, "renamed": False, "names": []}

    def matches(call, fd, flags, path):
        if step == "target open":
            return call == b"open" and path == P and not flags & os.O_CREAT
        if step.startswith("directory open"):
            return call == b"open" and flags & os.O_DIRECTORY and not flags & os.O_PATH
        if step == "check":
            return call == b"fstatat" and path == base
        if step.startswith("random bytes"):
            return call == b"getrandom" or ("urandom" in step and call == b"open" and path == b"/dev/urandom")
        if step == "create":
            return call == b"open" and is_temp(flags)
        if step == "directory fsync":
            return call == b"fsync" and fd == state["dir"]
        if step == "rename":
            return call == b"rename"
        return call == step.encode() and fd == state["temp"]  # fchown, write, fchmod, fsync, close

    def hook(call, when, fd, flags, path, path2, result):
        if when == 1:
            if call == b"open" and is_temp(flags) and result >= 0:
                state["temp"] = result
                state["names"].append(os.fsdecode(path))
            elif call == b"open" and flags & os.O_DIRECTORY and result >= 0:
                state["dir"] = result
            elif call == b"rename" and result == 0:
                state["renamed"] = True
        elif state["hits"] < times and matches(call, fd, flags, path):
            state["hits"] += 1
            return errno.EACCES if call == b"open" and path == b"/dev/urandom" else err

    print(save(p, b"new", hook))
    print(state["renamed"], state["hits"], state["names"])
"""
WRITE_ERROR, OPEN_ERROR = "File write error.", "Could not open file for writing."
SANDBOX = ("EPERM", "EACCES", "ENOSYS")
STEP_ERRORS = {
    "target open": ("EIO", "EMFILE", "ENFILE", "EINTR", "EROFS", "EBUSY", "ENAMETOOLONG"),
    "directory open": ("EIO", "EMFILE", "ENFILE", "EINTR", "ENAMETOOLONG"),
    "check": ("EIO", "ENAMETOOLONG"),
    "random bytes": ("EIO", "ENOSPC", "EDQUOT", "EMFILE", "ENFILE", "EINTR", "EROFS", "EBUSY", "EXDEV",
                     "ENAMETOOLONG"),
    "random bytes, /dev/urandom unreadable": ("EIO", "EINTR", "EROFS", "EBUSY", "EXDEV"),
    "create": ("EIO", "ENOSPC", "EDQUOT", "EMFILE", "ENFILE", "EINTR", "EROFS", "ENAMETOOLONG"),
    "fchown": ("EIO", "EDQUOT", "EROFS"),
    "write": ("EIO", "ENOSPC", "EDQUOT", "EINTR"),
    "fchmod": ("EIO", "EROFS"),
    "fsync": ("EIO", "ENOSPC", "EDQUOT", "EINTR", "EROFS"),
    "close": ("EIO", "ENOSPC", "EDQUOT", "EINTR"),
    "rename": ("EIO", "ENOSPC", "EDQUOT", "EROFS", "EBUSY", "EXDEV", "ENAMETOOLONG"),
    "directory fsync": ("EIO", "ENOSPC", "EDQUOT", "EINTR", "EROFS"),
}
EXISTING_ONLY = ("fchown", "fchmod")  # a new file keeps no owner or mode
CREATE_REFUSED = ("EACCES", "EPERM", "EROFS")  # no file may be made in this directory
RENAME_REFUSED = CREATE_REFUSED + ("EBUSY", "EXDEV")  # a mount point, a sticky directory


def table_outcome(target, step, err):
    """What the README says a save does when `step` fails with `err`: "replaced"
    (a new file renamed over the target), "in place", or the message."""
    new = target == "new"
    if err == "EINTR" and step not in ("fsync", "close", "directory fsync"):
        return "replaced"  # made again
    if step == "target open":
        return OPEN_ERROR
    if step in ("directory open", "check"):
        if step == "directory open" and err == "EACCES":
            return "replaced"  # opened for lookups only, and not flushed
        return OPEN_ERROR if new else "replaced"  # the lookup fails: an existing file's save starts over
    if step.startswith("random bytes") or step == "directory fsync":
        return "replaced"
    if step == "create":
        return "in place" if err in CREATE_REFUSED else OPEN_ERROR if new else WRITE_ERROR
    if step in EXISTING_ONLY:
        return "in place" if err == "EPERM" else WRITE_ERROR
    if step == "rename":
        return "in place" if err in RENAME_REFUSED else WRITE_ERROR
    return WRITE_ERROR  # write, fsync, close


EVERY = 1 << 30
TABLE_ROWS = [(target, step, err, EVERY if step.startswith("random bytes") and err != "EINTR" else 1,
               table_outcome(target, step, err))
              for target in ("existing", "new") for step, errs in STEP_ERRORS.items()
              if not (target == "new" and step in EXISTING_ONLY)
              for err in SANDBOX + errs]
# Failures beside the list above: a name already taken, a file system with
# nothing to flush, a directory full of links, and a lookup that fails on every
# pass (the save starts over a bounded number of times).
TABLE_ROWS += [
    ("existing", "create", "EEXIST", 1, "replaced"),  # another name is drawn
    ("existing", "fsync", "EINVAL", 1, "replaced"),
    ("existing", "rename", "EMLINK", 1, WRITE_ERROR),
    ("existing", "directory open, every time", "EMFILE", EVERY, WRITE_ERROR),
]
TEMP_NAME = re.compile(r"\.f\.bin\.[0-9a-f]{16}\.tmp")


@pytest.mark.parametrize("target, step, err, times, outcome",
                         [pytest.param(*row, id=f"{row[0]}: {row[1]} {row[2]}") for row in TABLE_ROWS])
def test_every_failing_step_of_a_save(tmp_path, shim, umask, target, step, err, times, outcome):
    umask(0o022)
    p = tmp_path / "f.bin"
    if target == "existing":
        p.write_bytes(b"old content")
        if step == "fchown":  # kept only by a change of owner
            if os.geteuid() != 0:
                pytest.skip("only root can make a file owned by another user")
            os.chown(p, 12345, 23456)
        os.chmod(p, 0o640)
        before = os.stat(p)
    r = run_child(TABLE, p, step, getattr(errno, err), times, env=shim)
    out, rest = r.stdout.split("\n", 1)
    renamed, hits, names = rest.split(" ", 2)
    saved = outcome in ("replaced", "in place")
    assert (r.returncode, out, r.stderr) == (0, "returned" if saved else outcome, "")
    assert int(hits) > 0 and renamed == str(outcome == "replaced")
    assert all(TEMP_NAME.fullmatch(n) for n in eval(names))
    assert os.listdir(tmp_path) == (["f.bin"] if saved or target == "existing" else [])
    if target == "existing":
        after = os.stat(p)
        assert p.read_bytes() == (b"new" if saved else b"old content")
        assert (after.st_ino == before.st_ino) == (outcome != "replaced")
        assert (stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid) == (0o640, before.st_uid, before.st_gid)
        if not saved:
            assert after.st_mtime_ns == before.st_mtime_ns
    elif saved:
        assert (p.read_bytes(), stat.S_IMODE(os.stat(p).st_mode)) == (b"new", 0o644)


# The permission bits are read back after the fchmod: where the new file did
# not get the old file's mode (other than the set-group-ID bit the kernel drops
# for a caller outside the group), the mode cannot be kept by a replacement, and
# the file is written in place, where its mode stays as it was.
MODE_NOT_KEPT = SHIM_PRELUDE + """
    def hook(call, when, fd, flags, path, path2, result):
        if call == b"fchmod" and when == 1:
            os.fchmod(fd, 0o600)  # as a file system that keeps modes of its own would

    print(save(sys.argv[1], b"new", hook))
"""


def test_mode_the_new_file_did_not_get_writes_in_place(tmp_path, shim):
    p = tmp_path / "f.bin"
    p.write_bytes(b"old content")
    os.chmod(p, 0o640)
    ino = os.stat(p).st_ino
    r = run_child(MODE_NOT_KEPT, p, env=shim)
    assert (r.returncode, r.stdout, r.stderr) == (0, "returned\n", "")
    st = os.stat(p)
    assert (p.read_bytes(), st.st_ino, stat.S_IMODE(st.st_mode)) == (b"new", ino, 0o640)
    assert os.listdir(tmp_path) == ["f.bin"]


# A file made at the path by someone else after the save found none there, before
# it looked the name up: the save starts over and finds that file, with other
# names and a mode of its own, and writes it in place, as it writes any file with
# other names; it is not replaced as a new file would be.
MADE_IN_BETWEEN = SHIM_PRELUDE + """
    d = sys.argv[1]
    p = os.path.join(d, "f.bin")
    P = os.fsencode(p)
    state = {"made": False}

    def hook(call, when, fd, flags, path, path2, result):
        if call == b"open" and when == 1 and path == P and result < 0 and not state["made"]:
            state["made"] = True
            fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, b"theirs")
            os.close(fd)
            os.link(p, os.path.join(d, "link"))

    print(save(p, b"new", hook), state["made"])
"""


def test_file_made_between_the_open_and_the_lookup_is_saved_as_found(tmp_path, shim, umask):
    umask(0o022)
    r = run_child(MADE_IN_BETWEEN, tmp_path, env=shim)
    assert (r.returncode, r.stdout, r.stderr) == (0, "returned True\n", "")
    assert tree(tmp_path) == {"f.bin": (b"new", 0o600), "link": (b"new", 0o600)}
    assert os.stat(tmp_path / "f.bin").st_ino == os.stat(tmp_path / "link").st_ino


# Where no random bytes can be had at all (getrandom refused and /dev/urandom
# unreadable, on every call), the temporary name comes from the process, a
# count and the clock: each name drawn after one already taken (EEXIST) is a new
# one, and a save that finds all 16 of its names taken fails with the old file
# kept, instead of trying forever.
NO_RANDOM_BYTES = SHIM_PRELUDE + """
    p, taken = sys.argv[1], int(sys.argv[2])
    names = []

    def hook(call, when, fd, flags, path, path2, result):
        if when == 0 and call == b"getrandom":
            return errno.EPERM
        if when == 0 and call == b"open" and path == b"/dev/urandom":
            return errno.EACCES
        if when == 0 and call == b"open" and is_temp(flags):
            names.append(os.fsdecode(path))
            if len(names) <= taken:
                return errno.EEXIST

    print(save(p, b"new", hook))
    print(names)
"""


@pytest.mark.parametrize("taken, out", [(0, "returned"), (3, "returned"), (15, "returned"), (16, WRITE_ERROR)])
def test_names_without_random_bytes(tmp_path, shim, taken, out):
    p = tmp_path / "f.bin"
    p.write_bytes(b"old content")
    r = run_child(NO_RANDOM_BYTES, p, taken, env=shim)
    said, names = r.stdout.split("\n", 1)
    names = eval(names)
    assert (r.returncode, said, r.stderr) == (0, out, "")
    assert len(names) == min(taken + 1, 16) and len(set(names)) == len(names)
    assert all(TEMP_NAME.fullmatch(n) for n in names)
    assert p.read_bytes() == (b"new" if out == "returned" else b"old content") and os.listdir(tmp_path) == ["f.bin"]


# The order in which a replacement reaches the disk: the new file's data is
# flushed (fsync or fdatasync) after its last write and before the rename, so that
# a crash right after the rename cannot leave the name on a file whose data never
# arrived; the directory is flushed after the rename, which makes it last.
LOG_CALLS = SHIM_PRELUDE + """
    seen = []

    def hook(call, when, fd, flags, path, path2, result):
        if when == 1:
            seen.append((call.decode(), fd, flags, path and os.path.basename(path).decode(), result))

    print(save(sys.argv[1], b"d" * int(sys.argv[2]), hook))
    print(seen)
"""


@pytest.mark.parametrize("size", [0, 1000, 3 << 20])
@pytest.mark.parametrize("target", ["existing", "new"])
def test_data_reaches_the_disk_before_the_rename(tmp_path, shim, target, size):
    p = tmp_path / "f.bin"
    if target == "existing":
        p.write_bytes(b"old content")
    r = run_child(LOG_CALLS, p, size, env=shim)
    out, calls = r.stdout.split("\n", 1)
    assert (r.returncode, out, r.stderr) == (0, "returned", "")
    temp, steps, live = None, [], {}  # live: what each open descriptor is
    for call, fd, flags, name, result in eval(calls):
        if call == "open" and result >= 0 and flags & (os.O_CREAT | os.O_EXCL) == os.O_CREAT | os.O_EXCL:
            assert temp is None
            temp, live[result] = name, "new file"
        elif call == "open" and result >= 0 and flags & os.O_DIRECTORY:
            live[result] = "directory"
        elif call == "rename" and name == temp and result == 0:
            steps.append("rename")
        elif fd in live and call in ("write", "fsync", "fdatasync", "close"):
            what = live.pop(fd) if call == "close" else live[fd]
            if what == "new file":
                steps.append(call)
            elif call != "close":
                steps.append("directory " + call)
    writes = steps.count("write")
    assert (writes > 0) == (size > 0) and steps[:writes] == ["write"] * writes
    assert steps[writes:] in (["fsync", "close", "rename", "directory fsync"],
                              ["fdatasync", "close", "rename", "directory fsync"])
    assert p.read_bytes() == b"d" * size and os.listdir(tmp_path) == ["f.bin"]


@pytest.mark.serial
def test_process_killed_mid_save_leaves_one_temporary_file(tmp_path, shim):
    p = tmp_path / "f.bin"
    p.write_bytes(b"old content")
    r = run_child(SHIM_PRELUDE + """
    import signal
    save(sys.argv[1], b"new", lambda call, when, *a: call == b"fsync" and os.kill(os.getpid(), signal.SIGKILL))
    """, p, env=shim)
    assert r.returncode == -signal.SIGKILL
    names = sorted(os.listdir(tmp_path))
    assert p.read_bytes() == b"old content" and len(names) == 2 and names[1] == "f.bin"
    assert re.fullmatch(r"\.f\.bin\.[0-9a-f]{16}\.tmp", names[0])


@pytest.mark.parametrize("spare, target, out", [
    (1, "existing", "File write error."),  # the target takes the last descriptor
    (2, "existing", "File write error."),  # the directory takes the last one
    (3, "existing", "returned"),
    (1, "new", "Could not open file for writing."),
    (2, "new", "returned"),
])
def test_descriptor_limit(tmp_path, spare, target, out):
    if SANITIZED and spare == 1:
        pytest.skip("the sanitizer's check of a thrown exception takes two descriptors of its own (a pipe)")
    p = tmp_path / "f.bin"
    if target == "existing":
        p.write_bytes(b"old content")
    r = run_child("""
    import os, resource, sys, zorv_cpp
    lowest = os.open(os.devnull, os.O_RDONLY)  # the lowest free descriptor
    os.close(lowest)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest + int(sys.argv[2]), hard))
    try:
        zorv_cpp.c_save_file(sys.argv[1], b"new")
        print("returned")
    except RuntimeError as e:
        print(e)
    """, p, spare)
    assert (r.returncode, r.stdout, r.stderr) == (0, out + "\n", "")
    if target == "existing":
        assert p.read_bytes() == (b"new" if out == "returned" else b"old content")
    assert os.listdir(tmp_path) == (["f.bin"] if target == "existing" or out == "returned" else [])


def test_no_free_inodes_keeps_the_old_file(tmp_path):
    """A tmpfs with room for its root and one file: the new file cannot be made."""
    r = save_on_tmpfs(tmp_path, "size=1m,nr_inodes=2", 3)
    assert (r.returncode, r.stdout, r.stderr) == (0, "File write error.\nTrue ['f.bin']\nTrue\n", "")


# Two processes save one path over and over while a third opens it, reads it and
# keeps the last files it opened, reading each again on every round: a replaced
# file never changes under the reader that holds it, every read is one whole save,
# and the path ends holding the last save of one of the two.
SAVER = """
    import os, sys, time, zorv_cpp
    p, ctl, me, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    open(os.path.join(ctl, f"ready{me}"), "w").close()
    while not os.path.exists(os.path.join(ctl, "go")):
        time.sleep(0.001)
    end, i = time.monotonic() + seconds, 0
    while time.monotonic() < end:
        i += 1
        head = b"%d:%d:" % (me, i)
        zorv_cpp.c_save_file(p, head + b"x" * ((16 << 10) * (1 + i % 4) - len(head)))
    print(i)
"""
HOLDING_READER = """
    import collections, os, sys, time, zorv_cpp
    p, ctl, me, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])

    def whole(b):
        me, i, rest = b.split(b":", 2)
        return len(b) == (16 << 10) * (1 + int(i) % 4) and rest.strip(b"x") == b""

    open(os.path.join(ctl, f"ready{me}"), "w").close()
    while not os.path.exists(os.path.join(ctl, "go")):
        time.sleep(0.001)
    held, opened, changed, broken, errors = collections.deque(), 0, 0, 0, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        fd = os.open(p, os.O_RDONLY)
        first = os.pread(fd, 1 << 20, 0)
        held.append((fd, first))
        opened += 1
        broken += not whole(first)
        try:
            broken += not whole(zorv_cpp.c_load_file(p))
        except RuntimeError:
            errors += 1
        for fd, seen in held:
            changed += os.pread(fd, 1 << 20, 0) != seen
        if len(held) > 16:
            os.close(held.popleft()[0])
    print(opened, changed, broken, errors)
"""


@pytest.mark.serial
def test_concurrent_saves_never_change_a_file_a_reader_holds(tmp_path):
    d, ctl = tmp_path / "d", tmp_path / "ctl"
    d.mkdir()
    ctl.mkdir()
    p = d / "f.bin"
    p.write_bytes(b"0:0:" + b"x" * ((16 << 10) - 4))
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), str(p), str(ctl), str(me), "1.5"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for me, code in [(1, SAVER), (2, SAVER), (3, HOLDING_READER)]]
    try:
        deadline = time.monotonic() + 120
        while len(os.listdir(ctl)) < 3 and all(q.poll() is None for q in procs) and time.monotonic() < deadline:
            time.sleep(0.01)
        (ctl / "go").touch()
        outs = [q.communicate(timeout=120) for q in procs]
    finally:
        for q in procs:
            q.kill()
    assert [(q.returncode, err) for q, (_, err) in zip(procs, outs)] == [(0, "")] * 3
    last1, last2 = (int(out) for out, _ in outs[:2])
    opened, changed, broken, errors = map(int, outs[2][0].split())
    assert opened > 0 and (changed, broken, errors) == (0, 0, 0)
    me, i, _ = p.read_bytes().split(b":", 2)
    assert (int(me), int(i)) in [(1, last1), (2, last2)]
    assert os.listdir(d) == ["f.bin"]
