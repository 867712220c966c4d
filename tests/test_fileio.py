"""c_save_file and c_load_file: what they do. Round trips, messages, paths and
links, special files, the attributes a replaced file keeps, and the targets that
are written in place. How a save holds up when the environment fails or races it
is in test_save_safety.py."""
import os
import pathlib
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

import zorv_cpp
from save_helpers import LIMITED_SAVE, in_mount_namespace, run_as_user, run_child, run_without_caps, umask  # noqa: F401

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


# A file directly under "/": the directory that holds it is "/" itself. A root
# child chrooted into a fresh folder saves there, so that no real file at the top
# of the machine is touched.
UNDER_ROOT = """
    import os, sys, zorv_cpp
    try:
        os.chroot(sys.argv[1])
    except PermissionError:
        sys.exit(77)
    os.chdir("/")
    zorv_cpp.c_save_file("/f", b"new file")
    out = [zorv_cpp.c_load_file("/f")]
    ino = os.stat("/f").st_ino
    zorv_cpp.c_save_file("/f", b"replaced")
    out += [zorv_cpp.c_load_file("/f"), os.stat("/f").st_ino != ino]
    os.symlink("/f", "/link")
    zorv_cpp.c_save_file("/link", b"through a link")
    os.symlink("/g", "/dangling")
    zorv_cpp.c_save_file("/dangling", b"made through a link")
    out += [zorv_cpp.c_load_file("/link"), zorv_cpp.c_load_file("/g")]
    print(out)
"""


def test_file_directly_under_the_root_directory(tmp_path):
    r = run_child(UNDER_ROOT, tmp_path)
    if r.returncode == 77 and os.geteuid() != 0 and shutil.which("unshare"):  # root of a user namespace
        r = subprocess.run(["unshare", "-r", sys.executable, "-c", textwrap.dedent(UNDER_ROOT), str(tmp_path)],
                           capture_output=True, text=True, timeout=120)
    if r.returncode in (77, 1) and not r.stdout and "Traceback" not in r.stderr:
        pytest.skip("cannot chroot here")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == str([b"new file", b"replaced", True, b"through a link", b"made through a link"]) + "\n"
    assert sorted(os.listdir(tmp_path)) == ["dangling", "f", "g", "link"]
    assert (os.readlink(tmp_path / "link"), os.readlink(tmp_path / "dangling")) == ("/f", "/g")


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


@pytest.fixture
def shared_dir():
    """A fresh directory that every user may enter (the test's own folder is
    root's alone), removed afterwards."""
    d = tempfile.mkdtemp(prefix="zorv-save-")
    os.chmod(d, 0o755)
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


# The set-group-ID bit as an ordinary user (uid 65534) sees it, on a file it owns
# in a set-group-ID directory of group 12345. A caller in that group keeps the
# bit; for one outside it, the kernel drops it without an error when the new file
# is given the old mode, and the save still succeeds, as open(path, "wb") would.
# A file written in place (it has another name) loses both bits on the write, in
# the group or not, as the kernel clears them for a writer without CAP_FSETID.
USER, GROUP = 65534, 12345


@pytest.mark.parametrize("mode", [0o2755, 0o6755, 0o2750], ids=oct)
@pytest.mark.parametrize("case, groups, kept", [
    ("in the group", [GROUP], lambda m: m),
    ("outside the group", [], lambda m: m & ~stat.S_ISGID),
    ("in the group, written in place", [GROUP], lambda m: m & ~(stat.S_ISUID | stat.S_ISGID)),
])
def test_set_group_id_bit_as_an_ordinary_user(shared_dir, mode, case, groups, kept):
    d = shared_dir / "d"
    d.mkdir()
    os.chown(d, 0, GROUP)
    os.chmod(d, 0o2777)
    p = d / "f.bin"
    p.write_bytes(b"old content")
    os.chown(p, USER, GROUP)
    os.chmod(p, mode)  # after the chown, which clears these bits
    if "in place" in case:
        os.link(p, d / "link")
    ino = os.stat(p).st_ino
    r = run_as_user(USER, USER, groups, """
    zorv_cpp.c_save_file(sys.argv[1], b"new content")
    print("returned")
    """, p)
    assert (r.returncode, r.stdout, r.stderr) == (0, "returned\n", "")
    st = os.stat(p)
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (kept(mode), USER, GROUP)
    assert p.read_bytes() == b"new content" and (st.st_ino == ino) == ("in place" in case)
    assert sorted(os.listdir(d)) == (["f.bin", "link"] if "in place" in case else ["f.bin"])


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
