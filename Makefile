# kestrelvox: `make` builds, `make run` runs the default scenario, `make test` runs every test,
# `make bench` measures speed and memory (bench/README.md).
# Each target first installs the missing Debian packages (scripts/setup).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
DEFAULT_SCENARIO ?= scenarios/hub-relay.toml
RUN_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup build run test bench clean

all: build

setup:
	scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	$(BUILD_DIR)/kestrelvox run $(DEFAULT_SCENARIO) $(RUN_ARGS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

bench: build
	bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
