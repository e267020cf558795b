# make       builds the stubs with their sample payloads into dist/, bare copies into dist/bare/,
#            and the zipstub wheel into dist/
# make test  builds, then runs the whole test suite under Wine for both architectures
# make bench measures start-up time and size of the built stubs (ROUNDS=n, default 60; with 60
#            or more it rewrites bench/RESULTS.md)
BUILD ?= build
JOBS ?= $(shell nproc)
ROUNDS ?= 60

.PHONY: all dist-files test bench packages clean

all: packages
	cmake -S . -B $(BUILD)/x64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake -S . -B $(BUILD)/x86 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(BUILD)/x64 -j $(JOBS)
	cmake --build $(BUILD)/x86 -j $(JOBS)
	$(MAKE) --no-print-directory dist-files

# What dist/ gets beyond the two CMake builds and, last, the sums of everything in it; the
# reproducibility test runs this step after building the CMake target `deliverables`.
dist-files:
	/usr/bin/python3 tools/build-wheel.py
	sh tools/write-sums dist

test: all
	ctest --test-dir $(BUILD)/x64 --output-on-failure
	ctest --test-dir $(BUILD)/x86 --output-on-failure

bench: all
	sh bench/run $(BUILD) $(ROUNDS)

packages:
	@sh tools/ensure-packages

clean:
	rm -rf $(BUILD) dist
