"""Module-wide conventions: the function table, calling rules, conversions,
the version check at import and the native symbols the shared object exports."""
import ctypes
import glob
import importlib.machinery
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from zorv_dev import registry
import zorv_cpp

# Registration order and positional arity of the functions (the registry's).
FUNCTIONS = [(f.name, f.arity) for f in registry.FUNCTIONS]
NAMES = registry.NAMES


def test_module_holds_exactly_the_sixteen_functions_in_order():
    assert zorv_cpp.__doc__ is None
    public = [k for k in vars(zorv_cpp) if not k.startswith("__")]
    assert public == NAMES
    assert {k for k in vars(zorv_cpp) if k.startswith("__")} <= {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert all(callable(getattr(zorv_cpp, n)) for n in NAMES)


@pytest.mark.parametrize("name, arity", FUNCTIONS)
def test_signature_line_names_positional_args_only(name, arity):
    doc = getattr(zorv_cpp, name).__doc__
    assert doc.startswith(name + "(")
    assert re.findall(r"\barg\d+\b", doc.splitlines()[0]) == [f"arg{i}" for i in range(arity)]
    assert "\n\n" not in doc.strip()  # the signature line alone, no docstring


@pytest.mark.parametrize("name, arity", FUNCTIONS)
@pytest.mark.parametrize("call", ["too_few", "too_many", "keyword"])
def test_arity_and_keywords_are_type_errors(name, arity, call):
    f = getattr(zorv_cpp, name)
    args = [None] * arity
    with pytest.raises(TypeError, match="incompatible function arguments"):
        if call == "too_few":
            f(*args[:-1])
        elif call == "too_many":
            f(*args, None)
        else:
            f(*args[:-1], arg0=None)


# int parameters: exercised through the tile copy, whose fifth argument (tile_size)
# <= 0 copies nothing, so every accepted value is a no-op call.
def _tile_call(tile_size):
    grid = np.zeros((1, 16, 1, 16), np.float32)
    tile = np.zeros((1, 16, 1, 16), np.float32)
    return zorv_cpp.tile_copy(grid, tile, 0, 0, tile_size, 1, 1)


@pytest.mark.parametrize("value", [0, -1, True, False, np.int64(-5), np.int32(0), -2147483648,
                                   np.float32(-0.7)])
def test_int_accepts_integers_index_objects_and_numpy_float32(value):
    assert _tile_call(value) is None


@pytest.mark.parametrize("value", [0.0, 3.0, np.float64(1.0), 2147483648, -2147483649, 2**64, "1", None])
def test_int_refuses_floats_and_out_of_range(value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _tile_call(value)


def test_int_receives_value_of_index_objects():
    class Five:
        def __index__(self):
            return 5
    grid = np.arange(16 * 16 * 2, dtype=np.float32).reshape(1, 16, 2, 16)
    tile = np.zeros((1, 16, 1, 16), np.float32)
    zorv_cpp.tile_copy(grid, tile, 0, True, Five(), 1, 2)  # tx = True reads as 1
    assert np.array_equal(tile, grid[:, :, 1:2, :])


def test_dict_parameter_accepts_subclasses_only():
    import collections
    import types
    x = np.zeros((1, 16, 16), np.float32)
    assert isinstance(zorv_cpp.c_encode_lossy(x, 1, 5, "", collections.OrderedDict()), bytes)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zorv_cpp.c_encode_lossy(x, 1, 5, "", types.MappingProxyType({}))


@pytest.mark.parametrize("preset", ["Extreme", b"Extreme", bytearray(b"Extreme")])
def test_str_parameter_takes_str_bytes_and_bytearray(preset):
    x = np.zeros((1, 16, 16), np.float32)
    assert zorv_cpp.c_encode_lossy(x, 1, 5, preset, {}) == zorv_cpp.c_encode_lossy(x, 1, 5, "Extreme", {})


def test_bytes_parameter_refuses_bytearray_and_memoryview():
    for data in (bytearray(b"\x09"), memoryview(b"\x09")):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            zorv_cpp.c_decode_lossy(data, 0, 0, 0, {})


# Version check at import: the module refuses every interpreter but 3.10.
def _other_pythons():
    found = []
    for exe in sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))):
        v = subprocess.run([exe, "-c", "import sys; print(sys.version_info[:2] >= (3, 7), sys.version[:4])"],
                           capture_output=True, text=True)
        ok, ver = (v.stdout.split() + ["", ""])[:2]
        if ok == "True" and not ver.startswith("3.10"):
            found.append(exe)
    return found


