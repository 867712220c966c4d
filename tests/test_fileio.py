"""c_save_file and c_load_file: round trips, paths, special files, and how a save
replaces a file as a whole (or writes it in place where it must)."""
import errno
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import zorv_cpp
from guard import SANITIZED

ALL_BYTES = bytes(range(256)) * 3 + b"\r\n\n\r\0\0"


@pytest.mark.parametrize("data", [b"", b"\0", b"abc", ALL_BYTES, os.urandom(1 << 20)])
def test_save_then_load_round_trip(tmp_path, data):
    p = tmp_path / "f.bin"
    assert zorv_cpp.c_save_file(str(p), data) is None
    assert p.read_bytes() == data
    got = zorv_cpp.c_load_file(str(p))
    assert type(got) is bytes and got == data


def test_save_truncates_longer_file(tmp_path):
    p = tmp_path / "f.bin"
    p.write_bytes(b"x" * 1000)
    zorv_cpp.c_save_file(str(p), b"short")
    assert p.read_bytes() == b"short"
    zorv_cpp.c_save_file(str(p), b"")
    assert p.read_bytes() == b""


def test_bytes_and_str_paths_name_the_same_file(tmp_path):
    p = tmp_path / "änder ü.bin"
    zorv_cpp.c_save_file(os.fsencode(p), b"via bytes")
    assert zorv_cpp.c_load_file(str(p)) == b"via bytes"
    zorv_cpp.c_save_file(str(p), b"via str")
    assert zorv_cpp.c_load_file(os.fsencode(p)) == b"via str"
    assert zorv_cpp.c_load_file(bytearray(os.fsencode(p))) == b"via str"


def test_bytes_subclass_is_accepted(tmp_path):
    class B(bytes):
        pass
    p = tmp_path / "f.bin"
    zorv_cpp.c_save_file(str(p), B(b"sub"))
    assert p.read_bytes() == b"sub"


@pytest.mark.parametrize("func, args, msg", [
    (zorv_cpp.c_load_file, lambda d: (str(d / "missing"),), "Could not open file for reading."),
    (zorv_cpp.c_load_file, lambda d: (str(d),), "Could not open file for reading."),
    (zorv_cpp.c_save_file, lambda d: (str(d / "no" / "such" / "dir"), b"x"), "Could not open file for writing."),
    (zorv_cpp.c_save_file, lambda d: (str(d), b"x"), "Could not open file for writing."),
])
def test_open_failures(tmp_path, func, args, msg):
    with pytest.raises(RuntimeError) as e:
        func(*args(tmp_path))
    assert str(e.value) == msg
    assert not (tmp_path / "no").exists()


