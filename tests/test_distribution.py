"""What users install: the type stubs beside the module, and (in `make wheel-test`)
the repaired wheel and the sdist themselves.

The stub is read with `ast` and held against the signature lines that pybind11
generates at run time, and against what each function really changes in place.
`make wheel-test` runs the suite in a fresh environment holding only the wheel and
the test tools, and names the files it built in ZORV_WHEEL and ZORV_SDIST; the
checks of those files and of the imported module's origin run there only.
"""
import ast
import importlib.metadata
import os
import pathlib
import re
import sys
import tarfile
import zipfile

import numpy as np
import pytest

import registry
import zorv_cpp

ROOT = pathlib.Path(__file__).resolve().parent.parent
REPO_STUB = ROOT / "stubs" / "zorv_cpp-stubs" / "__init__.pyi"
STUB_FILE = "zorv_cpp-stubs/__init__.pyi"
WHEEL = os.environ.get("ZORV_WHEEL")
SDIST = os.environ.get("ZORV_SDIST")
in_wheel_test = pytest.mark.skipif(not WHEEL, reason="make wheel-test names the wheel in ZORV_WHEEL")
in_sdist_test = pytest.mark.skipif(not SDIST, reason="make wheel-test names the sdist in ZORV_SDIST")


def installed_stub():
    try:
        dist = importlib.metadata.distribution("zorv_cpp")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("zorv_cpp is not installed as a distribution here")
    path = pathlib.Path(dist.locate_file(STUB_FILE))
    assert STUB_FILE in {str(f) for f in dist.files or ()}, "the distribution does not install the stub"
    return path


@pytest.fixture(scope="module")
def stub():
    """{name: ast.FunctionDef} of the stub that type checkers see."""
    tree = ast.parse(installed_stub().read_text())
    return {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}


def test_the_installed_stub_is_the_one_in_the_tree():
    if not REPO_STUB.is_file():
        pytest.skip("no source tree beside the tests")
    assert installed_stub().read_text() == REPO_STUB.read_text()


def runtime_signature(name):
    """([parameter annotation, ...], result annotation) of pybind11's signature line, with
    the module prefixes shortened as the stub writes them."""
    line = getattr(zorv_cpp, name).__doc__.splitlines()[0]
    line = re.sub(r"\bnumpy\.typing\.|\btyping_extensions\.|\btyping\.", "", line).replace("numpy.", "np.")
    m = re.fullmatch(re.escape(name) + r"\((.*)\) -> (.*)", line)
    params = re.split(r", (?=arg\d+: )", m.group(1)) if m.group(1) else []
    return [p.split(": ", 1)[1] for p in params], m.group(2)


# What the stub writes for each kind of runtime parameter: converted arrays are
# ArrayLike, or NDArray of the same dtype where the caller's array is the target.
def stub_may_write(runtime):
    if m := re.fullmatch(r"Annotated\[ArrayLike, (np\.\w+)\]", runtime):
        return {"ArrayLike", f"NDArray[{m.group(1)}]", f"NDArray[{m.group(1)}] | bytearray"}
    return {
        "SupportsInt | SupportsIndex": {"SupportsIndex"},
        "Buffer": {"NDArray[np.float32]"},
        "bytes": {"bytes"},
        "str": {"str", "str | bytes"},
        "dict": {"dict[Any, Any]"},
    }[runtime]


def test_stub_names_are_the_module_functions_in_order(stub):
    assert list(stub) == [k for k in vars(zorv_cpp) if not k.startswith("__")]


@pytest.mark.parametrize("name", [k for k in vars(zorv_cpp) if not k.startswith("__")])
def test_stub_signature_agrees_with_the_module(stub, name):
    f = stub[name]
    params, result = runtime_signature(name)
    a = f.args
    assert not a.args and not a.kwonlyargs and a.vararg is None and a.kwarg is None, "positional-only"
    assert not a.defaults
    assert len(a.posonlyargs) == len(params)
    for p, runtime in zip(a.posonlyargs, params):
        assert ast.unparse(p.annotation) in stub_may_write(runtime), (p.arg, runtime)
    assert ast.unparse(f.returns) == result
    doc = ast.get_docstring(f)
    assert doc and len(doc.splitlines()) >= 2, "every function is documented"


