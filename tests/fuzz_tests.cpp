// A fuzz campaign against the real stubs: payloads built from a fixed seed, each run as a process
// and judged against a model of what the stub must do with it, from the layout of the file to
// the child's command line. FUZZ_CASES sets the number of cases, FUZZ_SEED the seed, and
// FUZZ_SUMMARY names a file for the figures of the run.
#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "../launcher/launcher.h"
#include "harness.h"
#include "probe_folder.h"
#include "shebang_table.h"

#include <shlwapi.h>

namespace {

// ---- the model ----

// What a run must end in: the child started with command_line, or exit code 1 and message.
struct expectation {
    bool child = false;
    std::wstring command_line;
    std::string key;       // the catalogue entry, for the figures
    std::wstring message;  // the formatted message, before any narrowing
    bool narrow = true;
};

expectation fatal(const char *key, const std::wstring &message, bool narrow = true) {
    expectation e;
    e.key = key;
    e.message = message;
    e.narrow = narrow;
    return e;
}

expectation fatal(const char *key) { return fatal(key, wide(key)); }

bool model_whitespace(wchar_t c) {
    if (c > 0xFF) {
        WORD type = 0;
        return GetStringTypeW(CT_CTYPE1, &c, 1, &type) && (type & C1_SPACE);
    }
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0;
}

wchar_t *model_skip(wchar_t *p) {
    while (*p && model_whitespace(*p))
        ++p;
    return p;
}

bool prefix_ascii(const wchar_t *text, const wchar_t *prefix) {
    for (; *prefix; ++text, ++prefix) {
        auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c + 32) : c; };
        if (!*text || fold(*text) != fold(*prefix))
            return false;
    }
    return true;
}

const int32_t fallback_size = 0x4100000;

