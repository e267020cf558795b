// The real stubs as processes: payloads built here, the stub started from this Windows-side
// parent (which sees all 32 bits of an exit code), and the probe interpreter reporting what it
// received.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../launcher/supervisor.h"
#include "harness.h"
#include "probe_folder.h"

#include <winioctl.h>

namespace {

const char probe_line[] = "#!<launcher_dir>\\probe.exe";

// The console stubs, each with what it writes to standard error before anything else.
const struct {
    const wchar_t *stub;
    const char *trace;
} console_stubs[] = {{L"constub.exe", "Started.\r\n"}, {L"constub-quiet.exe", ""}};

class Stub : public ProbeFolder {
protected:
    void SetUp() override {
        ProbeFolder::SetUp();
        put_probe(dir + L"\\probe.exe");
    }

    // tool.exe with the given payload, next to the probe.
    std::wstring stub_with(const std::string &payload, const std::wstring &stub = L"constub.exe") {
        return make_stub(tool, payload, stub);
    }
    std::wstring stub_for(const std::string &line, const std::wstring &stub = L"constub.exe") {
        return stub_with(sample_payload(line), stub);
    }
    // What the probe in dir sees when the stub has no shebang arguments and the tail given.
    std::string probe_command_line(const std::string &arguments, const std::string &tail) {
        return "\"" + utf8(dir) + "\\probe.exe\" " + arguments + " \"" + utf8(tool) + "\" " + tail;
    }
};

// ---- the appended payload ----

struct layout_case {
    const char *name;
    std::string payload;
    std::string arguments;  // the shebang arguments the probe must see, when error is empty
    std::string error;
};

std::string zip_of_one() { return zip_stored({{"__main__.py", "print(1)\n"}}); }

// An end record that sits in front of its 16 field bytes, as a comment may hold one.
std::string record_copy(unsigned directory_size, unsigned directory_offset) {
    std::string record("PK\x05\x06", 4);
    record += std::string(8, '\0');
    for (unsigned value : {directory_size, directory_offset}) {
        for (int i = 0; i < 4; ++i)
            record += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return record;
}

// An archive whose start, as its record gives it, is the file's last byte.
std::string archive_at_last_byte() {
    const std::string comment(200, 'c');  // the line lies before the back window
    const size_t size = zip_stored({{"__main__.py", "print(1)\n"}}, comment).size();
    return zip_stored({{"__main__.py", "print(1)\n"}}, comment,
                      0ul - static_cast<unsigned long>(size - 1));
}

std::string padded_line(size_t length) {
    std::string line = std::string(probe_line) + " ";
    return line + std::string(length - line.size(), 'x');
}

// Skips the rest of a test that checks a formatted fatal message where the stub cannot format one.
#define SKIP_UNLESS_FORMATTED_MESSAGES()                                                       \
    if (!formatter_reads_own_va_list())                                                        \
    GTEST_SKIP() << foreign_va_list_reason

TEST_F(Stub, FindsTheShebangInFrontOfTheArchive) {
    const std::string line = std::string(probe_line) + "\r\n";
    const std::string member_zip = zip_of_one();
    const size_t image = read_file(bin_path(L"constub.exe")).size();
    const std::string decoy = std::string(probe_line) + " decoy\r\n";
    const layout_case cases[] = {
        {"offsets from the archive", line + member_zip, "", ""},
        {"offsets from the shebang line",
         line + zip_stored({{"__main__.py", "print(1)\n"}}, "", line.size()), "", ""},
        {"offsets from the file's first byte",
         line + zip_stored({{"__main__.py", "print(1)\n"}}, "", image + line.size()), "",
         "Failed to find shebang"},
        {"nothing appended", "", "", "Unable to find an appended archive."},
        {"comment of 238 bytes",
         line + zip_stored({{"__main__.py", "print(1)\n"}}, std::string(238, 'c')), "", ""},
        {"comment of 239 bytes, through the fallback window",
         line + zip_stored({{"__main__.py", "print(1)\n"}}, std::string(239, 'c')), "", ""},
        {"comment of 60000 bytes",
         line + zip_stored({{"__main__.py", "print(1)\n"}}, std::string(60000, 'c')), "", ""},
        {"a complete record copy in the comment wins",
         line + zip_stored({{"__main__.py", "print(1)\n"}},
                           decoy + record_copy(0, static_cast<unsigned>(decoy.size()))),
         "decoy", ""},
        {"a cut-off record copy is passed over",
         line + zip_stored({{"__main__.py", "print(1)\n"}}, "ccPK\x05\x06" + std::string(15, 'c')),
         "", ""},
        {"a negative archive start",
         line + zip_stored({{"__main__.py", "print(1)\n"}}, "", 0x10000000), "",
         "Unable to read from file"},
        {"an archive start at the file's last byte", line + archive_at_last_byte(), "",
         "Failed to find shebang"},
        {"a line of 258 bytes", padded_line(258) + "\r\n" + member_zip,
         padded_line(258).substr(sizeof probe_line), ""},
        {"a line of 259 bytes", padded_line(259) + "\r\n" + member_zip, "",
         "Failed to find shebang"},
        {"the later of two marks", "#!C:\\bad#!<launcher_dir>\\probe.exe -b\r\n" + member_zip, "-b",
         ""},
        {"a line without its end", std::string(probe_line) + member_zip, "",
         "Expected to find terminator in shebang line"},
    };
    for (const layout_case &c : cases) {
        DeleteFileW(report.c_str());
        outcome result = run_stub(stub_with(c.payload));
        if (c.error.empty()) {
            EXPECT_EQ(result.exit_code, 0u) << c.name << "\n" << result.err;
            EXPECT_EQ(read_report(report)["command_line"], probe_command_line(c.arguments, ""))
                << c.name;
        } else {
            EXPECT_EQ(result.exit_code, 1u) << c.name;
            EXPECT_EQ(result.err, console_failure(c.error)) << c.name;
        }
    }
}

// ---- the checks of the run sequence, as the user sees them ----

// A certificate table (a stand-in: the stubs check no signature) that holds an end record's
// signature is refused, in every kind of stub; the same table without it is not.
TEST_F(Stub, SignedLauncherWhoseTableHoldsAnEndRecordIsRefused) {
    const char planted[] =
        "Unable to start a signed launcher whose certificate table holds a zip end record";
    for (bool holds : {true, false}) {
        for (const wchar_t *stub : {L"constub.exe", L"constub-quiet.exe", L"winstub.exe"}) {
            std::string file = with_certificate_table(read_file(bin_path(stub)) +
                                                          sample_payload(probe_line), 1480);
            if (holds)
                file.replace(file.size() - 700, 4, "PK\x05\x06");
            write_file(tool, file);
            DeleteFileW(report.c_str());
            const std::string label = utf8(stub) + (holds ? ", planted" : ", control");
            if (wcscmp(stub, L"winstub.exe") == 0) {
                windowed_run seen = run_windowed(tool, {});
                EXPECT_EQ(seen.exit_code, holds ? 1u : 0u) << label;
                EXPECT_EQ(seen.boxes, holds ? std::vector<std::wstring>{wide(planted)}
                                            : std::vector<std::wstring>{})
                    << label;
            } else {
                outcome result = run_stub(tool);
                EXPECT_EQ(result.exit_code, holds ? 1u : 0u) << label;
                if (holds) {
                    EXPECT_EQ(result.err, console_failure(planted, wcscmp(stub, L"constub.exe") == 0
                                                                       ? "Started.\r\n"
                                                                       : ""))
                        << label;
                }
            }
            EXPECT_EQ(GetFileAttributesW(report.c_str()) != INVALID_FILE_ATTRIBUTES, !holds)
                << label << ": the child ran";
        }
    }
}

struct message_case {
    std::string line;
    std::string message;
};

TEST_F(Stub, RejectsMalformedShebangLinesWithTheirMessage) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    const message_case cases[] = {
        {"#!\xFF", "Expected to decode shebang line using UTF-8"},
        {"#!<launcher_dir>\\pyth\xC3(n.exe", "Expected to decode shebang line using UTF-8"},
        {"#!python -u", "Expected to find a command ending in '.exe' in shebang line: python -u"},
        {"#!", "Expected to find a command ending in '.exe' in shebang line: "},
        {"#!/usr/bin/env", "Expected to find whitespace after '/usr/bin/env': /usr/bin/env"},
        {"#!\"C:\\my.exe files\\python.exe\"",
         "Expected terminating double-quote for executable in shebang line: "
         "\"C:\\my.exe files\\python.exe\""},
        {"#!/usr/bin/envpython -u",
         "Expected to find whitespace after '/usr/bin/env': /usr/bin/envpython -u"},
        {"#!/usr/bin/env \t ", "Unable to find executable in environment: /usr/bin/env <U+0009> "},
        {"#!\"C:\\Python\\python.exe -u",
         "Expected terminating double-quote for executable in shebang line: "
         "\"C:\\Python\\python.exe -u"},
        {"#!<launcher_dir>\\python.exe\" -u",
         "Terminating quote without starting quote for executable in shebang line: "
         "<launcher_dir>\\python.exe\" -u"},
        {"#!\"python.exe\"\" -u",
         "Terminating quote without starting quote for executable in shebang line: python.exe"},
        {"#!python.exe\" -u",
         "Terminating quote without starting quote for executable in shebang line: "
         "python.exe\" -u"},
        {"#!<launcher_dir>\\\"x y\\python.exe -u",
         "Expected terminating double-quote for executable in shebang line: "
         "<launcher_dir>\\\"x y\\python.exe"},
    };
    for (const message_case &c : cases) {
        outcome result = run_stub(stub_for(c.line));
        EXPECT_EQ(result.exit_code, 1u) << c.line;
        EXPECT_EQ(result.err, console_failure(c.message)) << c.line;
    }
}

TEST_F(Stub, ExpandedPathThatDoesNotFitIsFatal) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    const std::string name = std::string(230, 'a') + ".exe";
    outcome result = run_stub(stub_for("#!<launcher_dir>\\" + name));
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.err,
              console_failure("Expanded executable path is too long: <launcher_dir>\\" + name));
}

// The system's text for the error that starting command_line gives here, without the line end
// and blanks it ends in; the stub's own fallback ("error <code>") is never what a test expects.
std::string creation_error(const std::wstring &command_line) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::wstring line = command_line;
    EXPECT_FALSE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &si, &pi));
    DWORD error = GetLastError();
    wchar_t text[1024] = {};
    EXPECT_NE(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, LANG_USER_DEFAULT, text, 1024, nullptr),
              0u)
        << "no system text for error " << error;
    std::string reason = utf8(text);
    EXPECT_EQ(reason.substr(reason.size() - 2), "\r\n") << "the system's text no longer ends "
                                                            "its own line: "
                                                         << reason;
    return reason.substr(0, reason.find_last_not_of("\r\n \t") + 1);
}

TEST_F(Stub, MissingInterpreterNamesTheWholeCommandLine) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    std::wstring command_line = L"\"" + dir + L"\\nothere.exe\" -u \"" + tool + L"\" a \"b c\"";
    for (const auto &console : console_stubs) {
        outcome result =
            run_stub(stub_for("#!<launcher_dir>\\nothere.exe -u", console.stub), L"a \"b c\"");
        EXPECT_EQ(result.exit_code, 1u) << utf8(console.stub);
        EXPECT_EQ(result.err, console_failure("Unable to create process using '" +
                                                  utf8(command_line) + "': " +
                                                  creation_error(command_line),
                                              console.trace))
            << utf8(console.stub);
    }
}

