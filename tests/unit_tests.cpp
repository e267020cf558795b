// The stub's pure routines, one case a line.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "../launcher/fatal.h"
#include "../launcher/launcher.h"
#include "../launcher/locator.h"
#include "../launcher/pathsearch.h"
#include "../launcher/shebang.h"
#include "../launcher/supervisor.h"
#include "../launcher/text.h"
#include "harness.h"
#include "shebang_table.h"

namespace {

const unsigned char signature[4] = {0x50, 0x4B, 0x05, 0x06};

struct pattern_case {
    std::string data;
    long expected;  // index of the match, -1 for none
};

TEST(FindLastPattern, ReturnsTheLastCompleteOccurrenceBeforeTheFinalPosition) {
    const std::string sig("PK\x05\x06", 4);
    const pattern_case cases[] = {
        {"", -1},
        {sig, -1},                       // length equal to the pattern: no candidates
        {sig + "x", 0},
        {"ab" + sig + "x", 2},
        {sig + sig + "x", 4},            // the last one wins
        {sig + "x" + sig, 0},            // an occurrence ending with the last byte is not examined
        {"PK\x05PK\x05\x06x", 3},        // a false start does not hide the real one
        {"PPPK\x05\x06yz", 2},
        {std::string("PK\x05\x07zz", 6), -1},
    };
    for (const pattern_case &c : cases) {
        const unsigned char *data = reinterpret_cast<const unsigned char *>(c.data.data());
        const unsigned char *found = find_last_pattern(data, c.data.size(), signature, 4);
        EXPECT_EQ(found ? found - data : -1, c.expected) << testing::PrintToString(c.data);
    }
}

TEST(FindLineEnd, StopsAtTheFirstCarriageReturnOrLineFeedWithinTheLength) {
    const unsigned char data[] = "#!a.exe\r\nrest";
    EXPECT_EQ(find_line_end(data, 13), data + 7);
    EXPECT_EQ(find_line_end(data, 7), nullptr);
    EXPECT_EQ(find_line_end(data + 8, 5), data + 8);
    const unsigned char lf[] = "ab\ncd\r";
    EXPECT_EQ(find_line_end(lf, 6), lf + 2);
    EXPECT_EQ(find_line_end(lf, 0), nullptr);
}

// A signed file whose certificate table, by the image's headers, ends the file; with a decoy, the
// table holds a line "#!decoy.exe" and an end record of an archive that starts at it.
std::string signed_with_decoy(const std::string &image, size_t comment, bool decoy = true) {
    std::string file = image + "#!real.exe\r\n" +
                       zip_stored({{"__main__.py", "print(1)\n"}}, std::string(comment, 'c'));
    file = with_certificate_table(file, 1480);
    size_t table = file.size() - 1480;
    if (decoy) {
        file.replace(table + 400, 13, "#!decoy.exe\r\n");
        // Directory size and offset 0: the decoy archive starts at its own record.
        file.replace(table + 660, 22, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    }
    return file;
}

// The line the locator finds in file with the file's own headers, up to its CR; "" for none,
// and the status's name where it located nothing.
std::string located_line(const std::string &file) {
    std::wstring path = test_dir() + L"\\signed.exe";
    write_file(path, file);
    unsigned char buffer[shebang_window];
    shebang_position found;
    switch (locate_shebang(path.c_str(), file_headers, buffer, sizeof buffer, &found)) {
    case located:
        break;
    case planted_archive:
        return "(planted)";
    case unreadable:
        return "(unreadable)";
    case no_archive:
        return "(no archive)";
    default:
        return "(other)";
    }
    if (!found.found)
        return "";
    const char *line = reinterpret_cast<const char *>(buffer + found.offset);
    return std::string(line, strcspn(line, "\r"));
}

struct header_case {
    const char *what;
    void (*spoil)(std::string &file);
    const char *line;  // "(planted)": the table's decoy refused; "#!decoy.exe": read as unsigned
};

// Every header the rule reads, at its limit and on both sides: where they hold up, the decoy in
// the table is refused; where not, the file is read as an unsigned one and the decoy found.
TEST(FindShebang, SignedFileWhoseTableHoldsAnEndRecordIsRefusedWhenTheHeadersHoldUp) {
    const std::string image = read_file(bin_path(L"constub.exe"));
    const header_case cases[] = {
        {"well-formed", [](std::string &) {}, "(planted)"},
        {"five directories",
         [](std::string &f) { put_le32(f, data_directories(f) - 4, 5); }, "(planted)"},
        {"four directories",
         [](std::string &f) { put_le32(f, data_directories(f) - 4, 4); }, "#!decoy.exe"},
        {"no directories",
         [](std::string &f) { put_le32(f, data_directories(f) - 4, 0); }, "#!decoy.exe"},
        // A launcher that a search finds may be of the other width: its directories are read
        // where that width has them, not where the stub's own are.
        {"optional header of the other width, its directories where that width has them",
         [](std::string &f) {
             size_t own = data_directories(f), at = get_le32(f, 0x3C) + 25;
             std::string entry = f.substr(own + 32, 8);
             f[at] = f[at] == '\x02' ? '\x01' : '\x02';
             put_le32(f, data_directories(f) - 4, 16);
             f.replace(data_directories(f) + 32, 8, entry);
         },
         "(planted)"},
        {"optional header of the other width, its entry where the stub's own width has it",
         [](std::string &f) {
             size_t at = get_le32(f, 0x3C) + 25;
             f[at] = f[at] == '\x02' ? '\x01' : '\x02';
             put_le32(f, data_directories(f) - 4, 0);
         },
         "#!decoy.exe"},
        {"no optional header magic",
         [](std::string &f) { f[get_le32(f, 0x3C) + 24] = '\0'; }, "#!decoy.exe"},
        {"table one byte short of the end",
         [](std::string &f) {
             size_t at = data_directories(f) + 36;
             put_le32(f, at, get_le32(f, at) - 1);
         },
         "#!decoy.exe"},
        {"table one byte past the end",
         [](std::string &f) {
             size_t at = data_directories(f) + 36;
             put_le32(f, at, get_le32(f, at) + 1);
         },
         "#!decoy.exe"},
        {"table offset past the file, ending at its end modulo 2^32",
         [](std::string &f) {
             size_t at = data_directories(f) + 32;
             put_le32(f, at, static_cast<uint32_t>(f.size() + 16));
             put_le32(f, at + 4, 0u - 16u);
         },
         "#!decoy.exe"},
        // The same from a negative file position: nothing may be read up to it.
        {"table offset at 2^31, ending at the file's end modulo 2^32",
         [](std::string &f) {
             size_t at = data_directories(f) + 32;
             put_le32(f, at, 0x80000000u);
             put_le32(f, at + 4, static_cast<uint32_t>(f.size()) - 0x80000000u);
         },
         "#!decoy.exe"},
        // A file that is not the stub's own has its headers read from its first 1024 bytes:
        // the PE header ending there, then one byte further.
        {"headers ending at the 1024th byte",
         [](std::string &f) {
             size_t pe = get_le32(f, 0x3C);
             size_t length = data_directories(f) + 40 - pe;
             f.replace(1024 - length, length, f.substr(pe, length));
             put_le32(f, 0x3C, static_cast<uint32_t>(1024 - length));
         },
         "(planted)"},
        {"headers ending past the 1024th byte",
         [](std::string &f) {
             size_t pe = get_le32(f, 0x3C);
             size_t length = data_directories(f) + 40 - pe;
             f.replace(1025 - length, length, f.substr(pe, length));
             put_le32(f, 0x3C, static_cast<uint32_t>(1025 - length));
         },
         "#!decoy.exe"},
        {"headers past the file",
         [](std::string &f) { put_le32(f, 0x3C, static_cast<uint32_t>(f.size())); },
         "#!decoy.exe"},
        {"headers at a negative position",
         [](std::string &f) { put_le32(f, 0x3C, 0x80000000u); }, "#!decoy.exe"},
        {"headers at the last position", [](std::string &f) { put_le32(f, 0x3C, 0xFFFFFFFFu); },
         "#!decoy.exe"},
    };
    for (const header_case &c : cases) {
        std::string file = signed_with_decoy(image, 0);
        c.spoil(file);
        EXPECT_EQ(located_line(file), c.line) << c.what;
    }
}

// The window in front of the table is the tail window's twin: 260 bytes, a record found only
// when all its 20 bytes lie inside, then the fallback, which also ends at the table; a table from
// the file's first byte leaves nothing to search.
TEST(FindShebang, OnlyTheBytesInFrontOfTheTableAreSearched) {
    const std::string image = read_file(bin_path(L"constub.exe"));
    for (size_t comment : {238u, 239u, 60000u})
        EXPECT_EQ(located_line(signed_with_decoy(image, comment, false)), "#!real.exe") << comment;
    std::string file = signed_with_decoy(image, 0, false);
    size_t entry = data_directories(file) + 32;
    put_le32(file, entry, 0);
    put_le32(file, entry + 4, static_cast<uint32_t>(file.size()));
    EXPECT_EQ(located_line(file), "(planted)");  // the whole file, archive and all, is the table
    // A table that begins inside the record (its comment length is not read): the record's 20
    // bytes just in front of the table are found, with one of them behind its start they are not,
    // and the fallback, which ends at the table too, finds none.
    for (uint32_t earlier : {2u, 3u}) {
        file = signed_with_decoy(image, 0, false);
        put_le32(file, entry, get_le32(file, entry) - earlier);
        put_le32(file, entry + 4, get_le32(file, entry + 4) + earlier);
        EXPECT_EQ(located_line(file), earlier == 2 ? "#!real.exe" : "(no archive)") << earlier;
    }
    // An archive that, by its record, starts inside the table, where a line stands: nothing from
    // the table on is read, not even as the line's window.
    file = signed_with_decoy(image, 0, false);
    const size_t table = file.size() - 1480;
    const size_t record = table - 22;
    file.replace(table + 100, 13, "#!decoy.exe\r\n");
    put_le32(file, record + 12, 0);
    put_le32(file, record + 16, static_cast<uint32_t>(0u - 122u));  // start = record + 122
    EXPECT_EQ(located_line(file), "(unreadable)");
    // The control: the same file unsigned (its entry cleared) takes the planted line.
    put_le32(file, entry, 0);
    put_le32(file, entry + 4, 0);
    EXPECT_EQ(located_line(file), "#!decoy.exe");
}

// The signature is found anywhere in the table, a table of more than one read included: at its
// first byte, across the seam of two reads, at its last start; three of its bytes are not it.
TEST(FindShebang, EndRecordSignatureAnywhereInTheTableIsRefused) {
    const std::string image = read_file(bin_path(L"constub.exe"));
    const std::string sig("PK\x05\x06", 4);
    struct table_case {
        size_t length, at;  // the table's length, where the signature is put in it
        const char *line;
    } cases[] = {
        {1480, 0, "(planted)"},
        {1480, 1476, "(planted)"},
        {1480, 1477, "#!real.exe"},  // only "PK\x05" fits: no signature
        {40000, 4094, "(planted)"},  // across the first read's end
        {40000, 4095, "(planted)"},
        {40000, 39996, "(planted)"},
        {40000, 39997, "#!real.exe"},
    };
    for (const table_case &c : cases) {
        std::string file = image + "#!real.exe\r\n" + zip_stored({{"__main__.py", "print(1)\n"}});
        file = with_certificate_table(file, c.length);
        size_t table = file.size() - c.length;
        file.replace(table + c.at, std::min<size_t>(4, c.length - c.at), sig.substr(0, c.length - c.at));
        EXPECT_EQ(located_line(file), c.line) << c.length << " " << c.at;
    }
}

struct tail_case {
    const wchar_t *command_line;
    const wchar_t *tail;
};

// The program name ends as both of the system's splitters end it, and the tail begins after the
// spaces and tabs behind it; every other character is the caller's.
TEST(SkipProgramName, LeavesTheTailAsTheCallerWroteIt) {
    const tail_case cases[] = {
        {L"C:\\apps\\tool.exe a \"b c\"", L"a \"b c\""},
        {L"\"C:\\apps\\tool.exe\" a \"b c\"", L"a \"b c\""},
        {L"\"C:\\apps\\tool.exe\"", L""},                 // the shell's quoted path alone
        {L"\"C:\\apps\\tool.exe\"-x y", L"-x y"},         // no blank after the closing quote
        {L"\"C:\\apps\\tool.exe", L""},                   // no closing quote: no tail
        {L"tool.exe\targ1 arg2", L"arg1 arg2"},               // a tab ends an unquoted name
        {L"tool.exe\targ1", L"arg1"},
        {L"tool.exe \x00A0x", L"\x00A0x"},                   // other spaces are the argument's
        {L"tool.exe \x3000x", L"\x3000x"},
        {L"tool.exe \x000Bx", L"\x000Bx"},
        {L"tool.exe\x00A0x y", L"y"},                        // and the name's
        {L"\"tool.exe\"\t \x00A0x", L"\x00A0x"},
        {L"\"\" a b", L"a b"},                              // an empty quoted name
        {L"tool.exe   \t  a\t\t\"b  c\"  ", L"a\t\t\"b  c\"  "},
        {L"tool.exe \t", L""},
        {L"tool.exe", L""},
        {L"", L""},
    };
    for (const tail_case &c : cases)
        EXPECT_STREQ(skip_program_name(c.command_line), c.tail) << utf8(c.command_line);
}

TEST(Whitespace, FollowsTheSystemClassificationAboveLatin1) {
    for (wchar_t c : {L'\t', L'\n', L'\v', L'\f', L'\r', L' ', L'\x00A0', L'\x3000', L'\x2003'})
        EXPECT_TRUE(is_whitespace(c)) << static_cast<int>(c);
    for (wchar_t c : {L'\0', L'a', L'"', L'\x0085', L'\x00FF', L'\x2122', L'\x4E2D'})
        EXPECT_FALSE(is_whitespace(c)) << static_cast<int>(c);
}

// No payload reaches these: the parser never returns an incomplete split.
TEST(AssertSplitDeathTest, AMissingPieceIsFatal) {
    assert_split(L"python.exe", L"");
    EXPECT_EXIT(assert_split(nullptr, L"-u"), testing::ExitedWithCode(1),
                "Fatal error in launcher: Expected to find executable in shebang line");
    EXPECT_EXIT(assert_split(L"python.exe", nullptr), testing::ExitedWithCode(1),
                "Fatal error in launcher: Expected to find arguments \\(even if empty\\) in "
                "shebang line");
}

// ---- the table of shebang cases (tests/cases/shebang.txt) ----

struct derived {
    std::wstring executable, arguments;
};

// The resolution of the decoded line for a stub at launcher; fatal as it is.
derived derive_from_line(wchar_t *line, const wchar_t *launcher) {
    resolution_room room;
    const resolution program = resolve(line, launcher, &room);
    return {program.executable, program.arguments};
}

// The same for the launcher file at path, its line read as the stub reads its own.
derived derive_from_file(const std::wstring &path, const wchar_t *launcher) {
    wchar_t line[260];
    read_shebang_line(path.c_str(), line);
    return derive_from_line(line, launcher);
}

// What the stub derives from a row: from a launcher made of it, or from the line itself.
derived derive(const shebang_case &c, const std::wstring &dir) {
    if (reads(c, 'l')) {
        wchar_t line[260];
        wcscpy(line, wide(std::string(c.line, c.line_length)).c_str());
        return derive_from_line(line, launcher_of(c));
    }
    const std::wstring path = dir + L"\\row" + std::to_wstring(c.row) + L".exe";
    write_file(path, launcher_file("MZ" + std::string(510, '\0'), c));
    return derive_from_file(path, launcher_of(c));
}

// A dead test's standard error that holds line whole: at the start of a line and ended by CR or
// LF (the death test reads what the C runtime's text mode wrote in a mode of its own).
class line_matcher : public testing::MatcherInterface<const std::string &> {
    const std::string line;

public:
    explicit line_matcher(const std::string &text) : line(text) {}
    bool MatchAndExplain(const std::string &err, testing::MatchResultListener *) const override {
        for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
            const char after = at + line.size() < err.size() ? err[at + line.size()] : '\0';
            if ((at == 0 || err[at - 1] == '\n' || err[at - 1] == ' ') &&
                (after == '\r' || after == '\n'))
                return true;
        }
        return false;
    }
    void DescribeTo(std::ostream *os) const override { *os << "holds the line " << line; }
};

testing::Matcher<const std::string &> holds_line(const std::string &text) {
    return testing::MakeMatcher(new line_matcher(text));
}

bool stub_reads(const shebang_case &c) { return reads(c, 's') || reads(c, 'l'); }

TEST(ShebangTable, EveryAcceptedRowGivesItsExecutableAndArguments) {
    const std::wstring dir = search_folder();
    for (size_t i = 0; i < shebang_case_count; ++i) {
        const shebang_case &c = shebang_cases[i];
        if (!stub_reads(c) || c.message)
            continue;
        const derived d = derive(c, dir);
        EXPECT_EQ(d.executable, runs_of(c, dir)) << row_label(c);
        EXPECT_EQ(d.arguments, c.arguments) << row_label(c);
    }
}

// Every refused row that the stub reads ends with exit code 1 and its message; formatted: those
// whose message shows a text (every format with an argument has it after a ": ").
void expect_refusals(bool formatted) {
    const std::wstring dir = search_folder();
    for (size_t i = 0; i < shebang_case_count; ++i) {
        const shebang_case &c = shebang_cases[i];
        if (!stub_reads(c) || !c.message || (strstr(c.message, ": ") != nullptr) != formatted)
            continue;
        const std::string shown = std::string("Fatal error in launcher: ") + c.message;
        EXPECT_EXIT(derive(c, dir), testing::ExitedWithCode(1), holds_line(shown))
            << row_label(c);
    }
}

TEST(ShebangTableDeathTest, EveryRefusedRowEndsWithItsPlainMessage) { expect_refusals(false); }

TEST(ShebangTableDeathTest, EveryRefusedRowEndsWithItsFormattedMessage) {
    if (!formatter_reads_own_va_list())
        GTEST_SKIP() << foreign_va_list_reason;
    expect_refusals(true);
}

struct piece_case {
    const wchar_t *list;
    std::vector<std::wstring> pieces;
};

TEST(NextPiece, SkipsEmptyPiecesAndKeepsBlanks) {
    const piece_case cases[] = {
        {L".com;.exe", {L".com", L".exe"}},
        {L";;.exe;", {L".exe"}},
        {L".exe; .bat", {L".exe", L" .bat"}},
        {L"", {}},
        {L";;;", {}},
    };
    for (const piece_case &c : cases) {
        wchar_t list[64];
        wcscpy(list, c.list);
        std::vector<std::wstring> pieces;
        wchar_t *context = list;
        for (wchar_t *piece; (piece = next_piece(&context));)
            pieces.push_back(piece);
        EXPECT_EQ(pieces, c.pieces) << utf8(c.list);
    }
}

class PathSearch : public testing::Test {
protected:
    std::wstring dir;
    std::wstring own;  // the stub's own file: in a folder of its own that holds nothing
    void SetUp() override {
        dir = test_dir();
        own = dir + L"\\elsewhere\\own.exe";
        for (const wchar_t *name : {L"tool.com", L"tool.exe", L"other.pyw", L"py3.6", L"app.pyz",
                                    L"script.bat", L"script.cmd", L"script.Cmd.exe"})
            write_file(dir + L"\\" + name, "");
        set_env(L"PATH", dir.c_str());
    }
    void TearDown() override { set_env(L"PATHEXT", L".COM;.EXE;.BAT"); }
    std::wstring found(const wchar_t *name) {
        wchar_t found_path[found_path_capacity];
        return search_path_ext(name, own.c_str(), found_path) ? std::wstring(found_path)
                                                               : std::wstring(L"(none)");
    }
};

// The stub's own folder comes before PATH, and the stub's own file is passed over there.
TEST_F(PathSearch, TheOwnFolderComesFirstAndTheOwnFileIsPassedOver) {
    make_dirs(dir + L"\\app");
    write_file(dir + L"\\app\\app.exe", "MZ");
    write_file(dir + L"\\app\\tool.exe", "MZ");
    set_env(L"PATHEXT", L".EXE");
    own = dir + L"\\app\\app.exe";
    EXPECT_EQ(found(L"tool"), dir + L"\\app\\tool.exe");
    own = dir + L"\\app\\tool.exe";
    EXPECT_EQ(found(L"tool"), dir + L"\\tool.exe");
    EXPECT_EQ(found(L"tool.exe"), dir + L"\\tool.exe");
}

TEST_F(PathSearch, TriesTheExtensionsInTheirOrder) {
    set_env(L"PATHEXT", L".COM;.EXE;.BAT");
    EXPECT_EQ(found(L"tool"), dir + L"\\tool.com");
    set_env(L"PATHEXT", L".EXE;.COM");
    EXPECT_EQ(found(L"tool"), dir + L"\\tool.exe");
    set_env(L"PATHEXT", L";;.PYW;");
    EXPECT_EQ(found(L"other"), dir + L"\\other.pyw");
    EXPECT_EQ(found(L"tool"), L"(none)");
    // Every letter is lowered, the last one too.
    set_env(L"PATHEXT", L".PYZ");
    EXPECT_EQ(found(L"app"), dir + L"\\app.pyz");
}

TEST_F(PathSearch, NameWithAPeriodIsSearchedAsItStands) {
    set_env(L"PATHEXT", L".EXE");
    EXPECT_EQ(found(L"py3.6"), dir + L"\\py3.6");
    EXPECT_EQ(found(L"tool.exe"), dir + L"\\tool.exe");
    EXPECT_EQ(found(L"other.exe"), L"(none)");  // no extension is appended
}

// " .pyw" goes to the system search as it stands; trimmed, it would find other.pyw.
TEST_F(PathSearch, ExtensionsAreNotTrimmed) {
    set_env(L"PATHEXT", L".EXE; .PYW");
    EXPECT_EQ(found(L"other"), L"(none)");
    EXPECT_EQ(found(L"tool"), dir + L"\\tool.exe");
}

// The system starts a batch file through the command interpreter, which parses the arguments
// anew: its extensions are passed over in every spelling the system reads as one.
TEST_F(PathSearch, BatchFileExtensionsArePassedOver) {
    for (const wchar_t *pathext : {L".BAT;.CMD", L".bat;.Cmd", L".BAT.;.CMD ;.cmd. ."}) {
        set_env(L"PATHEXT", pathext);
        EXPECT_EQ(found(L"script"), L"(none)") << utf8(pathext);
    }
    set_env(L"PATHEXT", L".BAT;.CMD;.CMD.EXE;.EXE");
    EXPECT_EQ(found(L"script"), dir + L"\\script.cmd.exe");  // only the last extension counts
}

TEST(PathKinds, BatchFilesByTheirLastExtension) {
    for (const wchar_t *path : {L"x.bat", L"X.CMD", L"C:\\a.exe\\x.cMd", L"x.bat.", L"x.cmd . .",
                                L".bat", L"a/x.BAT", L"x.bat::$DATA", L"C:\\a\\X.CMD::$data",
                                L"x.cmd. ::$DaTa", L"x.bat::$DATA. "})
        EXPECT_TRUE(is_batch_file(path)) << utf8(path);
    for (const wchar_t *path : {L"x.exe", L"x.bat.exe", L"C:\\x.cmd\\python.exe", L"x.bats",
                                L"xbat", L"x.cm", L"", L"bat", L"x.com", L"x.exe::$DATA",
                                L"x.bat::$DAT", L"x.bat::$DATA.exe", L"::$DATA", L"x.bat:$DATAx"})
        EXPECT_FALSE(is_batch_file(path)) << utf8(path);
}

// The stub's own file is known by its volume and file index, whatever the name: a hard link to it
// is the same file, a copy of it is not.
TEST(LauncherFile, KnownByIdentityNotByName) {
    const std::wstring dir = test_dir(), own = dir + L"\\own.exe";
    write_file(own, "MZ");
    ASSERT_TRUE(CreateHardLinkW((dir + L"\\link.exe").c_str(), own.c_str(), nullptr));
    write_file(dir + L"\\copy.exe", "MZ");
    EXPECT_TRUE(is_launcher_file(own.c_str(), own.c_str()));
    EXPECT_TRUE(is_launcher_file((dir + L"\\link.exe").c_str(), own.c_str()));
    EXPECT_TRUE(is_launcher_file((dir + L"\\.\\OWN.EXE").c_str(), own.c_str()));
    EXPECT_FALSE(is_launcher_file((dir + L"\\copy.exe").c_str(), own.c_str()));
    EXPECT_FALSE(is_launcher_file((dir + L"\\missing.exe").c_str(), own.c_str()));
    EXPECT_FALSE(is_launcher_file(dir.c_str(), own.c_str()));  // a folder opens as no file
    EXPECT_FALSE(is_launcher_file(own.c_str(), (dir + L"\\missing.exe").c_str()));
    // A running program opens too: the unit test itself.
    wchar_t running[260];
    GetModuleFileNameW(nullptr, running, 260);
    EXPECT_TRUE(is_launcher_file(running, running));
    EXPECT_FALSE(is_launcher_file(own.c_str(), running));
}

TEST(PathKinds, HowEachFormIsRead) {
    const struct {
        const wchar_t *path;
        path_kind kind;
    } cases[] = {
        {L"python.exe", bare_name},
        {L"", bare_name},
        {L"tools\\python.exe", relative_path},
        {L".\\python.exe", relative_path},
        {L"..\\py\\python.exe", relative_path},
        {L"tools/python.exe", relative_path},
        {L"%JAVA_HOME%\\bin", relative_path},
        {L"ab:c.exe", relative_path},
        {L"Z:python.exe", drive_relative_path},
        {L"Z:", drive_relative_path},
        {L"\\python.exe", root_relative_path},
        {L"/bin", root_relative_path},
        {L"C:\\python.exe", absolute_path},
        {L"c:/python.exe", absolute_path},
        {L"\\\\server\\share\\python.exe", absolute_path},
        {L"//server/share", absolute_path},
        {L"\\\\?\\C:\\python.exe", absolute_path},
    };
    for (const auto &c : cases)
        EXPECT_EQ(classify_path(c.path), c.kind) << utf8(c.path);
}

TEST_F(PathSearch, NothingIsFoundWithoutExtensions) {
    set_env(L"PATHEXT", nullptr);
    EXPECT_EQ(found(L"tool"), L"(none)");
    set_env(L"PATHEXT", L"");
    EXPECT_EQ(found(L"tool"), L"(none)");
    set_env(L"PATHEXT", L";;");
    EXPECT_EQ(found(L"tool"), L"(none)");
    wchar_t found_path[found_path_capacity];
    EXPECT_EQ(find_on_path(L"tool", own.c_str(), found_path), nullptr);
}

TEST_F(PathSearch, EmptyNameFindsNoFile) {
    set_env(L"PATHEXT", L".COM;.EXE");
    EXPECT_EQ(found(L""), L"(none)");
}

// A path that does not fit the result buffer is reported as not found, never as a path.
TEST_F(PathSearch, FoundPathLongerThanTheBufferIsNotASuccess) {
    std::wstring deep = L"\\\\?\\" + dir;
    while (deep.size() < 1100)
        deep += L"\\" + std::wstring(100, L'd');
    make_dirs(deep);
    write_file(deep + L"\\long.exe", "");
    ASSERT_EQ(GetFileAttributesW((deep + L"\\long.exe").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    set_env(L"PATH", deep.c_str() + 4);
    set_env(L"PATHEXT", L".EXE");
    EXPECT_EQ(found(L"long"), L"(none)");
    EXPECT_EQ(found(L"long.exe"), L"(none)");
}

// What resolve hands the child's creation, for a stub whose folder holds tools\tool.exe, and a
// PATH folder that holds tool.exe and sub\tool.exe.
TEST(Resolve, GivesTheProgramTheCreationStarts) {
    const std::wstring dir = test_dir(), own = dir + L"\\stub\\own.exe";
    const std::wstring on_path = dir + L"\\bin";
    for (const wchar_t *file : {L"\\stub\\own.exe", L"\\stub\\tools\\tool.exe",
                                L"\\bin\\tool.exe", L"\\bin\\sub\\tool.exe"}) {
        make_dirs((dir + file).substr(0, (dir + file).rfind(L'\\')));
        write_file(dir + file, "MZ");
    }
    // The variables as they are now, put back after the cases.
    auto current = [](const wchar_t *name) {
        wchar_t value[32768];
        DWORD n = GetEnvironmentVariableW(name, value, 32768);
        return n > 0 && n < 32768 ? std::wstring(value) : std::wstring();
    };
    const std::wstring saved_path = current(L"PATH"), saved_pathext = current(L"PATHEXT");
    set_env(L"PATH", on_path.c_str());
    set_env(L"PATHEXT", L".COM;.EXE");
    const struct {
        const wchar_t *line;
        std::wstring application, executable;  // "(none)": null
        const wchar_t *arguments;
        DWORD search_error;
    } cases[] = {
        // A written path is started as the command line's first token.
        {L"#!<launcher_dir>\\tools\\tool.exe -u", L"(none)", dir + L"\\stub\\tools\\tool.exe",
         L"-u", 0},
        {L"#!tools\\tool.exe", L"(none)", dir + L"\\stub\\tools\\tool.exe", L"", 0},
        // A bare name keeps its token; the program found for it is the application.
        {L"#!tool.exe -x", on_path + L"\\tool.exe", L"tool.exe", L"-x", 0},
        {L"#!nothere.exe", L"(none)", L"nothere.exe", L"", ERROR_FILE_NOT_FOUND},
        // A name after /usr/bin/env is looked up on the search path, its folder part too.
        {L"#!/usr/bin/env sub\\tool -E", L"(none)", on_path + L"\\sub\\tool.exe", L"-E", 0},
        {L"#!/usr/bin/env tool", L"(none)", on_path + L"\\tool.exe", L"", 0},
    };
    for (const auto &c : cases) {
        wchar_t line[260];
        wcscpy(line, c.line);
        resolution_room room;
        const resolution program = resolve(line, own.c_str(), &room);
        EXPECT_EQ(program.application ? std::wstring(program.application) : L"(none)",
                  c.application)
            << utf8(c.line);
        EXPECT_EQ(std::wstring(program.executable), c.executable) << utf8(c.line);
        EXPECT_STREQ(program.arguments, c.arguments) << utf8(c.line);
        EXPECT_EQ(program.search_error, c.search_error) << utf8(c.line);
    }
    set_env(L"PATH", saved_path.empty() ? nullptr : saved_path.c_str());
    set_env(L"PATHEXT", saved_pathext.empty() ? nullptr : saved_pathext.c_str());
}

// The shebang table's rows expand whole lines; this text, without ".exe", is no line's executable.
TEST(ExpandLauncherDir, ThePrefixWithoutItsBackslashIsNoPrefix) {
    wchar_t executable[] = L"<launcher_dir>";
    wchar_t pbuffer[260];
    EXPECT_STREQ(expand_launcher_dir(executable, L"C:\\apps\\tool.exe", pbuffer),
                 L"<launcher_dir>");
}

TEST(ComposeCommandLine, QuotesExecutableAndOwnPathOnly) {
    wchar_t *line = compose_command_line(L"C:\\apps\\python64\\python.exe", L"",
                                         L"C:\\apps\\tool.exe", L"a \"b c\"");
    EXPECT_STREQ(line, L"\"C:\\apps\\python64\\python.exe\"  \"C:\\apps\\tool.exe\" a \"b c\"");
    EXPECT_EQ(wcslen(line), 57u);
    EXPECT_STREQ(compose_command_line(L"p.exe", L"-u -E", L"t.exe", L""),
                 L"\"p.exe\" -u -E \"t.exe\" ");
}

TEST(DuplicateInheritable, PseudoHandleValuesAreNoHandle) {
    // -1 is also the pseudo-handle of the current process, -2 of the current thread, -3 to -6
    // of its tokens, which DuplicateHandle would copy (for -2 a real, full-access handle). Wine
    // turns such standard-handle fields into null when it starts a process, so only this direct
    // call can show it.
    for (INT_PTR value = -1; value >= -6; --value) {
        HANDLE target = reinterpret_cast<HANDLE>(1);
        EXPECT_TRUE(duplicate_inheritable(reinterpret_cast<HANDLE>(value), &target)) << value;
        EXPECT_EQ(target, nullptr) << value;
    }
    HANDLE target = nullptr;
    // Positive control: a real handle is copied.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(duplicate_inheritable(event, &target));
    EXPECT_NE(target, nullptr);
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(target, &flags));
    EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
    CloseHandle(target);
    CloseHandle(event);
}

struct format_case {
    const char *format;
    bool safe;
};

TEST(NarrowFormats, OnlyConversionsThatReadTheSameInTheWideFormatterPass) {
    const format_case cases[] = {
        {"Job creation failed", true},
        {"Unable to find executable in environment: %ls", true},
        {"100%% of %d, %5u, %-08lx, %.*ls", true},
        {"narrow %hs and %hc", true},
        {"narrow arg: %s", false},  // a wide text to the wide formatter
        {"%c", false},
        {"%S", false},
        {"%C", false},
        {"%lls", false},
        {"%n", false},
        {"%f", false},
        {"trailing %", false},
    };
    for (const format_case &c : cases)
        EXPECT_EQ(is_wide_safe_format(c.format), c.safe) << c.format;
}

void format_into(wchar_t *message, const wchar_t *format, ...) {
    va_list args;
    va_start(args, format);
    format_message(message, format, args);
    va_end(args);
}

// A message is cut after 1023 characters and always terminated, whatever the buffer held.
TEST(MessageBuffer, KeepsAtMost1023CharactersWhateverItHeld) {
    if (!formatter_reads_own_va_list())
        GTEST_SKIP() << foreign_va_list_reason;
    for (size_t length : {size_t{0}, size_t{1022}, size_t{1023}, size_t{1024}, size_t{3000}}) {
        const std::wstring text(length, L'm');
        wchar_t message[1024 + 8];
        wmemset(message, L'x', 1024 + 8);
        format_into(message, L"%ls", text.c_str());
        const std::wstring kept = text.substr(0, 1023);
        EXPECT_EQ(std::wstring(message, wcsnlen(message, 1024 + 8)), kept) << length;
        EXPECT_EQ(message[1024], L'x') << length;  // nothing past the buffer's 1024
    }
}

// A cut never ends a message in the first half of a surrogate pair; a message that fits keeps
// whatever it ends in.
TEST(MessageBuffer, CutKeepsSurrogatePairsWhole) {
    if (!formatter_reads_own_va_list())
        GTEST_SKIP() << foreign_va_list_reason;
    const std::wstring pair = L"\xD83D\xDE00";  // U+1F600
    const struct {
        std::wstring text;
        std::wstring kept;
    } cases[] = {
        // The pair straddles the cut after the 1023rd character: both halves go.
        {std::wstring(1022, L'm') + pair + L"z", std::wstring(1022, L'm')},
        {std::wstring(1022, L'm') + pair, std::wstring(1022, L'm')},
        // The pair ends at the 1023rd character: it stays, cut or not.
        {std::wstring(1021, L'm') + pair + L"z", std::wstring(1021, L'm') + pair},
        {std::wstring(1021, L'm') + pair, std::wstring(1021, L'm') + pair},
        // 1023 characters fit: a lone first half at the end is the text's own, not the cut's.
        {std::wstring(1022, L'm') + L"\xD83D", std::wstring(1022, L'm') + L"\xD83D"},
        // A lone second half where the cut falls is no half of a pair the cut split.
        {std::wstring(1022, L'm') + L"\xDE00z", std::wstring(1022, L'm') + L"\xDE00"},
    };
    for (const auto &c : cases) {
        wchar_t message[1024];
        format_into(message, L"%ls", c.text.c_str());
        EXPECT_EQ(std::wstring(message), c.kept) << c.text.size();
    }
}

// No child runs here: a close, logoff or shutdown (with no job to release) and every other value
// is answered; Ctrl+C and Ctrl+Break end the process as they end one without a handler.
TEST(ConsoleControl, AnswersEveryEventItself) {
    for (DWORD event : {2ul, 3ul, 4ul, 5ul, 6ul, 7ul, 1000ul})
        EXPECT_EQ(on_console_control(event), TRUE) << event;
}

TEST(ConsoleControlDeathTest, InterruptBeforeTheChildRunsEndsTheProcess) {
    for (DWORD event : {0ul, 1ul}) {
        EXPECT_EXIT(on_console_control(event),
                    testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "")
            << event;
    }
}

}  // namespace