int32_t wrap(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

uint32_t u32(const std::string &data, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(data[at + static_cast<size_t>(i)]);
    return value;
}

// The last complete record signature among the n bytes from base, as an index, or -1.
long last_record(const std::string &file, size_t base, size_t n) {
    if (n < 20)
        return -1;
    for (size_t i = n - 20 + 1; i-- > 0;) {
        if (file.compare(base + i, 4, "PK\x05\x06", 4) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

// The image kind of the stubs under test (they are built for this program's architecture): the
// optional header's magic and where its data directories begin, from the PE signature.
const unsigned own_magic = sizeof(void *) == 8 ? 0x20B : 0x10B;
const size_t directories_from_pe = sizeof(void *) == 8 ? 24 + 112 : 24 + 96;

// Where a certificate table that ends the file begins, by the image's headers; -1 for none, and
// for headers that are cut off, of another image kind or too short to name one.
int64_t model_table(const std::string &file) {
    const uint64_t size = file.size();
    if (size < 64)
        return -1;
    const uint64_t pe = u32(file, 0x3C);
    const uint64_t entry = pe + directories_from_pe + 8 * 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
    if (pe > 0x7FFFFFFF || entry + 8 > size)
        return -1;
    const unsigned magic = static_cast<unsigned char>(file[pe + 24]) |
                           static_cast<unsigned char>(file[pe + 25]) << 8;
    if (magic != own_magic || u32(file, pe + directories_from_pe - 4) < 5)
        return -1;
    const uint64_t offset = u32(file, entry), length = u32(file, entry + 4);
    return offset + length == size ? static_cast<int64_t>(offset) : -1;
}

// Where the shebang line stands in file and how many bytes the stub has of it, or a failure.
bool model_locate(const std::string &file, size_t &position, size_t &available,
                  expectation &failure) {
    const int32_t size = static_cast<int32_t>(file.size());
    // A signed file: only the bytes in front of its certificate table are searched, and a table
    // holding an end record's signature is refused.
    const int64_t table = model_table(file);
    const int32_t limit = table >= 0 ? static_cast<int32_t>(table) : size;
    if (table >= 0 && file.find(std::string("PK\x05\x06", 4), static_cast<size_t>(table)) !=
                          std::string::npos) {
        failure = fatal(
            "Unable to start a signed launcher whose certificate table holds a zip end record");
        return false;
    }
    int32_t window = limit - 260 < 0 ? 0 : limit - 260;
    long index = last_record(file, static_cast<size_t>(window), static_cast<size_t>(limit - window));
    if (index < 0) {
        window = limit - fallback_size < 0 ? 0 : limit - fallback_size;
        index = last_record(file, static_cast<size_t>(window),
                            static_cast<size_t>(limit - window));
        if (index < 0) {
            failure = fatal("Unable to find an appended archive.");
            return false;
        }
    }
    size_t record = static_cast<size_t>(window) + static_cast<size_t>(index);
    int32_t start = wrap(uint64_t(record) - (uint64_t(u32(file, record + 12)) +
                                             u32(file, record + 16)));
    if (start < 0 || start >= limit) {
        failure = fatal("Unable to read from file");
        return false;
    }
    size_t n = std::min<size_t>(260, static_cast<size_t>(limit - start));
    if (n >= 2 && file.compare(static_cast<size_t>(start), 2, "#!") == 0) {
        position = static_cast<size_t>(start);
        available = n;
        return true;
    }
    int32_t back = wrap(uint64_t(uint32_t(start)) - 260);
    if (back < 0)
        back = 0;
    n = std::min<size_t>(260, static_cast<size_t>(size - back));
    for (size_t j = n - 1; j-- > 0;) {
        size_t at = static_cast<size_t>(back) + j;
        if (file[at] == '#' && file[at + 1] == '!') {
            position = at;
            available = n - j;
            return true;
        }
    }
    failure = fatal("Failed to find shebang");
    return false;
}

std::wstring with_text(const char *format, const wchar_t *text) {
    std::wstring message = wide(format);
    return message.substr(0, message.find(L"%ls")) + text;
}

const wchar_t *find_exe(const wchar_t *text) {
    for (const wchar_t *p = text; (p = StrStrIW(p, L".exe")); p += 4) {
        if (!p[4] || p[4] == L'"' || model_whitespace(p[4]))
            return p;
    }
    return nullptr;
}

const char *const batch_refused = "Unable to start a batch file as the interpreter: %ls";
const char *const relative_refused =
    "Unable to use an executable path relative to the current drive or folder: %ls";
const char *const self_refused = "Unable to start the launcher as its own interpreter: %ls";

bool model_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether a path is read against the current drive's folder or its root.
bool model_drive_or_root_relative(const wchar_t *path) {
    if (path[0] && path[1] == L':')
        return !model_separator(path[2]);
    return model_separator(path[0]) && !model_separator(path[1]);
}

// A relative path with a folder part, which the stub reads against its own folder.
bool model_folder_relative(const wchar_t *path) {
    return !model_drive_or_root_relative(path) && !model_separator(path[0]) && path[0] &&
           path[1] != L':' && wcspbrk(path, L"\\/:");
}

// Whether the system would start path through the command interpreter.
bool model_batch(const wchar_t *path) {
    std::wstring name = path;
    size_t cut = name.find_last_of(L"\\/");
    if (cut != std::wstring::npos)
        name = name.substr(cut + 1);
    while (!name.empty() && (name.back() == L'.' || name.back() == L' '))
        name.pop_back();
    if (name.size() < 4)
        return false;
    std::wstring extension = name.substr(name.size() - 4);
    for (wchar_t &c : extension)
        c = c >= L'A' && c <= L'Z' ? wchar_t(c + 32) : c;
    return extension == L".bat" || extension == L".cmd";
}

// The parse of the shebang text in line; false with failure set when the text is rejected.
bool model_parse(wchar_t *text, std::wstring &executable, std::wstring &arguments,
                 expectation &failure) {
    const char *const no_exe = "Expected to find a command ending in '.exe' in shebang line: %ls";
    const char *const no_space = "Expected to find whitespace after '/usr/bin/env': %ls";
    const char *const not_found = "Unable to find executable in environment: %ls";
    const char *const no_close =
        "Expected terminating double-quote for executable in shebang line: %ls";
    const char *const stray =
        "Terminating quote without starting quote for executable in shebang line: %ls";
    wchar_t *exe = text;
    wchar_t *split;
    const wchar_t *suffix = find_exe(text);
    if (!suffix) {
        if (!prefix_ascii(text, L"/usr/bin/env")) {
            failure = fatal(no_exe, with_text(no_exe, text));
            return false;
        }
        if (!model_whitespace(text[12])) {
            failure = fatal(no_space, with_text(no_space, text));
            return false;
        }
        wchar_t *name = model_skip(text + 13);
        wchar_t *end = name;
        while (*end && !model_whitespace(*end))
            ++end;
        if (*end)
            *end++ = L'\0';
        split = end;
        if (model_batch(name)) {
            failure = fatal(batch_refused, with_text(batch_refused, name));
            return false;
        }
        bool dot_relative =
            name[0] == L'.' &&
            (model_separator(name[1]) || (name[1] == L'.' && model_separator(name[2])));
        if (model_drive_or_root_relative(name) || dot_relative) {
            failure = fatal(relative_refused, with_text(relative_refused, name));
            return false;
        }
        wchar_t found[1024];
        bool ok = false;
        // A folder is no program: "." and ".." name one in every folder searched.
        auto program = [&found](DWORD n) {
            DWORD attributes = n > 0 && n < 1024 ? GetFileAttributesW(found) : 0;
            return n > 0 && n < 1024 &&
                   (attributes == INVALID_FILE_ATTRIBUTES ||
                    !(attributes & FILE_ATTRIBUTE_DIRECTORY));
        };
        if (wcschr(name, L'.')) {
            ok = program(SearchPathW(nullptr, name, nullptr, 1024, found, nullptr));
        } else {
            wchar_t pathext[32768];
            DWORD n = GetEnvironmentVariableW(L"PATHEXT", pathext, 32768);
            if (n > 0 && n < 32768) {
                for (wchar_t *c = pathext; *c; ++c)
                    *c = c[0] >= L'A' && c[0] <= L'Z' ? wchar_t(*c + 32) : *c;
                for (wchar_t *piece = wcstok(pathext, L";"); piece && !ok;
                     piece = wcstok(nullptr, L";")) {
                    if (model_batch(piece))
                        continue;
                    ok = program(SearchPathW(nullptr, name, piece, 1024, found, nullptr));
                }
            }
        }
        if (!ok) {
            failure = fatal(not_found, with_text(not_found, text));
            return false;
        }
        executable = found;
    } else {
        split = text + (suffix - text) + 4;
        if (*text == L'"') {
            if (*split != L'"') {
                failure = fatal(no_close, with_text(no_close, text));
                return false;
            }
            *split++ = L'\0';
            exe = text + 1;
        }
        if (prefix_ascii(exe, L"<launcher_dir>\\") && exe[15] == L'"') {
            if (*split == L'"')
                ++split;
        } else if (*split == L'"') {
            failure = fatal(stray, with_text(stray, exe));
            return false;
        }
    }
    if (model_whitespace(*split))
        *split++ = L'\0';
    if (suffix)
        executable = exe;
    arguments = model_skip(split);
    return true;
}

// What the stub must do with file, started as tool with tail, up to the start of its child: the
// command line it starts (child set), or its failure.
expectation model_command(const std::string &file, const std::wstring &tool,
                          const std::wstring &tail) {
    expectation result;
    size_t position = 0, available = 0;
    if (!model_locate(file, position, available, result))
        return result;
    size_t k = 0;
    while (k < available && file[position + k] != '\r' && file[position + k] != '\n')
        ++k;
    if (k == available)
        return fatal("Expected to find terminator in shebang line");
    wchar_t line[261] = {};
    int decoded = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, file.data() + position,
                                      static_cast<int>(k), line, 260);
    if (decoded == 0)
        return fatal("Expected to decode shebang line using UTF-8");
    line[decoded] = L'\0';
    wchar_t *text = model_skip(model_skip(line) + 1);  // the locator found "#!" there
    text = model_skip(text + 1);
    std::wstring executable, arguments;
    if (!model_parse(text, executable, arguments, result))
        return result;
    if (prefix_ascii(executable.c_str(), L"<launcher_dir>\\")) {
        std::wstring name = executable.substr(15);
        if (!name.empty() && name[0] == L'"') {
            size_t quote = name.find(L'"', 1);
            if (quote == std::wstring::npos) {
                const char *format =
                    "Expected terminating double-quote for executable in shebang line: %ls";
                return fatal(format, with_text(format, executable.c_str()));
            }
            executable.resize(15 + quote);
            name = name.substr(1, quote - 1);
        }
        wchar_t directory[MAX_PATH], combined[MAX_PATH];
        wcscpy(directory, tool.c_str());
        PathRemoveFileSpecW(directory);
        if (!PathCombineW(combined, directory, name.c_str())) {
            const char *format = "Expanded executable path is too long: %ls";
            return fatal(format, with_text(format, executable.c_str()));
        }
        executable = combined;
    } else if (model_drive_or_root_relative(executable.c_str())) {
        return fatal(relative_refused, with_text(relative_refused, executable.c_str()));
    } else if (model_folder_relative(executable.c_str())) {
        wchar_t directory[MAX_PATH], combined[MAX_PATH];
        wcscpy(directory, tool.c_str());
        PathRemoveFileSpecW(directory);
        if (!PathCombineW(combined, directory, executable.c_str())) {
            const char *format = "Expanded executable path is too long: %ls";
            return fatal(format, with_text(format, executable.c_str()));
        }
        executable = combined;
    }
    if (model_batch(executable.c_str()))
        return fatal(batch_refused, with_text(batch_refused, executable.c_str()));
    if (wcspbrk(executable.c_str(), L"\\/:") && same_file(executable, tool))
        return fatal(self_refused, with_text(self_refused, executable.c_str()));
    size_t tail_start = 0;  // the spaces and tabs after the program name are not part of the tail
    while (tail_start < tail.size() && (tail[tail_start] == L' ' || tail[tail_start] == L'\t'))
        ++tail_start;
    result.child = true;
    result.command_line = L"\"" + executable + L"\" " + arguments + L" \"" + tool + L"\" " +
                          tail.substr(tail_start);
    return result;
}

// text as the stub's messages show it, at most room characters: C0 and C1 controls, DEL and the
// bidirectional controls as "<U+XXXX>", none of them nor a surrogate pair cut.
std::wstring visible(const std::wstring &text, size_t room) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        std::wstring piece(1, c);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C) {
            wchar_t escape[9];
            swprintf(escape, 9, L"<U+%04X>", static_cast<unsigned>(c));
            piece = escape;
        } else if (IS_HIGH_SURROGATE(c) && i + 1 < text.size() && IS_LOW_SURROGATE(text[i + 1])) {
            piece += text[++i];
        }
        if (out.size() + piece.size() > room)
            break;
        out += piece;
    }
    return out;
}