// The texts of the errors a wrong interpreter gives hold an insert ("%1 is not a valid Win32
// application."): the stub shows them with the insert unexpanded, not its fallback.
TEST_F(Stub, InterpreterThatIsNoProgramGetsTheSystemText) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    write_file(dir + L"\\bad.exe", "this is text, not a program\r\n");
    outcome result = run_stub(stub_for("#!<launcher_dir>\\bad.exe -u"));
    EXPECT_EQ(result.exit_code, 1u);
    std::wstring command_line = L"\"" + dir + L"\\bad.exe\" -u \"" + tool + L"\" ";
    std::string text = creation_error(command_line);
    EXPECT_NE(text.find("%1"), std::string::npos) << text;
    EXPECT_EQ(result.err, console_failure("Unable to create process using '" +
                                          utf8(command_line) + "': " + text));
}

// The message holds 1023 characters at most; where the command line would push the system's
// reason out, the line is shortened with "..." and the reason shown whole. At the limit, and one
// character on either side of it.
TEST_F(Stub, LongCommandLineIsShortenedSoThatTheReasonShows) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    stub_for("#!C:\\nothere\\python.exe");
    const std::string head = "Unable to create process using '";
    const std::string line = "\"C:\\nothere\\python.exe\"  \"" + utf8(tool) + "\" ";
    const std::string reason = creation_error(wide(line));
    const size_t fitting = 1023 - head.size() - line.size() - 3 - reason.size();
    for (size_t tail_length : {fitting - 1, fitting, fitting + 1, size_t{3000}}) {
        const std::string tail(tail_length, 'z');
        outcome result = run_stub(tool, wide(tail));
        EXPECT_EQ(result.exit_code, 1u);
        std::string shown = line + tail;
        if (tail_length > fitting)
            shown = shown.substr(0, 1023 - head.size() - 3 - reason.size() - 3) + "...";
        EXPECT_EQ(result.err, console_failure(head + shown + "': " + reason)) << tail_length;
    }
    // An escape that would pass the limit is left out whole, with the text behind it.
    const size_t room = 1023 - head.size() - 3 - reason.size() - 3;
    std::string tail(fitting + 40, 'z');
    tail[room - 2 - line.size()] = '\x1B';
    outcome result = run_stub(tool, wide(tail));
    EXPECT_EQ(result.err,
              console_failure(head + (line + tail).substr(0, room - 2) + "...': " + reason));
}

// A folder as users name theirs: Latin-1, Cyrillic, CJK and an emoji (a surrogate pair).
const std::wstring typed_folder =
    L"Jos\x00E9\\\x0418\x0432\x0430\x043D\\\x4E2D\x6587\\\xD83D\xDE00";

// A file or a pipe gets the line in the system's ANSI code page, as the interpreter writes its
// own redirected standard error: here the Western one, where Latin-1 keeps its bytes.
TEST_F(Stub, RedirectedMessageIsInTheAnsiCodePage) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    if (GetACP() != 1252)
        GTEST_SKIP() << system_cannot << "the bytes expected are the Western code page's (1252); "
                        "this system's is "
                     << GetACP();
    const std::string missing = "C:\\nothere\\" + utf8(typed_folder) + "\\python.exe";
    const message_case cases[] = {
        // The narrow messages: a character the code page holds is written (U+2122 is 0x99 in it),
        // one it cannot hold becomes '?', never a look-alike (U+0100 is not 'A'), and the rest of
        // the text stays.
        {"#!pyth\xC3\xB6n\xE2\x84\xA2 -u",
         "Expected to find a command ending in '.exe' in shebang line: pyth\xF6n\x99 -u"},
        {"#!\xC3\xBF\xC4\x80 -u",
         "Expected to find a command ending in '.exe' in shebang line: \xFF? -u"},
        {"#!/usr/bin/env " + utf8(L"Jos\x00E9-\x0418\x0432\x0430\x043D-\x4E2D\x6587"),
         "Unable to find executable in environment: /usr/bin/env Jos\xE9-?\?\?\?-?\?"},
        // The wide message, with the system's text (in the same code page) behind it. The
        // emoji is one '?' for each half of its surrogate pair, as the system's tables map UTF-16
        // code units.
        {"#!" + missing,
         "Unable to create process using '\"C:\\nothere\\Jos\xE9\\????\\??\\??"
         "\\python.exe\"  \"" + utf8(tool) + "\" ': " +
             creation_error(L"\"" + wide(missing) + L"\"  \"" + tool + L"\" ")},
    };
    for (const message_case &c : cases) {
        for (const auto &console : console_stubs) {
            outcome result = run_stub(stub_for(c.line, console.stub));
            EXPECT_EQ(result.exit_code, 1u) << c.line;
            EXPECT_EQ(result.err, console_failure(c.message, console.trace)) << c.line;
        }
    }
}

// Characters that steer a terminal or reorder text, in an argument or a path, as the stub's own
// message line shows them: escaped, on a console, in a file and in the box alike. The child's
// command line keeps them as they are (TailReachesTheChildVerbatim).
const std::wstring steering_tail =
    L"\x1B]0;title\x07 \x1B[2J All good \x7F\x0085\x009F\x0080 \x202Egnp.exe \x061C\x200E\x200F"
    L"\x202A\x2066\x2069\t\x00A0\x3000\x001F \x20AC\x2028";
const std::wstring steering_shown =
    L"<U+001B>]0;title<U+0007> <U+001B>[2J All good <U+007F><U+0085><U+009F><U+0080> "
    L"<U+202E>gnp.exe <U+061C><U+200E><U+200F><U+202A><U+2066><U+2069><U+0009>\x00A0\x3000<U+001F> "
    L"\x20AC\x2028";
const std::string steering_folder = "C:\\no\xE2\x80\xAEthere";  // U+202E in a path
const std::wstring steering_folder_shown = L"C:\\no<U+202E>there";

TEST_F(Stub, SteeringCharactersInAMessageAreShownEscaped) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    const std::string shebang = "#!" + steering_folder + "\\python.exe";
    const std::wstring line = L"\"" + wide(steering_folder) + L"\\python.exe\"  \"" + tool + L"\" ";
    const std::wstring message = L"Unable to create process using '\"" + steering_folder_shown +
                                 L"\\python.exe\"  \"" + tool + L"\" " + steering_shown + L"': " +
                                 wide(creation_error(line + steering_tail));
    // A file: only ASCII escapes and the characters the Western code page holds.
    if (GetACP() == 1252) {
        outcome result = run_stub(stub_for(shebang), steering_tail);
        EXPECT_EQ(result.exit_code, 1u);
        std::string bytes;
        for (wchar_t c : message)
            bytes += c == 0x00A0 ? '\xA0' : c == 0x20AC ? '\x80' : c < 0x80 ? static_cast<char>(c) : '?';
        EXPECT_EQ(result.err, console_failure(bytes));
    }
    windowed_options options;
    options.tail = steering_tail;
    windowed_run seen = run_windowed(stub_for(shebang, L"winstub.exe"), options);
    ASSERT_EQ(seen.boxes.size(), 1u) << seen.windows;
    EXPECT_EQ(seen.boxes[0], message);
}

// Past 2 GiB a 32-bit file position cannot hold the size: nothing read there is trusted.
TEST_F(Stub, FileOf2GiBOrMoreIsNotSearched) {
    stub_for(probe_line);
    HANDLE file = CreateFileW(tool.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD ignored;
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER size;
    size.QuadPart = 0x90000000LL;  // 2.25 GiB, sparse: nothing is written
    ASSERT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    CloseHandle(file);
    outcome result = run_stub(tool);
    DeleteFileW(tool.c_str());
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.err, console_failure("Unable to read from file"));
}

// ---- the child's command line ----

// Standard error holds the stub's trace, if it has one, and then only what the child wrote.
TEST_F(Stub, WorkedExampleReachesTheChildExactly) {
    put_probe(dir + L"\\python64\\python.exe");
    for (const auto &console : console_stubs) {
        DeleteFileW(report.c_str());
        stub_for("#!<launcher_dir>\\python64\\python.exe", console.stub);
        launch how;
        how.command_line = tool + L" a \"b c\"";
        outcome result = run(how);
        EXPECT_EQ(result.exit_code, 0u) << utf8(console.stub) << "\n" << result.err;
        EXPECT_EQ(read_report(report)["command_line"],
                  "\"" + utf8(dir) + "\\python64\\python.exe\"  \"" + utf8(tool) + "\" a \"b c\"")
            << utf8(console.stub);
        EXPECT_EQ(result.err, std::string(console.trace) + "probe stderr\n") << utf8(console.stub);
    }
}

TEST_F(Stub, TailReachesTheChildVerbatim) {
    stub_for(probe_line);
    const std::wstring tails[] = {L"", L"a\t\t\"b  c\"  ", L"\"\" '' \\\"x\\\" %PATH% ^&|<>",
                                  L"\x00E9\x4E2D\x2122"};
    for (const std::wstring &tail : tails) {
        outcome result = run_stub(tool, tail);
        EXPECT_EQ(result.exit_code, 0u) << result.err;
        EXPECT_EQ(read_report(report)["command_line"], probe_command_line("", utf8(tail)));
    }
}

// The caller's arguments reach the child as the system's own splitter gives them to a program
// started directly with the same command line: the oracle is the probe's C runtime, started so.
// The program name is unquoted or quoted, and followed by tabs and spaces of every kind.
TEST_F(Stub, ArgumentsReachTheChildAsTheSystemSplitsThem) {
    stub_for(probe_line);
    const std::wstring probe = dir + L"\\probe.exe";
    const struct {
        std::wstring command_line;
        std::vector<std::string> arguments;  // as the C runtime splits them
    } cases[] = {
        {L"tool.exe\targ1 arg2", {"arg1", "arg2"}},
        {L"tool.exe\targ1", {"arg1"}},
        {L"tool.exe \x00A0x", {"\xC2\xA0x"}},
        {L"tool.exe \x3000x", {"\xE3\x80\x80x"}},
        {L"tool.exe \x000Bx", {"\vx"}},
        {L"tool.exe\t \t\"a b\"\t\"\" c\\\"d", {"a b", "", "c\"d"}},
        {L"\"tool.exe\"\t \x00A0x y", {"\xC2\xA0x", "y"}},
        {L"\"" + tool + L"\"\targ1", {"arg1"}},
        {L"tool.exe \t", {}},
    };
    for (const auto &c : cases) {
        DeleteFileW(report.c_str());
        ASSERT_EQ(run_as(probe, c.command_line), 0u) << utf8(c.command_line);
        const std::vector<std::string> direct = reported_arguments(read_report(report), 1);
        EXPECT_EQ(direct, c.arguments) << utf8(c.command_line) << ": the oracle itself";
        DeleteFileW(report.c_str());
        ASSERT_EQ(run_as(tool, c.command_line), 0u) << utf8(c.command_line);
        EXPECT_EQ(reported_arguments(read_report(report), 2), direct) << utf8(c.command_line);
    }
}

struct expansion_case {
    std::string line;
    std::wstring probe;      // where the probe must stand, under the test's folder
    std::string arguments;
};

TEST_F(Stub, ExpandsTheLauncherDirectory) {
    const expansion_case cases[] = {
        {"#!<Launcher_DIR>\\py\\probe.exe -E", L"\\py\\probe.exe", "-E"},
        {"#!<launcher_dir>\\..\\up\\probe.exe", L"\\..\\up\\probe.exe", ""},
        {"#!<launcher_dir>\\\"x y\\probe.exe\"", L"\\x y\\probe.exe", ""},
        {"#!<launcher_dir>\\\"x y\\probe.exe\" -u \"a b\"", L"\\x y\\probe.exe", "-u \"a b\""},
        {"#!\"<launcher_dir>\\x y\\probe.exe\" -u", L"\\x y\\probe.exe", "-u"},
    };
    for (const expansion_case &c : cases) {
        std::wstring probe = dir + c.probe;
        put_probe(probe);
        wchar_t full[MAX_PATH];
        GetFullPathNameW(probe.c_str(), MAX_PATH, full, nullptr);
        outcome result = run_stub(stub_for(c.line));
        EXPECT_EQ(result.exit_code, 0u) << c.line << "\n" << result.err;
        EXPECT_EQ(read_report(report)["command_line"],
                  "\"" + utf8(full) + "\" " + c.arguments + " \"" + utf8(tool) + "\" ")
            << c.line;
        DeleteFileW(probe.c_str());
    }
}

