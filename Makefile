# Thin wrapper over the CMake presets and the UI's npm scripts.
.PHONY: all run test test-optimized test-tsan install deb install-test bench bench-ui bench-compare fuzz build deps clean ui \
	ui-test judges screenshots check-doc-links

JOBS ?= $(shell nproc)

# Each step of `make test` is timed when BREVANTO_STEP_TIMES names a file
# (.ci/run sets it and prints the times at the end): see scripts/step.
STEP := $(CURDIR)/scripts/step

# Plain `make` builds the optimized program and its window module (see `build`).
all: build

deps:
	@scripts/install-deps

# The web UI: `npm ci` only when the lock file changed, a build only when its sources did.
UI_BUILD_INPUTS := $(shell find ui/src ui/public -type f 2>/dev/null) $(wildcard src/icons/art/*.svg) \
	ui/index.html ui/vite.config.ts ui/tsconfig.json ui/package.json

ui/node_modules/.ci-stamp: ui/package-lock.json | deps
	cd ui && $(STEP) "page packages (npm ci)" npm ci --no-audit --no-fund --loglevel=error
	@touch $@

# The stamp stays outside dist/: everything in dist/ is embedded in the program.
ui/node_modules/.build-stamp: ui/node_modules/.ci-stamp $(UI_BUILD_INPUTS)
	cd ui && $(STEP) "page build" npm run --silent build
	@touch $@

ui: ui/node_modules/.build-stamp

# The judges' packages (tests/judges: the published mihomo schema, ajv, a YAML
# reader), installed only when their lock file changed.
tests/judges/node_modules/.ci-stamp: tests/judges/package-lock.json | deps
	cd tests/judges && $(STEP) "judges' packages (npm ci)" npm ci --no-audit --no-fund --loglevel=error
	@touch $@

judges: tests/judges/node_modules/.ci-stamp

# Lint, unit tests, then the browser tests: the frame against the program that
# BREVANTO_BIN names (the fake bridge without it), pages that need data the
# program cannot give yet against the fake bridge.
# BREVANTO_E2E_NO_BLUR=1 draws the page without its software-rendered glass
# blur, which costs the browser most of its time (see ui/e2e/browser.mjs).
BREVANTO_BIN ?=
BREVANTO_E2E_NO_BLUR ?=
ui-test: ui
	cd ui && $(STEP) "page lint" npm run --silent lint
	cd ui && $(STEP) "page unit tests" npm test
	cd ui && BREVANTO_BIN="$(BREVANTO_BIN)" BREVANTO_E2E_NO_BLUR="$(BREVANTO_E2E_NO_BLUR)" \
	  $(STEP) "browser tests$(if $(BREVANTO_BIN), (sanitizer build))" npm run --silent e2e

# The optimized program and its window module, nothing else of the default
# build: `make test` builds the same two for its second pass, so a `make run`
# after it builds nothing.
build: deps ui
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target brevanto

run: build
	./build/default/src/brevanto $(ARGS)

# The optimized build installed under PREFIX (inside DESTDIR when given):
# bin/brevanto, lib/brevanto/, share/brevanto/resources/, the desktop entry,
# icons, AppStream metadata and the manual page.
PREFIX ?= /usr/local
DESTDIR ?=
install: build
	@cmake --build --preset default -j $(JOBS) --target brevanto_install_files
	@DESTDIR="$(DESTDIR)" cmake --install build/default --prefix "$(PREFIX)"

# The Debian package from the same install rules, in build/default/; an
# earlier build's packages are removed first, and the size is printed.
deb: build
	@cmake --build --preset default -j $(JOBS) --target brevanto_install_files
	@rm -f build/default/brevanto*_*.deb build/default/brevanto*_*.ddeb
	@cd build/default && $(STEP) "Debian package" cpack -G DEB
	@for p in build/default/brevanto_*.deb; do \
	  echo "$$p: $$(numfmt --to=si --round=nearest --suffix=B --format=%.2f $$(stat -c %s "$$p"))"; done

# The installed program run with the checkout out of its reach, the
# installed files validated, and the package checked by lintian.
install-test: deb
	@$(STEP) "installed copy" scripts/install-test build/default

# Every local link and image that README.md and docs/ name must exist.
check-doc-links: deps
	@$(STEP) "documentation links" scripts/check-doc-links

# While the sanitizer build's tests run, the optimized program for the second
# pass builds at the lowest priority: the tests wait on servers, timers and the
# browser much of the time, and on a two-core machine those idle moments are
# worth minutes. At the lowest priority it takes almost nothing from a test
# that does want the processor. (Not beside the sanitizer build itself: the
# compilers then share the caches, and on two cores that build took three
# minutes longer.) Both builds of build/default take its lock, so
# the second pass waits for this one rather than running beside it; its
# configure step waits too: run while a build compiles, it rewrites the build
# files under it, and the next build compiles again everything compiled after
# that moment (54 of 87 steps in one two-core run).
# (The thread sanitizer's build does not follow it there: in a two-core
# run it got through a quarter of its work in the twenty minutes of the
# tests and the browser's, and the time it took was theirs. It follows the
# optimized pass instead: see test-optimized.)
OPTIMIZED_LOCK := build/default/.build-lock
test: deps check-doc-links ui judges
	@$(STEP) "sanitizer build" sh -c 'cmake --preset asan >/dev/null && cmake --build --preset asan -j $(JOBS)'
	@cmake --preset default >/dev/null
	@(flock $(OPTIMIZED_LOCK) nice -n 19 cmake --build --preset default -j $(JOBS) --target brevanto \
	  >build/default/background-build.log 2>&1 &)
	@$(STEP) "ctest (sanitizer build)" ctest --preset asan -j $(JOBS)
	@$(MAKE) --no-print-directory ui-test BREVANTO_BIN=$(CURDIR)/build/asan/src/brevanto BREVANTO_E2E_NO_BLUR=1
	@$(MAKE) --no-print-directory test-optimized TSAN_BESIDE=1
	@$(MAKE) --no-print-directory install-test
	@$(MAKE) --no-print-directory test-tsan

# ThreadSanitizer over the unit tests of the areas whose code runs side by
# side and the program tests that drive them (scripts/tsan-pass): a build of
# its own (build/tsan, without jemalloc: the sanitizer brings its own
# allocator) of the program, the stand-in core and those test binaries only.
# Any report of any process the tests start fails the pass; reports in
# libraries built without the sanitizer are suppressed in tests/tsan.supp.
# Within `make test` that build starts in the background as the optimized
# pass begins (see TSAN_BESIDE below), so this step builds what is left.
# The tests run one more at a time than there are cores: they wait on
# timers and servers much of the time (on two cores, two at a time kept
# 0.84 cores busy).
TSAN_TARGETS := brevanto stand_in_core app_tests base_tests bridge_tests commands_tests imports_tests storage_tests e2e_tests
TSAN_LOCK := build/tsan/.build-lock
TSAN_BUILD := cmake --preset tsan >/dev/null && cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
test-tsan: deps ui
	@mkdir -p build/tsan
	@$(STEP) "thread sanitizer build (what is left)" flock $(TSAN_LOCK) sh -c '$(TSAN_BUILD)'
	@$(STEP) "thread sanitizer tests" scripts/tsan-pass $$(($(JOBS) + 1))

# The program-level tests again against the optimized program users run:
# the sanitizer build hides faults of its own (threads, timing, memory).
# The test binaries and the stand-in core are the sanitizer build's; only the
# program is rebuilt. The browser draws without its glass blur here too: the
# pass is about the program, and the software-rendered blur makes the pass
# take about 40 % longer on a two-core machine. For the same reason the
# page's rendering audits (axe, contrast), which judge the page and not the
# program serving it, run in the first pass only.
# With TSAN_BESIDE=1 (as `make test` runs it) the thread sanitizer's build
# starts at the lowest priority once the optimized program is built: the
# program, window and browser tests of this pass keep less than one of two
# cores busy (they wait on servers, timers, Orca and the browser), and the
# build takes that room instead of a turn of its own after them. Started
# earlier, beside the sanitizer pass, it would find no room: the optimized
# build takes it there.
OPTIMIZED_BIN := $(CURDIR)/build/default/src/brevanto
TSAN_BESIDE ?=
test-optimized: deps ui
	@mkdir -p build/default
	@$(STEP) "optimized build (what is left)" \
	  flock $(OPTIMIZED_LOCK) sh -c 'cmake --preset default >/dev/null && cmake --build --preset default -j $(JOBS) --target brevanto'
	@$(if $(TSAN_BESIDE),mkdir -p build/tsan && (flock $(TSAN_LOCK) nice -n 19 sh -c '$(TSAN_BUILD)' \
	  >build/tsan/background-build.log 2>&1 &))
	@BREVANTO_PROGRAM=$(OPTIMIZED_BIN) $(STEP) "program tests (optimized)" ctest --preset asan -L '^program$$' -j $(JOBS)
	@BREVANTO_PROGRAM=$(OPTIMIZED_BIN) $(STEP) "window tests (optimized)" \
	  build/asan/tests/window_e2e/window_e2e_tests --gtest_brief=1
	cd ui && BREVANTO_BIN="$(OPTIMIZED_BIN)" BREVANTO_STAND_IN_CORE=$(CURDIR)/build/asan/tools/stand-in-core/stand-in-core BREVANTO_E2E_NO_BLUR=1 BREVANTO_E2E_AUDITS=0 \
	  $(STEP) "browser tests (optimized)" npm run --silent e2e

# The README's pictures (docs/images/) taken again from the page as it is
# now: the optimized program with the stand-in core, in headless Chromium.
screenshots: deps ui
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target brevanto stand_in_core
	@scripts/screenshots

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# The Nodes page with 10,000 nodes in headless Chromium, against the optimized
# program: each figure beside a floor measured in the same run.
bench-ui: deps ui
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target brevanto
	cd ui && BREVANTO_BIN="$(OPTIMIZED_BIN)" node bench/nodes.bench.mjs

# Today's optimized program beside the one of BASE (any revision), both driven
# by today's user-path benchmarks in turn, alternating: each figure for both
# and the ratio today/base. The base is built in build/compare/<revision>,
# kept between runs. ROUNDS rounds (3; 0 for none); FILTER narrows the C++
# benchmarks; NO_UI=1 leaves the Nodes page out. SIDE_BY_SIDE=N adds N
# launches of both programs side by side, called in turn (the Clash file and
# the links after a pause, as a user meets them).
BASE ?=
ROUNDS ?= 3
FILTER ?=
NO_UI ?=
SIDE_BY_SIDE ?=
bench-compare: deps ui
	@test -n "$(BASE)" || { echo "bench-compare: name the base revision: make bench-compare BASE=<revision>" >&2; exit 2; }
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target brevanto
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS) --target bench_user_path bench_memory side_by_side
	@node scripts/bench-compare.mjs --base "$(BASE)" --rounds $(ROUNDS) $(if $(SIDE_BY_SIDE),--side-by-side $(SIDE_BY_SIDE)) \
	  $(if $(FILTER),--filter '$(FILTER)') $(if $(NO_UI),--no-ui)

# Every fuzz target for FUZZ_SECONDS (the slowest ones longer), JOBS side by
# side; what they find goes under build/fuzz/artifacts/, and any finding makes
# the run fail.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzz build/fuzz $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf build ui/dist