// What the stub must do with file, started as tool with tail.
expectation model_run(const std::string &file, const std::wstring &tool, const std::wstring &tail) {
    expectation result = model_command(file, tool, tail);
    if (!result.child)
        return result;
    // The system decides whether that starts.
    std::wstring error;
    if (system_starts(result.command_line, error)) {
        result.key = "child started";
        return result;
    }
    // The reason always shows: the command line is shortened with "..." where it must be.
    const std::wstring reason = visible(error, 1023 - 35 - 3);
    std::wstring line = visible(result.command_line, 1023 - 35 - reason.size());
    if (line != visible(result.command_line, 4 * 32768))
        line = visible(result.command_line, 1023 - 35 - reason.size() - 3) + L"...";
    return fatal("Unable to create process using '%ls': %ls",
                 L"Unable to create process using '" + line + L"': " + reason, false);
}

// ---- the generators ----

using random_engine = std::mt19937;

size_t pick(random_engine &rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
bool chance(random_engine &rng, int percent) { return static_cast<int>(pick(rng, 100)) < percent; }

template <typename T, size_t N>
const T &one_of(random_engine &rng, const T (&items)[N]) {
    return items[pick(rng, N)];
}

const char *const whitespace_kinds[] = {" ", "\t", "\v", "\f", "\xC2\xA0", "\xE3\x80\x80",
                                        "\xE2\x80\x83", "\xE1\x9A\x80", "  ", " \t"};

std::string some_whitespace(random_engine &rng) {
    std::string out;
    for (size_t n = 1 + pick(rng, 2); n-- > 0;)
        out += one_of(rng, whitespace_kinds);
    return out;
}

std::string any_case(random_engine &rng, const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        if (isalpha(static_cast<unsigned char>(c)) && chance(rng, 30))
            c = static_cast<char>(isupper(static_cast<unsigned char>(c)) ? tolower(c) : toupper(c));
    }
    return out;
}

