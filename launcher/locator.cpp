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
// directory entry gives its file offset and size. Where the data directories begin depends on the
// optional header's kind: the stub's own is that of its build, but a launcher that a search
// finds may be of the other kind (an x86 launcher beside an x64 one), and its table is read too.
static const size_t security_entry = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
static const size_t pe32_directories_at = 24 + 96;       // from the PE signature
static const size_t pe32_plus_directories_at = 24 + 112;

// The image's first byte, where the loader mapped the stub's headers: reading its own entry
// there costs an unsigned launcher no read of its file.
extern "C" const unsigned char __ImageBase[];

certificate_entry security_entry_in(const unsigned char *headers, size_t length) {
    certificate_entry entry = {0, 0};
    if (length < 64)
        return entry;
    uint32_t pe = read_u32(headers + 0x3C);
    if (pe > length || length - pe < 26)
        return entry;
    const unsigned char *header = headers + pe;
    const int magic = header[24] | header[25] << 8;
    const size_t directories_at = magic == 0x20B   ? pe32_plus_directories_at  // PE32+
                                  : magic == 0x10B ? pe32_directories_at       // PE32
                                                   : 0;
    if (directories_at == 0 || length - pe < directories_at + 8 * (security_entry + 1) ||
        read_u32(header + directories_at - 4) <= security_entry)  // the directory count
        return entry;
    entry.offset = read_u32(header + directories_at + 8 * security_entry);
    entry.length = read_u32(header + directories_at + 8 * security_entry + 4);
    return entry;
}

// The loader has checked the position of the PE header and the optional header within the
// mapped headers, which take at least their first page.
static certificate_entry own_security_entry() { return security_entry_in(__ImageBase, 4096); }

// The entry from the first bytes of the file itself, for a file that is not the stub's own.
static certificate_entry file_security_entry(FILE *file) {
    unsigned char headers[1024];
    return security_entry_in(headers, read_at(file, 0, headers, sizeof headers));
}

// The position where a certificate table that ends the file begins, or -1 when the entry names
// none: the payload lies in front of such a table, never in it.
static int32_t table_position(const certificate_entry &entry, int32_t file_size) {
    uint32_t end = static_cast<uint32_t>(file_size);
    if (entry.offset > end || entry.length != end - entry.offset)
        return -1;
    return wrap(entry.offset);
}

// Whether the bytes from position to the file's end hold the end record's signature. They are
// read in pieces, each overlapping the last by three bytes, so that a signature across two pieces
// is seen; a table of up to a piece (one certificate: about 1.5 KB) takes one read.
static bool holds_signature(FILE *file, int32_t position, int32_t end) {
    unsigned char piece[4096];
    const size_t overlap = sizeof eocd_signature - 1;
    while (end - position > static_cast<int32_t>(overlap)) {
        size_t want = static_cast<size_t>(end - position);
        size_t n = read_at(file, position, piece, want < sizeof piece ? want : sizeof piece);
        if (n <= overlap)
            return false;  // a table that cannot be read holds nothing that could be run
        // The search never tries its last start position: that one is compared here.
        if (find_last_pattern(piece, n, eocd_signature, sizeof eocd_signature) ||
            memcmp(piece + n - sizeof eocd_signature, eocd_signature, sizeof eocd_signature) == 0)
            return true;
        position = offset_by(position, n - overlap);
    }
    return false;
}

// Where the end record is searched: the tail window ending at limit, else (with fallback) the
// fallback window ending there. Sets *position to the record's file position and copies its fields.
static locate_status find_end_record(FILE *file, int32_t limit, unsigned char *buffer,
                                     size_t size, bool fallback, unsigned char *end_cdr,
                                     int32_t *position) {
    int32_t tail = clamp_to_file(offset_by(limit, 0 - size));
    size_t n = read_at(file, tail, buffer, static_cast<size_t>(limit - tail));
    const unsigned char *record = find_record(buffer, n);
    if (record) {
        memcpy(end_cdr, record, record_size);
        *position = offset_by(tail, static_cast<size_t>(record - buffer));
        return located;
    }
    if (!fallback)
        return no_archive;
    unsigned char *block = static_cast<unsigned char *>(malloc(fallback_size));
    if (!block)
        return no_memory;
    int32_t window = clamp_to_file(limit - fallback_size);
    n = read_at(file, window, block, static_cast<size_t>(limit - window));
    record = find_record(block, n);
    if (record) {
        memcpy(end_cdr, record, record_size);
        *position = offset_by(window, static_cast<size_t>(record - block));
    }
    free(block);
    return record ? located : no_archive;
}