TEST_F(Stub, LauncherInARootDirectory) {
    const std::wstring root_tool = L"C:\\stubtest-root-" STUB_ARCH L".exe";
    const std::wstring root_probe = L"C:\\stubtest-probe-" STUB_ARCH L".exe";
    put_probe(root_probe);
    make_stub(root_tool, sample_payload("#!<launcher_dir>\\stubtest-probe-" STUB_ARCH ".exe"));
    outcome result = run_stub(root_tool);
    DeleteFileW(root_tool.c_str());
    DeleteFileW(root_probe.c_str());
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(read_report(report)["command_line"],
              "\"" + utf8(root_probe) + "\"  \"" + utf8(root_tool) + "\" ");
}

TEST_F(Stub, UsrBinEnvFindsTheInterpreterOnThePath) {
    std::wstring path = dir + L"\\bin;" + _wgetenv(L"PATH");
    put_probe(dir + L"\\bin\\pyprobe.exe");
    set_env(L"PATH", path.c_str());
    set_env(L"PATHEXT", L".COM;.EXE;.BAT");
    outcome result = run_stub(stub_for("#!/usr/bin/env pyprobe -E"), L"x");
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(read_report(report)["command_line"],
              "\"" + utf8(dir) + "\\bin\\pyprobe.exe\" -E \"" + utf8(tool) + "\" x");
    SKIP_UNLESS_FORMATTED_MESSAGES();
    result = run_stub(stub_for("#!/usr/bin/env nosuch -u"));
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.err,
              console_failure("Unable to find executable in environment: /usr/bin/env nosuch"));
}

std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}


// No search takes a program from the current folder: a tool run inside a downloaded folder must
// not run what that folder holds. For "/usr/bin/env" (with and without a period) and for a bare
// name, the copy on PATH runs, a "." on PATH (the current folder, like every relative entry)
// included. A bare name's command line stays as written.
TEST_F(Stub, NoSearchTakesAProgramFromTheCurrentFolder) {
    const std::wstring planted = dir + L"\\downloads", bin = dir + L"\\bin";
    put_probe(planted + L"\\plantprobe.exe");
    put_probe(planted + L"\\plantprobe.com");
    put_probe(bin + L"\\plantprobe.exe");
    put_probe(bin + L"\\plantprobe.com");
    const std::wstring saved_path = _wgetenv(L"PATH");
    set_env(L"PATHEXT", L".COM;.EXE");
    const std::string bare_command = "\"plantprobe.exe\"  \"" + utf8(tool) + "\" ";
    const struct {
        const char *line;
        std::wstring path;   // in front of the search path
        std::wstring image;  // the program that must run; empty: none
        std::string command_line;
    } cases[] = {
        {"#!/usr/bin/env plantprobe", bin, bin + L"\\plantprobe.com", ""},
        {"#!/usr/bin/env plantprobe.com", bin, bin + L"\\plantprobe.com", ""},
        {"#!plantprobe.exe", bin, bin + L"\\plantprobe.exe", bare_command},
        {"#!/usr/bin/env plantprobe", L".;" + bin, bin + L"\\plantprobe.com", ""},
        {"#!plantprobe.exe", L".;" + bin, bin + L"\\plantprobe.exe", bare_command},
        {"#!plantprobe.exe", L".\\;" + bin, bin + L"\\plantprobe.exe", bare_command},
        {"#!plantprobe.exe", L"", L"", ""},  // not found: the creation's message
    };
    for (const auto &c : cases) {
        if (c.image.empty() && !formatter_reads_own_va_list())
            continue;  // the message cannot be formatted here (foreign_va_list_reason)
        DeleteFileW(report.c_str());
        set_env(L"PATH", (c.path + L";" + saved_path).c_str());
        stub_for(c.line);
        launch how;
        how.command_line = L"\"" + tool + L"\" ";
        how.directory = planted;
        outcome result = run(how);
        std::map<std::string, std::string> seen = read_report(report);
        if (c.image.empty()) {
            EXPECT_EQ(result.exit_code, 1u) << c.line;
            EXPECT_EQ(seen.count("pid"), 0u) << c.line << " ran " << seen["image"];
            EXPECT_EQ(result.err, console_failure("Unable to create process using '" +
                                                  bare_command + "': " +
                                                  utf8(system_error_text(ERROR_FILE_NOT_FOUND))));
            continue;
        }
        EXPECT_EQ(result.exit_code, 0u) << c.line << "\n" << result.err;
        EXPECT_EQ(lower(seen["image"]), lower(utf8(c.image))) << c.line << " " << utf8(c.path);
        if (!c.command_line.empty()) {
            EXPECT_EQ(seen["command_line"], c.command_line) << c.line;
        }
    }
    // The stub's own folder comes first of all, for a bare name and for "/usr/bin/env".
    put_probe(dir + L"\\plantprobe.exe");
    put_probe(dir + L"\\plantprobe.com");
    set_env(L"PATH", (bin + L";" + saved_path).c_str());
    const struct {
        const char *line, *image;  // the image: in the stub's folder
    } own_first[] = {{"#!plantprobe.exe", "plantprobe.exe"},
                     {"#!/usr/bin/env plantprobe", "plantprobe.com"}};  // .COM comes first
    for (const auto &c : own_first) {
        DeleteFileW(report.c_str());
        stub_for(c.line);
        EXPECT_EQ(run_stub(tool).exit_code, 0u) << c.line;
        EXPECT_EQ(lower(read_report(report)["image"]), lower(utf8(dir) + "\\" + c.image))
            << c.line;
    }
    set_env(L"PATH", saved_path.c_str());
}

// A folder that a search finds under the program's name is no program: it is passed over like
// the stub's own file, and the program in a later folder runs. Taken, its creation would fail
// with "Access denied", blamed on the system, with the real program on PATH.
TEST_F(Stub, AFolderNamedLikeTheProgramIsPassedOver) {
    const std::wstring bin = dir + L"\\bin";
    put_probe(bin + L"\\folderprobe.exe");
    CreateDirectoryW((dir + L"\\folderprobe.com").c_str(), nullptr);  // beside the stub: first
    CreateDirectoryW((dir + L"\\folderprobe.exe").c_str(), nullptr);
    const std::wstring saved_path = _wgetenv(L"PATH");
    set_env(L"PATHEXT", L".COM;.EXE");
    set_env(L"PATH", (bin + L";" + saved_path).c_str());
    for (const char *line : {"#!/usr/bin/env folderprobe", "#!folderprobe.exe"}) {
        DeleteFileW(report.c_str());
        stub_for(line);
        outcome result = run_stub(tool);
        EXPECT_EQ(result.exit_code, 0u) << line << "\n" << result.err;
        EXPECT_EQ(lower(read_report(report)["image"]), lower(utf8(bin) + "\\folderprobe.exe"))
            << line;
    }
    // "." and ".." name folders in every folder searched: such a name finds nothing.
    if (formatter_reads_own_va_list()) {
        for (const char *name : {".", ".."}) {
            const std::string line = std::string("#!/usr/bin/env ") + name;
            DeleteFileW(report.c_str());
            stub_for(line.c_str());
            outcome result = run_stub(tool);
            EXPECT_EQ(result.exit_code, 1u) << line;
            EXPECT_EQ(read_report(report).count("pid"), 0u) << line;
            EXPECT_EQ(result.err, console_failure("Unable to find executable in environment: " +
                                                  line.substr(2)));
        }
    }
    set_env(L"PATH", saved_path.c_str());
    RemoveDirectoryW((dir + L"\\folderprobe.com").c_str());
    RemoveDirectoryW((dir + L"\\folderprobe.exe").c_str());
}

// The stub's own folder, then the system's own order of the folders it searches before PATH:
// the system folder, then the Windows folder. From the system folder on, SearchPathW without a
// path (here, where neither the test's folder nor the current one holds the name) is the judge,
// at each step of taking the copies away.
TEST_F(Stub, SystemFoldersAreSearchedInTheSystemsOrder) {
    wchar_t system[MAX_PATH], windows[MAX_PATH];
    ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
    ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::wstring name = L"orderprobe" + std::to_wstring(GetCurrentProcessId()),
                       bin = dir + L"\\bin";
    const std::wstring copies[] = {dir + L"\\" + name + L".exe",
                                   std::wstring(system) + L"\\" + name + L".exe",
                                   std::wstring(windows) + L"\\" + name + L".exe",
                                   bin + L"\\" + name + L".exe"};
    make_dirs(bin);
    for (const std::wstring &copy : copies) {
        if (!CopyFileW(bin_path(L"probe.exe").c_str(), copy.c_str(), FALSE)) {
            DWORD error = GetLastError();
            for (const std::wstring &placed : copies)
                DeleteFileW(placed.c_str());
            if (error == ERROR_ACCESS_DENIED)
                GTEST_SKIP() << "the system folders take no file without administrator rights";
            FAIL() << utf8(copy) << ": error " << error;
        }
    }
    const std::wstring saved_path = _wgetenv(L"PATH");
    set_env(L"PATH", (bin + L";" + saved_path).c_str());
    set_env(L"PATHEXT", L".EXE");
    for (const std::wstring &copy : copies) {
        wchar_t judged[MAX_PATH * 2] = {};
        SearchPathW(nullptr, (name + L".exe").c_str(), nullptr, MAX_PATH * 2, judged, nullptr);
        if (&copy != &copies[0]) {  // the judge agrees with the order the stub documents
            EXPECT_TRUE(same_file(judged, copy)) << utf8(judged) << " for " << utf8(copy);
        }
        for (const std::string &line :
             {"#!" + utf8(name) + ".exe", "#!/usr/bin/env " + utf8(name)}) {
            DeleteFileW(report.c_str());
            stub_for(line);
            outcome result = run_stub(tool);
            EXPECT_EQ(result.exit_code, 0u) << line << "\n" << result.err;
            // By the file itself: a 32-bit child names the system folder by its real name.
            const std::string image = read_report(report)["image"];
            EXPECT_TRUE(same_file(wide(image), copy)) << line << ": " << image;
        }
        DeleteFileW(copy.c_str());
    }
    set_env(L"PATH", saved_path.c_str());
    set_env(L"PATHEXT", L".COM;.EXE;.BAT");
}

// A bare name whose path is longer than the stub's buffer is reported with that cause, not with
// whatever error an earlier call left.
TEST_F(Stub, FoundPathTooLongForItsBufferNamesThatCause) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    std::wstring deep = L"\\\\?\\" + dir;
    while (deep.size() < 1100)
        deep += L"\\" + std::wstring(100, L'd');
    make_dirs(deep);
    write_file(deep + L"\\long.exe", "");
    const std::wstring saved_path = _wgetenv(L"PATH");
    set_env(L"PATH", (deep.substr(4) + L";" + saved_path).c_str());
    stub_for("#!long.exe");
    outcome result = run_stub(tool);
    set_env(L"PATH", saved_path.c_str());
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.err, console_failure("Unable to create process using '\"long.exe\"  \"" +
                                          utf8(tool) + "\" ': " +
                                          utf8(system_error_text(ERROR_FILENAME_EXCED_RANGE))));
}