LOAD = """
import importlib.machinery, importlib.util, sys
loader = importlib.machinery.ExtensionFileLoader("zorv_cpp", sys.argv[1])
spec = importlib.util.spec_from_file_location("zorv_cpp", sys.argv[1], loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as e:
    print("ImportError:" + str(e))
    print("VERSION:" + sys.version)
else:
    print("imported")
"""


@pytest.mark.parametrize("exe", _other_pythons() or [pytest.param(None, marks=pytest.mark.skip(
    reason="no other CPython on this machine"))])
def test_other_interpreters_are_refused(exe):
    out = subprocess.run([exe, "-c", LOAD, zorv_cpp.__file__], capture_output=True, text=True).stdout
    assert out.startswith("ImportError:"), out
    err, version = out[len("ImportError:"):].split("\nVERSION:")
    if "undefined symbol" in err:
        return  # the dynamic linker refuses it before the module's own check runs
    assert err == ("Python version mismatch: module was compiled for Python 3.10, "
                   f"but the interpreter version is incompatible: {version.rstrip(chr(10))}.")


def test_reimport_returns_the_cached_module():
    loader = importlib.machinery.ExtensionFileLoader("zorv_cpp", zorv_cpp.__file__)
    spec = importlib.util.spec_from_file_location("zorv_cpp", zorv_cpp.__file__, loader=loader)
    assert importlib.util.module_from_spec(spec) is zorv_cpp


def test_import_does_not_import_numpy():
    code = "import sys, zorv_cpp; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.path.dirname(zorv_cpp.__file__)})
    assert out.stdout.strip() == "False", out.stderr


# Native symbols.
C_KERNELS = ["ycocg_forward_raw", "ycocg_inverse_raw", "haar_2d_raw", "ihaar_2d_raw",
             "calculate_checksum_raw", "block_xor_raw"]
MANGLED = {
    "_Z24calculate_frame_diff_rawPKhS0_Pfm": "calculate_frame_diff_raw",
    "_Z24process_channel_to_bandsPKfiiR12ChannelBandsfff": "process_channel_to_bands",
}


def test_exported_symbols_are_exactly_the_kernels():
    out = subprocess.run(["nm", "-D", "--defined-only", zorv_cpp.__file__],
                         capture_output=True, text=True, check=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if line.split()[-2] in "TtWw"}
    assert defined == {"PyInit_zorv_cpp", *C_KERNELS, *MANGLED}
    demangled = subprocess.run(["c++filt", *MANGLED], capture_output=True, text=True).stdout.split("\n")
    assert [d.split("(")[0] for d in demangled[:2]] == list(MANGLED.values())


@pytest.fixture(scope="module")
def lib():
    return ctypes.CDLL(zorv_cpp.__file__)


@pytest.mark.parametrize("name", [
    "calculate_checksum_scalar", "block_xor_scalar", "calculate_frame_diff_raw", "calculate_checksum_strided",
    "select_best_filters_raw", "paeth_filter_raw", "tile_blocks_raw", "haar_level_raw", "ihaar_level_raw",
    "parse_header_raw",
    "_Z23select_best_filters_rawPKsS0_S0_S0_iiPh",
])
def test_internal_kernels_are_not_exported(lib, name):
    # Only the C kernels and the one mangled frame-difference symbol are visible.
    assert not hasattr(lib, name)
