"""Child processes for the tests of c_save_file and c_load_file (test_fileio.py,
test_save_safety.py): a fresh interpreter per risky call, one that has given up
root's powers or acts as another user, one in a private mount namespace, and one
whose file size is capped."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest


def run_child(code, *args, timeout=120, **kw):
    """Runs `code` in a fresh interpreter with `args` in sys.argv[1:]: a call that
    hangs there fails the test after the timeout instead of stopping the run."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, **kw)


@pytest.fixture
def umask():
    """Sets the process's umask for one test; restored afterwards."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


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


# An ordinary user: the child, started as root, takes the user id `uid`, the
# group id `gid` and the supplementary groups `groups` (all of root's powers go
# with the user id) before it saves anything.
AS_USER = """
    import os, sys
    import zorv_cpp
    try:
        os.setgroups({groups})
        os.setgid({gid})
        os.setuid({uid})
    except OSError:
        sys.exit(77)
"""


def run_as_user(uid, gid, groups, body, *args):
    """Runs `body` (indented as in AS_USER) as user `uid`; skips the test where
    the suite cannot act as another user."""
    if os.geteuid() != 0:
        pytest.skip("only root can act as another user")
    r = run_child(AS_USER.format(uid=uid, gid=gid, groups=list(groups)) + body, *args)
    if r.returncode == 77:
        pytest.skip("cannot take another user id here")
    return r


def in_mount_namespace(script, *args):
    """Runs the shell `script` (with `args` as $1...) in a private mount namespace
    (as root, or as root of a new user namespace); None where none can be made."""
    if shutil.which("unshare") is None:
        return None
    flags = "-m" if os.geteuid() == 0 else "-rm"
    r = subprocess.run(["unshare", flags, "sh", "-c", script, "sh", *map(str, args)],
                       capture_output=True, text=True, timeout=120)
    return None if r.returncode == 77 or (r.returncode == 1 and not r.stdout) else r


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