// Fragments of hostile text: quotes, suffixes, characters beyond Latin-1, broken UTF-8, and
// (the empty entry) a NUL byte.
const char *const fragments[] = {
    "\"", "\"\"", ".exe", ".EXE", ".eXe", ".exe.d", "x.exe", "\\", "..", "-u", "-E", "a b",
    "/usr/bin/env", "\xC3\xA9", "\xE2\x84\xA2", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xFF",
    "\xC0\x80", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xE2\x82",
    "", "%ls", "%s%n", "#!", "#", "'", "<launcher_dir>\\"};

std::string fragment(random_engine &rng) {
    size_t i = pick(rng, sizeof fragments / sizeof fragments[0]);
    if (std::string(fragments[i]).empty())
        return std::string("\0", 1);
    return fragments[i];
}

std::string hostile_text(random_engine &rng, size_t pieces) {
    std::string out;
    for (size_t i = 0; i < pieces; ++i) {
        switch (pick(rng, 4)) {
        case 0:
            out += fragment(rng);
            break;
        case 1:
            out += some_whitespace(rng);
            break;
        default:
            out += std::string(1 + pick(rng, 6), static_cast<char>('a' + pick(rng, 26)));
        }
    }
    return out;
}

// An executable part of a shebang text: mostly well-formed, some of it hostile.
std::string executable_text(random_engine &rng, const std::string &dir) {
    const char *const names[] = {"probe.exe", "PROBE.EXE", "sub\\probe.exe", "x y\\probe.exe",
                                 "nothere.exe", "sub\\..\\probe.exe", "tools.exe.d\\probe.exe"};
    std::string launcher_dir = any_case(rng, "<launcher_dir>\\");
    std::string name = one_of(rng, names);
    if (chance(rng, 10)) {
        name = "..\\" + dir.substr(dir.rfind('\\') + 1) + "\\" + name;
    }
    if (chance(rng, 8))
        name = std::string(150 + pick(rng, 120), 'n') + ".exe";
    switch (pick(rng, 10)) {
    case 0:
        return "\"" + launcher_dir + name + "\"";
    case 1:
        return launcher_dir + "\"" + name + "\"";
    case 2:
        return "\"" + dir + "\\" + name + "\"";
    case 3:
        return dir + "\\" + name;
    case 4: {
        const char *const env_names[] = {"envprobe", "ENVPROBE", "envprobe.exe", "nosuch", "",
                                         "\"envprobe\"", "envprobe.com"};
        return any_case(rng, "/usr/bin/env") + (chance(rng, 85) ? some_whitespace(rng) : "") +
               one_of(rng, env_names);
    }
    case 5:
        return hostile_text(rng, 1 + pick(rng, 6));
    default:
        return launcher_dir + name;
    }
}

std::string shebang_text(random_engine &rng, const std::string &dir) {
    std::string text = executable_text(rng, dir);
    if (chance(rng, 60))
        text += some_whitespace(rng) + hostile_text(rng, pick(rng, 5));
    if (chance(rng, 15)) {
        // A byte replaced, inserted or removed anywhere.
        size_t at = pick(rng, text.size() + 1);
        switch (pick(rng, 3)) {
        case 0:
            if (at < text.size())
                text[at] = static_cast<char>(pick(rng, 256));
            break;
        case 1:
            text.insert(at, 1, static_cast<char>(pick(rng, 256)));
            break;
        default:
            if (at < text.size())
                text.erase(at, 1);
        }
    }
    return text;
}

std::string line_end(random_engine &rng) {
    const char *const ends[] = {"\r\n", "\r\n", "\r\n", "\r\n", "\n", "\r", ""};
    return one_of(rng, ends);
}

// A shebang line: "#!", whitespace, the text and its end; sometimes padded to 250..300 bytes.
std::string shebang_line(random_engine &rng, const std::string &dir) {
    std::string line = "#!" + (chance(rng, 20) ? some_whitespace(rng) : "") + shebang_text(rng, dir);
    if (chance(rng, 10)) {
        size_t target = 250 + pick(rng, 51);
        line += " ";
        if (line.size() < target)
            line += std::string(target - line.size(), 'p');
    }
    return line;
}

