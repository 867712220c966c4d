# Two entry points for a fresh machine: `make demo` and `make test`.
# Each creates the virtual environment and builds the module as needed.
PYTHON ?= $(shell command -v python3.10 2>/dev/null || ls -d $(HOME)/.pyenv/versions/3.10*/bin/python3.10 2>/dev/null | tail -n 1)
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: all build test unit-test asan-test fuzz-deps fuzz-build fuzz-short fuzz-long demo bench clean

all: test

$(PY):
	@test -n "$(PYTHON)" || { echo "python3.10 not found (pyenv: pyenv install 3.10)"; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

build: $(PY)
	$(PY) -m pip install --quiet '.[test]'

# The whole check that CI runs: the suite on the normal build, the suite again on
# a sanitizer build, and short fuzzing runs.
test: unit-test asan-test fuzz-short

unit-test: build
	$(PY) -m pytest -q

# Sanitizer build of the module (AddressSanitizer and UndefinedBehaviorSanitizer)
# and the whole suite run against it. The build in build/asan comes first on
# PYTHONPATH, so it shadows the module installed in the virtual environment.
# The interpreter is not instrumented, so the sanitizer runtime is preloaded;
# PYTHONMALLOC=malloc puts every Python object on the sanitizer's heap (pymalloc's
# arenas would hide small over-reads); the interpreter's own "leaks" at exit are not
# the module's, and a huge request must raise MemoryError instead of ending the run.
# No single allocation may exceed 4 GiB there (it fails as MemoryError), so a size
# that must be refused up front cannot quietly take the machine's memory instead.
# libstdc++ is preloaded too: the sanitizer binds its C++ exception interceptor when
# it starts, before the interpreter loads the module and the C++ runtime with it.
ASAN_DIR := build/asan
asan-test: build
	$(VENV)/bin/cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DCMAKE_BUILD_TYPE=Release -DZORV_SANITIZE=ON \
		-DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)"
	$(VENV)/bin/cmake --build $(ASAN_DIR)
	ZORV_SANITIZED_BUILD=$(abspath $(ASAN_DIR)) PYTHONPATH=$(abspath $(ASAN_DIR)) \
		LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
		ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096 \
		UBSAN_OPTIONS=print_stacktrace=1 \
		$(PY) -m pytest -q -p no:cacheprovider

# Coverage-guided fuzzing (fuzz/): libFuzzer harnesses built by clang with
# AddressSanitizer and UndefinedBehaviorSanitizer, one of them embedding the
# interpreter to call a sanitized build of the module as Python code does.
# fuzz-deps installs what they need where it is missing: clang and its
# sanitizer/libFuzzer runtimes from Debian's packages (needs root), cmake, and
# pybind11's CMake files in the virtual environment.
FUZZ_PROBE := extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }
fuzz-deps: $(PY)
	@if ! command -v cmake >/dev/null || ! echo '$(FUZZ_PROBE)' | clang++ -x c++ - -o /dev/null \
	      -fsanitize=fuzzer,address,undefined 2>/dev/null; then \
	    echo "fuzz-deps: installing clang, its sanitizer and libFuzzer runtimes, cmake"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
	        clang libclang-rt-dev cmake >/dev/null; \
	fi
	@$(PY) -m pybind11 --cmakedir >/dev/null 2>&1 || $(PY) -m pip install --quiet -r fuzz/requirements.txt

fuzz-build: build fuzz-deps
	$(MAKE) -C fuzz all

# Short runs of every harness, side by side: FUZZ_TIME seconds each (60 by
# default); fails on any crash, sanitizer report, timeout or out-of-memory.
FUZZ_TIME ?= 60
fuzz-short: fuzz-build
	$(PY) fuzz/run.py --time $(FUZZ_TIME)

# Long runs: FUZZ_RUNS executions of every harness (10^6 by default), each
# harness split over FUZZ_WORKERS processes sharing one corpus (FUZZ_PY_WORKERS
# for the slower harnesses that run the interpreter).
FUZZ_RUNS ?= 1000000
FUZZ_WORKERS ?= 1
FUZZ_PY_WORKERS ?= 4
fuzz-long: fuzz-build
	$(PY) fuzz/run.py --runs $(FUZZ_RUNS) --workers $(FUZZ_WORKERS) --py-workers $(FUZZ_PY_WORKERS)

# The main job: the lossy codec on a real photograph (matplotlib's bundled
# sample photo, or your own with IMAGE=path/to/picture).
demo: $(PY)
	$(PY) -m pip install --quiet '.[demo]'
	$(PY) demo/demo.py $(IMAGE)

# Benchmarks against NumPy, PyWavelets and memcpy; BENCH_ARGS go to bench/run.py
# (for example BENCH_ARGS="--quick --cpu 3" or "--scaling"; see bench/run.py --help).
BENCH_ARGS ?=
bench: build
	$(PY) -m pip install --quiet '.[bench]'
	$(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)
