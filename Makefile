# The README's commands. Each one installs what it needs first, so they work
# on a fresh machine (as root: system packages come from apt-get).
PYTHON ?= python3
PIP := $(PYTHON) -m pip
# Build jobs: the core count, at most 4.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 4 ] && n=4; echo $$n)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: deps install demo test typecheck bench dev dev-test asan format format-tool format-check clean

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

# The tests against the developer build, no install: all of them, or
# T=tests/test_x.py[::name] (several may be given).
PYTEST := $(PYTHON) -m pytest -q -p no:cacheprovider
TESTS = $(if $(T),$(patsubst tests/%,%,$(T)),.)

dev-test: dev
	cd tests && PYTHONPATH=$(CURDIR)/build/dev/pkg $(PYTEST) $(TESTS)

# The tests (or T=...) against a build with the address and undefined-behaviour
# sanitizers in build/asan. The interpreter is not instrumented, so GCC's
# sanitizer runtimes are preloaded; Python objects are allocated with malloc
# so the address sanitizer sees them; leak checks are off as the interpreter
# itself leaks at exit. Every report, child processes' included, is written
# to build/asan/reports and fails the run. VELTRAX_SANITIZED makes the tests
# marked not_sanitized (memory growth, small stacks, threads ended at exit)
# skip themselves.
CXX_RUNTIME = $(shell $(CXX) -print-file-name=$(1))
ASAN_REPORTS := $(CURDIR)/build/asan/reports
asan:
	cmake -S . -B build/asan -G Ninja -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRAX_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(JOBS)
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	cd tests && VELTRAX_SANITIZED=1 PYTHONPATH=$(CURDIR)/build/asan/pkg PYTHONMALLOC=malloc \
	  LD_PRELOAD="$(call CXX_RUNTIME,libasan.so) $(call CXX_RUNTIME,libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$(ASAN_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(ASAN_REPORTS)/ubsan \
	  $(PYTEST) $(TESTS); status=$$?; \
	  if [ -n "$$(ls $(ASAN_REPORTS))" ]; then cat $(ASAN_REPORTS)/*; echo "sanitizer reports: $(ASAN_REPORTS)"; exit 1; fi; \
	  exit $$status

# clang-format, pinned, from pip; .clang-format holds the layout.
CLANG_FORMAT_VERSION := 18.1.8
CLANG_FORMAT := $(PYTHON) -c "import clang_format; clang_format.clang_format()"
FORMAT_SOURCES = $(shell find src -name '*.cpp' -o -name '*.h' | sort)

format-tool:
	@$(PYTHON) -c "import importlib.metadata as m, sys; sys.exit(m.version('clang-format') != '$(CLANG_FORMAT_VERSION)')" \
	  2>/dev/null || $(PIP) install -q "clang-format==$(CLANG_FORMAT_VERSION)"

format: format-tool
	$(CLANG_FORMAT) -i $(FORMAT_SOURCES)

format-check: format-tool
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_SOURCES)