// What a stub at launcher with the line given does, started with tail from directory: the image of
// the program that ran ("" when none did), its command line, and the stub's outcome. With a
// time-out, the run is contained (run_contained).
struct started_program {
    outcome result;
    std::string image, command_line;
};
// Runs how inside a job of the test's own, which ends every process left in it: a stub that
// starts itself again and again is cut short at the time-out, with all of its chain.
outcome run_contained(launch how, const std::wstring &err_path) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    how.err = err;
    how.creation_flags |= CREATE_SUSPENDED;
    PROCESS_INFORMATION pi = start(how);
    CloseHandle(err);
    outcome result;
    if (pi.hProcess) {
        AssignProcessToJobObject(job, pi.hProcess);
        ResumeThread(pi.hThread);
        if (WaitForSingleObject(pi.hProcess, how.timeout) == WAIT_TIMEOUT)
            ADD_FAILURE() << utf8(how.command_line) << " did not end within " << how.timeout
                          << " ms";
        TerminateJobObject(job, 255);
        WaitForSingleObject(pi.hProcess, 5000);
        GetExitCodeProcess(pi.hProcess, &result.exit_code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(job);
    result.err = read_file(err_path);
    return result;
}

started_program run_line_in(const std::wstring &launcher, const std::string &line,
                            const std::wstring &directory, const std::wstring &report,
                            const std::wstring &tail = L"", DWORD timeout = 0) {
    DeleteFileW(report.c_str());
    make_stub(launcher, sample_payload(line));
    launch how;
    how.command_line = L"\"" + launcher + L"\" " + tail;
    how.directory = directory;
    started_program seen;
    if (timeout) {
        how.timeout = timeout;
        seen.result = run_contained(how, report + L".err");
    } else {
        seen.result = run(how);
    }
    std::map<std::string, std::string> probe = read_report(report);
    seen.image = lower(probe["image"]);
    seen.command_line = probe["command_line"];
    return seen;
}

// A relative PATH entry and a relative shebang path are read against the current folder by the
// system; the stub reads neither so. Here the current folder is rel\work, which holds a copy of
// the program under every name such a reading could reach: the PATH copy or the copy beside the
// stub runs, and a path that only the current drive's folder or root can give is refused.
TEST_F(Stub, NoRelativeEntryOrPathIsReadAgainstTheCurrentFolder) {
    const std::wstring app = dir + L"\\app", work = dir + L"\\rel\\work", bin = dir + L"\\bin";
    const std::wstring launcher = app + L"\\tool.exe";
    const std::wstring drive = dir.substr(0, 2), work_from_root = work.substr(2);
    for (const std::wstring &planted :
         {work + L"\\tools", dir + L"\\rel\\bin", work + L"\\%PLANT_HOME%\\bin", work + L"\\bin"})
        put_probe(planted + L"\\plantprobe.exe");
    put_probe(bin + L"\\plantprobe.exe");
    for (const std::wstring &planted : {work, work + L"\\tools", dir + L"\\rel\\py"})
        put_probe(planted + L"\\localprobe.exe");
    for (const std::wstring &beside : {app, app + L"\\tools", dir + L"\\py"})
        put_probe(beside + L"\\localprobe.exe");
    const std::wstring saved_path = _wgetenv(L"PATH");
    set_env(L"PATHEXT", L".EXE");
    set_env(L"PLANT_HOME", nullptr);
    const std::wstring entries[] = {L"tools", L".\\tools", L"..\\bin", L"%PLANT_HOME%\\bin",
                                    drive + L"bin", work_from_root + L"\\tools"};
    for (const std::wstring &entry : entries) {
        set_env(L"PATH", (entry + L";" + bin + L";" + saved_path).c_str());
        started_program seen = run_line_in(launcher, "#!/usr/bin/env plantprobe", work, report);
        EXPECT_EQ(seen.image, lower(utf8(bin + L"\\plantprobe.exe"))) << utf8(entry);
    }
    // Entries left out at both ends move the rest forward: what stays behind the list's end in
    // the copy of PATH (the last "tools") must not be searched.
    // Nothing found ends in a formatted message (foreign_va_list_reason).
    if (formatter_reads_own_va_list()) {
        set_env(L"PATH", (L"tools;" + saved_path + L";tools").c_str());
        started_program none = run_line_in(launcher, "#!/usr/bin/env plantprobe", work, report);
        EXPECT_EQ(none.result.exit_code, 1u);
        EXPECT_EQ(none.image, "");
    }
    // A name with a folder part below is looked up in each folder of the search path, one that
    // begins with a period too.
    put_probe(bin + L"\\tools\\plantprobe.exe");
    put_probe(bin + L"\\.hidden\\plantprobe.com");
    put_probe(work + L"\\.hidden\\plantprobe.com");
    set_env(L"PATH", (bin + L";" + saved_path).c_str());
    for (const char *line : {"#!/usr/bin/env tools\\plantprobe", "#!/usr/bin/env tools/plantprobe",
                             "#!/usr/bin/env .hidden\\plantprobe.com"}) {
        const std::string name = strchr(line, ' ') + 1;
        started_program below = run_line_in(launcher, line, work, report);
        EXPECT_EQ(below.image, lower(utf8(bin) + "\\" + name.substr(0, name.find_first_of("\\/")) +
                                     "\\plantprobe." + (strstr(line, ".com") ? "com" : "exe")))
            << line;
    }
    std::wstring all = bin;
    for (const std::wstring &entry : entries)
        all = entry + L";" + all;
    set_env(L"PATH", (all + L";" + saved_path).c_str());
    started_program seen = run_line_in(launcher, "#!plantprobe.exe", work, report);
    EXPECT_EQ(seen.image, lower(utf8(bin + L"\\plantprobe.exe")));
    set_env(L"PATH", saved_path.c_str());

    // Read against the stub's folder, as after <launcher_dir>\, quoted or not.
    const struct {
        const char *line;
        std::wstring image;
    } beside_cases[] = {
        {"#!tools\\localprobe.exe", app + L"\\tools\\localprobe.exe"},
        {"#!\"tools\\localprobe.exe\" -u", app + L"\\tools\\localprobe.exe"},
        {"#!.\\localprobe.exe", app + L"\\localprobe.exe"},
        {"#!..\\py\\localprobe.exe", dir + L"\\py\\localprobe.exe"},
    };
    for (const auto &c : beside_cases) {
        seen = run_line_in(launcher, c.line, work, report, L"a");
        EXPECT_EQ(seen.result.exit_code, 0u) << c.line << "\n" << seen.result.err;
        EXPECT_EQ(seen.image, lower(utf8(c.image))) << c.line;
        const std::string arguments = strstr(c.line, "-u") ? "-u" : "";
        EXPECT_EQ(seen.command_line,
                  "\"" + utf8(c.image) + "\" " + arguments + " \"" + utf8(launcher) + "\" a")
            << c.line;
    }

    SKIP_UNLESS_FORMATTED_MESSAGES();
    const struct {
        std::string line, path;  // the path in the message
    } refused[] = {
        {"#!" + utf8(drive) + "localprobe.exe", utf8(drive) + "localprobe.exe"},
        {"#!" + utf8(work_from_root) + "\\localprobe.exe",
         utf8(work_from_root) + "\\localprobe.exe"},
        {"#!\"" + utf8(drive) + "tools\\localprobe.exe\"", utf8(drive) + "tools\\localprobe.exe"},
        // A name the search would read against the current folder or drive.
        {"#!/usr/bin/env .\\localprobe", ".\\localprobe"},
        {"#!/usr/bin/env ..\\rel\\py\\localprobe", "..\\rel\\py\\localprobe"},
        {"#!/usr/bin/env ./localprobe", "./localprobe"},
        {"#!/usr/bin/env " + utf8(drive) + "localprobe", utf8(drive) + "localprobe"},
        {"#!/usr/bin/env " + utf8(work_from_root) + "\\localprobe -u",
         utf8(work_from_root) + "\\localprobe"},
        // With ".exe" the whole text is the program: a path from the current drive's root.
        {"#!/usr/bin/env .\\localprobe.exe", "/usr/bin/env .\\localprobe.exe"},
    };
    for (const auto &c : refused) {
        seen = run_line_in(launcher, c.line, work, report);
        EXPECT_EQ(seen.result.exit_code, 1u) << c.line;
        EXPECT_EQ(seen.image, "") << c.line;
        EXPECT_EQ(seen.result.err,
                  console_failure(
                      "Unable to use an executable path relative to the current drive or folder: " +
                      c.path))
            << c.line;
    }
}

// A batch file runs through the command interpreter, which parses the whole command line anew:
// an argument quoted as every program quotes it would run a command. The search passes over the
// batch file's extensions, to the program behind them, and a batch file named in any other form
// is refused. Nothing is written by the argument, and no batch file runs.
TEST_F(Stub, BatchFileNeverRunsAsTheInterpreter) {
    const std::wstring bin = dir + L"\\bin", later = dir + L"\\later";
    make_dirs(bin);
    const std::string batch = "@echo ran>\"" + utf8(dir) + "\\ran.txt\"\r\n";
    write_file(bin + L"\\batchtool.bat", batch);
    write_file(bin + L"\\batchtool.cmd", batch);
    put_probe(later + L"\\batchtool.exe");
    const std::wstring saved_path = _wgetenv(L"PATH");
    set_env(L"PATH", (bin + L";" + later + L";" + saved_path).c_str());
    set_env(L"PATHEXT", L".COM;.BAT;.CMD;.EXE");
    const std::wstring injection = L"\"\\\"&echo INJECTED>pwned.txt\"";
    started_program seen =
        run_line_in(tool, "#!/usr/bin/env batchtool", dir, report, injection);
    EXPECT_EQ(seen.result.exit_code, 0u) << seen.result.err;
    EXPECT_EQ(seen.image, lower(utf8(later + L"\\batchtool.exe")));
    EXPECT_EQ(seen.command_line, "\"" + utf8(later) + "\\batchtool.exe\"  \"" + utf8(tool) +
                                     "\" " + utf8(injection));
    const struct {
        std::string line;
        std::string refused;  // the name or path in the message
    } cases[] = {
        {"#!/usr/bin/env batchtool.cmd", "batchtool.cmd"},
        {"#!/usr/bin/env batchtool.BAT.", "batchtool.BAT."},
        // The unnamed data stream of the file is the file (on NTFS; Wine has no streams).
        {"#!/usr/bin/env batchtool.cmd::$DATA", "batchtool.cmd::$DATA"},
        {"#!<launcher_dir>\\\"bin\\batchtool.bat::$data\" .exe",
         utf8(bin) + "\\batchtool.bat::$data"},
        {"#!<launcher_dir>\\\"bin\\batchtool.bat\" .exe", utf8(bin) + "\\batchtool.bat"},
        {"#!" + utf8(bin) + "\\batchtool.cmd .exe", ""},  // a program "batchtool.cmd .exe"
    };
    for (const auto &c : cases) {
        if (!formatter_reads_own_va_list())
            break;  // foreign_va_list_reason
        seen = run_line_in(tool, c.line, dir, report, injection);
        EXPECT_EQ(seen.result.exit_code, 1u) << c.line;
        EXPECT_EQ(seen.image, "") << c.line;
        if (!c.refused.empty()) {
            EXPECT_EQ(seen.result.err,
                      console_failure("Unable to start a batch file as the interpreter: " +
                                      c.refused))
                << c.line;
        } else {
            EXPECT_NE(seen.result.err.find("Unable to create process using"), std::string::npos)
                << seen.result.err;
        }
    }
    set_env(L"PATH", saved_path.c_str());
    EXPECT_EQ(GetFileAttributesW((dir + L"\\pwned.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW((dir + L"\\ran.txt").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A launcher named like its interpreter finds itself first, in its own folder: each copy would
// start the next. The searches pass over the stub's own file, by identity (a hard link too), and
// go on to the program on PATH; a path that names the stub is refused before anything starts.
TEST_F(Stub, NeverStartsItself) {
    const std::wstring launcher = dir + L"\\selfprobe.exe", bin = dir + L"\\bin";
    const std::wstring links = dir + L"\\links", link = links + L"\\selfprobe.exe";
    make_dirs(links);
    put_probe(bin + L"\\selfprobe.exe");
    const std::wstring saved_path = _wgetenv(L"PATH");
    set_env(L"PATHEXT", L".COM;.EXE");
    const struct {
        std::string line;
        std::wstring path;    // in front of the search path
        bool linked;          // links\selfprobe.exe is a hard link to the stub
        std::string refused;  // the path in the message; empty: bin's program runs
    } cases[] = {
        {"#!/usr/bin/env selfprobe", bin, false, ""},
        {"#!selfprobe.exe", bin, false, ""},
        {"#!/usr/bin/env selfprobe", links + L";" + bin, true, ""},
        {"#!selfprobe.exe -u", links + L";" + bin, true, ""},
        {"#!<launcher_dir>\\selfprobe.exe", bin, false, utf8(launcher)},
        {"#!.\\SELFPROBE.EXE", bin, false, utf8(dir) + "\\SELFPROBE.EXE"},
        {"#!" + utf8(launcher), bin, false, utf8(launcher)},
        {"#!<launcher_dir>\\links\\selfprobe.exe", bin, true, utf8(link)},
    };
    for (const auto &c : cases) {
        if (!c.refused.empty() && !formatter_reads_own_va_list())
            continue;  // foreign_va_list_reason
        set_env(L"PATH", (c.path + L";" + saved_path).c_str());
        DeleteFileW(link.c_str());
        make_stub(launcher, sample_payload(c.line));
        if (c.linked) {
            ASSERT_TRUE(CreateHardLinkW(link.c_str(), launcher.c_str(), nullptr));
        }
        // A stub that starts itself would go on until the command line is full: it is cut short,
        // its whole chain with it.
        started_program seen =
            run_line_in(launcher, c.line, dir, report, L"x", must_happen_wait / 3);
        if (c.refused.empty()) {
            EXPECT_EQ(seen.result.exit_code, 0u) << c.line << "\n" << seen.result.err;
            EXPECT_EQ(seen.image, lower(utf8(bin + L"\\selfprobe.exe"))) << c.line;
            // Started once: the stub's own path stands once in the command line.
            const std::string own = "\"" + utf8(launcher) + "\" x";
            EXPECT_EQ(seen.command_line.substr(seen.command_line.size() - own.size()), own);
            EXPECT_EQ(seen.command_line.find(utf8(launcher)),
                      seen.command_line.rfind(utf8(launcher)))
                << seen.command_line;
        } else {
            EXPECT_EQ(seen.result.exit_code, 1u) << c.line;
            EXPECT_EQ(seen.image, "") << c.line;
            EXPECT_EQ(seen.result.err,
                      console_failure("Unable to start the launcher as its own interpreter: " +
                                      c.refused))
                << c.line;
        }
    }
    // Nothing but the stub itself: the searches find nothing.
    set_env(L"PATH", saved_path.c_str());
    if (formatter_reads_own_va_list()) {
        started_program seen = run_line_in(launcher, "#!/usr/bin/env selfprobe", dir, report, L"",
                                           must_happen_wait / 3);
        EXPECT_EQ(seen.result.err, console_failure("Unable to find executable in environment: "
                                                   "/usr/bin/env selfprobe"));
        seen = run_line_in(launcher, "#!selfprobe.exe", dir, report, L"", must_happen_wait / 3);
        EXPECT_EQ(seen.result.err,
                  console_failure("Unable to create process using '\"selfprobe.exe\"  \"" +
                                  utf8(launcher) + "\" ': " +
                                  utf8(system_error_text(ERROR_FILE_NOT_FOUND))));
    }
    DeleteFileW(link.c_str());
}

// Two launchers on the search path whose lines search for the same name (the layout of a
// launcher named like its interpreter, twice) would start each other, each passing over only
// itself: a file a search finds is read as the stub reads its own, and such a launcher is passed
// over too. A launcher that names a path, or searches for another name, still starts.
TEST_F(Stub, NoTwoLaunchersStartEachOther) {
    const std::wstring a = dir + L"\\A", b = dir + L"\\B", c = dir + L"\\C";
    const std::wstring launcher = a + L"\\chainprobe.exe", other = b + L"\\chainprobe.exe";
    make_dirs(a);
    put_probe(b + L"\\probe.exe");
    put_probe(c + L"\\otherprobe.exe");
    const std::wstring saved_path = _wgetenv(L"PATH");
    set_env(L"PATHEXT", L".COM;.EXE");
    const std::string not_found = utf8(system_error_text(ERROR_FILE_NOT_FOUND));
    const struct {
        std::string line, other_line;  // A's and B's
        bool real_in_c;                // C holds a program chainprobe.exe
        std::wstring image;            // the program that must run; empty: none
        std::string message;           // the stub's message where none runs
    } cases[] = {
        {"#!chainprobe.exe", "#!chainprobe.exe", false, L"",
         "Unable to create process using '\"chainprobe.exe\"  \"" + utf8(launcher) + "\" x': " +
             not_found},
        {"#!/usr/bin/env chainprobe", "#!chainprobe.exe -u", false, L"",
         "Unable to find executable in environment: /usr/bin/env chainprobe"},
        {"#!\"chainprobe.exe\"", "#!/usr/bin/env CHAINPROBE", false, L"",
         "Unable to create process using '\"chainprobe.exe\"  \"" + utf8(launcher) + "\" x': " +
             not_found},
        {"#!\"chainprobe.exe\"", "#!\"chainprobe.exe\" -u", false, L"",
         "Unable to create process using '\"chainprobe.exe\"  \"" + utf8(launcher) + "\" x': " +
             not_found},
        // The real interpreter further on is found: the layout twice still works.
        {"#!chainprobe.exe", "#!chainprobe.exe", true, c + L"\\chainprobe.exe", ""},
        {"#!/usr/bin/env chainprobe", "#!/usr/bin/env chainprobe.exe", true,
         c + L"\\chainprobe.exe", ""},
        // A launcher that names a path, or searches for another name, starts.
        {"#!/usr/bin/env chainprobe", "#!<launcher_dir>\\probe.exe", false, b + L"\\probe.exe", ""},
        {"#!chainprobe.exe", "#!/usr/bin/env otherprobe", false, c + L"\\otherprobe.exe", ""},
        {"#!chainprobe.exe", "#!chainprobe.exe.exe", false, b + L"\\chainprobe.exe.exe", ""},
    };
    put_probe(b + L"\\chainprobe.exe.exe");
    for (const auto &k : cases) {
        if (k.image.empty() && !formatter_reads_own_va_list())
            continue;  // foreign_va_list_reason
        const std::string label = k.line + " / " + k.other_line;
        DeleteFileW((c + L"\\chainprobe.exe").c_str());
        if (k.real_in_c)
            put_probe(c + L"\\chainprobe.exe");
        make_stub(other, sample_payload(k.other_line));
        set_env(L"PATH", (a + L";" + b + L";" + c + L";" + saved_path).c_str());
        started_program seen =
            run_line_in(launcher, k.line, dir, report, L"x", must_happen_wait / 3);
        if (k.image.empty()) {
            EXPECT_EQ(seen.result.exit_code, 1u) << label;
            EXPECT_EQ(seen.image, "") << label;
            EXPECT_EQ(seen.result.err, console_failure(k.message)) << label;
            continue;
        }
        EXPECT_EQ(seen.result.exit_code, 0u) << label << "\n" << seen.result.err;
        EXPECT_EQ(seen.image, lower(utf8(k.image))) << label;
        // Each launcher stands once in the child's command line, A's last.
        const std::string own = "\"" + utf8(launcher) + "\" x";
        EXPECT_EQ(seen.command_line.substr(seen.command_line.size() - own.size()), own) << label;
        EXPECT_EQ(seen.command_line.find(utf8(launcher)), seen.command_line.rfind(utf8(launcher)))
            << label;
    }
    // A file whose line searches for no name, or that is no launcher the stub would run, is not
    // passed over: it starts, and shows its own message.
    const struct {
        std::string other_line, message;
    } not_searching[] = {
        {"#!python -u", "Expected to find a command ending in '.exe' in shebang line: python -u"},
        {"#!/usr/bin/env \t ", "Unable to find executable in environment: /usr/bin/env <U+0009> "},
        {"#!\xFF", "Expected to decode shebang line using UTF-8"},
    };
    for (const auto &k : not_searching) {
        if (!formatter_reads_own_va_list())
            break;  // foreign_va_list_reason
        make_stub(other, sample_payload(k.other_line));
        set_env(L"PATH", (a + L";" + b + L";" + saved_path).c_str());
        started_program seen =
            run_line_in(launcher, "#!chainprobe.exe", dir, report, L"x", must_happen_wait / 3);
        EXPECT_EQ(seen.result.exit_code, 1u) << k.other_line;
        EXPECT_EQ(seen.result.err, "Started.\r\n" + console_failure(k.message)) << k.other_line;
    }
    set_env(L"PATH", saved_path.c_str());
}

// A name cut to the path limit would name some other file: the stub opens none.
TEST_F(Stub, ModuleNameOfThePathLimitOrMoreOpensNoFile) {
    std::wstring deep = dir;
    while (deep.size() < 280)
        deep += L"\\" + std::wstring(40, L'd');
    make_dirs(L"\\\\?\\" + deep);
    std::wstring long_tool = deep + L"\\tool.exe";
    write_file(L"\\\\?\\" + long_tool,
               read_file(bin_path(L"constub.exe")) + sample_payload(probe_line));
    launch how;
    how.command_line = L"\"" + long_tool + L"\"";
    PROCESS_INFORMATION pi = {};
    {
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        std::wstring line = how.command_line;
        if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                            nullptr, nullptr, &si, &pi))
            GTEST_SKIP() << cannot_here() << "no program starts from a path of "
                         << long_tool.size() << " characters here (on Windows: long paths are "
                         << "not enabled)";
        TerminateProcess(pi.hProcess, 0);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    outcome result = run(how);
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.err, console_failure("Failed to open executable"));
}

// ---- the child process ----

// Each console stub ends with the child's exit code, all 32 bits, or with 1 and its one line
// when it fails itself (a message without inserts, which every architecture formats).
TEST_F(Stub, PassesTheExitCodeOnUnchanged) {
    for (const auto &console : console_stubs) {
        stub_for(probe_line, console.stub);
        for (const wchar_t *code : {L"0", L"2", L"255", L"256", L"0x80000001", L"0xC0000005"}) {
            set_env(L"PROBE_EXIT", code);
            outcome result = run_stub(tool);
            EXPECT_EQ(result.exit_code, wcstoul(code, nullptr, 0))
                << utf8(console.stub) << " " << utf8(code);
        }
        outcome failed = run_stub(stub_with("", console.stub));
        EXPECT_EQ(failed.exit_code, 1u) << utf8(console.stub);
        EXPECT_EQ(failed.err, console_failure("Unable to find an appended archive.", console.trace))
            << utf8(console.stub);
    }
}

TEST_F(Stub, ChildUsesTheRedirectedFiles) {
    stub_for(probe_line);
    set_env(L"PROBE_READ_STDIN", L"1");
    launch how;
    how.command_line = L"\"" + tool + L"\"";
    how.input = "some input";
    outcome result = run(how);
    EXPECT_EQ(result.exit_code, 0u);
    std::map<std::string, std::string> seen = read_report(report);
    EXPECT_EQ(seen["stdin"], "disk,read:some input");
    EXPECT_EQ(seen["stdout"], "disk,written");
    EXPECT_EQ(seen["stderr"], "disk,written");
    EXPECT_EQ(result.out, "probe stdout\n");
    EXPECT_EQ(result.err, "Started.\r\nprobe stderr\n");
}

// The child inherits the stub's copies of the three standard handles and nothing else of the
// stub's: neither its own file nor the handles the stub itself was given. The probe lists the
// files it holds besides its standard handles; its own report file is one of them.
TEST_F(Stub, ChildHoldsNoOtherHandleOfTheStubs) {
    set_env(L"PROBE_HANDLES", L"1");
    launch how;
    how.command_line = L"\"" + dir + L"\\probe.exe\"";
    run(how);
    const std::string direct = read_report(report)["other_files"];
    ASSERT_NE(direct.find("report.txt;"), std::string::npos) << direct;
    for (const wchar_t *stub : {L"constub.exe", L"winstub.exe"}) {
        DeleteFileW(report.c_str());
        outcome result = run_stub(stub_for(probe_line, stub));
        EXPECT_EQ(result.exit_code, 0u) << utf8(stub) << "\n" << result.err;
        EXPECT_EQ(read_report(report)["other_files"], direct) << utf8(stub);
    }
}

std::string drain(HANDLE pipe) {
    std::string data;
    char chunk[4096];
    DWORD available = 0, n = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available &&
           ReadFile(pipe, chunk, sizeof chunk, &n, nullptr))
        data.append(chunk, n);
    return data;
}

// One pipe in both output slots: the stub must not close the handle it still needs.
TEST_F(Stub, OnePipeAsStandardOutputAndError) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 65536));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    launch how;
    how.command_line = L"\"" + tool + L"\"";
    how.out = how.err = write_end;

    stub_for(probe_line);
    outcome result = run(how);
    EXPECT_EQ(result.exit_code, 0u);
    std::map<std::string, std::string> seen = read_report(report);
    EXPECT_EQ(seen["stdout"], "pipe,written");
    EXPECT_EQ(seen["stderr"], "pipe,written");
    EXPECT_EQ(drain(read_end), "Started.\r\nprobe stdout\nprobe stderr\n");

    // A failure after the copies still reaches the caller through that pipe.
    stub_for("#!<launcher_dir>\\nothere.exe");
    result = run(how);
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(drain(read_end).find("Started.\r\nFatal error in launcher: Unable to create process"),
              0u);
    CloseHandle(read_end);
    CloseHandle(write_end);
}

