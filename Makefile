# make       builds the stubs with their sample payloads into dist/, bare copies into dist/bare/
# make test  builds, then runs the whole test suite under Wine: x86-64, x86, and ARM64 emulated
# make bench measures start-up time and size of the built stubs
BUILD ?= build
JOBS ?= $(shell nproc)
# Zig for the ARM64 build, installed by the package check.
ZIG_DIR = $(abspath $(BUILD))/tools/zig

.PHONY: all test bench packages clean

all: packages
	cmake -S . -B $(BUILD)/x64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake -S . -B $(BUILD)/x86 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake -S . -B $(BUILD)/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/zig-aarch64.cmake -DZIG_DIR=$(ZIG_DIR) -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(BUILD)/x64 -j $(JOBS)
	cmake --build $(BUILD)/x86 -j $(JOBS)
	cmake --build $(BUILD)/arm64 -j $(JOBS)

test: all
	ctest --test-dir $(BUILD)/x64 --output-on-failure
	ctest --test-dir $(BUILD)/x86 --output-on-failure
	ctest --test-dir $(BUILD)/arm64 --output-on-failure

bench: all
	sh bench/run $(BUILD)

packages:
	@sh tools/ensure-packages $(ZIG_DIR)

clean:
	rm -rf $(BUILD) dist
