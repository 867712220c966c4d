"""The registry of the module's functions (zorv_dev/registry.py) against the module, and every
table in the tree that must name each function (or each function of a kind) against
the registry. A table that misses a function fails its own case, whose id names the
table's file; the message names the functions missing. Where a table leaves a
function out on purpose, TABLES below gives the reason beside the table.

The tables built from the registry need no case here: test_module's function table,
test_misaligned's bindings, test_distribution's valid calls, workload.py's valid calls
("NAME:example"), test_guard_pages' reversed views, test_overlapping_views' built cases,
the benchmarks' FUNCTIONS (each function's family) and bench/scaling.py's. Checked
here instead: that each benchmark has rows for its functions and scaling a maker for
each of its own, and that the typed calls of tests/typing are exactly the registry's.
"""
import ast
import importlib
import pathlib
import re

import pytest

from zorv_dev import registry
import zorv_cpp

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"
ALL = set(registry.NAMES)
WRITES = {f.name for f in registry.FUNCTIONS if f.written}
WITH_ARRAYS = {f.name for f in registry.FUNCTIONS if f.arrays}
FILES = {"c_save_file", "c_load_file"}


# --- the registry against the module ------------------------------------------------

RUNTIME_KIND = {  # the parameter types of pybind11's signature lines
    "typing.SupportsInt | typing.SupportsIndex": "int",
    "typing_extensions.Buffer": "buffer",
    "str": "str", "bytes": "bytes", "dict": "dict",
}


def runtime_kinds(name):
    line = getattr(zorv_cpp, name).__doc__.splitlines()[0]
    params = re.fullmatch(re.escape(name) + r"\((.*)\) -> .*", line).group(1)
    kinds = []
    for p in re.split(r", (?=arg\d+: )", params):
        t = p.split(": ", 1)[1]
        m = re.fullmatch(r"typing\.Annotated\[numpy\.typing\.ArrayLike, numpy\.(\w+)\]", t)
        kinds.append(f"{m.group(1)} array" if m else RUNTIME_KIND[t])
    return tuple(kinds)


def test_the_registry_holds_the_module_functions_in_order():
    assert registry.NAMES == [k for k in vars(zorv_cpp) if not k.startswith("__")]


@pytest.mark.parametrize("f", registry.FUNCTIONS, ids=registry.NAMES)
def test_registry_entry_agrees_with_the_module(f, rng, tmp_path):
    assert f.params == runtime_kinds(f.name)
    assert set(f.written) <= set(f.arrays)
    args = f.example(rng, str(tmp_path))
    assert len(args) == f.arity
    getattr(zorv_cpp, f.name)(*args)  # the valid call is accepted
    assert (ROOT / "src" / f"{f.kernel}.cpp").is_file(), f"no src/{f.kernel}.cpp"
    assert (TESTS / f.tests).is_file(), f"no tests/{f.tests}"


# --- what each table covers ---------------------------------------------------------

def _calls_in(node):
    """Names of zorv_cpp's functions that a piece of Python code refers to."""
    return {n.attr for n in ast.walk(node)
            if isinstance(n, ast.Attribute) and isinstance(n.value, ast.Name) and n.value.id == "zorv_cpp"}


def _module_calls(path, within=None):
    """The same for a Python file (or one function of it)."""
    tree = ast.parse(path.read_text())
    if within:
        tree = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == within)
    return _calls_in(tree)


def workload_names():
    import workload
    names = {n for n, _ in workload.make_calls(workload.make_inputs(), "/nonexistent")
             if not n.endswith(":error")}
    return {part for n in names for part in n.split(":")[0].split("+")}


def vector_kernels():
    """The kernels[] of vector_paths.cpp, which fails a kernel that ran no case."""
    text = (TESTS / "native" / "vector_paths.cpp").read_text()
    return set(re.findall(r'"(\w+)"', re.search(r"kernels\[\] = \{(.*?)\};", text, re.S).group(1)))


def validators_fuzz():
    """The module functions of the case table of fuzz/validators_fuzz.cpp."""
    text = (ROOT / "fuzz" / "validators_fuzz.cpp").read_text()
    return set(re.findall(r'\{"(\w+)", ', re.search(r"cases\[\] = \{(.*?)\n\};", text, re.S).group(1)))