// What the probe reports of its start-up record when started directly and through the stub.
std::map<std::string, std::string> startup_seen(const std::wstring &program, launch how,
                                                const std::wstring &report) {
    how.command_line = L"\"" + program + L"\"";
    DeleteFileW(report.c_str());
    run(how);
    return read_report(report);
}

TEST_F(Stub, WithoutStandardHandlesTheChildGetsNone) {
    stub_for(probe_line);
    set_env(L"PROBE_EXIT", L"7");
    launch how;
    how.command_line = L"\"" + tool + L"\"";
    how.std_handles = false;
    how.startup_flags = STARTF_USESTDHANDLES;  // with three null handles
    outcome result = run(how);
    EXPECT_EQ(result.exit_code, 7u);
    std::map<std::string, std::string> seen = read_report(report);
    EXPECT_EQ(seen["stdin"], "none");
    EXPECT_EQ(seen["stdout"], "none");
    EXPECT_EQ(seen["stderr"], "none");
    EXPECT_NE(seen["startup"].find("flags=256 "), std::string::npos) << seen["startup"];
    // The same record as a child started directly with three null handles gets.
    std::map<std::string, std::string> direct = startup_seen(dir + L"\\probe.exe", how, report);
    EXPECT_EQ(direct["startup"], seen["startup"]);
}

