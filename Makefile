# make       builds the stubs with their sample payloads into dist/, bare copies into dist/bare/,
#            and the zipstub wheel into dist/
# make test  builds, then runs the whole test suite under Wine: the x86-64, x86 and ARM64 (emulated)
#            suites side by side (tests/run-suites), each suite's summary at the end
# make test-x64, test-x86, test-arm64  builds, then runs one architecture's suite
# make test-python  builds, then runs the packer's tests against the wheel (with the Wine runs of
#            the x86-64 stubs)
# make testkit  writes dist/testkit-ARCH.zip for x64, x86 and arm64: the test programs, probes
#            and stubs under test with run-tests.cmd, to run the suite on Windows (outside
#            dist/SHA256SUMS)
# make bench measures start-up time and size of the built stubs (ROUNDS=n, default 60; with 60
#            or more it rewrites bench/RESULTS.md)
# make fuzz  runs the long fuzz campaign (FUZZ_CASES for each architecture) on the built stubs
# make trap  runs the whole suite on stubs that trap undefined behaviour ($(BUILD)/trap-*)
# make coverage  runs the whole suite on stubs that record coverage ($(BUILD)/coverage-*) and
#            reports it, after make trap
# make mutants  runs the mutation campaign of tests/mutants.txt on copies of the tree
#            ($(BUILD)/mutants; MUTANTS=a,b for some, MUTANT_JOBS copies side by side, default 10)
#            and writes tests/MUTANTS.md
BUILD ?= build
JOBS ?= $(shell nproc)
ROUNDS ?= 60
FUZZ_CASES ?= 5000
MUTANT_JOBS ?= 10
# Tests side by side within a suite (each Wine prefix runs one at a time; see tests/run-suites).
SUITE_JOBS ?= 8
# Zig for the ARM64 build, installed by the package check.
ZIG_DIR = $(abspath $(BUILD))/tools/zig

.PHONY: all dist-files testkit test test-x64 test-x86 test-arm64 test-python bench fuzz trap coverage mutants packages clean

all: packages
	cmake -S . -B $(BUILD)/x64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel \
	    -DZIG_DIR=$(ZIG_DIR)
	cmake -S . -B $(BUILD)/x86 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake -S . -B $(BUILD)/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/zig-aarch64.cmake -DZIG_DIR=$(ZIG_DIR) -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(BUILD)/x64 -j $(JOBS)
	cmake --build $(BUILD)/x86 -j $(JOBS)
	cmake --build $(BUILD)/arm64 -j $(JOBS)
	$(MAKE) --no-print-directory dist-files

# What dist/ gets beyond the CMake builds and, last, the sums of everything in it; the
# reproducibility test runs this step after building the CMake target `deliverables`.
dist-files:
	/usr/bin/python3 tools/build-wheel.py
	sh tools/write-sums dist

# The kits are made from the build folders' test programs; they are not among the sums.
testkit: all
	for arch in x64 x86 arm64; do \
	    /usr/bin/python3 tools/make-testkit.py $$arch --bin $(BUILD)/$$arch/bin || exit 1; \
	done

# The suites have their own build folders, Wine prefixes and displays, so they run side by side;
# the x86-64 suite runs its kit under Wine too.
test: all testkit
	SUITE_JOBS=$(SUITE_JOBS) sh tests/run-suites $(BUILD) x64 x86 arm64

test-x64 test-x86 test-arm64: all
	ctest --test-dir $(BUILD)/$(@:test-%=%) --output-on-failure -j $(SUITE_JOBS)

# The fixtures (the Wine session, the packer's virtual environment) come with the test.
test-python: all
	ctest --test-dir $(BUILD)/x64 -R '^zipstub_tests$$' --output-on-failure -j $(SUITE_JOBS)

fuzz: all
	for arch in x64 x86; do \
	    ctest --test-dir $(BUILD)/$$arch -R '^wine_setup$$' >/dev/null && \
	    FUZZ_CASES=$(FUZZ_CASES) FUZZ_SUMMARY=$(BUILD)/$$arch/fuzz-summary.md \
	        $(BUILD)/$$arch/wine-run $(BUILD)/$$arch/bin/fuzz_tests.exe --gtest_color=no || exit 1; \
	    ctest --test-dir $(BUILD)/$$arch -R '^wine_cleanup$$' >/dev/null; \
	done
	@cat $(BUILD)/x64/fuzz-summary.md $(BUILD)/x86/fuzz-summary.md

trap: packages
	cmake -S . -B $(BUILD)/trap-x64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=MinSizeRel -DSTUB_TRAP_UB=ON
	cmake -S . -B $(BUILD)/trap-x86 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	    -DCMAKE_BUILD_TYPE=MinSizeRel -DSTUB_TRAP_UB=ON
	cmake --build $(BUILD)/trap-x64 -j $(JOBS)
	cmake --build $(BUILD)/trap-x86 -j $(JOBS)
	ctest --test-dir $(BUILD)/trap-x64 --output-on-failure
	ctest --test-dir $(BUILD)/trap-x86 --output-on-failure

coverage: trap
	cmake -S . -B $(BUILD)/coverage-x64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=Debug -DSTUB_COVERAGE=ON
	cmake -S . -B $(BUILD)/coverage-x86 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	    -DCMAKE_BUILD_TYPE=Debug -DSTUB_COVERAGE=ON
	cmake --build $(BUILD)/coverage-x64 -j $(JOBS)
	cmake --build $(BUILD)/coverage-x86 -j $(JOBS)
	find $(BUILD)/coverage-x64 $(BUILD)/coverage-x86 -name '*.gcda' -delete
	ctest --test-dir $(BUILD)/coverage-x64 --output-on-failure
	ctest --test-dir $(BUILD)/coverage-x86 --output-on-failure
	python3 tools/coverage_report.py launcher tools/coverage-reasons.txt \
	    x86_64-w64-mingw32-gcov:$(BUILD)/coverage-x64 i686-w64-mingw32-gcov:$(BUILD)/coverage-x86

# The copies take the other architectures' bare stubs for their wheels from dist/.
mutants: all
	MUTANTS="$(MUTANTS)" /usr/bin/python3 tests/mutants.py --build $(BUILD)/mutants --jobs $(MUTANT_JOBS)

bench: all
	sh bench/run $(BUILD) $(ROUNDS)

packages:
	@sh tools/ensure-packages $(ZIG_DIR)

clean:
	rm -rf $(BUILD) dist