def _reach(tree):
    """{top-level function: the zorv_cpp functions it calls, itself or through the others}."""
    defs = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    direct = {name: (_calls_in(d), {n.id for n in ast.walk(d) if isinstance(n, ast.Name) and n.id in defs})
              for name, d in defs.items()}

    def reach(name, seen):
        seen.add(name)
        calls, others = direct[name]
        return calls.union(*(reach(o, seen) for o in others - seen))
    return {name: reach(name, set()) for name in defs}


def seeded():
    """The functions that the fuzz targets reach from the corpora fuzz/make_seeds.py writes
    (the lossless target's seeds follow its table, one pair per function)."""
    from fuzz import make_seeds as seeds, targets
    cases = len(re.findall(r'\{"\w+", ', (ROOT / "fuzz" / "validators_fuzz.cpp").read_text()))
    assert seeds.VALIDATOR_CASES == cases, "fuzz/make_seeds.py: VALIDATOR_CASES is not the number of cases of " \
                                           "fuzz/validators_fuzz.cpp"
    reach = _reach(ast.parse((ROOT / "fuzz" / "targets.py").read_text()))
    return {n for corpus in seeds.CORPORA if corpus in targets.REPLAY for n in reach[targets.REPLAY[corpus].__name__]}


BENCH_MODULES = sorted(p.stem for p in (ROOT / "bench").glob("bench_*.py"))


def bench_functions():
    return {n for m in BENCH_MODULES for n in importlib.import_module("bench." + m).FUNCTIONS}


def readme_section(path, heading):
    text = path.read_text()
    start = text.index(heading + "\n")
    end = re.compile(r"^##+ ", re.M).search(text, start + len(heading))
    return text[start:end.start() if end else None]


def readme_functions():
    rows = re.findall(r"^\| \d+ \| `(\w+)\(", readme_section(ROOT / "README.md", "## Functions"), re.M)
    assert rows == [n for n in registry.NAMES if n in rows], "README.md: the function table is out of order"
    return set(rows)


def readme_in_place():
    return set(re.findall(r"`(\w+)`", readme_section(ROOT / "README.md", "### In-place functions"))) & ALL


def layout_rows():
    """{function: (kernel, test files)} of the Layout table of CONTRIBUTING.md."""
    rows = {}
    for line in readme_section(ROOT / "CONTRIBUTING.md", "## Layout").splitlines():
        cells = line.split("|")[1:-1]
        if len(cells) == 3 and cells[0].strip().startswith("`"):
            kernel = re.match(r"\s*`(\w+)`", cells[1])
            for name in re.findall(r"`(\w+)`", cells[0]):
                rows[name] = (kernel and kernel.group(1), set(re.findall(r"`(test_\w+\.py)`", cells[2])))
    return rows


def layout():
    rows = layout_rows()
    by = registry.BY_NAME
    wrong = [n for n, (kernel, tests) in rows.items() if n in by and (kernel != by[n].kernel or by[n].tests not in tests)]
    assert not wrong, f"CONTRIBUTING.md Layout: the kernel or the test file of {wrong} is not the registry's"
    return set(rows)


# table: (what it covers, which functions it must cover, the functions it leaves out and why)
TABLES = {
    "tests/workload.py": (workload_names, ALL, {}),
    "tests/native/vector_paths.cpp kernels":
        (lambda: {f.name for f in registry.FUNCTIONS if set(f.vector) <= vector_kernels()},
         {f.name for f in registry.FUNCTIONS if f.vector}, {}),
    "fuzz/targets.py": (lambda: _module_calls(ROOT / "fuzz" / "targets.py"), ALL, {
        n: "files: no input to derive a call from that test_fileio.py does not already try" for n in FILES}),
    "fuzz/make_seeds.py": (seeded, ALL, {n: "not fuzzed (fuzz/targets.py)" for n in FILES}),
    "fuzz/validators_fuzz.cpp": (validators_fuzz, {f.name for f in registry.FUNCTIONS if len(f.arrays) > 1}, {
        "ihaar_level": "its one check asks for four bands of one shape; fuzz/haar_fuzz.cpp runs the kernel "
                       "on bands of exactly that size",
    }),
    "bench/bench_*.py FUNCTIONS": (bench_functions, ALL, {
        "parse_header": "a few bytes read: only its per-call time counts (bench/scaling.py)",
        "c_load_file": "the file system's time, not the module's (bench/bench_fileio.py times saves beside "
                       "os.replace)"}),
    "README.md Functions": (readme_functions, ALL, {}),
    "README.md In-place functions": (readme_in_place, WRITES, {}),
    "CONTRIBUTING.md Layout": (layout, ALL, {}),
}


