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
import pickle
import re
import subprocess
import sys
import tarfile
import zipfile

import numpy as np
import pytest

from zorv_dev import registry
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
    assert name == f"zorv_cpp-{version}-cp310-cp310-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"
    assert sorted(wheel_files(WHEEL)) == sorted([
        "zorv_cpp.cpython-310-x86_64-linux-gnu.so",
        STUB_FILE,
        f"{info}/METADATA", f"{info}/WHEEL", f"{info}/RECORD", f"{info}/licenses/LICENSE",
    ])
    with zipfile.ZipFile(WHEEL) as z:
        meta = z.read(f"{info}/METADATA").decode()
        tags = [line for line in z.read(f"{info}/WHEEL").decode().splitlines() if line.startswith("Tag: ")]
        assert tags == ["Tag: cp310-cp310-manylinux_2_17_x86_64", "Tag: cp310-cp310-manylinux2014_x86_64"]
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


# --- code generation, in every build and in the wheel ----------------------------------

def elf_strings(path, section):
    """The strings of an ELF section, [] where the file has none."""
    out = subprocess.run(["readelf", "-p", section, str(path)], capture_output=True, text=True, check=True).stdout
    return [m.group(1) for m in re.finditer(r"^\s*\[\s*[0-9a-f]+\]\s\s(.*)$", out, re.M)]


# Options that would undo the bit-exact arithmetic, wherever they stand on a line (a
# later -ffast-math overrides an earlier -fno-fast-math).
INEXACT = ["-ffast-math", "-Ofast", "-funsafe-math-optimizations", "-fassociative-math", "-freciprocal-math",
           "-ffinite-math-only", "-fno-signed-zeros", "-fno-trapping-math", "-ffp-contract=fast", "-ffp-contract=on",
           "-fno-wrapv", "-fstrict-overflow"]


def test_every_object_of_the_module_was_compiled_for_exact_arithmetic():
    # Each object's options, as the compiler recorded them (.GCC.command.line): GCC writes
    # its own options, Zig the clang command it ran, CPU and target features included.
    lines = elf_strings(zorv_cpp.__file__, ".GCC.command.line")
    assert lines, "the module holds no recorded options"
    for line in lines:
        options = line.split()
        assert {"-fwrapv", "-ffp-contract=off", "-fno-fast-math"} <= set(options), line
        assert [o for o in options if o in INEXACT] == [], line
        if line.startswith("GNU C++"):
            assert [o for o in options if o.startswith("-march=")] == ["-march=x86-64"], line
        else:
            assert "-target-cpu -Xclang x86-64 " in line, line


