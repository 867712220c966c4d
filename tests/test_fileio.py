import os

import pytest

import zorv_cpp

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
