# The two commands of the README: `make run` and `make test`.
BUILD      ?= build
BUILD_REL  ?= build-rel
JOBS       ?= 2

.PHONY: all deps build build-rel test run bench clean

all: build

deps:
	@scripts/deps.sh

# Test build: sanitizers on, warnings are errors.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DLH_SANITIZE=ON -DLH_WERROR=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Release build for running and benchmarks.
build-rel: deps
	cmake -S . -B $(BUILD_REL) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD_REL) -j $(JOBS)

test: build
	BUILD_DIR=$(abspath $(BUILD)) scripts/run_tests.sh

run: build-rel
	BUILD_DIR=$(abspath $(BUILD_REL)) tools/devroot/run.sh

bench: build-rel
	BUILD_DIR=$(abspath $(BUILD_REL)) bench/run_all.sh

clean:
	rm -rf $(BUILD) $(BUILD_REL)
