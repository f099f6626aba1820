# kestrelvox: `make` builds, `make run` runs the default scenario, `make test` runs every test,
# `make golden` rewrites the stored traces.
# Each target first installs the missing Debian packages (scripts/setup).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
DEFAULT_SCENARIO ?= scenarios/basic-call.toml
# make run pins the wall clock that the Notify timestamps read, so that its output is the stored
# trace tests/golden/basic-call.out; WALL_CLOCK= runs with the real clock.
WALL_CLOCK ?= 2010-12-10T11:34:12
RUN_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup build run test golden clean

all: build

setup:
	scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	$(BUILD_DIR)/kestrelvox run $(DEFAULT_SCENARIO) $(if $(WALL_CLOCK),--wall-clock $(WALL_CLOCK)) $(RUN_ARGS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

# Rewrites the golden traces under tests/golden/ after an intended change of output; review the
# result with git diff tests/golden.
golden: build
	scripts/regen-golden $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
