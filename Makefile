# The README's commands. Each one installs what it needs first, so they work
# on a fresh machine (as root: system packages come from apt-get).
#
# Everything runs in a virtual environment of the project's own, VENV (made
# from the interpreter PYTHON names, default python3), so that an
# interpreter which refuses system-wide installs (PEP 668) serves as well.
# Several interpreters can each have theirs:
#   make test PYTHON=python3.9 VENV=.venv39
PYTHON ?= python3
VENV ?= .venv
VPY := $(VENV)/bin/python
PIP := $(VPY) -m pip
# Build jobs: the core count, at most 4.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 4 ] && n=4; echo $$n)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
# The developer and sanitizer builds of an environment other than the
# default one get directories of their own.
BUILD_TAG := $(if $(filter .venv,$(VENV)),,-$(notdir $(VENV)))

.PHONY: env deps install demo test typecheck bench dev dev-test asan format format-tool format-check clean

# The virtual environment with the build tools and every requirement of
# the package and its extras (tools/make_env.sh says where it is).
env:
	@bash tools/make_env.sh "$(PYTHON)" "$(VENV)"

# System packages the build needs: a C++ compiler and pugixml's headers.
deps: env
	@missing=""; \
	command -v c++ >/dev/null 2>&1 || missing="$$missing g++"; \
	[ -f /usr/include/pugixml.hpp ] || missing="$$missing libpugixml-dev"; \
	if [ -n "$$missing" ]; then \
	  echo "installing$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

install: deps
	$(PIP) install -q --no-build-isolation ".[test,bench,demo]"

demo: install
	$(VPY) examples/demo.py

# pytest's exit status 5 (no test collected, as when T= selects none) is
# reported and not taken for a failure.
PYTEST := $(abspath $(VPY)) -m pytest -q -p no:cacheprovider
RUN_PYTEST = $(PYTEST) $(1); status=$$?; \
	if [ $$status -eq 5 ]; then echo "pytest: no test collected"; status=0; fi; exit $$status

test: install
	$(MAKE) typecheck
	cd tests && $(call RUN_PYTEST,.)

# The stubs against the importable package (the installed one, or the
# development build with PYTHONPATH=build/dev/pkg), then mypy --strict on the
# examples and the README's Python code.
STUBTEST_MODULES := veltrax.core veltrax.nodes.step_node veltrax.nodes.basic_nodes \
	veltrax.nodes.flow_nodes veltrax.nodes.modifier_nodes veltrax.nodes.predicate_nodes \
	veltrax.engine.serial_engine veltrax.engine.loop_engine veltrax.engine.worker_engine \
	veltrax.engine.process_engine veltrax.engine.process_loop_engine veltrax.engine.loop_scheduler \
	veltrax.typing
typecheck: env
	$(VPY) -m mypy.stubtest --allowlist tools/stubtest_allowlist.txt $(STUBTEST_MODULES)
	$(VPY) tools/readme_snippets.py README.md build/readme-snippets >/dev/null
	$(VPY) -m mypy --strict examples build/readme-snippets

bench: install
	$(VPY) bench/run.py

# Developer build: modules and package files staged in build/dev/pkg.
DEV_DIR := build/dev$(BUILD_TAG)
dev: deps
	cmake -S . -B $(DEV_DIR) -G Ninja -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	cmake --build $(DEV_DIR) -j $(JOBS)

# The tests against the developer build, no install: all of them, or
# T=tests/test_x.py[::name] (several may be given).
TESTS = $(if $(T),$(patsubst tests/%,%,$(T)),.)

dev-test: dev
	cd tests && PYTHONPATH=$(CURDIR)/$(DEV_DIR)/pkg $(call RUN_PYTEST,$(TESTS))

# The tests (or T=...) against a build with the address and undefined-behaviour
# sanitizers in build/asan. The interpreter is not instrumented, so GCC's
# sanitizer runtimes are preloaded; Python objects are allocated with malloc
# so the address sanitizer sees them; leak checks are off as the interpreter
# itself leaks at exit. Every report, child processes' included, is written
# to build/asan/reports and fails the run. VELTRAX_SANITIZED makes the tests
# marked not_sanitized (memory growth, small stacks, threads ended at exit)
# skip themselves.
CXX_RUNTIME = $(shell $(CXX) -print-file-name=$(1))
ASAN_DIR := build/asan$(BUILD_TAG)
ASAN_REPORTS := $(CURDIR)/$(ASAN_DIR)/reports
asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRAX_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_DIR) -j $(JOBS)
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	cd tests && VELTRAX_SANITIZED=1 PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/pkg PYTHONMALLOC=malloc \
	  LD_PRELOAD="$(call CXX_RUNTIME,libasan.so) $(call CXX_RUNTIME,libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$(ASAN_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(ASAN_REPORTS)/ubsan \
	  $(PYTEST) $(TESTS); status=$$?; \
	  if [ -n "$$(ls $(ASAN_REPORTS))" ]; then cat $(ASAN_REPORTS)/*; echo "sanitizer reports: $(ASAN_REPORTS)"; exit 1; fi; \
	  exit $$status

# clang-format, pinned, from pip; .clang-format holds the layout.
CLANG_FORMAT_VERSION := 18.1.8
CLANG_FORMAT := $(VPY) -c "import clang_format; clang_format.clang_format()"
FORMAT_SOURCES = $(shell find src -name '*.cpp' -o -name '*.h' | sort)

format-tool: env
	@$(VPY) -c "import importlib.metadata as m, sys; sys.exit(m.version('clang-format') != '$(CLANG_FORMAT_VERSION)')" \
	  2>/dev/null || $(PIP) install -q "clang-format==$(CLANG_FORMAT_VERSION)"

format: format-tool
	$(CLANG_FORMAT) -i $(FORMAT_SOURCES)

format-check: format-tool
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_SOURCES)
