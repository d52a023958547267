# Entry points: make build | test | sanitize | lint | format | bench | demo
SHELL := /bin/bash
PYTHON := /usr/bin/python3
VENV := .venv
SAN_VENV := .venv-sanitize
PORT ?= 8080

# Debian packages the build, the tests, the benchmarks and the demo need.
DEB_PACKAGES := g++ meson ninja-build python3-dev python3-venv python3-pytest \
	python3-hypothesis python3-mesonpy node-llhttp libbrotli-dev python3-brotli \
	python3-httptools python3-h11 python3-websockets curl wrk nodejs python3-mypy python3-pyflakes clang-format

SOURCES := $(shell find src python tools -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.py' -o -name '*.pyi' \
	-o -name py.typed -o -name 'meson.build' \) 2>/dev/null) \
	meson.build meson_options.txt pyproject.toml

PIP_INSTALL = pip install --no-build-isolation --no-deps --quiet --force-reinstall
PYTEST_ARGS ?= .

.PHONY: all deps build test check sanitize lint format bench demo clean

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

# A compiler warning fails the build (llhttp's own sources are compiled with -w); pip then
# prints the compiler's output, which --quiet hides on a good build.
# The build is profile-guided: the modules are built instrumented, a training run of their
# common work (tools/pgo_train.py) records which paths run, and the modules are built again
# with that profile, the hot paths laid out together (the parser's per-request code falls
# out of the instruction cache between requests otherwise), and optimized across files
# at link time (llhttp's calls into the parser's callbacks among them). The options are in
# a machine file, read on a fresh configure (which meson-python does only without its own
# machine file, so a change removes both); the profile mode is switched with meson
# configure, as a reconfigure from pip does not change it.
RELEASE_DIR := build/release
RELEASE_OPTIONS := build/release-options.ini
RELEASE_INSTALL = $(VENV)/bin/$(PIP_INSTALL) --config-settings=builddir=$(RELEASE_DIR) \
	--config-settings=setup-args=--native-file=$(CURDIR)/$(RELEASE_OPTIONS) .
$(RELEASE_OPTIONS): Makefile
	rm -rf $(RELEASE_DIR) .mesonpy-native-file.ini
	@mkdir -p build
	printf "[built-in options]\nwerror = true\nb_lto = true\nb_pgo = 'generate'\n" > $@

$(VENV)/.installed: $(SOURCES) $(RELEASE_OPTIONS) | $(VENV)/bin/python
	if [ -f $(RELEASE_DIR)/build.ninja ]; then meson configure $(RELEASE_DIR) -Db_pgo=generate; fi
	$(RELEASE_INSTALL)
	find $(RELEASE_DIR) -name '*.gcda' -delete
	$(VENV)/bin/python tools/pgo_train.py
	meson configure $(RELEASE_DIR) -Db_pgo=use
	$(RELEASE_INSTALL)
	@ln -sf $(RELEASE_DIR)/compile_commands.json compile_commands.json  # for clangd
	@touch $@

build: .deps-ok $(VENV)/.installed

$(SAN_VENV)/bin/python: | .deps-ok
	$(PYTHON) -m venv --system-site-packages $(SAN_VENV)

# The sanitizer build works on its own copy of the sources: meson-python keeps a file
# naming the interpreter in the source tree, and two venvs sharing one tree would make
# each build reconfigure the other's from scratch.
SAN_SRC := build/sanitize-src
# Its meson options, warnings as errors, the sanitizers and no record pool (a pooled record
# is never freed, so an extra release of one would go unseen), are in a machine file: pip
# keeps only the last of several --config-settings=setup-args=..., which would drop one of
# them. Meson reads a machine file's options only on a fresh configure, and meson-python
# configures afresh only without its own machine file, so a change of options removes both.
SAN_OPTIONS := $(SAN_SRC)/sanitize-options.ini
$(SAN_OPTIONS): Makefile
	rm -rf $(SAN_SRC)/build $(SAN_SRC)/.mesonpy-native-file.ini
	@mkdir -p $(SAN_SRC)
	printf '[built-in options]\nwerror = true\n[project options]\nsanitize = true\nrecord_pool = false\n' > $@

$(SAN_VENV)/.installed: $(SOURCES) $(SAN_OPTIONS) | $(SAN_VENV)/bin/python
	@mkdir -p $(SAN_SRC)
	rm -rf $(SAN_SRC)/src $(SAN_SRC)/python $(SAN_SRC)/tools
	tar -c --exclude=./build --exclude='./.venv*' --exclude=./.git --exclude=./.mesonpy-native-file.ini \
		-f - . | tar -x -C $(SAN_SRC)
	cd $(SAN_SRC) && $(CURDIR)/$(SAN_VENV)/bin/$(PIP_INSTALL) --config-settings=builddir=build \
		--config-settings=setup-args=--native-file=$(CURDIR)/$(SAN_OPTIONS) .
	@touch $@

# Tests run from outside the source tree so that the installed package is the one imported.
# -rs names the reason of every skip in the summary.
check: build
	@mkdir -p build
	cd tests && ../$(VENV)/bin/python -m pytest -q -rs -p no:cacheprovider $(PYTEST_ARGS) \
		2>&1 | tee ../build/check.log; exit $${PIPESTATUS[0]}

# The whole suite under AddressSanitizer and UBSan. The interpreter's allocations go
# through malloc so ASan sees them; leak reports would be the interpreter's own.
sanitize: .deps-ok $(SAN_VENV)/.installed
	cd tests && KORVEL_SANITIZE=1 PYTHONMALLOC=malloc \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
		../$(SAN_VENV)/bin/python -m pytest -q -rs -p no:cacheprovider $(PYTEST_ARGS) \
		2>&1 | tee ../build/sanitize.log; exit $${PIPESTATUS[0]}

# Our C++ sources, the generated matcher included: its generator writes it formatted.
CXX_SOURCES = $(shell find src -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
# The modules whose stubs stubtest compares with the runtime (a package brings its
# submodules along).
STUBBED := korvel._ravelin korvel._quillet korvel._helpers korvel._websocket plurimap tessel \
	korvel.fieldnames korvel.wirefaults korvel.quillet

# Formatting; types of the Python layers, the examples and the guide's server, where the
# stubs stand in for the native modules; the stubs against the installed modules; unused
# imports and names everywhere (pyflakes).
# Settings: pyproject.toml.
lint: build
	clang-format --dry-run -Werror $(CXX_SOURCES)
	$(VENV)/bin/python -m mypy --config-file pyproject.toml --exclude '\.pyi$$' python examples docs
	$(VENV)/bin/python -m mypy.stubtest --mypy-config-file pyproject.toml \
		--allowlist tools/stubtest-allowlist.txt $(STUBBED)
	$(VENV)/bin/python -m pyflakes python examples docs tests bench tools
	@echo "make lint: clean"

format: .deps-ok
	clang-format -i $(CXX_SOURCES)

# Lint, both suites, then one verdict naming what each ran.
summary = $$(tail -n1 build/$(1).log | sed 's/=//g; s/^ *//; s/ *$$//')
test:
	@lint=0; $(MAKE) --no-print-directory lint || lint=1; \
	status=0; $(MAKE) --no-print-directory check || status=1; \
	if [ $$status = 0 ]; then $(MAKE) --no-print-directory sanitize || status=2; fi; \
	if [ $$status = 0 ] && [ $$lint = 1 ]; then status=3; fi; \
	echo; case $$status in \
	0) echo "make test: PASSED. lint clean; suite: $(call summary,check); under ASan+UBSan: $(call summary,sanitize)";; \
	1) echo "make test: FAILED in the suite: $(call summary,check)";; \
	2) echo "make test: FAILED under ASan+UBSan: $(call summary,sanitize)";; \
	*) echo "make test: FAILED in lint (above). suite: $(call summary,check); under ASan+UBSan: $(call summary,sanitize)";; \
	esac; exit $$status

