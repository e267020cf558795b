#include "locator.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fatal.h"

// The zip end-of-central-directory signature, stored incomplete (00 4B 05 06) so that the image
// holds no copy of it: a search of a stub without an archive would take that copy for a record.
// The first byte is set to 'P' as the search begins.
static unsigned char eocd_signature[4] = {0x00, 0x4B, 0x05, 0x06};

// 65 MiB: the window finds a record that far from the file's end, far more than its comment
// (64 KiB at most) needs; the rest is room for what follows the archive, a certificate table.
static const int32_t fallback_size = 0x4100000;
static const size_t record_size = 20;             // the record's fields up to the comment length

const unsigned char *find_last_pattern(const unsigned char *data, size_t length,
                                       const unsigned char *pattern, size_t pattern_length) {
    const unsigned char *result = nullptr;
    if (length <= pattern_length)
        return result;
    size_t candidates_end = length - pattern_length;  // exclusive: the last start is one before
    for (size_t cursor = 0; cursor < candidates_end;) {
        const void *hit = memchr(data + cursor, pattern[0], candidates_end - cursor);
        if (!hit)
            break;
        const unsigned char *q = static_cast<const unsigned char *>(hit);
        if (memcmp(q, pattern, pattern_length) == 0)
            result = q;
        cursor = static_cast<size_t>(q - data) + 1;
    }
    return result;
}

// File positions are signed 32-bit in every build; arithmetic on them wraps modulo 2^32.
static int32_t wrap(uint32_t value) { return static_cast<int32_t>(value); }

static int32_t offset_by(int32_t position, size_t delta) {
    return wrap(static_cast<uint32_t>(position) + static_cast<uint32_t>(delta));
}

static uint32_t read_u32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// A window that would begin before the file begins at its first byte.
static int32_t clamp_to_file(int32_t position) { return position < 0 ? 0 : position; }

// Reads up to size bytes from position; returns the count read. A negative position reads
// nothing: the run-time library's seek fails there and leaves the position where it was, so
// the read would take the bytes after the previous one.
static size_t read_at(FILE *file, int32_t position, unsigned char *into, size_t size) {
    if (position < 0)
        return 0;
    fseek(file, position, SEEK_SET);
    return fread(into, 1, size, file);
}

// Searches n bytes for a complete record: its 20 bytes must lie inside what was read.
static const unsigned char *find_record(const unsigned char *data, size_t n) {
    if (n < record_size)
        return nullptr;
    // The search never tries its last start position, so it is given one byte more than the
    // starts at which all 20 bytes fit.
    return find_last_pattern(data, n - (record_size - sizeof eocd_signature - 1), eocd_signature,
                             sizeof eocd_signature);
}

// Signing appends a certificate table behind the payload; the optional header's security
// directory entry gives its file offset and size. The headers are those of this build's own image
// kind, which fixes where the data directories begin.
#ifdef _WIN64
static const int own_magic = 0x20B;            // PE32+
static const size_t directories_at = 24 + 112;  // from the PE signature
#else
static const int own_magic = 0x10B;            // PE32
static const size_t directories_at = 24 + 96;
#endif
static const size_t security_entry = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
static const size_t headers_length = directories_at + 8 * (security_entry + 1);

// The file position of a certificate table that ends the file, or -1 when the headers name none
// or do not hold up: every field is read from bytes that were read, every offset bounded by them.
static int32_t certificate_table(FILE *file, int32_t file_size) {
    unsigned char header[headers_length];
    if (read_at(file, 0, header, 64) < 64)
        return -1;
    if (read_at(file, wrap(read_u32(header + 0x3C)), header, headers_length) < headers_length)
        return -1;
    if ((header[24] | header[25] << 8) != own_magic ||
        read_u32(header + directories_at - 4) <= security_entry)  // the directory count
        return -1;
    uint32_t offset = read_u32(header + directories_at + 8 * security_entry);
    uint32_t length = read_u32(header + directories_at + 8 * security_entry + 4);
    uint32_t end = static_cast<uint32_t>(file_size);
    if (offset > end || length != end - offset)
        return -1;
    return wrap(offset);
}

shebang_position find_shebang(const wchar_t *path, unsigned char *buffer, size_t size) {
    shebang_position result = {false, 0, 0};
    eocd_signature[0] = 'P';
    FILE *file = _wfopen(path, L"rb");
    fail_unless(file != nullptr, "Failed to open executable");
    fseek(file, 0, SEEK_END);
    int32_t file_size = ftell(file);
    // Beyond 2 GiB the position no longer holds the size; nothing read there could be trusted.
    fail_unless(file_size >= 0, "Unable to read from file");

    unsigned char end_cdr[record_size];
    int32_t tail = clamp_to_file(offset_by(file_size, 0 - size));
    size_t n = read_at(file, tail, buffer, size);
    const unsigned char *record = find_record(buffer, n);
    if (!record) {
        // A signed launcher: the same search in the window that ends where its table begins.
        int32_t table = certificate_table(file, file_size);
        if (table >= 0) {
            tail = clamp_to_file(offset_by(table, 0 - size));
            n = read_at(file, tail, buffer, static_cast<size_t>(table - tail));
            record = find_record(buffer, n);
        }
    }
    int32_t record_position;
    if (record) {
        memcpy(end_cdr, record, record_size);
        record_position = offset_by(tail, static_cast<size_t>(record - buffer));
    } else {
        unsigned char *block = static_cast<unsigned char *>(malloc(fallback_size));
        fail_unless(block != nullptr, "Unable to allocate memory to search for the archive");
        int32_t window = clamp_to_file(file_size - fallback_size);
        n = read_at(file, window, block, fallback_size);
        record = find_record(block, n);
        fail_unless(record != nullptr, "Unable to find an appended archive.");
        memcpy(end_cdr, record, record_size);
        record_position = offset_by(window, static_cast<size_t>(record - block));
        free(block);
    }

    uint32_t directory_size = read_u32(end_cdr + 12);
    uint32_t directory_offset = read_u32(end_cdr + 16);
    int32_t archive_start =
        wrap(static_cast<uint32_t>(record_position) - (directory_size + directory_offset));

    n = read_at(file, archive_start, buffer, size);
    fail_unless(n > 0, "Unable to read from file");
    if (n >= 2 && buffer[0] == '#' && buffer[1] == '!') {
        result = {true, 0, n};
    } else {
        int32_t back = clamp_to_file(offset_by(archive_start, 0 - size));
        n = read_at(file, back, buffer, size);
        fail_unless(n > 0, "Unable to read from file");
        // A '#' in the window's last byte is no start: its partner was not read.
        const size_t starts = n - 1;
        for (size_t j = starts; j-- > 0;) {
            if (buffer[j] == '#' && buffer[j + 1] == '!') {
                result = {true, j, n - j};
                break;
            }
        }
    }
    fclose(file);
    return result;
}
