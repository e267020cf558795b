// Payload locator: finds the shebang line in front of the zip archive appended to the stub.
#pragma once
#include <stddef.h>
#include <wchar.h>

// The tail window, and the window in front of the archive that holds the shebang line with its
// CR LF: zipstub's TAIL_WINDOW (zipstub/archive.py) must match it.
constexpr size_t shebang_window = 260;

struct shebang_position {
    bool found;
    size_t offset;     // of the line's '#' in the caller's buffer
    size_t available;  // bytes read from there on
};

// The last occurrence of pattern starting at 0 .. length - pattern_length - 1, or null.
const unsigned char *find_last_pattern(const unsigned char *data, size_t length,
                                       const unsigned char *pattern, size_t pattern_length);

// Reads the file named by path, the stub's own; fatal on unreadable files and missing archives.
shebang_position find_shebang(const wchar_t *path, unsigned char *buffer, size_t size);