std::string member_zip(random_engine &rng, const std::string &comment = "",
                       unsigned long base = 0) {
    std::string data = "print(" + std::to_string(pick(rng, 1000)) + ")\n";
    return zip_stored({{"__main__.py", data}}, comment, base);
}

void put_u32(std::string &data, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        data[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// ---- the campaign ----

struct campaign {
    std::map<std::string, unsigned> kinds, outcomes;
    // start_retries: process creations that Wine refused and a retry passed (retry_wine_refusals)
    unsigned crashes = 0, hangs = 0, cases = 0, windowed = 0, start_retries = 0;
};

class Fuzz : public ProbeFolder {
protected:
    std::string console_image, windowed_image;

    void SetUp() override {
        ProbeFolder::SetUp();
        for (const wchar_t *where : {L"\\probe.exe", L"\\sub\\probe.exe", L"\\x y\\probe.exe",
                                     L"\\bin\\envprobe.exe"})
            put_probe(dir + where);
        std::wstring path = dir + L"\\bin;" + _wgetenv(L"PATH");
        set_env(L"PATH", path.c_str());
        set_env(L"PATHEXT", L".COM;.EXE;.BAT");
        console_image = read_file(bin_path(L"constub.exe"));
        windowed_image = read_file(bin_path(L"winstub.exe"));
    }
};

// Runs the console stub with files for its standard handles.
outcome run_console(const std::wstring &command_line, const std::wstring &base, bool &hung) {
    outcome result;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    const std::wstring err_path = base + L".err";
    HANDLE in = CreateFileW((base + L".in").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE out = CreateFileW((base + L".out").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                             CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    BOOL ok = create_process(command_line, TRUE, 0, &si, &pi);
    DWORD error = GetLastError();
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!ok) {
        ADD_FAILURE() << "cannot start " << utf8(command_line) << ": " << error;
        return result;
    }
    hung = WaitForSingleObject(pi.hProcess, 10000) == WAIT_TIMEOUT;
    if (hung) {
        TerminateProcess(pi.hProcess, 255);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &result.exit_code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    result.err = read_file(err_path);
    return result;
}

unsigned long env_count(const wchar_t *name, unsigned long fallback) {
    const wchar_t *value = _wgetenv(name);
    return value && *value ? wcstoul(value, nullptr, 0) : fallback;
}

// A certificate table behind a valid payload, with the security directory entry of headers (a
// copy of the image) naming it; some entries and tables mutated. The headers that the system's
// loader reads too (PE header position, optional header kind, directory count) stay whole: an
// image spoilt there does not start at all, and the unit tests take those.
std::string signed_payload(random_engine &rng, const std::string &good_line, size_t image,
                           std::string &headers) {
    // The record near the limit of the window in front of the table, or well inside it.
    std::string comment = chance(rng, 40) ? std::string(226 + pick(rng, 26), 'c') : "";
    std::string payload = good_line + "\r\n" + member_zip(rng, comment);
    if (chance(rng, 50))  // signing aligns the table to 8 bytes
        payload.append((8 - (image + payload.size()) % 8) % 8, '\0');
    std::string table(8 + pick(rng, 2000), '\0');
    for (char &c : table)
        c = static_cast<char>(pick(rng, 256));
    put_u32(table, 0, static_cast<uint32_t>(table.size()));
    if (chance(rng, 30)) {  // a record signature among the certificate's bytes
        std::string copy = std::string("PK\x05\x06", 4) +
                           std::string(pick(rng, 24), static_cast<char>(pick(rng, 256)));
        size_t at = pick(rng, table.size());
        table.replace(at, std::min(copy.size(), table.size() - at), copy);
    }
    uint32_t offset = static_cast<uint32_t>(image + payload.size());
    uint32_t length = static_cast<uint32_t>(table.size());
    payload += table;
    const uint32_t total = static_cast<uint32_t>(image + payload.size());
    const size_t entry = u32(headers, 0x3C) + directories_from_pe + 8 * 4;
    for (size_t n = chance(rng, 50) ? 1 + pick(rng, 2) : 0; n-- > 0;) {
        switch (pick(rng, 5)) {
        case 0: {
            const uint32_t values[] = {0, 1, offset - 1, offset + 1, offset + 8, total, total + 1,
                                       total - 260, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
            offset = one_of(rng, values);
            break;
        }
        case 1: {
            const uint32_t values[] = {0, 8, length - 1, length + 1, total, total - offset,
                                       0xFFFFFFFFu, static_cast<uint32_t>(pick(rng, 0x10000))};
            length = one_of(rng, values);
            break;
        }
        case 2: {  // offset and length that end at the file's end only modulo 2^32
            uint32_t beyond = 1 + static_cast<uint32_t>(pick(rng, 0x1000));
            offset = total + beyond;
            length = 0u - beyond;
            break;
        }
        case 3: {  // the table's start moved, its end still the file's end
            uint32_t by = 1 + static_cast<uint32_t>(pick(rng, 300));
            if (chance(rng, 50) || by >= length) {
                offset -= by;
                length += by;
            } else {
                offset += by;
                length -= by;
            }
            break;
        }
        default:  // the file cut, or grown, behind the table
            if (chance(rng, 50))
                payload.resize(payload.size() - 1 - pick(rng, 8));
            else
                payload.append(1 + pick(rng, 8), 'x');
        }
    }
    put_u32(headers, entry, offset);
    put_u32(headers, entry + 4, length);
    return payload;
}

// The payload of one case and the name of its kind; the certificate tables' kind also changes
// the headers of the case's copy of the image.
std::string make_case(random_engine &rng, const std::string &dir, std::string &image,
                      std::string &kind) {
    const std::string good_line = "#!<launcher_dir>\\probe.exe -n" + std::to_string(pick(rng, 100));
    switch (pick(rng, 11)) {  // 7 and up: generated shebang lines
    case 0: {
        kind = "end record fields";
        std::string zip = member_zip(rng);
        std::string payload = good_line + "\r\n" + zip;
        size_t record = payload.size() - 22;
        const size_t total = image.size() + payload.size();
        const uint32_t values[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u,
                                   static_cast<uint32_t>(total), static_cast<uint32_t>(total + 1),
                                   static_cast<uint32_t>(image.size() + record),
                                   static_cast<uint32_t>(image.size() + record + 1),
                                   static_cast<uint32_t>(record - 100),
                                   // the archive start at the file's last byte
                                   static_cast<uint32_t>(image.size() + record - (total - 1) -
                                                         u32(payload, record + 12)),
                                   static_cast<uint32_t>(pick(rng, 0x100000)),
                                   static_cast<uint32_t>(u32(payload, record + 16) + pick(rng, 80)),
                                   static_cast<uint32_t>(u32(payload, record + 16) - pick(rng, 80))};
        for (size_t n = 1 + pick(rng, 2); n-- > 0;) {
            const size_t fields[] = {4, 6, 8, 10, 12, 16, 20};
            size_t field = one_of(rng, fields);
            if (field < 12 || field == 20) {
                payload[record + field] = static_cast<char>(pick(rng, 256));
                payload[record + field + 1] = static_cast<char>(pick(rng, 256));
            } else {
                put_u32(payload, record + field, one_of(rng, values));
            }
        }
        return payload;
    }
    case 1: {
        kind = "truncation";
        std::string payload = good_line + "\r\n" + member_zip(rng, chance(rng, 30) ? "comment" : "");
        size_t cut;
        switch (pick(rng, 4)) {
        case 0:
            cut = pick(rng, 20) + 1;  // in the record's last 20 bytes
            break;
        case 1:
            cut = payload.size() - good_line.size() - 2 + pick(rng, good_line.size() + 2);
            break;
        default:
            cut = pick(rng, payload.size()) + 1;
        }
        payload.resize(payload.size() - std::min(cut, payload.size()));
        return payload;
    }
    case 2: {
        kind = "comment length";
        size_t length = 226 + pick(rng, 26);
        std::string comment(length, 'c');
        if (chance(rng, 30))
            comment.replace(pick(rng, length - 4), 4, "PK\x05\x06", 4);
        return good_line + "\r\n" + member_zip(rng, comment);
    }
    case 3: {
        kind = "signature copies";
        std::string payload = good_line + "\r\n" + member_zip(rng, std::string(pick(rng, 120), 'c'));
        for (size_t n = 1 + pick(rng, 3); n-- > 0;) {
            std::string copy("PK\x05\x06", 4);
            copy += std::string(pick(rng, 20), static_cast<char>(pick(rng, 256)));
            size_t at = payload.size() - pick(rng, std::min<size_t>(payload.size(), 300));
            payload.insert(at, copy);
        }
        return payload;
    }
    case 4: {
        kind = "several archives";
        std::string payload;
        for (size_t n = 2 + pick(rng, 2); n-- > 0;) {
            std::string line = chance(rng, 70) ? good_line : shebang_line(rng, dir);
            if (chance(rng, 50))
                payload += line + "\r\n" + member_zip(rng);
            else
                payload += line + "\r\n" + member_zip(rng, "", image.size() + payload.size());
        }
        return payload;
    }
    case 5: {
        kind = "offsets from the line";
        std::string line = chance(rng, 50) ? good_line : shebang_line(rng, dir);
        if (chance(rng, 15))
            line = "#" + line;  // the archive's first byte is a '#' of no mark
        return line + "\r\n" + member_zip(rng, "", line.size() + 2);
    }
    case 6:
        kind = "certificate tables";
        return signed_payload(rng, good_line, image.size(), image);
    default: {
        kind = "shebang lines";
        std::string line = shebang_line(rng, dir);
        return line + line_end(rng) + member_zip(rng);
    }
    }
}

// The message as a check keeps it: at most 1023 characters, never half a surrogate pair, then
// shown with its steering characters escaped, again within 1023 characters.
std::wstring kept(const std::wstring &message) {
    if (message.size() > 1023 && IS_HIGH_SURROGATE(message[1022]))
        return visible(message.substr(0, 1022), 1023);
    return visible(message.substr(0, 1023), 1023);
}

// What a redirected standard error gets: the system's ANSI code page, '?' for what it cannot hold.
std::string narrowed(const std::wstring &message) {
    const std::wstring text = kept(message);
    if (text.empty())
        return "";
    std::string out(3 * text.size(), '\0');
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                static_cast<int>(text.size()), &out[0],
                                static_cast<int>(out.size()), "?", nullptr);
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    return out;
}

// What the windowed stub's box shows: every message, narrow or wide, as it was formatted.
std::wstring box_shows(const expectation &e) { return kept(e.message); }

std::string summary(const campaign &c, unsigned long seed) {
    std::string out = "cases: " + std::to_string(c.cases) + " (windowed stub: " +
                      std::to_string(c.windowed) + "), seed " + std::to_string(seed) + "\n";
    out += "crashes: " + std::to_string(c.crashes) + ", hangs: " + std::to_string(c.hangs) +
           " (process creations that Wine failed with ERROR_INTERNAL_ERROR and a retry passed: " +
           std::to_string(c.start_retries) + ")\n";
    out += "\n| kind | cases |\n|---|---|\n";
    for (const auto &k : c.kinds)
        out += "| " + k.first + " | " + std::to_string(k.second) + " |\n";
    out += "\n| outcome | cases |\n|---|---|\n";
    for (const auto &k : c.outcomes)
        out += "| " + k.first + " | " + std::to_string(k.second) + " |\n";
    return out;
}

// The model agrees with every row of the shebang table that names it: the command line it would
// start, or the message.
TEST(FuzzModel, AgreesWithTheShebangTable) {
    const std::wstring dir = search_folder();
    for (size_t i = 0; i < shebang_case_count; ++i) {
        const shebang_case &c = shebang_cases[i];
        if (!reads(c, 'm'))
            continue;
        const std::wstring tool = launcher_of(c);
        const expectation e =
            model_command(launcher_file("MZ" + std::string(510, '\0'), c), tool, L"a b");
        if (c.message) {
            EXPECT_FALSE(e.child) << row_label(c);
            EXPECT_EQ(utf8(e.message), c.message) << row_label(c);
        } else {
            EXPECT_EQ(utf8(e.command_line), utf8(L"\"" + runs_of(c, dir) + L"\" " + c.arguments +
                                                 L" \"" + tool + L"\" a b"))
                << row_label(c);
        }
    }
}

// The stub's own resolution step, in this process, starts the command line the model gives for
// every generated line the model accepts: far more lines than the campaign can start.
TEST_F(Fuzz, ResolutionStepAgreesWithTheModelOnEveryAcceptedLine) {
    random_engine rng(static_cast<random_engine::result_type>(env_count(L"FUZZ_SEED", 20261222)));
    const std::wstring own = dir + L"\\resolved.exe";
    unsigned accepted = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string line = shebang_line(rng, utf8(dir));
        const std::string file = console_image + line + "\r\n" + member_zip(rng);
        const expectation e = model_command(file, own, L"a \"b c\"");
        if (!e.child)
            continue;  // the campaign runs the refused lines through the stub
        ++accepted;
        write_file(own, file);
        wchar_t decoded[260];
        read_shebang_line(own.c_str(), decoded);
        resolution_room room;
        const resolution program = resolve(decoded, own.c_str(), &room);
        wchar_t *command_line = compose_command_line(program.executable, program.arguments,
                                                     own.c_str(), L"a \"b c\"");
        EXPECT_EQ(utf8(command_line), utf8(e.command_line)) << testing::PrintToString(line);
        free(command_line);
    }
    EXPECT_GT(accepted, 500u);  // the generators reach the accepting paths
}

TEST_F(Fuzz, EveryPayloadEndsInTheChildOrOneCatalogueMessage) {
    const unsigned long seed = env_count(L"FUZZ_SEED", 20261222);
    const unsigned long cases = env_count(L"FUZZ_CASES", 300);
    random_engine rng(static_cast<random_engine::result_type>(seed));
    campaign seen;
    const unsigned retried_before = wine_refusals_retried();
    const std::wstring tails[] = {L"", L"a \"b c\"", L"\t x.exe \"\"", L"\x00E9 \x4E2D"};
    for (unsigned long i = 0; i < cases; ++i) {
        std::string kind;
        const bool windowed = i % 16 == 15;
        std::string image = windowed ? windowed_image : console_image;
        std::string payload = make_case(rng, utf8(dir), image, kind);
        const std::wstring tail = one_of(rng, tails);
        const std::string file = image + payload;
        // A new name each time: Wine may keep the image of a file it has just run.
        DeleteFileW(tool.c_str());
        tool = dir + L"\\case" + std::to_wstring(i) + L".exe";
        write_file(tool, file);
        DeleteFileW(report.c_str());
        expectation expected = model_run(file, tool, tail);
        ++seen.cases;
        ++seen.kinds[kind];
        ++seen.outcomes[expected.key];
        DWORD exit_code = 0;
        std::string err;
        bool hung = false, shown = false;
        std::wstring text;
        // Wine now and then fails the stub's own creation of its child with ERROR_INTERNAL_ERROR
        // as well; such a run says nothing of the stub and is repeated, and counted.
        retry_wine_refusals([&] {
            text.clear();
            DeleteFileW(report.c_str());
            if (windowed) {
                windowed_options options;
                options.tail = tail;
                options.std_handles = false;
                options.first_wait = options.end_wait = 10000;
                windowed_run result = run_windowed(tool, options);
                exit_code = result.exit_code;
                hung = result.hung;
                shown = !result.boxes.empty();
                if (shown)
                    text = result.boxes[0];
            } else {
                outcome result = run_console(L"\"" + tool + L"\" " + tail, dir + L"\\std", hung);
                exit_code = result.exit_code;
                err = result.err;
            }
            return expected.child &&
                   child_creation_refused(exit_code, windowed ? utf8(text) : err);
        });
        seen.windowed += windowed;
        seen.hangs += hung;
        seen.crashes += exit_code >= 0xC0000000u;
        const std::string label = "case " + std::to_string(i) + " (" + kind + ")\npayload: " +
                                  testing::PrintToString(payload.substr(0, 400));
        if (expected.child) {
            EXPECT_EQ(exit_code, 0u) << label << "\n" << err;
            EXPECT_EQ(read_report(report)["command_line"], utf8(expected.command_line)) << label;
            if (!windowed) {
                EXPECT_EQ(err, "Started.\r\nprobe stderr\n") << label;
            }
        } else {
            EXPECT_EQ(exit_code, 1u) << label;
            EXPECT_EQ(read_report(report).count("pid"), 0u) << label;
            if (windowed) {
                EXPECT_TRUE(shown) << label;
                EXPECT_EQ(text, box_shows(expected)) << label;
            } else {
                EXPECT_EQ(err, console_failure(narrowed(expected.message))) << label;
            }
        }
        if (testing::Test::HasFailure() && !env_count(L"FUZZ_KEEP_GOING", 0))
            break;
    }
    seen.start_retries = wine_refusals_retried() - retried_before;
    std::string figures = summary(seen, seed);
    printf("%s", figures.c_str());
    if (const wchar_t *path = _wgetenv(L"FUZZ_SUMMARY"))
        write_file(path, figures);
    EXPECT_EQ(seen.crashes, 0u);
    EXPECT_EQ(seen.hangs, 0u);
}

// ---- caller command lines ----

// A caller's command line for the launcher: a program name, unquoted or quoted, then spaces and
// tabs and an argument text of quotes, backslashes before quotes, tabs, empty "" arguments and
// non-ASCII characters (other kinds of spaces among them). A quoted name is always followed by a
// blank or the end: for "tool.exe"a the system's two splitters disagree.
std::wstring caller_command_line(random_engine &rng, const std::wstring &tool) {
    const std::wstring names[] = {L"tool.exe", L"\"" + tool + L"\"", L"\"tool.exe\"", L"t\x00E9ol.exe",
                                  L"to\x00A0ol.exe", L"\"\""};
    const std::wstring pieces[] = {L"a",     L"b c",    L"\"",      L"\"\"",    L"\"x y\"",   L"\\",
                                   L"\\\"",  L"\\\\\"",  L"\\\\\\\"", L"\\x",    L"\t",      L" ",
                                   L"\t\t",  L"\x00E9", L"\x4E2D",  L"\xD83D\xDE00", L"\x00A0", L"\x3000",
                                   L"\x000B", L"'",      L"%PATH%", L"^&|<>",   L"\"\"\"",  L"*.csv"};
    std::wstring line = one_of(rng, names);
    std::wstring tail;
    for (size_t n = pick(rng, 8); n-- > 0;)
        tail += one_of(rng, pieces);
    if (tail.empty() && chance(rng, 50))
        return line;
    for (size_t n = 1 + pick(rng, 3); n-- > 0;)
        line += chance(rng, 50) ? L" " : L"\t";
    return line + tail;
}

std::string joined(const std::vector<std::string> &arguments) {
    std::string out;
    for (const std::string &argument : arguments)
        out += "[" + argument + "]";
    return out;
}

// The differential kind: the child's arguments after the launcher's path, as its C runtime split
// its command line, equal the arguments that the same C runtime gives a program started directly
// with the caller's command line.
TEST_F(Fuzz, CallerCommandLinesReachTheChildAsTheSystemSplitsThem) {
    const unsigned long seed = env_count(L"FUZZ_SEED", 20261222);
    const unsigned long cases = env_count(L"FUZZ_CASES", 300) / 3;
    random_engine rng(static_cast<random_engine::result_type>(seed));
    write_file(tool, console_image + sample_payload("#!<launcher_dir>\\probe.exe"));
    const std::wstring probe = dir + L"\\probe.exe";
    unsigned long differ = 0, with_arguments = 0;
    for (unsigned long i = 0; i < cases; ++i) {
        const std::wstring line = caller_command_line(rng, tool);
        const std::string label = "case " + std::to_string(i) + " (caller command lines): " +
                                  testing::PrintToString(utf8(line));
        DeleteFileW(report.c_str());
        ASSERT_EQ(run_as(probe, line), 0u) << label;
        const std::vector<std::string> direct = reported_arguments(read_report(report), 1);
        DeleteFileW(report.c_str());
        ASSERT_EQ(run_as(tool, line), 0u) << label;
        const std::vector<std::string> through = reported_arguments(read_report(report), 2);
        with_arguments += !direct.empty();
        differ += through != direct;
        EXPECT_EQ(joined(through), joined(direct)) << label;
        if (testing::Test::HasFailure() && !env_count(L"FUZZ_KEEP_GOING", 0))
            break;
    }
    printf("caller command lines: %lu cases (%lu with arguments), seed %lu, %lu differ from the "
           "direct start\n",
           cases, with_arguments, seed, differ);
}

}  // namespace