// The shebang line in front of the archive that starts at archive_start, in bytes before limit.
static locate_status find_line(FILE *file, int32_t archive_start, int32_t limit,
                               unsigned char *buffer, size_t size, shebang_position *result) {
    // Nothing from the certificate table on is read: a line there is no line of the payload.
    size_t before_limit = archive_start < limit ? static_cast<size_t>(limit - archive_start) : 0;
    size_t n = read_at(file, archive_start, buffer, before_limit < size ? before_limit : size);
    if (n == 0)
        return unreadable;
    if (n >= 2 && buffer[0] == '#' && buffer[1] == '!') {
        *result = {true, 0, n};
        return located;
    }
    int32_t back = clamp_to_file(offset_by(archive_start, 0 - size));
    n = read_at(file, back, buffer, size);
    if (n == 0)
        return unreadable;
    // A '#' in the window's last byte is no start: its partner was not read.
    const size_t starts = n - 1;
    for (size_t j = starts; j-- > 0;) {
        if (buffer[j] == '#' && buffer[j + 1] == '!') {
            *result = {true, j, n - j};
            break;
        }
    }
    return located;
}

locate_status locate_shebang(const wchar_t *path, header_source headers, unsigned char *buffer,
                             size_t size, shebang_position *result, bool fallback) {
    *result = {false, 0, 0};
    eocd_signature[0] = 'P';
    FILE *file = _wfopen(path, L"rb");
    if (!file)
        return unopened;
    fseek(file, 0, SEEK_END);
    int32_t file_size = ftell(file);
    // Beyond 2 GiB the position no longer holds the size; nothing read there could be trusted.
    locate_status status = file_size >= 0 ? located : unreadable;
    int32_t limit = file_size;
    if (status == located) {
        certificate_entry entry =
            headers == mapped_headers ? own_security_entry() : file_security_entry(file);
        int32_t table = table_position(entry, file_size);
        // The table lies outside what the signature covers: an archive there, or a line and an
        // end record, could be planted behind a valid signature. A genuine table holding the
        // signature by chance would already mislead the interpreter, which finds its archive from
        // the file's end itself.
        if (table >= 0) {
            limit = table;
            if (holds_signature(file, table, file_size))
                status = planted_archive;
        }
    }
    unsigned char end_cdr[record_size];
    int32_t record_position = 0;
    if (status == located)
        status = find_end_record(file, limit, buffer, size, fallback, end_cdr, &record_position);
    if (status == located) {
        uint32_t directory_size = read_u32(end_cdr + 12);
        uint32_t directory_offset = read_u32(end_cdr + 16);
        int32_t archive_start =
            wrap(static_cast<uint32_t>(record_position) - (directory_size + directory_offset));
        status = find_line(file, archive_start, limit, buffer, size, result);
    }
    fclose(file);
    return status;
}

shebang_position find_shebang(const wchar_t *path, unsigned char *buffer, size_t size) {
    shebang_position result;
    locate_status status = locate_shebang(path, mapped_headers, buffer, size, &result);
    fail_unless(status != unopened, "Failed to open executable");
    fail_unless(status != unreadable, "Unable to read from file");
    fail_unless(status != planted_archive,
                "Unable to start a signed launcher whose certificate table holds a zip end "
                "record");
    fail_unless(status != no_memory, "Unable to allocate memory to search for the archive");
    fail_unless(status != no_archive, "Unable to find an appended archive.");
    return result;
}
