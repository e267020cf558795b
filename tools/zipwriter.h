// A writer of stored (uncompressed) zip archives, for payloads and test fixtures.
#pragma once
#include <string>
#include <vector>

struct zip_member {
    std::string name;
    std::string data;
};

// The archive's bytes. Every offset it records has offset_base added: 0 when the archive's
// offsets count from its own first byte, the length of what will stand in front of it when
// they count from the first byte of that.
std::string zip_stored(const std::vector<zip_member> &members, const std::string &comment = "",
                       unsigned long offset_base = 0);

// The shebang line, CR LF and the archive: what a packaging tool appends to a stub.
std::string shebang_payload(const std::string &shebang_line,
                            const std::vector<zip_member> &members);