# Every benchmark, or one: make bench BENCH=parser. Each prints its targets as
# "target: ... [met]" or "[MISSED]"; the verdict counts them.
BENCH ?= *
bench: build
	@mkdir -p build; : > build/bench.log; status=0; \
	for b in bench/bench_$(BENCH).py; do echo "== $$b"; \
		$(VENV)/bin/python $$b 2>&1 | tee -a build/bench.log; \
		[ $${PIPESTATUS[0]} = 0 ] || { echo "$$b failed"; status=1; }; done; \
	met=$$(grep -c '^target: .*\[met\]$$' build/bench.log); \
	missed=$$(grep -c '^target: .*\[MISSED\]$$' build/bench.log); \
	echo; echo "make bench: $$met targets met, $$missed missed"; \
	grep '^target: .*\[MISSED\]$$' build/bench.log | sed 's/^/  /'; exit $$status

# exec: the server is make's own child, so a signal to make reaches it, and it stops
# itself if make dies. DEMO_ARGS adds options, e.g. DEMO_ARGS="--workers 4".
demo: build
	@exec $(VENV)/bin/python examples/server.py --port $(PORT) $(DEMO_ARGS)

clean:
	rm -rf build $(VENV) $(SAN_VENV) .deps-ok .mesonpy-native-file.ini compile_commands.json
