# The README's commands. Each one installs what it needs first, so they work
# on a fresh machine (as root: system packages come from apt-get).
#
# Everything runs in a virtual environment of the project's own, VENV (made
# from the interpreter PYTHON names, default python3), so that an
# interpreter which refuses system-wide installs (PEP 668) serves as well.
# Several interpreters can each have theirs:
#   make test PYTHON=python3.9 VENV=.venv39
#
# `make help` lists the commands.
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

.PHONY: help env deps install demo test test-only typecheck check bench dev dev-test asan format \
	format-tool format-check clean
.DEFAULT_GOAL := help
# This file, read before any other is included.
MAKEFILE := $(lastword $(MAKEFILE_LIST))

# Every target with its description: the text after "## " on the target's
# line.
help: ## lists the targets (this list)
	@echo "make TARGET [PYTHON=python3] [VENV=.venv] [JOBS=n] [T=tests/test_x.py[::name]]"
	@awk -F ':[^=]*## ' '/^[A-Za-z0-9_.-]+:([^=]|$$).*## / { printf "  %-14s%s\n", $$1, $$2 }' \
	  $(MAKEFILE)

# The virtual environment with the build tools and every requirement of
# the package and its extras (tools/make_env.sh says where it is).
env: ## makes or updates the virtual environment VENV from PYTHON
	@bash tools/make_env.sh "$(PYTHON)" "$(VENV)"

# System packages the build needs: a C++ compiler, and pugixml's headers and
# static library (the modules link it in: see CMakeLists.txt).
deps: env ## installs the system packages the build needs (apt-get)
	@missing=""; \
	command -v c++ >/dev/null 2>&1 || missing="$$missing g++"; \
	{ [ -f /usr/include/pugixml.hpp ] && ls /usr/lib/*/libpugixml.a /usr/lib/libpugixml.a 2>/dev/null | grep -q .; } || \
	  missing="$$missing libpugixml-dev"; \
	if [ -n "$$missing" ]; then \
	  echo "installing$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

install: deps ## builds and installs veltrax with its extras into VENV
	$(PIP) install -q --no-build-isolation ".[test,bench,demo]"

demo: install ## installs, then runs the example host program
	$(VPY) examples/demo.py

# pytest's exit status 5 (no test collected, as when T= selects none) is
# reported and not taken for a failure.
PYTEST := $(abspath $(VPY)) -m pytest -q -p no:cacheprovider
RUN_PYTEST = $(PYTEST) $(1); status=$$?; \
	if [ $$status -eq 5 ]; then echo "pytest: no test collected"; status=0; fi; exit $$status

RUN_TESTS = cd tests && $(call RUN_PYTEST,.)

test: install ## installs, then runs the type checks and the tests
	$(MAKE) typecheck
	$(RUN_TESTS)

# For a run that checks the types apart (CI: once, in `make check`).
test-only: install ## installs, then runs the tests without the type checks
	$(RUN_TESTS)

# The stubs against the importable package (the installed one, or the
# development build with PYTHONPATH=build/dev/pkg), then mypy --strict on the
# examples and the README's Python code.
STUBTEST_MODULES := veltrax.core veltrax.nodes.step_node veltrax.nodes.basic_nodes \
	veltrax.nodes.flow_nodes veltrax.nodes.modifier_nodes veltrax.nodes.predicate_nodes \
	veltrax.engine.serial_engine veltrax.engine.loop_engine veltrax.engine.worker_engine \
	veltrax.engine.process_engine veltrax.engine.process_loop_engine veltrax.engine.loop_scheduler \
	veltrax.typing
typecheck: env ## stubtest and mypy --strict against the importable package
	$(VPY) -m mypy.stubtest --allowlist tools/stubtest_allowlist.txt $(STUBTEST_MODULES)
	$(VPY) tools/readme_snippets.py README.md build/readme-snippets >/dev/null
	$(VPY) -m mypy --strict examples build/readme-snippets

bench: install ## installs, then runs the benchmark suite
	$(VPY) bench/run.py

# Developer build: modules and package files staged in build/dev/pkg.
DEV_DIR := build/dev$(BUILD_TAG)
dev: deps ## builds the modules into build/dev, no install
	cmake -S . -B $(DEV_DIR) -G Ninja -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	cmake --build $(DEV_DIR) -j $(JOBS)

# The tests against the developer build, no install: all of them, or
# T=tests/test_x.py[::name] (several may be given).
TESTS = $(if $(T),$(patsubst tests/%,%,$(T)),.)

dev-test: dev ## builds into build/dev, then runs the tests (or T=...) against it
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
asan: deps ## the tests (or T=...) under address and undefined-behaviour sanitizers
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

# The formatters, pinned, from pip: clang-format for src/ (.clang-format
# holds the layout) and ruff for the Python code (pyproject.toml's
# [tool.ruff] names the files, the layout and the lint rules).
CLANG_FORMAT_VERSION := 18.1.8
RUFF_VERSION := 0.17.5
FORMAT_TOOLS := clang-format==$(CLANG_FORMAT_VERSION) ruff==$(RUFF_VERSION)
CLANG_FORMAT := $(VPY) -c "import clang_format; clang_format.clang_format()"
RUFF := $(VPY) -m ruff
FORMAT_SOURCES = $(shell find src -name '*.cpp' -o -name '*.h' | sort)

format-tool: env ## installs the pinned clang-format and ruff into VENV
	@$(VPY) -c "import importlib.metadata as m, sys; \
	  sys.exit(any(m.version(n) != v for n, v in (t.split('==') for t in sys.argv[1:])))" \
	  $(FORMAT_TOOLS) 2>/dev/null || $(PIP) install -q $(FORMAT_TOOLS)

# ruff's lint fixes come before its layout; what they cannot fix is listed
# and fails the command once the layout is done.
format: format-tool ## rewrites src/ with clang-format and the Python code with ruff
	$(CLANG_FORMAT) -i $(FORMAT_SOURCES)
	$(RUFF) check --fix; status=$$?; $(RUFF) format && exit $$status

# clang-format shows each change; ruff names the files, one line each.
# Both run, and either one fails the command.
format-check: format-tool ## reports what `make format` would change (C++ and Python)
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_SOURCES); status=$$?; \
	  $(RUFF) format --check --output-format concise && exit $$status

# Every check short of the tests: the layout, the lint rules, then the
# stubs and the type checks against the installed package. Each one runs
# even when one before it failed; the failed ones are named at the end.
check: install ## installs, then format-check, ruff's lint rules and typecheck (as CI does)
	@$(MAKE) --no-print-directory format-tool
	@failed=""; \
	$(MAKE) --no-print-directory format-check || failed="$$failed format-check"; \
	echo "$(RUFF) check"; $(RUFF) check || failed="$$failed lint"; \
	$(MAKE) --no-print-directory typecheck || failed="$$failed typecheck"; \
	if [ -n "$$failed" ]; then echo "make check failed:$$failed"; exit 1; fi

# The environments (.venv, .venv-X.Y) are kept: they take the longest to make.
clean: ## removes the build directories (developer, sanitizer and README-snippet builds)
	rm -rf build
