"""The sanitizer run really tests an instrumented module, and the normal run does not.

`make asan-test` builds the module with AddressSanitizer and UndefinedBehaviorSanitizer
into its own folder, puts that folder first on PYTHONPATH and names it in
ZORV_SANITIZED_BUILD; these checks then hold for the module that the suite imports.
"""
import os
import pathlib
import subprocess
import sys

import pytest
import zorv_cpp

BUILD = os.environ.get("ZORV_SANITIZED_BUILD")
sanitized = pytest.mark.skipif(not BUILD, reason="the sanitizer run sets ZORV_SANITIZED_BUILD")
normal = pytest.mark.skipif(bool(BUILD), reason="checks the normal build")


def undefined_symbols():
    out = subprocess.run(["nm", "-D", "--undefined-only", zorv_cpp.__file__],
                         check=True, capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


@sanitized
def test_the_imported_module_is_the_sanitizer_build():
    module = pathlib.Path(zorv_cpp.__file__).resolve()
    assert module.parent == pathlib.Path(BUILD).resolve()


@sanitized
def test_the_module_is_instrumented():
    syms = undefined_symbols()
    assert any(s.startswith("__asan_report_load") for s in syms)
    assert any(s.startswith("__asan_report_store") for s in syms)
    assert any(s.startswith("__ubsan_handle_") for s in syms)
    # -fno-sanitize-recover: every undefined-behaviour report ends the process
    assert all(s.endswith("_abort") for s in syms if s.startswith("__ubsan_handle_")
               and s != "__ubsan_handle_builtin_unreachable")


@sanitized
def test_the_process_runs_under_the_sanitizer_runtime():
    maps = pathlib.Path("/proc/self/maps").read_text()
    assert "libasan.so" in maps and "libubsan.so" in maps
    assert os.environ.get("PYTHONMALLOC") == "malloc"
    options = os.environ.get("ASAN_OPTIONS", "").split(":")
    assert "allocator_may_return_null=1" in options and "detect_leaks=0" in options


CONTROL = """
import ctypes, zorv_cpp
lib = ctypes.CDLL(zorv_cpp.__file__)
buf = ctypes.create_string_buffer(64)           # 5 pixels and 4 bytes of a sixth
lib.ycocg_forward_raw(buf, ctypes.c_size_t(6), ctypes.c_size_t(1))
print("not caught")
"""


@sanitized
def test_an_over_read_is_caught():
    """A known over-run of a heap block in an instrumented kernel ends the process with a report."""
    r = subprocess.run([sys.executable, "-c", CONTROL], capture_output=True, text=True, timeout=120)
    assert r.returncode != 0
    assert "not caught" not in r.stdout
    assert "ERROR: AddressSanitizer: heap-buffer-overflow" in r.stderr


@normal
def test_the_normal_build_is_not_instrumented():
    syms = undefined_symbols()
    assert not any(s.startswith(("__asan_", "__ubsan_")) for s in syms)
