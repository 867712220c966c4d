# Two entry points for a fresh machine: `make demo` and `make test`.
# Each creates the virtual environment and builds the module as needed.
PYTHON ?= $(shell command -v python3.10 2>/dev/null || ls -d $(HOME)/.pyenv/versions/3.10*/bin/python3.10 2>/dev/null | tail -n 1)
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: all build test demo bench clean

all: test

$(PY):
	@test -n "$(PYTHON)" || { echo "python3.10 not found (pyenv: pyenv install 3.10)"; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

build: $(PY)
	$(PY) -m pip install --quiet '.[test]'

test: build
	$(PY) -m pytest -q

bench: build
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
