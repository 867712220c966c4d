"""c_save_file against the same whole-file replacement written in Python (a new
file in the same directory, written, flushed with os.fsync, moved over the old
one with os.replace, the directory flushed), at 4 KiB, 1 MiB and 64 MiB. Each
call replaces the file the call before it wrote. The files live in a fresh
directory under tempfile.gettempdir() (TMPDIR chooses another one); the note
under the table names its file system, whose flushes set most of the time.
"""
import os
import shutil
import tempfile

import zorv_cpp

FUNCTIONS = ("c_save_file",)


def py_save(path, data):
    d, name = os.path.split(path)
    tmp = os.path.join(d, f".{name}.py.tmp")
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def file_system(path):
    """The type of the file system that holds `path`, from /proc/mounts."""
    best, kind = "", "unknown"
    try:
        with open("/proc/mounts") as f:
            for line in f:
                _, mnt, fstype = line.split()[:3]
                if (path == mnt or path.startswith(mnt.rstrip("/") + "/")) and len(mnt) > len(best):
                    best, kind = mnt, fstype
    except OSError:
        pass
    return kind


def rows(table, quick):
    if not table.wants("c_save_file"):
        return
    d = tempfile.mkdtemp(prefix="zorv-bench-")
    try:
        pz, pp = os.path.join(d, "zorv.bin"), os.path.join(d, "peer.bin")

        def read(p):
            with open(p, "rb") as f:
                return f.read()

        for label, size in [("4 KiB", 4 << 10), ("1 MiB", 1 << 20)] + ([] if quick else [("64 MiB", 64 << 20)]):
            data = os.urandom(size)
            table.add("c_save_file", label, lambda b: zorv_cpp.c_save_file(pz, b), lambda b: py_save(pp, b),
                      2 * size, peer_name="os.replace + fsync", setup=lambda data=data: (data,),
                      check=lambda zr, pr, za, pa, data=data: read(pz) == read(pp) == data)
        table.note(f"c_save_file: files in {d} ({file_system(os.path.realpath(d))}); every save flushes to disk.")
    finally:
        shutil.rmtree(d, ignore_errors=True)
