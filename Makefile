# kestrelvox: `make` builds, `make run` runs the default scenario, `make test` runs every test,
# `make golden` rewrites the stored traces, `make bench` measures speed and memory beside ns-3
# (bench/README.md), `make install` installs under PREFIX (DESTDIR honoured), `make package`
# builds the Debian package, `make docs` rewrites docs/reference from the code.
# Each target first installs the missing Debian packages (scripts/setup).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
DEFAULT_SCENARIO ?= scenarios/basic-call.toml
# make run pins the wall clock that the Notify timestamps read, so that its output is the stored
# trace tests/golden/basic-call.out; WALL_CLOCK= runs with the real clock.
WALL_CLOCK ?= 2010-12-10T11:34:12
RUN_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
DESTDIR ?=

ASAN_DIR ?= build-asan
M32_DIR ?= build-m32

.PHONY: all setup configure build runner run install package test golden clean test-sanitize \
	test-32 memcheck bench bench-memory docs

all: build

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

# The runner with the plug-in and the kernel library, without the test programs.
runner: configure
	cmake --build $(BUILD_DIR) -j$(JOBS) --target kestrelvox_cli

run: runner
	$(BUILD_DIR)/kestrelvox run $(DEFAULT_SCENARIO) $(if $(WALL_CLOCK),--wall-clock $(WALL_CLOCK)) $(RUN_ARGS)

# bin/kestrelvox, lib/kestrelvox/ (plug-in and kernel library), share/kestrelvox/scenarios and
# share/man/man1/kestrelvox.1 under $(DESTDIR)$(PREFIX).
install: runner
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# The Debian package (installs under /usr), written into $(BUILD_DIR).
package: runner
	scripts/setup dpkg-dev
	cd $(BUILD_DIR) && cpack -G DEB --config CPackConfig.cmake

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

# Rewrites docs/reference (command line, scenario keys, the models' attributes) from the built
# runner and scenario/scenario_keys.tsv; the test DocsReference.* fails until it is committed.
docs: runner
	scripts/gen-reference $(BUILD_DIR)

# Rewrites the golden traces under tests/golden/ after an intended change of output; review the
# result with git diff tests/golden.
golden: build
	scripts/regen-golden $(BUILD_DIR)

# Every test again in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKV_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j$(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS)

# Every test in a 32-bit build, then each shipped scenario compared with the 64-bit runner.
test-32: build
	scripts/setup-32
	cmake -S . -B $(M32_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKV_M32=ON
	cmake --build $(M32_DIR) -j$(JOBS)
	ctest --test-dir $(M32_DIR) --output-on-failure -j$(JOBS)
	scripts/compare-builds $(BUILD_DIR) $(M32_DIR)

# Every shipped scenario under valgrind memcheck: no error, nothing lost.
memcheck: build
	scripts/setup valgrind
	scripts/memcheck $(BUILD_DIR)

# Peak resident memory of a one-minute and a ten-hour call.
bench-memory: build
	scripts/setup time
	bench/memory.sh $(BUILD_DIR)

# Speed, instructions per event and memory of star scenarios, beside ns-3 when installed.
bench: build
	bench/run.sh $(BUILD_DIR)
	bench/sweep.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(M32_DIR)
