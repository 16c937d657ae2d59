# The README's commands. Each one installs what it needs first, so they work
# on a fresh machine (as root: system packages come from apt-get).
PYTHON ?= python3
PIP := $(PYTHON) -m pip
# Build jobs: the core count, at most 4.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 4 ] && n=4; echo $$n)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: deps install demo test typecheck bench dev clean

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
	$(MAKE) typecheck
	cd tests && $(PYTHON) -m pytest -q -p no:cacheprovider .

# The stubs against the importable package (the installed one, or the
# development build with PYTHONPATH=build/dev/pkg), then mypy --strict on the
# examples and the README's Python code.
STUBTEST_MODULES := veltrax.core veltrax.nodes.step_node veltrax.nodes.basic_nodes \
	veltrax.nodes.flow_nodes veltrax.nodes.modifier_nodes veltrax.nodes.predicate_nodes \
	veltrax.engine.serial_engine veltrax.engine.loop_engine veltrax.engine.worker_engine \
	veltrax.engine.process_engine veltrax.engine.process_loop_engine veltrax.engine.loop_scheduler
typecheck:
	$(PYTHON) -m mypy.stubtest --allowlist tools/stubtest_allowlist.txt $(STUBTEST_MODULES)
	$(PYTHON) tools/readme_snippets.py README.md build/readme-snippets >/dev/null
	$(PYTHON) -m mypy --strict examples build/readme-snippets

bench: install
	$(PYTHON) bench/run.py

# Developer build: modules and package files staged in build/dev/pkg.
dev:
	cmake -S . -B build/dev -G Ninja -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build build/dev -j $(JOBS)

clean:
	rm -rf build
