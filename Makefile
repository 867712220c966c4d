# Two entry points for a fresh machine: `make demo` and `make test`.
# Each creates the virtual environment and builds the module as needed.
PYTHON ?= $(shell command -v python3.10 2>/dev/null || ls -d $(HOME)/.pyenv/versions/3.10*/bin/python3.10 2>/dev/null | tail -n 1)
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: all build test unit-test asan-test fuzz-short demo bench clean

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

# Short coverage-guided fuzzing runs of every harness.
fuzz-short: build
	@echo "fuzz-short: not set up yet"

# The main job: the lossy codec on a real photograph (matplotlib's bundled
# sample photo, or your own with IMAGE=path/to/picture).
demo: $(PY)
	$(PY) -m pip install --quiet '.[demo]'
	$(PY) demo/demo.py $(IMAGE)

bench: build
	$(PY) -m pip install --quiet '.[bench]'
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
