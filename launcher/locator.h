// Payload locator: finds the shebang line in front of the zip archive appended to the stub.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// The tail window, and the window in front of the archive that holds the shebang line with its
// CR LF: zipstub's TAIL_WINDOW (zipstub/archive.py) must match it.
constexpr size_t shebang_window = 260;

struct shebang_position {
    bool found;
    size_t offset;     // of the line's '#' in the caller's buffer
    size_t available;  // bytes read from there on
};

// An image's security directory entry: the file offset and size of its certificate table.
struct certificate_entry {
    uint32_t offset;
    uint32_t length;
};

// The entry in the headers of an image of this build's kind whose first length bytes are at
// headers; {0, 0} when they do not hold one (too short, another kind, too few directories).
certificate_entry security_entry_in(const unsigned char *headers, size_t length);

// The last occurrence of pattern starting at 0 .. length - pattern_length - 1, or null.
const unsigned char *find_last_pattern(const unsigned char *data, size_t length,
                                       const unsigned char *pattern, size_t pattern_length);

// Where the security directory entry is read: the stub's own mapped headers (no read of its
// file), or the file's first bytes (a file that is not the stub's own).
enum header_source { mapped_headers, file_headers };

// The outcome of a search: located (the line found or not, in the result), or why not.
enum locate_status { located, unopened, unreadable, planted_archive, no_memory, no_archive };

// Searches the file named by path for the archive and the line in front of it. Where the entry
// names a certificate table that ends the file, only the bytes in front of it are searched, and
// a table that holds an end record's signature is refused (planted_archive). Without fallback,
// a record that is not in the window at the end (or in front of the table) is not looked for.
locate_status locate_shebang(const wchar_t *path, header_source headers, unsigned char *buffer,
                             size_t size, shebang_position *result, bool fallback = true);

// The same for the stub's own file at path, with its mapped headers; fatal where not located.
shebang_position find_shebang(const wchar_t *path, unsigned char *buffer, size_t size);
