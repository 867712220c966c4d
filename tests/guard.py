"""Guard pages and crash isolation for tests of short and odd-sized arguments.

`guarded` copies values into a private anonymous mapping so that the array's last
byte lies right before a page mapped PROT_NONE (or, with at_start=True, its first
byte right after one). Any read or write past the array then faults at once, with
or without sanitizers. With readonly=True the array's own pages are mapped
read-only as well, so a write into an input faults too.

`run_in_child` makes the risky call in a forked child: a crash (a signal, or a
sanitizer report, which ends the process with a non-zero status) fails the one
test that made it instead of the whole run. The child's return value, or the
exception it raised, comes back to the parent.

`huge` makes arrays of 2^31 and more elements without the memory behind them, and
`answer` makes a call on them in a child whose address space is capped (see below).
"""
import builtins
import ctypes
import faulthandler
import mmap
import os
import pickle
import resource
import select
import signal
import time
import tracemalloc

import numpy as np
import pytest

PAGE = mmap.PAGESIZE
_PROT_NONE, _PROT_READ = 0, 1

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.mprotect.restype = ctypes.c_int


def _mprotect(addr, length, prot):
    if length and _libc.mprotect(addr, length, prot) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def guarded(values, dtype=None, *, readonly=False, at_start=False):
    """A copy of `values` (same shape and dtype) placed against a PROT_NONE page.

    The mapping is [guard][data pages][guard]; the array ends at the trailing guard
    (or starts right after the leading one). An empty array's data pointer is the
    first byte of a guard page, so even reading one element faults.
    """
    src = np.asarray(values, dtype=dtype)
    nbytes = src.nbytes
    data_pages = max(1, -(-nbytes // PAGE))
    mm = mmap.mmap(-1, (data_pages + 2) * PAGE, flags=mmap.MAP_PRIVATE,
                   prot=mmap.PROT_READ | mmap.PROT_WRITE)
    probe = ctypes.c_char.from_buffer(mm)
    base = ctypes.addressof(probe)
    del probe  # the mapping stays alive through the array's base
    offset = PAGE if at_start else (data_pages + 1) * PAGE - nbytes
    a = np.frombuffer(mm, dtype=src.dtype, count=src.size, offset=offset).reshape(src.shape)
    a[...] = src
    _mprotect(base, PAGE, _PROT_NONE)
    _mprotect(base + (data_pages + 1) * PAGE, PAGE, _PROT_NONE)
    if readonly:
        _mprotect(base + PAGE, data_pages * PAGE, _PROT_READ)
        a.flags.writeable = False
    return a


def _reraise(kind, name, message):
    if kind == "pickled":
        raise message
    exc = getattr(builtins, name, None)
    if isinstance(exc, type) and issubclass(exc, BaseException):
        raise exc(message)
    raise RuntimeError(f"{name}: {message}")


class Child:
    """fn(*args) running in a forked child process; `outcome()` waits for it.

    The outcome is ("ok", result), ("raise", (kind, name, exception or message)) or
    ("crash", description) for a child that died by a signal or exited without a
    result (a sanitizer report ends the process with status 1). The timeout only
    guards against a hang; it is not a measure of speed.
    """

    def __init__(self, fn, *args, quiet=False):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: never returns into the test runner
            status = 0
            try:
                os.close(r)
                if quiet:  # a crash that is expected: no traceback on the test's stderr
                    faulthandler.disable()
                    null = os.open(os.devnull, os.O_WRONLY)
                    os.dup2(null, 2)
                try:
                    payload = ("ok", fn(*args))
                except BaseException as e:  # every exception goes back to the parent
                    try:
                        pickle.dumps(e)
                        payload = ("raise", ("pickled", type(e).__name__, e))
                    except Exception:
                        payload = ("raise", ("named", type(e).__name__, str(e)))
                view = memoryview(pickle.dumps(payload))
                while view:
                    view = view[os.write(w, view):]
            except BaseException:
                status = 70
            finally:
                os._exit(status)
        os.close(w)
        self.pid, self.fd = pid, r

    def outcome(self, timeout=120.0):
        chunks = []
        deadline = time.monotonic() + timeout
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    os.kill(self.pid, signal.SIGKILL)
                    os.waitpid(self.pid, 0)
                    return "crash", f"no result within {timeout} s (killed)"
                ready, _, _ = select.select([self.fd], [], [], left)
                if ready:
                    chunk = os.read(self.fd, 1 << 16)
                    if not chunk:
                        break
                    chunks.append(chunk)
        finally:
            os.close(self.fd)
        _, status = os.waitpid(self.pid, 0)
        if os.WIFSIGNALED(status):
            return "crash", f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
        code = os.WEXITSTATUS(status)
        if code != 0 or not chunks:
            return "crash", (f"exited with status {code} and no result "
                             "(a sanitizer report, if any, is in the captured stderr)")
        return pickle.loads(b"".join(chunks))


def child_outcome(fn, *args, timeout=120.0, quiet=False):
    """Run fn(*args) in a forked child and tell how it ended (see Child)."""
    return Child(fn, *args, quiet=quiet).outcome(timeout)


def run_in_child(fn, *args, timeout=120.0):
    """fn(*args) in a forked child: its result, or the exception it raised, re-raised
    here. A child that crashes fails the calling test with the way it ended."""
    kind, value = child_outcome(fn, *args, timeout=timeout)
    if kind == "crash":
        pytest.fail(f"child process {value}")
    if kind == "raise":
        _reraise(*value)
    return value


# --- sizes without the memory behind them ------------------------------------------
# np.broadcast_to makes arrays of 2^31 and more elements that take no memory (every
# element is the same one). The functions that must refuse such sizes do so up front:
# in a child process whose address space is capped a little above what it already
# uses (so any large allocation fails there), with a small tracemalloc peak, and
# with the exception each function documents. Times are printed, not asserted.

SANITIZED = bool(os.environ.get("ZORV_SANITIZED_BUILD"))
HEADROOM = 512 << 20  # bytes of address space the call may add
PEAK = 16 << 20  # bytes of traced memory the call may reach


def huge(shape, dtype, value=0):
    """A read-only array of any shape over one element (all strides 0)."""
    return np.broadcast_to(np.array(value, dtype), shape)


def vm_size():
    """Bytes of address space this process maps."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def capped(fn, args):
    """fn(*args) under an address-space cap; returns (outcome, seconds, traced peak).
    The sanitizer reserves terabytes of shadow memory up front, so under it the cap is
    its own limit on a single allocation (max_allocation_size_mb, set by the run)."""
    if not SANITIZED:
        cap = vm_size() + HEADROOM
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    tracemalloc.start()
    t0 = time.perf_counter()
    try:
        outcome = ("ok", fn(*args))
    except Exception as e:  # the refusal is the outcome
        outcome = (type(e).__name__, str(e))
    seconds = time.perf_counter() - t0
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return outcome, seconds, peak


def answer(fn, *args):
    """fn(*args) in a capped child (see capped): ("ok", result) or (exception name,
    message); the traced peak must stay below PEAK."""
    outcome, seconds, peak = run_in_child(capped, fn, args)
    print(f"{getattr(fn, '__name__', fn)}: {outcome[0]} in {seconds * 1e3:.2f} ms, traced peak {peak} bytes")
    assert peak < PEAK
    return outcome