@pytest.mark.parametrize("table", list(TABLES))
def test_table_names_every_function_it_must(table):
    covers, required, exempt = TABLES[table]
    assert set(exempt) <= ALL, f"{table}: the reasons name functions the module does not have"
    covered = covers()
    missing = [n for n in registry.NAMES if n in required and n not in exempt and n not in covered]
    assert not missing, f"{table} misses {', '.join(missing)}"
    stale = [n for n in registry.NAMES if n in exempt and n in covered]
    assert not stale, f"{table} now covers {', '.join(stale)}: drop the reason given for leaving it out"


NUMBERS = ("no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
           "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty")


@pytest.mark.parametrize("path, pattern", [
    ("README.md", r"All (\w+) take positional arguments only"),
    ("src/bindings.cpp", r"^// The module: (\w+) functions registered"),
])
def test_the_number_of_functions_in_words_is_the_registrys(path, pattern):
    words = re.findall(pattern, (ROOT / path).read_text(), re.M | re.I)
    assert words, f"{path}: no {pattern!r}"
    assert {w.lower() for w in words} == {NUMBERS[len(registry.NAMES)]}, f"{path} counts {words} functions"


@pytest.mark.parametrize("module", BENCH_MODULES)
def test_each_function_of_a_benchmark_has_its_rows(module):
    """A benchmark's FUNCTIONS (its family's, from the registry) each name rows of its own."""
    named = {n.value for n in ast.walk(ast.parse((ROOT / "bench" / f"{module}.py").read_text()))
             if isinstance(n, ast.Constant) and isinstance(n.value, str)}
    functions = importlib.import_module("bench." + module).FUNCTIONS
    missing = [n for n in functions if n not in named]
    assert not missing, f"bench/{module}.py has no rows for {', '.join(missing)}"


def test_the_scaling_table_makes_the_arguments_of_each_of_its_functions():
    """KERNELS: a maker written out for each function whose arrays are not plain planes, the rest
    from the registry."""
    from bench import scaling
    missing = [n for n in scaling.FUNCTIONS if n not in scaling.KERNELS]
    assert not missing and set(scaling.KERNELS) == set(scaling.FUNCTIONS), \
        f"bench/scaling.py KERNELS: no maker for {', '.join(missing)}"


@pytest.mark.parametrize("path, within, names", [
    ("usage.py", None, registry.NAMES),
    ("rejected.py", "in_place_targets_of_another_dtype", [f.name for f in registry.FUNCTIONS if f.written]),
], ids=["tests/typing/usage.py", "tests/typing/rejected.py in_place_targets_of_another_dtype"])
def test_the_typed_calls_are_exactly_the_registrys(path, within, names):
    """The typed example calls every function, the refused in-place calls every function that
    writes in place, and neither names anything else of the module."""
    called = _module_calls(TESTS / "typing" / path, within)
    assert called == set(names), (f"tests/typing/{path} misses {sorted(set(names) - called)}, "
                                  f"names {sorted(called - set(names))} besides")


def test_every_scalar_reference_is_compared_with_its_vector_path():
    """A kernel with a vector path keeps its plain scalar version (NAME_scalar in src/*.hpp),
    and the native checks compare the two: a new one needs its kernel in vector_paths.cpp's
    kernels[] and the registry's `vector` of its function."""
    declared = {m for h in (ROOT / "src").glob("*.hpp") for m in re.findall(r"\b(\w+_scalar)\(", h.read_text())}
    native = "".join(p.read_text() for p in (TESTS / "native").glob("*.cpp"))
    unchecked = sorted(s for s in declared if s + "(" not in native)
    assert declared and not unchecked, f"tests/native/ never calls {', '.join(unchecked)}"
    listed = {k for f in registry.FUNCTIONS for k in f.vector}
    assert listed == vector_kernels(), "tests/native/vector_paths.cpp kernels[] is not the registry's vector kernels"