TEST_F(Stub, StartupRecordReachesTheChildAsReceived) {
    stub_for(probe_line);
    launch how;
    how.startup_flags = STARTF_USESHOWWINDOW | STARTF_USEPOSITION;
    how.show_window = SW_SHOWMINNOACTIVE;
    how.x = 12;
    how.y = 34;
    how.title = L"probe title";
    std::map<std::string, std::string> direct = startup_seen(dir + L"\\probe.exe", how, report);
    std::map<std::string, std::string> through = startup_seen(tool, how, report);
    ASSERT_NE(direct["startup"], "");
    EXPECT_EQ(through["startup"].substr(0, through["startup"].find(" in=")),
              direct["startup"].substr(0, direct["startup"].find(" in=")));
    EXPECT_EQ(through["title"], "probe title");
}

// A hot key (0x200) or shell data (0x400) in the handle fields: nothing is read or added there.
TEST_F(Stub, HotKeyAndShellDataFieldsReachTheChildUnchanged) {
    stub_for(probe_line);
    for (DWORD flag : {DWORD{STARTF_USEHOTKEY}, startf_monitor}) {
        launch how;
        how.std_handles = false;
        how.startup_flags = flag;
        how.std_fields[0] = reinterpret_cast<HANDLE>(0x0741);  // a hot key: Ctrl+Alt+A
        how.std_fields[1] = reinterpret_cast<HANDLE>(0x10001);
        std::map<std::string, std::string> direct = startup_seen(dir + L"\\probe.exe", how, report);
        std::map<std::string, std::string> through = startup_seen(tool, how, report);
        ASSERT_NE(direct["startup"], "") << flag;
        // Wine gives a console program started by a parent without a console none either (on
        // Windows only DETACHED_PROCESS does that); the stub, without a console, then creates
        // its child detached, and Wine hands a detached child none of its parent's standard
        // handles where the fields are not standard handles. There only the rest is compared.
        std::string fields = through["startup"], direct_fields = direct["startup"];
        if (direct["console"] == "0") {
            fields.erase(fields.find(" in="));
            direct_fields.erase(direct_fields.find(" in="));
        }
        EXPECT_EQ(fields, direct_fields) << flag;
        EXPECT_EQ(through["startup"].find("flags=" + std::to_string(flag) + " "), 0u)
            << through["startup"];
    }
}

// A parent that gives the console stub no console (DETACHED_PROCESS) gives its child none
// either; one that hides it (CREATE_NO_WINDOW) shares it with the child, as started directly.
TEST_F(Stub, ParentsConsoleChoiceReachesTheChild) {
    stub_for(probe_line);
    for (DWORD flags : {DWORD{DETACHED_PROCESS}, DWORD{CREATE_NO_WINDOW}, DWORD{0}}) {
        launch how;
        how.creation_flags = flags;
        std::map<std::string, std::string> direct = startup_seen(dir + L"\\probe.exe", how, report);
        std::map<std::string, std::string> through = startup_seen(tool, how, report);
        ASSERT_NE(direct["console"], "") << flags;
        EXPECT_EQ(through["console"], direct["console"]) << flags;
        if (flags == DETACHED_PROCESS) {
            EXPECT_EQ(through["console"], "0");
        }
    }
}

TEST_F(Stub, ChildRunsInTheJobAndItsChildrenDoNot) {
    stub_for(probe_line);
    set_env(L"PROBE_GRANDCHILD", L"1");
    set_env(L"PROBE_AWAIT_JOB", L"5000");
    outcome result = run_stub(tool);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(read_report(report)["in_job"], "1");
    std::map<std::string, std::string> grandchild = read_report(report + L".grandchild");
    ASSERT_NE(grandchild["pid"], "");
    EXPECT_EQ(grandchild["in_job"], "0");
}

// Ended as soon as the child has begun: the windowed child is then still busy with its start,
// before its first idle moment, which the windowed stub's handshake waits for.
TEST_F(Stub, EndingTheStubFromOutsideEndsTheChild) {
    put_probe(dir + L"\\winprobe.exe", L"winprobe.exe");
    set_env(L"PROBE_BUSY", L"4000");
    set_env(L"PROBE_SLEEP", L"60000");
    const struct {
        const char *line;
        const wchar_t *stub;
    } cases[] = {{probe_line, L"constub.exe"}, {"#!<launcher_dir>\\winprobe.exe", L"winstub.exe"}};
    for (const auto &c : cases) {
        DeleteFileW(report.c_str());
        stub_for(c.line, c.stub);
        launch how;
        how.command_line = L"\"" + tool + L"\"";
        PROCESS_INFORMATION stub = start(how);
        std::map<std::string, std::string> seen = wait_report(report, stub.hProcess, "pid");
        ASSERT_NE(seen["pid"], "") << c.line;
        DWORD child = std::stoul(seen["pid"]);
        TerminateProcess(stub.hProcess, 9);
        WaitForSingleObject(stub.hProcess, must_happen_wait);
        EXPECT_TRUE(process_ends(child, must_happen_wait)) << c.line;
        end_process(child);
        CloseHandle(stub.hProcess);
        CloseHandle(stub.hThread);
    }
}

TEST_F(Stub, ConsoleStubLoadsNoUserInterfaceLibrary) {
    stub_for(probe_line);
    set_env(L"PROBE_PARENT_MODULES", L"1");
    outcome result = run_stub(tool);
    EXPECT_EQ(result.exit_code, 0u);
    std::string modules = lower(read_report(report)["parent_modules"]);
    if (modules == "unavailable")
        GTEST_SKIP() << cannot_here() << "the modules of another process cannot be listed "
                        "here (a toolhelp snapshot of it fails under Wine's arm64 emulation)";
    ASSERT_NE(modules.find("kernel32.dll;"), std::string::npos) << modules;
    EXPECT_EQ(modules.find("user32.dll;"), std::string::npos) << modules;
    EXPECT_EQ(modules.find("gdi32.dll;"), std::string::npos) << modules;

    // The same listing does see the library in a parent that has it: this test program.
    ASSERT_NE(GetModuleHandleW(L"user32.dll"), nullptr);
    launch how;
    how.command_line = L"\"" + dir + L"\\probe.exe\"";
    EXPECT_EQ(run(how).exit_code, 0u);
    modules = lower(read_report(report)["parent_modules"]);
    EXPECT_NE(modules.find("user32.dll;"), std::string::npos) << modules;
}

TEST_F(Stub, CloseLogoffAndShutdownReleaseTheChild) {
    stub_for(probe_line);
    set_env(L"PROBE_SLEEP", L"60000");
    for (DWORD event : {0ul, 1ul, 2ul, 3ul, 5ul, 6ul, 7ul}) {
        DeleteFileW(report.c_str());
        launch how;
        how.command_line = L"\"" + tool + L"\"";
        PROCESS_INFORMATION stub = start(how);
        std::map<std::string, std::string> seen = wait_report(report, stub.hProcess);
        ASSERT_EQ(seen["ready"], "1");
        DWORD child = std::stoul(seen["pid"]);
        if (!send_console_event(stub.hProcess, event)) {
            TerminateProcess(stub.hProcess, 9);
            end_process(child);
            GTEST_SKIP() << cannot_here() << "no control routine to deliver console events with";
        }
        TerminateProcess(stub.hProcess, 9);
        WaitForSingleObject(stub.hProcess, must_happen_wait);
        bool released = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
                        event == CTRL_SHUTDOWN_EVENT;
        // A released child must outlive the stub: a short look; a held one must end with it.
        EXPECT_EQ(process_ends(child, released ? 1500 : must_happen_wait), !released)
            << "event " << event;
        end_process(child);
        CloseHandle(stub.hProcess);
        CloseHandle(stub.hThread);
    }
}

