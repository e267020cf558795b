// Appends a shebang line and a stored zip of the given files to a copy of a bare stub:
//   mkpayload BARE OUT SHEBANG-LINE MEMBER-NAME=FILE...
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "zipwriter.h"

// Reads to the end of the file in binary mode, appending to data rather than replacing it, so
// callers pass an empty string. An empty file succeeds and adds nothing.
static bool read_file(const char *path, std::string &data) {
    FILE *file = fopen(path, "rb");
    if (!file)
        return false;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        data.append(chunk, n);
    // fread returns 0 both at end of file and on error; ferror tells them apart, and must run
    // before fclose.
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: mkpayload BARE OUT SHEBANG-LINE NAME=FILE...\n");
        return 2;
    }
    std::string image;
    if (!read_file(argv[1], image)) {
        fprintf(stderr, "mkpayload: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<zip_member> members;
    for (int i = 4; i < argc; ++i) {
        const char *equals = strchr(argv[i], '=');
        zip_member member;
        if (!equals || !read_file(equals + 1, member.data)) {
            fprintf(stderr, "mkpayload: bad member %s\n", argv[i]);
            return 1;
        }
        // The first '=' splits the argument, so a=b=c stores file b=c under the name a.
        member.name.assign(argv[i], static_cast<size_t>(equals - argv[i]));
        members.push_back(member);
    }
    std::string out = image + shebang_payload(argv[3], members);
    FILE *file = fopen(argv[2], "wb");
    // The order matters: a null file is never written to, and fclose is checked because buffered
    // bytes may fail only when flushed there.
    if (!file || fwrite(out.data(), 1, out.size(), file) != out.size() || fclose(file) != 0) {
        fprintf(stderr, "mkpayload: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
