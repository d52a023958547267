# Entry points: make build | test | sanitize | bench | demo
SHELL := /bin/bash
PYTHON := /usr/bin/python3
VENV := .venv
SAN_VENV := .venv-sanitize
PORT ?= 8080

# Debian packages the build, the tests, the benchmarks and the demo need.
DEB_PACKAGES := g++ meson ninja-build python3-dev python3-venv python3-pytest \
	python3-hypothesis python3-mesonpy node-llhttp libbrotli-dev python3-brotli \
	python3-httptools python3-h11 python3-websockets curl wrk

SOURCES := $(shell find src python tools -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.py' -o -name 'meson.build' \) 2>/dev/null) \
	meson.build meson_options.txt pyproject.toml

PIP_INSTALL = pip install --no-build-isolation --no-deps --quiet --force-reinstall
PYTEST_ARGS ?= .

.PHONY: all deps build test check sanitize bench demo clean

all: build

# Installs what is missing when run as root; otherwise prints the command and stops.
.deps-ok: Makefile
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		if [ "$$(id -u)" = 0 ]; then \
			echo "installing: $$missing"; \
			apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing || exit 1; \
		else \
			echo "missing Debian packages; run as root:"; \
			echo "  apt-get install -y --no-install-recommends" $$missing; \
			exit 1; \
		fi; \
	fi
	@touch $@

deps: .deps-ok

$(VENV)/bin/python: | .deps-ok
	$(PYTHON) -m venv --system-site-packages $(VENV)

$(VENV)/.installed: $(SOURCES) | $(VENV)/bin/python
	@mkdir -p build
	$(VENV)/bin/$(PIP_INSTALL) --config-settings=builddir=build/release .
	@touch $@

build: .deps-ok $(VENV)/.installed

$(SAN_VENV)/bin/python: | .deps-ok
	$(PYTHON) -m venv --system-site-packages $(SAN_VENV)

# The sanitizer build works on its own copy of the sources: meson-python keeps a file
# naming the interpreter in the source tree, and two venvs sharing one tree would make
# each build reconfigure the other's from scratch.
SAN_SRC := build/sanitize-src
# Its meson options, the sanitizers and no record pool (a pooled record is never freed, so
# an extra release of one would go unseen), are in a machine file: pip keeps only the last
# of several --config-settings=setup-args=..., which would drop one of them. Meson reads a
# machine file's options only on a fresh configure, and meson-python configures afresh only
# without its own machine file, so a change of options removes both.
SAN_OPTIONS := $(SAN_SRC)/sanitize-options.ini
$(SAN_OPTIONS): Makefile
	rm -rf $(SAN_SRC)/build $(SAN_SRC)/.mesonpy-native-file.ini
	@mkdir -p $(SAN_SRC)
	printf '[project options]\nsanitize = true\nrecord_pool = false\n' > $@

$(SAN_VENV)/.installed: $(SOURCES) $(SAN_OPTIONS) | $(SAN_VENV)/bin/python
	@mkdir -p $(SAN_SRC)
	rm -rf $(SAN_SRC)/src $(SAN_SRC)/python $(SAN_SRC)/tools
	tar -c --exclude=./build --exclude='./.venv*' --exclude=./.git --exclude=./.mesonpy-native-file.ini \
		-f - . | tar -x -C $(SAN_SRC)
	cd $(SAN_SRC) && $(CURDIR)/$(SAN_VENV)/bin/$(PIP_INSTALL) --config-settings=builddir=build \
		--config-settings=setup-args=--native-file=$(CURDIR)/$(SAN_OPTIONS) .
	@touch $@

# Tests run from outside the source tree so that the installed package is the one imported.
check: build
	cd tests && ../$(VENV)/bin/python -m pytest -q -p no:cacheprovider $(PYTEST_ARGS)

# The whole suite under AddressSanitizer and UBSan. The interpreter's allocations go
# through malloc so ASan sees them; leak reports would be the interpreter's own.
sanitize: .deps-ok $(SAN_VENV)/.installed
	cd tests && KORVEL_SANITIZE=1 PYTHONMALLOC=malloc \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
		../$(SAN_VENV)/bin/python -m pytest -q -p no:cacheprovider $(PYTEST_ARGS)

test: check sanitize

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(VENV)/bin/python $$b || exit 1; done

demo: build
	@if [ -f examples/server.py ]; then $(VENV)/bin/python examples/server.py --port $(PORT); \
	else echo "the demo server is not there yet"; exit 1; fi

clean:
	rm -rf build $(VENV) $(SAN_VENV) .deps-ok
