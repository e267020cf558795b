/*
 * Builds a whole zip archive in memory by appending little-endian fields to one string. Each
 * member's header, name and data come first, while their offsets are collected; a central
 * directory then repeats the header fields with those offsets, and an end record locates the
 * directory. The shebang variant puts a text line in front of the finished archive.
 */
#include "zipwriter.h"

#include <stdint.h>

static uint32_t crc32(const std::string &data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        // Bitwise reflected CRC-32: 0u - (crc & 1u) is all ones when the low bit is set and zero
        // otherwise, so the polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static void put16(std::string &out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// Low half first, so 0x04034B50 comes out as bytes 50 4B 03 04, the "PK" signature.
static void put32(std::string &out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Version, flags, method 0 (stored), time 00:00:00, date 1980-01-01, crc and both sizes.
static void put_entry_fields(std::string &out, const zip_member &member) {
    put16(out, 10);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, (0 << 9) | (1 << 5) | 1);
    put32(out, crc32(member.data));
    put32(out, static_cast<uint32_t>(member.data.size()));
    put32(out, static_cast<uint32_t>(member.data.size()));
    put16(out, static_cast<uint32_t>(member.name.size()));
    put16(out, 0);
}

std::string zip_stored(const std::vector<zip_member> &members, const std::string &comment,
                       unsigned long offset_base) {
    std::string out;
    std::vector<uint32_t> offsets;
    for (const zip_member &member : members) {
        // Taken before the header is appended, so it points at the signature. With base 0, a first
        // member "a" holding 2 bytes takes 30 + 1 + 2, putting the second at 33.
        offsets.push_back(static_cast<uint32_t>(offset_base + out.size()));
        put32(out, 0x04034B50);
        put_entry_fields(out, member);
        out += member.name;
        out += member.data;
    }
    // Kept without offset_base so the size subtraction below works; the base is added only when
    // the end record is written.
    uint32_t directory_start = static_cast<uint32_t>(out.size());
    for (size_t i = 0; i < members.size(); ++i) {
        put32(out, 0x02014B50);
        put16(out, 20);  // made by: version 2.0
        put_entry_fields(out, members[i]);
        put16(out, 0);   // comment length
        put16(out, 0);   // disk
        put16(out, 0);   // internal attributes
        put32(out, 0);   // external attributes
        put32(out, offsets[i]);
        out += members[i].name;
    }
    uint32_t directory_size = static_cast<uint32_t>(out.size()) - directory_start;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(members.size()));
    put16(out, static_cast<uint32_t>(members.size()));
    put32(out, directory_size);
    put32(out, static_cast<uint32_t>(offset_base + directory_start));
    put16(out, static_cast<uint32_t>(comment.size()));
    out += comment;
    return out;
}

std::string shebang_payload(const std::string &shebang_line,
                            const std::vector<zip_member> &members) {
    // offset_base stays 0, so recorded offsets count from the archive's first byte, not from the
    // shebang line.
    return shebang_line + "\r\n" + zip_stored(members);
}
