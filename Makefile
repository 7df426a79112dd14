# The two commands of the README: `make run` and `make test`.
BUILD      ?= build
BUILD_REL  ?= build-rel
BUILD_ARM  ?= build-arm
JOBS       ?= 2

.PHONY: all deps build build-rel test run bench clean arm arm-test arm-report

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

# The module's build: 32-bit ARM hard-float, no sanitizers, -Os (the module
# has little flash and memory), spdlog/fmt compiled in. Its tests run under
# qemu-arm and compare its output with the native test build's.
arm: deps build
	cmake -S . -B $(BUILD_ARM) -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/armhf-toolchain.cmake) \
	  -DCMAKE_BUILD_TYPE=MinSizeRel -DLH_WERROR=ON -DLH_LOG_HEADER_ONLY=ON -DLH_BENCH=OFF \
	  -DLH_NATIVE_BUILD_DIR=$(abspath $(BUILD)) >/dev/null
	cmake --build $(BUILD_ARM) -j $(JOBS)

arm-test: arm
	cd $(BUILD_ARM) && ctest --output-on-failure -j $(JOBS)

# Sizes, shared libraries and linkhub's resident memory of the ARM build.
arm-report: arm
	BUILD_DIR=$(abspath $(BUILD)) BUILD_ARM=$(abspath $(BUILD_ARM)) scripts/arm_report.sh

# When make started (seconds since the epoch): the test summary's wall time
# includes the builds.
MAKE_STARTED := $(shell date +%s)

test: build arm
	MAKE_STARTED=$(MAKE_STARTED) BUILD_DIR=$(abspath $(BUILD)) ARM_BUILD_DIR=$(abspath $(BUILD_ARM)) scripts/run_tests.sh

run: build-rel
	BUILD_DIR=$(abspath $(BUILD_REL)) tools/devroot/run.sh $(RUN_ARGS)

bench: build-rel
	BUILD_DIR=$(abspath $(BUILD_REL)) bench/run_all.sh

clean:
	rm -rf $(BUILD) $(BUILD_REL) $(BUILD_ARM)
