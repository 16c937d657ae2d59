# The README's commands. Each one installs what it needs first, so they work
# on a fresh machine (as root: system packages come from apt-get).
PYTHON ?= python3
PIP := $(PYTHON) -m pip
# Build jobs: the core count, at most 4.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 4 ] && n=4; echo $$n)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: deps install demo test bench dev clean

deps:
	@if [ ! -f /usr/include/pugixml.hpp ]; then \
	  echo "installing libpugixml-dev"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libpugixml-dev; \
	fi
	$(PIP) install -q --upgrade "scikit-build-core>=0.10" "nanobind>=2.4" cmake ninja

install: deps
	$(PIP) install -q --no-build-isolation ".[test,bench,demo]"

demo: install
	$(PYTHON) examples/demo.py

test: install
	cd tests && $(PYTHON) -m pytest -q -p no:cacheprovider .

bench: install
	$(PYTHON) bench/run.py

# Developer build: modules and package files staged in build/dev/pkg.
dev:
	cmake -S . -B build/dev -G Ninja -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build build/dev -j $(JOBS)

clean:
	rm -rf build