# x86-64's baseline, the first level of its psABI: the integer instructions of the first
# 64-bit processors (CMOV, CMPXCHG8B), x87, MMX, SSE and SSE2. An instruction on an MMX or
# XMM register must be one of MMX, SSE or SSE2; any on a YMM, ZMM or mask register or with
# a VEX/EVEX form (v...) is AVX or later; the general-purpose and x87 instructions that
# came later are named below.
BASELINE_VECTOR = set("""
    addps addss andnps andps cmpps cmpss comiss cvtpi2ps cvtps2pi cvtsi2ss cvtss2si cvttps2pi cvttss2si
    divps divss ldmxcsr maxps maxss minps minss movaps movhlps movhps movlhps movlps movmskps movntps
    movss movups mulps mulss orps rcpps rcpss rsqrtps rsqrtss shufps sqrtps sqrtss stmxcsr subps subss
    ucomiss unpckhps unpcklps xorps
    pavgb pavgw pextrw pinsrw pmaxsw pmaxub pminsw pminub pmovmskb pmulhuw psadbw pshufw maskmovq movntq
    addpd addsd andnpd andpd cmppd cmpsd comisd cvtdq2pd cvtdq2ps cvtpd2dq cvtpd2pi cvtpd2ps cvtpi2pd
    cvtps2dq cvtps2pd cvtsd2si cvtsd2ss cvtsi2sd cvtss2sd cvttpd2dq cvttpd2pi cvttps2dq cvttsd2si divpd
    divsd maxpd maxsd minpd minsd movapd movhpd movlpd movmskpd movsd movupd mulpd mulsd orpd shufpd
    sqrtpd sqrtsd subpd subsd ucomisd unpckhpd unpcklpd xorpd
    movd movq movdqa movdqu movq2dq movdq2q movntdq movntpd maskmovdqu pmuludq paddq psubq pshufd
    pshufhw pshuflw pslldq psrldq punpckhqdq punpcklqdq
    packssdw packsswb packuswb paddb paddw paddd paddsb paddsw paddusb paddusw pand pandn por pxor
    pcmpeqb pcmpeqw pcmpeqd pcmpgtb pcmpgtw pcmpgtd pmaddwd pmulhw pmullw psllw pslld psllq psraw psrad
    psrlw psrld psrlq psubb psubw psubd psubsb psubsw psubusb psubusw punpckhbw punpckhwd punpckhdq
    punpcklbw punpcklwd punpckldq emms
""".split())
# SSE's and SSE2's comparisons also go by their predicate's name (cmpltps, cmpunordsd, ...).
BASELINE_COMPARE = re.compile(r"cmp(eq|lt|le|unord|neq|nlt|nle|ord)(ps|ss|pd|sd)")
LATER = {
    **dict.fromkeys(["popcnt"], "POPCNT"), **dict.fromkeys(["lzcnt"], "LZCNT"),
    **dict.fromkeys(["andn", "bextr", "blsi", "blsmsk", "blsr"], "BMI1"),
    **dict.fromkeys(["bzhi", "mulx", "pdep", "pext", "rorx", "sarx", "shlx", "shrx"], "BMI2"),
    **dict.fromkeys(["blcfill", "blci", "blcic", "blcmsk", "blcs", "blsfill", "blsic", "t1mskc", "tzmsk"], "TBM"),
    **dict.fromkeys(["movbe"], "MOVBE"), **dict.fromkeys(["crc32"], "SSE4.2"),
    **dict.fromkeys(["adcx", "adox"], "ADX"), **dict.fromkeys(["rdrand"], "RDRAND"),
    **dict.fromkeys(["rdseed"], "RDSEED"), **dict.fromkeys(["cmpxchg16b"], "CMPXCHG16B"),
    **dict.fromkeys(["lahf", "sahf"], "LAHF-SAHF in 64-bit mode"),
    **dict.fromkeys(["fisttp", "monitor", "mwait"], "SSE3"), **dict.fromkeys(["prefetchw", "prefetchwt1"], "PRFCHW"),
    **dict.fromkeys(["xsave", "xsaveopt", "xsavec", "xsaves", "xrstor", "xrstors", "xgetbv"], "XSAVE"),
    **dict.fromkeys(["clflushopt", "clwb", "clzero", "rdpid", "rdtscp", "serialize", "xbegin", "xend", "xabort",
                     "xtest", "rdfsbase", "rdgsbase", "wrfsbase", "wrgsbase"], "a later extension"),
    **dict.fromkeys(["cpuid"], "a CPU probe (dispatch at run time)"),
}
PREFIXES = {"rep", "repz", "repe", "repnz", "repne", "lock", "data16", "addr32", "notrack", "bnd",
            "cs", "ds", "es", "fs", "gs", "ss"}


def beyond_baseline(instruction):
    """What takes `instruction` (objdump -M intel text) beyond baseline x86-64, or None.

    tzcnt is accepted: its encoding is bsf's with a rep prefix, which the processors before
    BMI1 ignore, and compilers for baseline x86-64 write it only for operands that cannot be
    zero, the one input where the two differ.
    """
    words = re.sub(r"<[^>]*>|#.*", "", instruction).split()
    while words and (words[0] in PREFIXES or words[0].startswith("rex")):
        words.pop(0)
    if not words:
        return None
    mnemonic, operands = words[0], " ".join(words[1:])
    if re.search(r"\b([yz]mm\d+|k[0-7])\b", operands) or (mnemonic.startswith("v") and mnemonic not in ("verr", "verw")):
        return "AVX or later"
    if mnemonic in LATER:
        return LATER[mnemonic]
    if re.search(r"\bx?mm\d+\b", operands):
        if mnemonic == "pextrw" and "[" in operands.split(",")[0]:
            return "SSE4.1 (pextrw to memory)"
        if mnemonic not in BASELINE_VECTOR and not BASELINE_COMPARE.fullmatch(mnemonic):
            return "an MMX/XMM instruction beyond SSE2"
    return None