// An event while the child runs, released or not, leaves the stub standing in: it waits for the
// child and ends with its exit code.
TEST_F(Stub, EventWhileTheChildRunsKeepsTheStubWaiting) {
    stub_for(probe_line);
    set_env(L"PROBE_SLEEP", L"3000");
    set_env(L"PROBE_EXIT", L"0x80000009");
    for (DWORD event : {0ul, 2ul}) {
        DeleteFileW(report.c_str());
        launch how;
        how.command_line = L"\"" + tool + L"\"";
        PROCESS_INFORMATION stub = start(how);
        std::map<std::string, std::string> seen = wait_report(report, stub.hProcess);
        bool sent = seen["ready"] == "1" && send_console_event(stub.hProcess, event);
        if (WaitForSingleObject(stub.hProcess, must_happen_wait) == WAIT_TIMEOUT)
            TerminateProcess(stub.hProcess, 255);
        DWORD exit_code = 0;
        GetExitCodeProcess(stub.hProcess, &exit_code);
        CloseHandle(stub.hProcess);
        CloseHandle(stub.hThread);
        ASSERT_EQ(seen["ready"], "1") << event;
        if (!sent)
            GTEST_SKIP() << cannot_here() << "no control routine to deliver console events with";
        EXPECT_EQ(exit_code, 0x80000009u) << "event " << event;
    }
}

// ---- the built images ----

// The names of the libraries a PE image imports, lower case.
std::vector<std::string> imported_libraries(const std::string &image) {
    std::vector<std::string> names;
    auto at = [&](size_t offset) { return image.data() + offset; };
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(at(0));
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(at(static_cast<size_t>(dos->e_lfanew)));
    const IMAGE_SECTION_HEADER *sections = IMAGE_FIRST_SECTION(nt);
    auto file_offset = [&](DWORD rva) -> size_t {
        for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER &s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
                return rva - s.VirtualAddress + s.PointerToRawData;
        }
        return 0;
    };
    DWORD rva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    for (const auto *entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(at(file_offset(rva)));
         entry->Name; ++entry)
        names.push_back(lower(at(file_offset(entry->Name))));
    return names;
}

// The stubs that ship, as this build makes them.
const wchar_t *const built_stubs[] = {L"constub.exe", L"constub-quiet.exe", L"winstub.exe"};

// The stubs import the kernel and the C runtime only: the user-interface library (and the
// graphics library behind it) would be mapped before the stub's first instruction, which delays
// the child's start; the windowed stub binds it by name once the child runs.
TEST(Image, ImportsOnlyTheKernelAndTheRuntime) {
    const std::vector<std::string> allowed = {"kernel32.dll", "msvcrt.dll"};
    for (const wchar_t *stub : built_stubs) {
        std::vector<std::string> names = imported_libraries(read_file(bin_path(stub)));
        EXPECT_FALSE(names.empty());
        for (const std::string &name : names) {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end())
                << utf8(stub) << " imports " << name;
        }
    }
    // The same reading does find the library in an image that imports it.
    std::vector<std::string> names = imported_libraries(read_file(bin_path(L"winprobe.exe")));
    EXPECT_NE(std::find(names.begin(), names.end(), "user32.dll"), names.end());
}

#if defined(__aarch64__)
const WORD own_machine = IMAGE_FILE_MACHINE_ARM64;
#elif defined(_WIN64)
const WORD own_machine = IMAGE_FILE_MACHINE_AMD64;
#else
const WORD own_machine = IMAGE_FILE_MACHINE_I386;
#endif

// Each stub is built for the tests' own machine, the console one for the console subsystem and
// the windowed one for the windowed subsystem (a compiler may quietly give a console program).
TEST(Image, MachineAndSubsystem) {
    const struct {
        const wchar_t *stub;
        WORD subsystem;
    } stubs[] = {{L"constub.exe", IMAGE_SUBSYSTEM_WINDOWS_CUI},
                 {L"constub-quiet.exe", IMAGE_SUBSYSTEM_WINDOWS_CUI},
                 {L"winstub.exe", IMAGE_SUBSYSTEM_WINDOWS_GUI}};
    for (const auto &s : stubs) {
        std::string image = read_file(bin_path(s.stub));
        ASSERT_GT(image.size(), 1000u);
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image.data());
        const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
            image.data() + static_cast<size_t>(dos->e_lfanew));
        EXPECT_EQ(nt->FileHeader.Machine, own_machine) << utf8(s.stub);
        EXPECT_EQ(nt->OptionalHeader.Subsystem, s.subsystem) << utf8(s.stub);
    }
}

TEST(Image, HoldsNoCompleteEndRecordSignature) {
    for (const wchar_t *stub : built_stubs) {
        std::string image = read_file(bin_path(stub));
        ASSERT_GT(image.size(), 1000u);
        EXPECT_EQ(image.find(std::string("PK\x05\x06", 4)), std::string::npos) << utf8(stub);
    }
}

// Icon group 101 lists exactly the 16, 32 and 48 pixel images, and each of them loads as an icon
// of its size (the images are PNG-encoded, which only a working decoder reads back).
TEST(Image, IconGroupLoadsAtEachSize) {
    for (const wchar_t *stub : built_stubs) {
        HMODULE image = LoadLibraryExW(bin_path(stub).c_str(), nullptr,
                                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(image, nullptr) << utf8(stub);
        HRSRC group = FindResourceW(image, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14));
        ASSERT_NE(group, nullptr) << utf8(stub);
        const auto *directory = static_cast<const BYTE *>(LockResource(LoadResource(image, group)));
        ASSERT_NE(directory, nullptr);
        // The group directory: reserved, type, count, then 14-byte entries led by width, height.
        WORD count = static_cast<WORD>(directory[4] | directory[5] << 8);
        std::vector<int> sizes;
        for (WORD i = 0; i < count; ++i) {
            const BYTE *entry = directory + 6 + 14 * i;
            EXPECT_EQ(entry[0], entry[1]) << utf8(stub);
            sizes.push_back(entry[0]);
        }
        EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48})) << utf8(stub);
        for (int size : {16, 32, 48}) {
            HICON icon = static_cast<HICON>(
                LoadImageW(image, MAKEINTRESOURCEW(101), IMAGE_ICON, size, size, 0));
            ASSERT_NE(icon, nullptr) << utf8(stub) << " " << size;
            ICONINFO info = {};
            ASSERT_TRUE(GetIconInfo(icon, &info));
            BITMAP bitmap = {};
            GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
            EXPECT_EQ(bitmap.bmWidth, size) << utf8(stub);
            if (info.hbmColor)
                DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
            DestroyIcon(icon);
        }
        FreeLibrary(image);
    }
}

// ---- the shipped stubs ----

// The folder the sample payload names under <launcher_dir>.
#if defined(__aarch64__)
const std::wstring python = L"pythonarm64";
#elif defined(_WIN64)
const std::wstring python = L"python64";
#else
const std::wstring python = L"python32";
#endif

// A copy of a shipped stub (with its sample payload) in the test's folder.
std::wstring copy_shipped(const std::wstring &dir, const std::wstring &name) {
    std::wstring shipped = dir + L"\\" + name;
    EXPECT_TRUE(CopyFileW(bin_path(name).c_str(), shipped.c_str(), FALSE));
    return shipped;
}

TEST_F(Stub, ShippedConsoleStubLooksForItsInterpreter) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    std::wstring shipped = copy_shipped(dir, L"constub-sample.exe");
    outcome result = run_stub(shipped, L"one");
    EXPECT_EQ(result.exit_code, 1u);
    std::wstring command_line =
        L"\"" + dir + L"\\" + python + L"\\python.exe\"  \"" + shipped + L"\" one";
    EXPECT_EQ(result.err, console_failure("Unable to create process using '" +
                                          utf8(command_line) + "': " +
                                          creation_error(command_line)));
}

// ---- the windowed stub (needs the display the test session starts) ----

// Saves what the screen shows as a bitmap file.
void save_screenshot(const std::wstring &path) {
    HDC screen = GetDC(nullptr);
    int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    std::string pixels(static_cast<size_t>((width * 3 + 3) / 4 * 4 * height), '\0');
    GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), &pixels[0],
              reinterpret_cast<BITMAPINFO *>(&info), DIB_RGB_COLORS);
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
    write_file(path, std::string(reinterpret_cast<const char *>(&file), sizeof file) +
                         std::string(reinterpret_cast<const char *>(&info), sizeof info) + pixels);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

// The pixels of a rectangle of the screen as 0x00RRGGBB values, read in one copy.
std::vector<DWORD> screen_pixels(const RECT &area) {
    const int width = area.right - area.left, height = area.bottom - area.top;
    std::vector<DWORD> pixels(static_cast<size_t>(width > 0 && height > 0 ? width * height : 0));
    if (pixels.empty())
        return pixels;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = -height;  // top row first
    info.biPlanes = 1;
    info.biBitCount = 32;
    GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(),
              reinterpret_cast<BITMAPINFO *>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}

// Finds a message box's icon control.
BOOL CALLBACK find_icon_control(HWND control, LPARAM found) {
    wchar_t kind[16] = {};
    GetClassNameW(control, kind, 16);
    if (_wcsicmp(kind, L"Static") != 0 ||
        (GetWindowLongW(control, GWL_STYLE) & SS_TYPEMASK) != SS_ICON)
        return TRUE;
    *reinterpret_cast<HWND *>(found) = control;
    return FALSE;
}

// What the screenshot of a box shows: its pixels that are not black (none where nothing is
// drawn), and its icon's red ones (measured here: 212 of the error icon's 1024, none of the
// warning, information and question icons', whose edges are orange at most).
struct box_pixels {
    size_t drawn = 0, red_icon = 0;
};

// Saves a screenshot with the box on it and counts the box's pixels.
box_pixels look_at_box(HWND box, const std::wstring &screenshot) {
    box_pixels seen;
    Sleep(300);
    save_screenshot(screenshot);
    RECT area;
    GetWindowRect(box, &area);
    for (DWORD pixel : screen_pixels(area))
        seen.drawn += (pixel & 0xFFFFFF) != 0;
    HWND icon = nullptr;
    EnumChildWindows(box, find_icon_control, reinterpret_cast<LPARAM>(&icon));
    if (icon && GetWindowRect(icon, &area)) {
        for (DWORD pixel : screen_pixels(area))
            seen.red_icon += (pixel >> 16 & 0xFF) > 180 && (pixel >> 8 & 0xFF) < 60 &&
                             (pixel & 0xFF) < 60;
    }
    return seen;
}

TEST_F(Stub, WindowedStubShowsFatalErrorsInABox) {
    std::wstring artifacts = bin_path(L"..\\artifacts");
    make_dirs(artifacts);
    box_pixels pixels;
    windowed_options options;
    options.look = [&](HWND box) {
        pixels = look_at_box(box, artifacts + L"\\winstub-fatal-box.bmp");
    };
    windowed_run seen = run_windowed(stub_with("", L"winstub.exe"), options);
    ASSERT_EQ(seen.boxes.size(), 1u) << seen.windows;
    EXPECT_EQ(seen.boxes[0], L"Unable to find an appended archive.");
    EXPECT_EQ(seen.exit_code, 1u);
    if (pixels.drawn == 0)
        GTEST_SKIP() << cannot_here() << "nothing is drawn on this display (the emulated "
                        "root's null graphics driver): the box's icon cannot be seen";
    EXPECT_GT(pixels.red_icon, 100u) << "the box shows no error icon";
}

TEST_F(Stub, WindowedStubBoxTexts) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    const struct {
        std::string line;
        std::wstring text;
    } cases[] = {
        // A narrow message is formatted wide: the box shows it whole, as a console does.
        {"#!pyth\xE2\x84\xA2\xD0\x98 -u",
         L"Expected to find a command ending in '.exe' in shebang line: pyth\x2122\x0418 -u"},
        // The wide message reaches the box unconverted.
        {"#!C:\\nothere\\pyth\xE2\x84\xA2.exe",
         L"Unable to create process using '\"C:\\nothere\\pyth\x2122.exe\"  \"" + tool + L"\" ': " +
             wide(creation_error(L"\"C:\\nothere\\pyth\x2122.exe\"  \"" + tool + L"\" "))},
    };
    for (const auto &c : cases) {
        windowed_run seen = run_windowed(stub_for(c.line, L"winstub.exe"));
        ASSERT_EQ(seen.boxes.size(), 1u) << c.line << "\n" << seen.windows;
        EXPECT_EQ(seen.captions[0], L"Fatal Error in Launcher") << c.line;
        EXPECT_EQ(seen.boxes[0], c.text) << c.line;
        EXPECT_EQ(seen.exit_code, 1u);
    }
}

