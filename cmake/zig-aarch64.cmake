# Windows on ARM64: Debian has no mingw-w64 runtime for it, so Zig's clang builds with the
# mingw-w64 headers and runtime Zig bundles. ZIG_DIR is where tools/ensure-packages put Zig and
# its zig-c++ wrapper.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(STUB_ARCH arm64)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG_DIR)
if(NOT ZIG_DIR)
    message(FATAL_ERROR "Configure with -DZIG_DIR=<folder given to tools/ensure-packages>")
endif()
set(CMAKE_C_COMPILER ${ZIG_DIR}/zig-cc)
set(CMAKE_CXX_COMPILER ${ZIG_DIR}/zig-c++)
set(CMAKE_RC_COMPILER ${CMAKE_CURRENT_LIST_DIR}/arm64-windres)
set(CMAKE_AR llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