def test_stub_types_as_ndarray_exactly_the_arrays_a_call_changes(stub, rng, tmp_path):
    # the registry's valid call of each function: its in-place targets start from values
    # that the call is certain to overwrite
    for f in registry.FUNCTIONS:
        name, args = f.name, f.example(rng, str(tmp_path))
        targets = {i for i, p in enumerate(stub[name].args.posonlyargs)
                   if ast.unparse(p.annotation).startswith("NDArray")}
        before = [a.copy() if isinstance(a, np.ndarray) else None for a in args]
        getattr(zorv_cpp, name)(*args)
        changed = {i for i, (a, b) in enumerate(zip(args, before))
                   if b is not None and not np.array_equal(a, b, equal_nan=True)}
        assert changed == targets == set(f.written), name


def test_the_typed_example_runs():
    """tests/typing/usage.py, which mypy --strict checks in make wheel-test, is also true at run time."""
    import runpy
    runpy.run_path(str(pathlib.Path(__file__).parent / "typing" / "usage.py"), run_name="__main__")


# --- the built files (make wheel-test) ----------------------------------------------

def wheel_files(path):
    with zipfile.ZipFile(path) as z:
        return [n for n in z.namelist() if not n.endswith("/")]  # auditwheel adds folder entries


@in_wheel_test
def test_the_module_is_the_one_installed_from_the_wheel():
    module = pathlib.Path(zorv_cpp.__file__).resolve()
    site = {pathlib.Path(p).resolve() for p in sys.path if p.endswith("site-packages")}
    assert module.parent in site
    assert pathlib.Path(sys.prefix).resolve() in module.parents
    assert pathlib.Path(sys.prefix).resolve() != (ROOT / ".venv").resolve()
    with zipfile.ZipFile(WHEEL) as z:
        packed = z.read(module.name)
    assert module.read_bytes() == packed


@in_wheel_test
def test_wheel_holds_the_module_the_stub_the_licence_and_its_metadata():
    name = pathlib.Path(WHEEL).name
    version = importlib.metadata.version("zorv_cpp")
    info = f"zorv_cpp-{version}.dist-info"
    assert name == f"zorv_cpp-{version}-cp310-cp310-manylinux_2_34_x86_64.whl"
    assert sorted(wheel_files(WHEEL)) == sorted([
        "zorv_cpp.cpython-310-x86_64-linux-gnu.so",
        STUB_FILE,
        f"{info}/METADATA", f"{info}/WHEEL", f"{info}/RECORD", f"{info}/licenses/LICENSE",
    ])
    with zipfile.ZipFile(WHEEL) as z:
        meta = z.read(f"{info}/METADATA").decode()
        assert "Tag: cp310-cp310-manylinux_2_34_x86_64" in z.read(f"{info}/WHEEL").decode()
        if (ROOT / "LICENSE").is_file():
            assert z.read(f"{info}/licenses/LICENSE") == (ROOT / "LICENSE").read_bytes()
    for line in ["License-Expression: MIT", "License-File: LICENSE", "Author: the zorv_cpp developers",
                 "Classifier: Programming Language :: Python :: 3.10", "Classifier: Programming Language :: C++",
                 "Classifier: Operating System :: POSIX :: Linux",
                 "Classifier: Topic :: Scientific/Engineering :: Image Processing", "Classifier: Typing :: Typed"]:
        assert line in meta.splitlines()
    assert re.search(r"^Keywords: .+", meta, re.M)


@in_sdist_test
def test_sdist_holds_what_a_build_needs_and_nothing_generated():
    with tarfile.open(SDIST) as t:
        members = [m.name for m in t.getmembers() if m.isfile()]
    top = {m.split("/", 1)[0] for m in members}
    assert len(top) == 1
    files = sorted(m.split("/", 1)[1] for m in members)
    tree = ["pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE"]
    for folder in ("src", "stubs"):
        tree += [str(p.relative_to(ROOT)) for p in (ROOT / folder).rglob("*")
                 if p.is_file() and "__pycache__" not in p.parts]
    assert files == sorted(tree + ["PKG-INFO"])  # enough for a build: the wheel was built from it
