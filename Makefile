# Entry points: make build | test | test-fresh | sanitize | lint | format | bench | demo
SHELL := /bin/bash
PYTHON := /usr/bin/python3
VENV := .venv
SAN_VENV := .venv-sanitize
PORT ?= 8080

# Debian packages: what building and serving need (make build, make demo), then what the
# tests, lint and the benchmarks need besides (make test, make check, make bench ...).
# pkgconf: meson finds libbrotlidec through pkg-config; python3-brotli: the profile-guided
# build's training run compresses with it.
BUILD_PACKAGES := g++ meson ninja-build pkgconf python3-dev python3-venv python3-mesonpy node-llhttp \
	libbrotli-dev python3-brotli
# chromium: the home page is tested in a headless browser.
TEST_PACKAGES := python3-pytest python3-pytest-timeout python3-hypothesis python3-httptools python3-h11 \
	python3-websockets python3-uvloop curl wrk nodejs python3-mypy python3-pyflakes clang-format chromium

SOURCES := $(shell find src python tools -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.py' -o -name '*.pyi' \
	-o -name py.typed -o -name 'meson.build' \) 2>/dev/null) \
	meson.build meson_options.txt pyproject.toml

PIP_INSTALL = pip install --no-build-isolation --no-deps --quiet --force-reinstall
PYTEST_ARGS ?= .
# Every test is bounded (pytest-timeout fails the one that hangs); the slowest, under ASan,
# take well under a minute. The whole run is bounded too, for a hang in native code,
# which the per-test alarm cannot interrupt.
TEST_TIMEOUT ?= 300
SUITE_TIMEOUT ?= 40m
PYTEST = timeout --kill-after=30s $(SUITE_TIMEOUT) $(1)/bin/python -m pytest -q -rs -p no:cacheprovider \
	--timeout=$(TEST_TIMEOUT) $(PYTEST_ARGS)

# meson-python reconfigures whenever its own machine file is in the source tree, which fails
# on a build folder that holds no configured build: one a failed configure left, or none yet
# (another build folder of the same tree wrote the file). Remove the file (and the folder)
# so that the run configures afresh; a configured folder of the tree is then taken as it is.
# $(1): the build folder; $(2): the source tree it is configured from.
fresh_if_unconfigured = if [ ! -f $(1)/meson-private/coredata.dat ] && [ -e $(2)/.mesonpy-native-file.ini ]; then \
	echo "$(1) holds no configured build: configuring afresh"; rm -rf $(1) $(2)/.mesonpy-native-file.ini; fi

.PHONY: all deps build test test-fresh check sanitize sanitize-build lint format bench demo clean

all: build

# Installs what is missing of $(1) when run as root; otherwise prints the command and stops.
install_missing = missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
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

.deps-build-ok: Makefile
	@$(call install_missing,$(BUILD_PACKAGES))
	@touch $@

.deps-ok: .deps-build-ok
	@$(call install_missing,$(TEST_PACKAGES))
	@touch $@

deps: .deps-ok

$(VENV)/bin/python: | .deps-build-ok
	$(PYTHON) -m venv --system-site-packages $(VENV)

# A compiler warning fails the build (llhttp's own sources are compiled with -w); pip then
# prints the compiler's output, which --quiet hides on a good build.
# The release build: optimized, across files at link time too (llhttp's calls into the
# parser's callbacks among them). A profile-guided build gained 1-2 % on varied traffic,
# not worth its second build. The options are in a machine file, read on a fresh configure
# (which meson-python does only without its own machine file, so a change removes both).
RELEASE_DIR := build/release
RELEASE_OPTIONS := build/release-options.ini
RELEASE_INSTALL = $(VENV)/bin/$(PIP_INSTALL) --config-settings=builddir=$(RELEASE_DIR) \
	--config-settings=setup-args=--native-file=$(CURDIR)/$(RELEASE_OPTIONS) .
$(RELEASE_OPTIONS): Makefile
	rm -rf $(RELEASE_DIR) .mesonpy-native-file.ini
	@mkdir -p build
	printf "[built-in options]\nwerror = true\nb_lto = true\n" > $@

$(VENV)/.installed: $(SOURCES) $(RELEASE_OPTIONS) | $(VENV)/bin/python
	@rm -f $(VENV)/.quick
	@$(call fresh_if_unconfigured,$(RELEASE_DIR),.)
	$(RELEASE_INSTALL)
	@ln -sf $(RELEASE_DIR)/compile_commands.json compile_commands.json  # for clangd
	@touch $@

# QUICK=1 (make build QUICK=1, make check QUICK=1 ...): a plain incremental build for
# iterating, in a folder of its own, without link-time optimization;
# it leaves the next plain make build to rebuild what users get.
QUICK_DIR := build/quick
$(VENV)/.quick: $(SOURCES) | $(VENV)/bin/python
	@rm -f $(VENV)/.installed
	@$(call fresh_if_unconfigured,$(QUICK_DIR),.)
	$(VENV)/bin/$(PIP_INSTALL) --config-settings=builddir=$(QUICK_DIR) --config-settings=setup-args=-Dwerror=true .
	@touch $@

ifeq ($(QUICK),1)
build: .deps-build-ok $(VENV)/.quick
else
build: .deps-build-ok $(VENV)/.installed
endif

$(SAN_VENV)/bin/python: | .deps-build-ok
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
	@$(call fresh_if_unconfigured,$(SAN_SRC)/build,$(SAN_SRC))
	rm -rf $(SAN_SRC)/src $(SAN_SRC)/python $(SAN_SRC)/tools
	tar -c --exclude=./build --exclude='./.venv*' --exclude=./.git --exclude=./.mesonpy-native-file.ini \
		-f - . | tar -x -C $(SAN_SRC)
	cd $(SAN_SRC) && $(CURDIR)/$(SAN_VENV)/bin/$(PIP_INSTALL) --config-settings=builddir=build \
		--config-settings=setup-args=--native-file=$(CURDIR)/$(SAN_OPTIONS) .
	@touch $@

# Tests run from outside the source tree so that the installed package is the one imported.
# -rs names the reason of every skip in the summary.
check: .deps-ok build
	@mkdir -p build
	cd tests && $(call PYTEST,../$(VENV)) 2>&1 | tee ../build/check.log; exit $${PIPESTATUS[0]}

# The whole suite under AddressSanitizer and UBSan. The interpreter's allocations go
# through malloc so ASan sees them; leak reports would be the interpreter's own.
sanitize-build: .deps-ok $(SAN_VENV)/.installed

sanitize: sanitize-build
	@mkdir -p build
	cd tests && KORVEL_SANITIZE=1 PYTHONMALLOC=malloc \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
		$(call PYTEST,../$(SAN_VENV)) 2>&1 | tee ../build/sanitize.log; exit $${PIPESTATUS[0]}

# Our C++ sources, the generated matcher included: its generator writes it formatted.
CXX_SOURCES = $(shell find src -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
# The modules whose stubs stubtest compares with the runtime (a package brings its
# submodules along).
STUBBED := korvel._ravelin korvel._brooklet korvel._quillet korvel._helpers korvel._websocket plurimap tessel \
	korvel.fieldnames korvel.wirefaults korvel.quillet

# Formatting; types of the Python layers, the examples and the guide's server, where the
# stubs stand in for the native modules; the stubs against the installed modules; unused
# imports and names everywhere (pyflakes).
# Settings: pyproject.toml.
lint: .deps-ok build
	clang-format --dry-run -Werror $(CXX_SOURCES)
	$(VENV)/bin/python -m mypy --config-file pyproject.toml --exclude '\.pyi$$' python examples docs
	$(VENV)/bin/python -m mypy.stubtest --mypy-config-file pyproject.toml \
		--allowlist tools/stubtest-allowlist.txt $(STUBBED)
	$(VENV)/bin/python -m pyflakes python examples docs tests bench tools
	@echo "make lint: clean"

format: .deps-ok
	clang-format -i $(CXX_SOURCES)

# The packages, the build, lint, both suites, then one verdict naming the step that failed.
# Lint runs on after a finding so the suites still report; a step that did not run
# reports nothing (the logs of an earlier run are removed first).
# $(call step,NAME) is the target each step makes (tests of this recipe replace them).
step = $(1)
summary = $$(grep -E '^(=+ )?([0-9]+ [a-z]+|no tests ran).* in [0-9.]+s( \([0-9:]+\))?( =+)?$$' build/$(1).log 2>/dev/null | tail -n1 | sed 's/=//g; s/^ *//; s/ *$$//')
suite_summary = $$(s=$(call summary,$(1)); echo "$${s:-it stopped before its summary (above)}")
# The two suites run at once, each on a core of its own (on two cores that halves the
# wait); the sanitizer suite's progress goes to build/sanitize.out, shown in full when it
# fails and by its last lines otherwise.
test:
	@rm -f build/check.log build/sanitize.log build/sanitize.out; \
	run() { $(MAKE) --no-print-directory "$$@"; }; \
	verdict() { echo; echo "make test: $$1"; exit $${2:-1}; }; \
	run $(call step,deps) || verdict "FAILED installing the Debian packages (above)"; \
	run $(call step,build) || verdict "FAILED in the build (above)"; \
	run $(call step,sanitize-build) || verdict "FAILED in the sanitizer build (above)"; \
	lint=0; run $(call step,lint) || lint=1; \
	also=; [ $$lint = 0 ] || also=" (lint failed too)"; \
	mkdir -p build; run $(call step,sanitize) > build/sanitize.out 2>&1 & sanitizer=$$!; \
	run $(call step,check); checked=$$?; \
	wait $$sanitizer; sanitized=$$?; \
	echo; echo "== the suite under ASan+UBSan (build/sanitize.out)"; \
	if [ $$sanitized = 0 ]; then tail -n 3 build/sanitize.out; else cat build/sanitize.out; fi; \
	[ $$checked = 0 ] || verdict "FAILED in the suite: $(call suite_summary,check)$$also"; \
	[ $$sanitized = 0 ] || verdict "FAILED in the suite under ASan+UBSan: $(call suite_summary,sanitize)$$also"; \
	if [ $$lint = 1 ]; then verdict "FAILED in lint (above). suite: $(call summary,check); under ASan+UBSan: $(call summary,sanitize)"; fi; \
	verdict "PASSED. lint clean; suite: $(call summary,check); under ASan+UBSan: $(call summary,sanitize)" 0

# make test again, on a new minimal Debian bookworm chroot holding a clone of the committed
# HEAD: what a new user meets (nothing installed beyond make, git and ca-certificates).
# Root only; bounded in time (FRESH_TIMEOUT).
test-fresh:
	@tools/test_fresh.sh

# Every benchmark, or one: make bench BENCH=parser. Each prints its targets as
# "target: ... [met]" or "[MISSED]"; the verdict counts them.
BENCH ?= *
bench: .deps-ok build
	@mkdir -p build; : > build/bench.log; status=0; \
	for b in bench/bench_$(BENCH).py; do echo "== $$b"; \
		$(VENV)/bin/python $$b 2>&1 | tee -a build/bench.log; \
		[ $${PIPESTATUS[0]} = 0 ] || { echo "$$b failed"; status=1; }; done; \
	met=$$(grep -c '^target: .*\[met\]$$' build/bench.log); \
	missed=$$(grep -c '^target: .*\[MISSED\]$$' build/bench.log); \
	echo; echo "make bench: $$met targets met, $$missed missed"; \
	grep '^target: .*\[MISSED\]$$' build/bench.log | sed 's/^/  /'; exit $$status

# exec: the server is make's own child and stops itself if make dies. Ctrl-C in the
# terminal stops it (the terminal signals make and the server alike), and so does SIGTERM
# sent to make (make passes it on to its child); a SIGINT sent to make alone does not
# reach the server (make waits for the child it expects the terminal to have signalled):
# signal the process group instead, kill -INT -- -PGID. DEMO_ARGS adds options, e.g.
# DEMO_ARGS="--workers 4".
demo: build
	@exec $(VENV)/bin/python examples/server.py --port $(PORT) $(DEMO_ARGS)

clean:
	rm -rf build $(VENV) $(SAN_VENV) .deps-ok .deps-build-ok .mesonpy-native-file.ini compile_commands.json