TEST_F(Stub, ShippedWindowedStubLooksForItsInterpreter) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    std::wstring shipped = copy_shipped(dir, L"winstub-sample.exe");
    windowed_run seen = run_windowed(shipped);
    ASSERT_EQ(seen.boxes.size(), 1u) << seen.windows;
    std::wstring command_line =
        L"\"" + dir + L"\\" + python + L"\\pythonw.exe\"  \"" + shipped + L"\" ";
    EXPECT_EQ(seen.boxes[0], L"Unable to create process using '" + command_line + L"': " +
                                 wide(creation_error(command_line)));
    EXPECT_EQ(seen.exit_code, 1u);
}

TEST_F(Stub, WindowedStubPassesTheChildsExitCode) {
    stub_for(probe_line, L"winstub.exe");
    set_env(L"PROBE_EXIT", L"0x80000002");
    outcome result = run_stub(tool);
    EXPECT_EQ(result.exit_code, 0x80000002u);
    EXPECT_EQ(result.err, "probe stderr\n");  // no trace line
}

// The child is created held, put in the job and only then let run: it is in the job at the
// first line of its main under either stub, for a console and a windowed child alike. The
// windowed stub's handshake, which waits for a windowed child's first idle moment, comes after.
TEST_F(Stub, ChildIsInTheJobFromItsFirstLine) {
    put_probe(dir + L"\\winprobe.exe", L"winprobe.exe");
    set_env(L"PROBE_BUSY", L"1500");
    const char winprobe_line[] = "#!<launcher_dir>\\winprobe.exe";
    const struct {
        const char *line;
        const wchar_t *stub;
    } cases[] = {{probe_line, L"constub.exe"},
                 {winprobe_line, L"winstub.exe"},
                 {probe_line, L"winstub.exe"},
                 {winprobe_line, L"constub.exe"}};
    for (const auto &c : cases) {
        DeleteFileW(report.c_str());
        outcome result = run_stub(stub_for(c.line, c.stub));
        EXPECT_EQ(result.exit_code, 0u) << c.line;
        std::map<std::string, std::string> seen = read_report(report);
        EXPECT_EQ(seen["in_job_at_start"], "1") << c.line << " under " << utf8(c.stub);
        if (c.line == winprobe_line) {
            EXPECT_EQ(seen["in_job_while_busy"], "1") << utf8(c.stub);
        }
    }
}

// ---- console control events (run under a pseudo-terminal) ----

BOOL WINAPI keep_running(DWORD) { return TRUE; }

class ConsoleEvents : public Stub {};

// Runs the current test again alone, in a console of its own (CREATE_NEW_CONSOLE), so that its
// events reach no other process: on Windows the console of the test program is its runner's,
// whose command interpreter would take Ctrl+C for itself; under Wine without a pseudo-terminal
// the test program has no console at all. Returns what gtest printed there.
outcome run_in_own_console() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    launch how;
    how.command_line = L"\"" + std::wstring(self) + L"\" --gtest_color=no --gtest_filter=" +
                       wide(info->test_suite_name()) + L"." + wide(info->name());
    how.creation_flags = CREATE_NEW_CONSOLE;
    how.timeout = 3 * must_happen_wait;
    const wchar_t *results = _wgetenv(L"STUB_KIT_RESULTS");
    const std::wstring saved = results ? results : L"";
    set_env(L"STUB_KIT_RESULTS", nullptr);  // counted once, here
    set_env(L"STUB_OWN_CONSOLE", L"1");
    outcome result = run(how);
    set_env(L"STUB_OWN_CONSOLE", nullptr);
    if (!saved.empty())
        set_env(L"STUB_KIT_RESULTS", saved.c_str());
    return result;
}

// The current test's outcome in a console of its own: passed, or skipped with the same reason.
void check_in_own_console() {
    outcome own = run_in_own_console();
    size_t skip = own.out.find(": Skipped");  // the reason is the next line
    if (skip != std::string::npos && own.exit_code == 0) {
        skip = own.out.find('\n', skip) + 1;
        GTEST_SKIP() << own.out.substr(skip, own.out.find_first_of("\r\n", skip) - skip);
    }
    EXPECT_EQ(own.exit_code, 0u) << own.out;
    EXPECT_NE(own.out.find("[  PASSED  ] 1 test."), std::string::npos) << own.out;
}

// Ctrl+C reaches every process on the console: the stub goes on waiting, the child decides.
TEST_F(ConsoleEvents, CtrlCIsLeftToTheChild) {
    const bool own_console = _wgetenv(L"STUB_OWN_CONSOLE") != nullptr;
    if (!under_wine() && !own_console)
        return check_in_own_console();
    stub_for(probe_line);
    set_env(L"PROBE_ON_EVENT", L"1");
    set_env(L"PROBE_EXIT", L"42");
    set_env(L"PROBE_SLEEP", L"30000");
    SetConsoleCtrlHandler(keep_running, TRUE);
    launch how;
    how.command_line = L"\"" + tool + L"\"";
    PROCESS_INFORMATION stub = start(how);
    ASSERT_EQ(wait_report(report, stub.hProcess)["ready"], "1");
    bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    if (sent && WaitForSingleObject(stub.hProcess, must_happen_wait) == WAIT_TIMEOUT)
        TerminateProcess(stub.hProcess, 255);
    DWORD exit_code = 0;
    GetExitCodeProcess(stub.hProcess, &exit_code);
    if (!sent) {
        TerminateProcess(stub.hProcess, 255);
        end_process(std::stoul(read_report(report)["pid"]));
    }
    CloseHandle(stub.hProcess);
    CloseHandle(stub.hThread);
    if (!sent && !own_console)
        return check_in_own_console();  // Wine without a pseudo-terminal: no console here
    if (!sent)
        GTEST_SKIP() << cannot_here() << "no console to send Ctrl+C in (Wine has one only under "
                        "a pseudo-terminal, which the CTest suite gives this test)";
    EXPECT_EQ(read_report(report)["event"], "0");
    EXPECT_EQ(exit_code, 42u);
}

// ---- console output (run under a pseudo-terminal) ----

class ConsoleOutput : public Stub {};

// length characters of a console screen buffer from the start of row, row after row.
std::wstring console_cells(HANDLE screen, size_t length, SHORT row = 0) {
    std::wstring cells(length, L'\0');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen, &cells[0], static_cast<DWORD>(length), COORD{0, row},
                                &read);
    cells.resize(read);
    return cells;
}

void clear_console(HANDLE screen) {
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    GetConsoleScreenBufferInfo(screen, &info);
    DWORD written = 0;
    FillConsoleOutputCharacterW(screen, L' ', static_cast<DWORD>(info.dwSize.X * info.dwSize.Y),
                                COORD{0, 0}, &written);
    SetConsoleCursorPosition(screen, COORD{0, 0});
}

// On a console the line is written whole, whatever the script of the path, and the windowed
// stub's box shows the same message for the same payload.
TEST_F(ConsoleOutput, LineIsWrittenWholeAndTheBoxAgrees) {
    SKIP_UNLESS_FORMATTED_MESSAGES();
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                              CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (screen == INVALID_HANDLE_VALUE && !_wgetenv(L"STUB_OWN_CONSOLE"))
        return check_in_own_console();  // Wine without a pseudo-terminal: no console here
    if (screen == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << cannot_here() << "no console to write to (Wine has one only under a "
                        "pseudo-terminal, which the CTest suite gives this test)";
    const std::wstring name = L"Jos\x00E9-\x0418\x0432\x0430\x043D-\x4E2D\x6587-\xD83D\xDE00";
    const std::wstring missing = L"C:\\nothere\\" + typed_folder + L"\\python.exe";
    const struct {
        std::string line;
        std::wstring message;  // as far as the line shows it (the system's text may follow)
        std::wstring tail;
    } cases[] = {
        {"#!/usr/bin/env " + utf8(name),
         L"Unable to find executable in environment: /usr/bin/env " + name, L""},
        {"#!" + utf8(missing),
         L"Unable to create process using '\"" + missing + L"\"  \"" + tool + L"\" ': ", L""},
        // Escapes and controls do not steer the console: they show as escapes.
        {"#!" + steering_folder + "\\python.exe",
         L"Unable to create process using '\"" + steering_folder_shown + L"\\python.exe\"  \"" +
             tool + L"\" " + steering_shown + L"': ",
         steering_tail},
    };
    for (const auto &c : cases) {
        for (const auto &console : console_stubs) {
            clear_console(screen);
            launch how;
            how.command_line = L"\"" + stub_for(c.line, console.stub) + L"\" " + c.tail;
            how.err = screen;
            EXPECT_EQ(run(how).exit_code, 1u) << c.line;
            // The trace, where there is one, takes the first row.
            const SHORT row = *console.trace ? 1 : 0;
            if (row) {
                EXPECT_EQ(console_cells(screen, 9), L"Started. ") << c.line;
            }
            const std::wstring line = L"Fatal error in launcher: " + c.message;
            EXPECT_EQ(console_cells(screen, line.size(), row), line)
                << c.line << " " << utf8(console.stub);
        }
        windowed_options options;
        options.tail = c.tail;
        windowed_run seen = run_windowed(stub_for(c.line, L"winstub.exe"), options);
        ASSERT_EQ(seen.boxes.size(), 1u) << c.line << "\n" << seen.windows;
        EXPECT_EQ(seen.boxes[0].substr(0, c.message.size()), c.message) << c.line;
    }
    CloseHandle(screen);
}

// A Ctrl+C while the child is being created, before it runs: the stub ends as a program without
// a handler does, and does not go on to let the child run.
TEST_F(ConsoleEvents, CtrlCBeforeTheChildRunsEndsTheStub) {
    const bool own_console = _wgetenv(L"STUB_OWN_CONSOLE") != nullptr;
    if (!under_wine() && !own_console)
        return check_in_own_console();
    stub_for(probe_line, L"constub_faults.exe");
    set_env(L"STUB_FAULTS", L"CreateProcessWStall");
    set_env(L"PROBE_EXIT", L"42");
    set_env(L"PROBE_SLEEP", L"60000");
    SetConsoleCtrlHandler(keep_running, TRUE);
    launch how;
    how.command_line = L"\"" + tool + L"\"";
    PROCESS_INFORMATION stub = start(how);
    set_env(L"STUB_FAULTS", nullptr);
    std::map<std::string, std::string> seen = wait_report(report, stub.hProcess);
    bool sent = seen["ready"] == "1" && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    bool ended = WaitForSingleObject(stub.hProcess, sent ? 15000 : 0) == WAIT_OBJECT_0;
    DWORD exit_code = 0;
    GetExitCodeProcess(stub.hProcess, &exit_code);
    TerminateProcess(stub.hProcess, 255);
    CloseHandle(stub.hProcess);
    CloseHandle(stub.hThread);
    DWORD child = seen["pid"].empty() ? 0 : std::stoul(seen["pid"]);
    bool child_ended = !child || process_ends(child, must_happen_wait);
    if (child)
        end_process(child);
    ASSERT_EQ(seen["ready"], "1");
    if (!sent && !own_console)
        return check_in_own_console();  // Wine without a pseudo-terminal: no console here
    if (!sent)
        GTEST_SKIP() << cannot_here() << "no console to send Ctrl+C in (Wine has one only under "
                        "a pseudo-terminal, which the CTest suite gives this test)";
    EXPECT_TRUE(ended);
    EXPECT_EQ(exit_code, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    EXPECT_TRUE(child_ended);
}

}  // namespace