@pytest.mark.parametrize("instruction, beyond", [
    ("addps  xmm0,xmm1", None), ("cmpunordps xmm1,xmm2", None), ("cvtsi2ss xmm0,eax", None),
    ("pextrw eax,xmm0,0x1", None), ("pinsrw xmm0,WORD PTR [rax],0x3", None), ("tzcnt  eax,eax", None),
    ("rep stos QWORD PTR es:[rdi],rax", None), ("lock cmpxchg DWORD PTR [rdi],ecx", None),
    ("call   1234 <memcpy@plt>", None), ("fld    DWORD PTR [rsp+0x4]", None), ("cs nop WORD PTR [rax+rax*1+0x0]", None),
    ("addsubps xmm0,xmm1", "beyond SSE2"), ("pshufb xmm0,xmm1", "beyond SSE2"), ("roundss xmm0,xmm1,0x4", "beyond SSE2"),
    ("pmulld xmm0,xmm1", "beyond SSE2"), ("pcmpgtq xmm0,xmm1", "beyond SSE2"), ("aesenc xmm0,xmm1", "beyond SSE2"),
    ("pextrw WORD PTR [rax],xmm0,0x1", "SSE4.1"), ("fisttp DWORD PTR [rsp]", "SSE3"),
    ("vfmadd231ps xmm0,xmm1,xmm2", "AVX"), ("vzeroupper", "AVX"), ("vpaddd ymm0,ymm1,ymm2", "AVX"),
    ("kmovw  k1,eax", "AVX"), ("popcnt eax,ecx", "POPCNT"), ("lzcnt  eax,ecx", "LZCNT"), ("shlx   eax,ecx,edx", "BMI2"),
    ("andn   eax,ecx,edx", "BMI1"), ("movbe  eax,DWORD PTR [rdi]", "MOVBE"), ("crc32  eax,cl", "SSE4.2"),
    ("lock cmpxchg16b OWORD PTR [rdi]", "CMPXCHG16B"), ("sahf", "LAHF-SAHF"), ("cpuid", "CPU probe"),
])
def test_the_baseline_check_tells_each_extension(instruction, beyond):
    found = beyond_baseline(instruction)
    assert found is None if beyond is None else beyond in found


def test_the_module_has_no_instruction_beyond_baseline_x86_64():
    # Every instruction of the shared object, the statically linked C++ runtime of the
    # release wheel included.
    out = subprocess.run(["objdump", "-d", "-M", "intel", "--no-show-raw-insn", zorv_cpp.__file__],
                         capture_output=True, text=True, check=True).stdout
    instructions = [m.group(1) for m in re.finditer(r"^\s*[0-9a-f]+:\t(.+)$", out, re.M)]
    assert len(instructions) > 10_000
    found = {}
    for ins in instructions:
        if (what := beyond_baseline(ins)) is not None:
            found.setdefault(what, []).append(ins)
    assert found == {}


# --- the release wheel: glibc 2.17, no C++ runtime of the system, the same results ------

@in_wheel_test
def test_the_wheels_module_needs_glibc_2_17_and_no_cpp_runtime():
    module = zorv_cpp.__file__
    needed = subprocess.run(["readelf", "-d", module], capture_output=True, text=True, check=True).stdout
    libraries = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", needed))
    assert libraries <= {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                         "ld-linux-x86-64.so.2"}, libraries
    versions = subprocess.run(["readelf", "-V", module], capture_output=True, text=True, check=True).stdout
    names = re.findall(r"Name: (\S+)\s+Flags", versions.split(".gnu.version_r")[1])
    assert names and all(re.fullmatch(r"GLIBC_2\.\d+(\.\d+)?", n) for n in names), names  # no GLIBCXX, CXXABI, GCC
    assert max(tuple(map(int, n[6:].split("."))) for n in names) <= (2, 17)
    ldd = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    assert not re.search(r"libstdc\+\+|libc\+\+|libgcc_s|libunwind", ldd), ldd
    # Built by Zig's clang: no object of the system's GCC is in it.
    assert not [c for c in elf_strings(module, ".comment") if c.startswith("GCC:")]


REFERENCE = os.environ.get("ZORV_REFERENCE_PYTHON")


@in_wheel_test
@pytest.mark.skipif(not REFERENCE, reason="make wheel-test names the system compiler's build in ZORV_REFERENCE_PYTHON")
def test_the_wheel_gives_the_results_of_the_system_compilers_build(tmp_path):
    """The fixed workload of tests/build_results.py run by the wheel's module and by the
    module built with the system compiler (.venv): every stream byte for byte, every
    array bit for bit, every refusal with the same exception type and message."""
    def run(python, tag):
        out = tmp_path / f"{tag}.pickle"
        subprocess.run([python, str(ROOT / "tests" / "build_results.py"), str(out), str(tmp_path / "files")],
                       check=True, cwd=tmp_path)
        return pickle.loads(out.read_bytes())
    wheel, system = run(sys.executable, "wheel"), run(REFERENCE, "system")
    assert wheel.pop("module") == zorv_cpp.__file__
    reference = system.pop("module")
    assert [c for c in elf_strings(reference, ".comment") if c.startswith("GCC:")], "not the system compiler's build"
    assert len(wheel) > 100 and list(wheel) == list(system)
    assert [name for name in wheel if wheel[name] != system[name]] == []