def test_load_of_unseekable_file_is_refused(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # a writer, so opening for reading does not block
    try:
        with pytest.raises(RuntimeError, match="^Could not open file for reading.$"):
            zorv_cpp.c_load_file(str(fifo))
    finally:
        os.close(fd)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_write_failure_is_reported():
    with pytest.raises(RuntimeError) as e:
        zorv_cpp.c_save_file("/dev/full", b"x" * 100)
    assert str(e.value) == "File write error."


@pytest.mark.parametrize("path", ["a\0b", b"a\0b", "\0"])
def test_embedded_null_byte_is_refused(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    for call in (lambda: zorv_cpp.c_save_file(path, b"data"), lambda: zorv_cpp.c_load_file(path)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "embedded null byte"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("func, args", [
    (zorv_cpp.c_save_file, ("p", bytearray(b"x"))),
    (zorv_cpp.c_save_file, ("p", memoryview(b"x"))),
    (zorv_cpp.c_save_file, ("p", "text")),
    (zorv_cpp.c_save_file, (1, b"x")),
    (zorv_cpp.c_load_file, (None,)),
    (zorv_cpp.c_load_file, ("\udcff",)),  # cannot be encoded to UTF-8
])
def test_argument_types(tmp_path, monkeypatch, func, args):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        func(*args)
    assert os.listdir(tmp_path) == []


# Targets that are not regular files, and calls that must return at once.

def run_child(code, *args, timeout=120, **kw):
    """Runs `code` in a fresh interpreter with `args` in sys.argv[1:]: a call that
    hangs there fails the test after the timeout instead of stopping the run."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, **kw)


CALL_IN_CHILD = """
    import sys, zorv_cpp
    p = sys.argv[1]
    try:
        {call}
        print("returned")
    except RuntimeError as e:
        print(e)
"""


@pytest.mark.parametrize("call, msg", [
    ("zorv_cpp.c_load_file(p)", "Could not open file for reading."),
    ("zorv_cpp.c_save_file(p, b'x')", "Could not open file for writing."),
])
def test_fifo_without_other_end_fails_at_once(tmp_path, call, msg):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    r = run_child(CALL_IN_CHILD.format(call=call), fifo)
    assert (r.returncode, r.stdout, r.stderr) == (0, msg + "\n", "")
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and os.listdir(tmp_path) == ["fifo"]


COPY_STDIN = "import shutil, sys; shutil.copyfileobj(sys.stdin.buffer, sys.stdout.buffer)"


@pytest.mark.parametrize("data", [b"", b"through the pipe", os.urandom(1 << 20)])  # 1 MiB: many pipe buffers
def test_save_to_fifo_with_a_reader(tmp_path, data):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # the reading end, opened without waiting for a writer
    os.set_blocking(fd, True)
    with open(tmp_path / "out", "wb") as sink:
        reader = subprocess.Popen([sys.executable, "-c", COPY_STDIN], stdin=fd, stdout=sink)
    os.close(fd)
    try:
        zorv_cpp.c_save_file(str(fifo), data)
    finally:
        reader.wait(timeout=120)
    assert (tmp_path / "out").read_bytes() == data
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


@pytest.mark.parametrize("dev", ["/dev/null", "/dev/zero", "/dev/urandom", "/dev/full"])
def test_load_of_device_is_refused(dev):
    if not os.path.exists(dev):
        pytest.skip(f"needs {dev}")
    with pytest.raises(RuntimeError) as e:
        zorv_cpp.c_load_file(dev)
    assert str(e.value) == "Could not open file for reading."


@pytest.mark.parametrize("dev", ["/dev/null", "/dev/zero"])
def test_save_to_device_writes_through_it(dev):
    if not os.path.exists(dev):
        pytest.skip(f"needs {dev}")
    before = os.stat(dev)
    assert zorv_cpp.c_save_file(dev, b"x" * 100_000) is None
    after = os.stat(dev)  # still the device, not a file put in its place
    assert stat.S_ISCHR(after.st_mode) and (after.st_ino, after.st_rdev) == (before.st_ino, before.st_rdev)


def test_socket_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # a short relative name: socket paths are limited to 108 bytes
    with socket.socket(socket.AF_UNIX) as s:
        s.bind("sock")
        s.listen()
        for call, msg in [(lambda: zorv_cpp.c_load_file("sock"), "Could not open file for reading."),
                          (lambda: zorv_cpp.c_save_file("sock", b"x"), "Could not open file for writing.")]:
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == msg
        assert stat.S_ISSOCK(os.lstat("sock").st_mode) and os.listdir(".") == ["sock"]


# Replacing a regular file as a whole.

def test_replacing_makes_a_new_file_and_leaves_nothing_else(tmp_path):
    p = tmp_path / ("n" * 255)  # the longest name: the temporary name must still fit
    p.write_bytes(b"old content")
    ino = os.stat(p).st_ino
    zorv_cpp.c_save_file(str(p), b"new")
    assert p.read_bytes() == b"new" and os.stat(p).st_ino != ino  # renamed into place, not rewritten
    assert os.listdir(tmp_path) == [p.name]


def test_save_through_symlinks_replaces_the_file_they_name(tmp_path):
    real, links = tmp_path / "real", tmp_path / "links"
    real.mkdir()
    links.mkdir()
    target = real / "f.bin"
    target.write_bytes(b"old content")
    os.symlink("../real/f.bin", links / "a")  # relative, into another directory
    os.symlink(links / "a", links / "b")      # a chain of two
    for name, data in [("a", b"one"), ("b", b"two two")]:
        ino = os.stat(target).st_ino
        zorv_cpp.c_save_file(str(links / name), data)
        assert target.read_bytes() == data and os.stat(target).st_ino != ino
    assert os.readlink(links / "a") == "../real/f.bin" and os.readlink(links / "b") == str(links / "a")
    assert os.listdir(real) == ["f.bin"] and sorted(os.listdir(links)) == ["a", "b"]
    assert zorv_cpp.c_load_file(str(links / "b")) == b"two two"


def test_save_through_dangling_symlink_creates_the_file_it_names(tmp_path):
    os.symlink("made.bin", tmp_path / "link")
    zorv_cpp.c_save_file(str(tmp_path / "link"), b"new")
    assert os.readlink(tmp_path / "link") == "made.bin"
    assert (tmp_path / "made.bin").read_bytes() == b"new"
    assert sorted(os.listdir(tmp_path)) == ["link", "made.bin"]


@pytest.fixture
def umask():
    """Sets the process's umask for one test; restored afterwards."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o755, 0o700, 0o4750, 0o2711, 0o1777], ids=oct)
def test_replacing_keeps_permission_bits(tmp_path, umask, mode):
    umask(0o077)  # neither the umask nor the temporary file's mode may leak into the result
    p = tmp_path / "f.bin"
    p.write_bytes(b"old")
    os.chmod(p, mode)
    ino = os.stat(p).st_ino
    zorv_cpp.c_save_file(str(p), b"new content")
    st = os.stat(p)
    assert (stat.S_IMODE(st.st_mode), p.read_bytes()) == (mode, b"new content") and st.st_ino != ino


@pytest.mark.parametrize("mask", [0o022, 0o027, 0o002, 0o077, 0o000], ids=oct)
def test_new_file_gets_the_mode_of_a_plain_create(tmp_path, umask, mask):
    umask(mask)
    p = tmp_path / "f.bin"
    zorv_cpp.c_save_file(str(p), b"new")
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o666 & ~mask
    assert os.listdir(tmp_path) == ["f.bin"]


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file to another owner")
def test_replacing_keeps_owner_and_group(tmp_path):
    p = tmp_path / "f.bin"
    p.write_bytes(b"old")
    os.chown(p, 12345, 23456)
    os.chmod(p, 0o6750)  # after the chown, which clears these bits
    zorv_cpp.c_save_file(str(p), b"new")
    st = os.stat(p)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (12345, 23456, 0o6750)
    assert p.read_bytes() == b"new"


def test_file_with_other_names_is_written_in_place(tmp_path):
    p, q = tmp_path / "p", tmp_path / "q"
    p.write_bytes(b"old content")
    os.link(p, q)
    ino = os.stat(p).st_ino
    zorv_cpp.c_save_file(str(p), b"new")
    assert q.read_bytes() == b"new" and os.stat(p).st_ino == ino and os.stat(p).st_nlink == 2
    assert sorted(os.listdir(tmp_path)) == ["p", "q"]


# Root writes anywhere, whatever the permission bits say, gives files to any
# owner and keeps set-id bits on a write; the child gives up those powers
# (capabilities: CHOWN 0, DAC_OVERRIDE 1, DAC_READ_SEARCH 2, FSETID 4) so that it
# meets the limits an ordinary user meets.
DROP_CAPS = """
    import ctypes, os, sys
    if os.geteuid() == 0:
        class Header(ctypes.Structure):
            _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
        class Data(ctypes.Structure):
            _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                        ("inheritable", ctypes.c_uint32)]
        libc = ctypes.CDLL(None, use_errno=True)
        h, d = Header(0x20080522, 0), (Data * 2)()
        if libc.capget(ctypes.byref(h), d) != 0:
            sys.exit(77)
        d[0].effective &= ~{caps}
        if libc.capset(ctypes.byref(h), d) != 0:
            sys.exit(77)
    import zorv_cpp
"""


def run_without_caps(caps, body, *args, why):
    """Runs `body` (indented as in DROP_CAPS) in a child that has given up the
    capabilities `caps`; skips the test where the child cannot give them up."""
    r = run_child(DROP_CAPS.format(caps=caps) + body, *args)
    if r.returncode == 77:
        pytest.skip(why)
    return r


def test_unwritable_directory_falls_back_to_writing_in_place(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    p = d / "f.bin"
    p.write_bytes(b"old content")
    ro = d / "ro.bin"
    ro.write_bytes(b"read-only")
    os.chmod(ro, 0o444)
    ino = os.stat(p).st_ino
    os.chmod(d, 0o555)
    try:
        r = run_without_caps(0b110, """
    zorv_cpp.c_save_file(sys.argv[1], b"new")
    try:
        zorv_cpp.c_save_file(sys.argv[2], b"x")
    except RuntimeError as e:
        print(e)
""", p, ro, why="cannot drop the capabilities that let root write anywhere")
    finally:
        os.chmod(d, 0o755)
    assert (r.returncode, r.stdout, r.stderr) == (0, "Could not open file for writing.\n", "")
    assert p.read_bytes() == b"new" and os.stat(p).st_ino == ino  # the same file, rewritten
    assert ro.read_bytes() == b"read-only"
    assert sorted(os.listdir(d)) == ["f.bin", "ro.bin"]


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can make a writable file owned by another user")
def test_owner_that_cannot_be_kept_falls_back_to_writing_in_place(tmp_path):
    p = tmp_path / "f.bin"
    p.write_bytes(b"old content")
    os.chown(p, 12345, 23456)
    os.chmod(p, 0o666)
    ino = os.stat(p).st_ino
    r = run_without_caps(0b1, """
    zorv_cpp.c_save_file(sys.argv[1], b"new")
""", p, why="cannot drop the capability to change owners")
    assert (r.returncode, r.stderr) == (0, "")
    st = os.stat(p)
    assert (st.st_ino, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (ino, 12345, 23456, 0o666)
    assert p.read_bytes() == b"new" and os.listdir(tmp_path) == ["f.bin"]


def in_mount_namespace(script, *args):
    """Runs the shell `script` (with `args` as $1...) in a private mount namespace
    (as root, or as root of a new user namespace); None where none can be made."""
    if shutil.which("unshare") is None:
        return None
    flags = "-m" if os.geteuid() == 0 else "-rm"
    r = subprocess.run(["unshare", flags, "sh", "-c", script, "sh", *map(str, args)],
                       capture_output=True, text=True, timeout=120)
    return None if r.returncode == 77 or (r.returncode == 1 and not r.stdout) else r


def test_mount_point_that_cannot_be_renamed_over_is_written_in_place(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(b"old content")
    dst.write_bytes(b"covered")
    r = in_mount_namespace('mount --bind "$1" "$2" || exit 77; exec "$3" -c "$4" "$2"', src, dst, sys.executable,
                           "import sys, zorv_cpp; zorv_cpp.c_save_file(sys.argv[1], b'new'); print('saved')")
    if r is None:
        pytest.skip("cannot bind-mount a file here")
    assert (r.returncode, r.stdout, r.stderr) == (0, "saved\n", "")
    assert src.read_bytes() == b"new" and dst.read_bytes() == b"covered"
    assert sorted(os.listdir(tmp_path)) == ["dst", "src"]


# A write that fails part of the way: a file size limit in a child process stands
# in for a full disk (the write stops with EFBIG, as it stops with ENOSPC).
LIMITED_SAVE = """
    import resource, signal, sys, zorv_cpp
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = int(sys.argv[2])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        zorv_cpp.c_save_file(sys.argv[1], b"n" * int(sys.argv[3]))
        print("returned")
    except RuntimeError as e:
        print(e)
"""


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


# One call of a save fails: the failures that say no file may be made or renamed
# there (permissions, a read-only mount, a mount point, an owner that cannot be
# kept) write the file in place; any other failure leaves the old file exactly as
# it was and no file behind. `where` picks the call (temp: the new file).
FAULT = SHIM_PRELUDE + """
    p, name, where, err, every = sys.argv[1], sys.argv[2].encode(), sys.argv[3], int(sys.argv[4]), sys.argv[5]
    state = {"temp": None, "hit": False}

    def hook(call, when, fd, flags, path, path2, result):
        if call == b"open" and when == 1 and is_temp(flags):
            state["temp"] = result
        if when == 0 and call == name and (every == "every" or not state["hit"]):
            if eval(where, {"os": os, "is_temp": is_temp, "flags": flags, "fd": fd, "temp": state["temp"]}):
                state["hit"] = True
                return err

    print(save(p, b"new", hook))
"""
WRITE_ERROR, OPEN_ERROR = "File write error.", "Could not open file for writing."
TEMP, TEMP_FD = "is_temp(flags)", "fd == temp"
READABLE_DIR = "flags & os.O_DIRECTORY and not flags & os.O_PATH"

FAULTS = [
    ("open", TEMP, "EMFILE", WRITE_ERROR),
    ("open", TEMP, "ENFILE", WRITE_ERROR),
    ("open", TEMP, "ENOSPC", WRITE_ERROR),  # no free inodes
    ("open", TEMP, "EDQUOT", WRITE_ERROR),
    ("open", TEMP, "ENAMETOOLONG", WRITE_ERROR),
    ("open", TEMP, "EIO", WRITE_ERROR),
    ("open", TEMP, "EEXIST", "replaced"),  # a name taken: another one is drawn
    ("open", TEMP, "EACCES", "in place"),
    ("open", TEMP, "EPERM", "in place"),
    ("open", TEMP, "EROFS", "in place"),
    ("open", READABLE_DIR, "EACCES", "replaced"),  # a directory that may be searched, not read
    ("open every", "flags & os.O_DIRECTORY", "EMFILE", WRITE_ERROR),
    ("fchown", TEMP_FD, "EPERM", "in place"),
    ("fchown", TEMP_FD, "EIO", WRITE_ERROR),
    ("write", TEMP_FD, "ENOSPC", WRITE_ERROR),
    ("write", TEMP_FD, "EIO", WRITE_ERROR),
    ("fchmod", TEMP_FD, "EPERM", "in place"),
    ("fchmod", TEMP_FD, "EIO", WRITE_ERROR),
    ("fsync", TEMP_FD, "EIO", WRITE_ERROR),
    ("fsync", TEMP_FD, "EINVAL", "replaced"),  # nothing to flush
    ("close", TEMP_FD, "EIO", WRITE_ERROR),
    ("rename", "True", "EXDEV", "in place"),
    ("rename", "True", "EBUSY", "in place"),
    ("rename", "True", "EPERM", "in place"),
    ("rename", "True", "EACCES", "in place"),
    ("rename", "True", "EIO", WRITE_ERROR),
    ("rename", "True", "ENOSPC", WRITE_ERROR),
    ("rename", "True", "EMLINK", WRITE_ERROR),
]
NEW_FILE_FAULTS = [
    ("open", TEMP, "EMFILE", OPEN_ERROR),
    ("open", TEMP, "ENOSPC", OPEN_ERROR),
    ("open", TEMP, "EACCES", "created"),  # then made as a plain create makes it
    ("write", TEMP_FD, "ENOSPC", WRITE_ERROR),
    ("fsync", TEMP_FD, "EIO", WRITE_ERROR),
    ("rename", "True", "EIO", WRITE_ERROR),
    ("rename", "True", "EXDEV", "created"),
]


def fault_id(row):
    call, where, err, _ = row
    return f"{call} {'' if where in (TEMP, TEMP_FD, 'True') else 'dir '}{err}"


@pytest.mark.parametrize("target, call, where, err, outcome",
                         [pytest.param("existing", *row, id="existing: " + fault_id(row)) for row in FAULTS] +
                         [pytest.param("new", *row, id="new: " + fault_id(row)) for row in NEW_FILE_FAULTS])
def test_failed_call_of_a_save(tmp_path, shim, target, call, where, err, outcome):
    p = tmp_path / "f.bin"
    if target == "existing":
        p.write_bytes(b"old content")
        os.chmod(p, 0o640)
        if call == "fchown":  # kept only by a change of owner
            if os.geteuid() != 0:
                pytest.skip("only root can make a file owned by another user")
            os.chown(p, 12345, 23456)
            os.chmod(p, 0o640)
        before = os.stat(p)
    name, every = call.split(" ") if " " in call else (call, "once")
    r = run_child(FAULT, p, name, where, getattr(errno, err), every, env=shim)
    saved = outcome in ("replaced", "in place", "created")
    assert (r.returncode, r.stdout, r.stderr) == (0, ("returned" if saved else outcome) + "\n", "")
    assert os.listdir(tmp_path) == (["f.bin"] if saved or target == "existing" else [])
    if target == "existing":
        after = os.stat(p)
        assert p.read_bytes() == (b"new" if saved else b"old content")
        assert (after.st_ino == before.st_ino) == (outcome != "replaced")
        assert (stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid) == \
            (0o640, before.st_uid, before.st_gid)
        if not saved:
            assert after.st_mtime_ns == before.st_mtime_ns
    elif saved:
        assert p.read_bytes() == b"new"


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


def long_dir(root, length):
    """A directory under `root` whose path, followed by "/f.bin", is `length` bytes."""
    parts, left = [], length - len(str(root)) - len("/f.bin")
    while left > 0:
        n = min(200, left - 1) if left - 1 <= 200 or left - 201 > 1 else left - 3
        parts.append("d" * n)
        left -= n + 1
    d = root.joinpath(*parts)
    os.makedirs(d)
    assert len(str(d / "f.bin")) == length
    return d


@pytest.mark.parametrize("length", [4074, 4090, 4095])  # 4095: the longest path open() takes
@pytest.mark.parametrize("case", ["existing", "new", "failed write"])
def test_path_close_to_the_length_limit(tmp_path, length, case):
    d = long_dir(tmp_path, length)
    p = d / "f.bin"
    if case != "new":
        p.write_bytes(b"old content")
        ino = os.stat(p).st_ino
    if case == "failed write":
        r = run_child(LIMITED_SAVE, p, 64 << 10, 1 << 20)
        assert (r.returncode, r.stdout, r.stderr) == (0, "File write error.\n", "")
        assert p.read_bytes() == b"old content" and os.stat(p).st_ino == ino
    else:
        zorv_cpp.c_save_file(str(p), b"new")
        assert p.read_bytes() == b"new"
        if case == "existing":
            assert os.stat(p).st_ino != ino  # renamed into place, not rewritten
    assert os.listdir(d) == ["f.bin"]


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


@pytest.mark.parametrize("mode", [0o4755, 0o2755, 0o6755, 0o4700, 0o2750, 0o6711], ids=oct)
def test_owner_keeps_set_id_bits(tmp_path, umask, mode):
    """A write by a process without CAP_FSETID (any ordinary user) clears the
    set-user-ID and set-group-ID bits: the bits are set after the data."""
    umask(0o022)
    p = tmp_path / "f.bin"
    p.write_bytes(b"old")
    os.chmod(p, mode)
    ino = os.stat(p).st_ino
    r = run_without_caps(1 << 4, """
    zorv_cpp.c_save_file(sys.argv[1], b"new content")
    """, p, why="cannot drop the capability to keep set-id bits")
    assert (r.returncode, r.stderr) == (0, "")
    st = os.stat(p)
    assert (stat.S_IMODE(st.st_mode), p.read_bytes()) == (mode, b"new content") and st.st_ino != ino


def test_directory_that_cannot_be_read_still_gets_a_replacement(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    p = d / "f.bin"
    p.write_bytes(b"old content")
    ino = os.stat(p).st_ino
    os.chmod(d, 0o333)  # write and search, no read
    try:
        r = run_without_caps(0b110, """
    zorv_cpp.c_save_file(sys.argv[1], b"new")
    """, p, why="cannot drop the capabilities that let root read anywhere")
    finally:
        os.chmod(d, 0o755)
    assert (r.returncode, r.stderr) == (0, "")
    assert p.read_bytes() == b"new" and os.stat(p).st_ino != ino and os.listdir(d) == ["f.bin"]


# A path that reaches its file through a descriptor's link names the open file,
# not a place: it is written in place, as open(path, "wb") writes it, and the
# process's own descriptor still reaches the file afterwards.
THROUGH_DESCRIPTOR = """
    import os, sys, zorv_cpp
    template, out, fd = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if fd < 0:
        fd = os.open(out, os.O_WRONLY | os.O_APPEND)
    zorv_cpp.c_save_file(template.format(pid=os.getpid(), fd=fd), b"saved\\n")
    os.write(fd, b"after\\n")
"""


@pytest.mark.parametrize("template, fd", [
    ("/dev/stdout", 1), ("/dev/stderr", 2), ("/dev/fd/1", 1), ("/proc/self/fd/1", 1), ("/proc/{pid}/fd/2", 2),
    ("/dev/fd/{fd}", -1), ("/proc/self/fd/{fd}", -1), ("/proc/{pid}/fd/{fd}", -1),
])
def test_save_through_a_descriptor_link_writes_the_open_file(tmp_path, template, fd):
    if not os.path.exists(template.format(pid="self", fd=1)):
        pytest.skip(f"no {template} here")
    out = tmp_path / "out"
    out.write_bytes(b"before\n")
    ino = os.stat(out).st_ino
    with open(out, "ab") as f:
        streams = {1: {"stdout": f}, 2: {"stderr": f}}.get(fd, {})
        r = subprocess.run([sys.executable, "-c", textwrap.dedent(THROUGH_DESCRIPTOR), template, str(out), str(fd)],
                           timeout=120, **{"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **streams})
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == b"saved\nafter\n" and os.stat(out).st_ino == ino
    assert os.listdir(tmp_path) == ["out"]


@pytest.mark.skipif(not os.path.exists("/proc/self/comm"), reason="needs /proc")
def test_file_of_proc_is_written_in_place():
    r = run_child("""
    import zorv_cpp
    zorv_cpp.c_save_file("/proc/self/comm", b"zorv-saved")
    print(open("/proc/self/comm").read(), end="")
    """)
    assert (r.returncode, r.stdout, r.stderr) == (0, "zorv-saved\n", "")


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
