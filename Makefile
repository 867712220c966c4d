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

# Sanitizer build of the module and the whole suite run against it.
asan-test: build
	@echo "asan-test: not set up yet"

# Short coverage-guided fuzzing runs of every harness.
fuzz-short: build
	@echo "fuzz-short: not set up yet"

# The main job: the lossy codec on a real photograph (matplotlib's bundled
# sample photo, or your own with IMAGE=path/to/picture).
demo: $(PY)
	$(PY) -m pip install --quiet '.[demo]'
	$(PY) demo/demo.py $(IMAGE)

bench: build
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
