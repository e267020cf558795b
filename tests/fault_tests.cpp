// The checks that no payload can reach: the test variants of the stubs fail the system call that
// STUB_FAULTS names (tests/stub_hooks.h), and the stub must end with that check's message alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "probe_folder.h"

#include <tlhelp32.h>

namespace {

// U+1F600 in a code page that cannot hold it: one '?' for each half of its surrogate pair, as the
// system's tables map UTF-16 code units.
#define EMOJI_IN_ANSI "?\?"

// The probe under a name of its own, so that a copy left running can be counted.
const wchar_t probe_name[] = L"faultprobe.exe";
const char probe_line[] = "#!<launcher_dir>\\faultprobe.exe";
// A signed launcher whose certificate table holds an end record's signature is refused.
const char planted_message[] =
    "Unable to start a signed launcher whose certificate table holds a zip end record";

unsigned running_probes() {
    unsigned count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, probe_name) == 0)
            ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// Waits until no probe runs any more; true when none is left after timeout.
bool probes_end(DWORD timeout) {
    DWORD begin = GetTickCount();
    while (running_probes() && GetTickCount() - begin < timeout)
        Sleep(50);
    return running_probes() == 0;
}

// Waits until a probe process exists (running or held); false when none came within timeout.
bool probe_appears(DWORD timeout) {
    DWORD begin = GetTickCount();
    while (!running_probes() && GetTickCount() - begin < timeout)
        Sleep(20);
    return running_probes() != 0;
}

class Faults : public ProbeFolder {
protected:
    void SetUp() override {
        ProbeFolder::SetUp();
        put_probe(dir + L"\\" + probe_name);
    }
    void TearDown() override { set_env(L"STUB_FAULTS", nullptr); }

    std::string probe_command_line(const std::string &arguments) {
        return "\"" + utf8(dir) + "\\faultprobe.exe\" " + arguments + " \"" + utf8(tool) + "\" ";
    }
};

struct fault_case {
    const char *faults;
    std::string line;     // the shebang line; the payload is the sample one around it
    std::string message;  // empty: the child runs and exits with 0
    bool child_started;   // whether the child was created before the failure
    std::string comment = "";
};

TEST_F(Faults, EachUnreachableCheckShowsItsMessageAlone) {
    const std::string missing = "#!<launcher_dir>\\nothere.exe";
    const std::string missing_command = "\"" + utf8(dir) + "\\nothere.exe\"  \"" + utf8(tool) + "\" ";
    const std::string env_line = "#!/usr/bin/env faultprobe";
    const std::string bare_line = "#!faultprobe.exe";
    const std::string bare_command = "\"faultprobe.exe\"  \"" + utf8(tool) + "\" ";
    const fault_case cases[] = {
        {"CreateJobObjectA", probe_line, "Job creation failed", false},
        {"QueryInformationJobObject", probe_line, "Job information querying failed", false},
        {"QueryInformationJobObjectLength", probe_line, "Job information querying failed", false},
        {"SetInformationJobObject#1", probe_line, "Job information setting failed", false},
        {"DuplicateHandle#1", probe_line, "stdin duplication failed", false},
        {"DuplicateHandle#2", probe_line, "stdout duplication failed", false},
        {"DuplicateHandle#3", probe_line, "stderr duplication failed", false},
        {"SetConsoleCtrlHandler", probe_line, "control handler setting failed", false},
        // Where the system refuses the job attribute, the child is created held; here it never
        // ran: none was started.
        {"UpdateProcThreadAttribute,ResumeThread", probe_line, "Failed to resume process", false},
        // Outside a job (one that allows no nesting refuses it) only the stub can end the child.
        {"UpdateProcThreadAttribute,AssignProcessToJobObject,ResumeThread", probe_line,
         "Failed to resume process", false},
        // Created in the job, the child is not held: nothing is resumed.
        {"ResumeThread", probe_line, "", true},
        {"GetExitCodeProcess", probe_line, "Failed to get exit code of process", true},
        {"calloc", probe_line, "Expected to be able to allocate command line memory", false},
        {"GetModuleFileNameW", probe_line, "Failed to open executable", false},
        // A name cut to the buffer names no file of the stub's: none is opened.
        {"GetModuleFileNameWCut", probe_line, "Failed to open executable", false},
        // Reads that deliver nothing leave no record to find, or no line to read.
        {"fread", probe_line, "Unable to find an appended archive.", false},
        {"fread#2", probe_line, "Unable to read from file", false},
        {"fread#3", probe_line, "Unable to read from file", false},
        {"GetProcAddress", probe_line, "Expected to find the system's path functions", false},
        {"GetModuleHandleW,LoadLibraryExW", probe_line,
         "Expected to find the system's path functions", false},
        // Without the path functions of the kernel's base library, the shell library serves,
        // loaded without the search flag where the system refuses it.
        {"GetModuleHandleW", probe_line, "", true},
        {"GetModuleHandleW,LoadLibraryExWFlags", probe_line, "", true},
        // The fallback window of a record behind a long comment.
        {"malloc", probe_line, "Unable to allocate memory to search for the archive", false,
         std::string(300, 'c')},
        // No search path, or no copy of PATHEXT: nothing is searched.
        {"malloc", env_line, "Unable to find executable in environment: /usr/bin/env faultprobe",
         false},
        {"malloc#2", env_line, "Unable to find executable in environment: /usr/bin/env faultprobe",
         false},
        // A bare name without a search path: nothing is started.
        {"malloc", bare_line,
         "Unable to create process using '" + bare_command + "': " +
             utf8(system_error_text(ERROR_NOT_ENOUGH_MEMORY)),
         false},
        // PATHEXT grew between the size query and the copy: the copy is not used.
        {"GetEnvironmentVariableWGrows", env_line,
         "Unable to find executable in environment: /usr/bin/env faultprobe", false},
        // A file whose identity cannot be read counts as another than the stub's own, the
        // found one as well as the stub's (the second call).
        {"GetFileInformationByHandle", env_line, "", true},
        {"GetFileInformationByHandle#2", env_line, "", true},
        // No system text for the error: its number stands in.
        {"FormatMessageW", missing,
         "Unable to create process using '" + missing_command + "': error 2", false},
        // The character classification fails: U+3000 is then no whitespace.
        {"GetStringTypeW", std::string(probe_line) + "\xE3\x80\x80-u",
         "Expected to find a command ending in '.exe' in shebang line: "
         "<launcher_dir>\\faultprobe.exe?-u",
         false},
    };
    std::wstring path = dir + L";" + _wgetenv(L"PATH");
    set_env(L"PATH", path.c_str());
    set_env(L"PATHEXT", L".COM;.EXE");
    set_env(L"PROBE_SLEEP", L"3000");  // a child left running would still run when counted
    for (const fault_case &c : cases) {
        DeleteFileW(report.c_str());
        std::string payload = c.line + "\r\n" + zip_stored({{"__main__.py", "print(1)\n"}},
                                                           c.comment);
        write_file(tool, read_file(bin_path(L"constub_faults.exe")) + payload);
        set_env(L"STUB_FAULTS", wide(c.faults).c_str());
        outcome result = run_stub(tool);
        set_env(L"STUB_FAULTS", nullptr);
        std::map<std::string, std::string> seen = read_report(report);
        if (c.message.empty()) {
            EXPECT_EQ(result.exit_code, 0u) << c.faults << "\n" << result.err;
            EXPECT_EQ(seen["command_line"], probe_command_line("")) << c.faults;
        } else {
            EXPECT_EQ(result.exit_code, 1u) << c.faults;
            // A child that ran to its end has written its own line before the stub's message.
            std::string err = result.err;
            size_t child_line = err.find("probe stderr\n");
            if (c.child_started && child_line != std::string::npos)
                err.erase(child_line, 13);
            EXPECT_EQ(err, console_failure(c.message)) << c.faults;
            // Before the child's creation there is none; after it, none outlives the stub.
            if (!c.child_started) {
                EXPECT_EQ(seen.count("pid"), 0u) << c.faults;
            }
        }
        EXPECT_TRUE(probes_end(2000)) << c.faults << ": a child outlives the stub";
    }
}

// The child runs outside the job when the assignment fails; the stub still stands in for it.
TEST_F(Faults, FailedAssignmentToTheJobStillWaitsForTheChild) {
    write_file(tool, read_file(bin_path(L"constub_faults.exe")) +
                         shebang_payload(probe_line, {{"__main__.py", "print(1)\n"}}));
    set_env(L"PROBE_EXIT", L"0x80000003");
    set_env(L"PROBE_AWAIT_JOB", L"500");
    set_env(L"STUB_FAULTS", L"UpdateProcThreadAttribute,AssignProcessToJobObject");
    outcome result = run_stub(tool, L"x");
    EXPECT_EQ(result.exit_code, 0x80000003u) << result.err;
    std::map<std::string, std::string> seen = read_report(report);
    EXPECT_EQ(seen["in_job"], "0");
    EXPECT_EQ(seen["command_line"], probe_command_line("") + "x");
}

// A creation that returns late, as on a busy machine, still finds the child held: it runs only
// once it is in the job.
TEST_F(Faults, SlowCreationStillStartsTheChildInTheJob) {
    write_file(tool, read_file(bin_path(L"constub_faults.exe")) +
                         shebang_payload(probe_line, {{"__main__.py", "print(1)\n"}}));
    set_env(L"STUB_FAULTS", L"CreateProcessWSlow");
    outcome result = run_stub(tool);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(read_report(report)["in_job_at_start"], "1");
}

// Every block the search builds holds what is written into it, whatever PATH and PATHEXT hold
// (unset, empty, set): with each block ending at a page that allows no access, a write or read
// one character past it ends the stub with an access violation.
TEST_F(Faults, SearchBlocksHoldTheirContentAtEverySize) {
    const std::wstring saved_path = _wgetenv(L"PATH");
    set_env(L"STUB_HEAP_GUARD", L"1");
    const struct {
        const wchar_t *path, *pathext;
    } cases[] = {{nullptr, nullptr}, {L"", L""}, {nullptr, L".EXE"}, {L"", L".EXE"},
                 {L";", L";"}, {saved_path.c_str(), L".COM;.EXE"}};
    for (const auto &c : cases) {
        for (const char *line : {"#!faultprobe.exe", "#!/usr/bin/env faultprobe"}) {
            DeleteFileW(report.c_str());
            write_file(tool, read_file(bin_path(L"constub_faults.exe")) +
                                 shebang_payload(line, {{"__main__.py", "print(1)\n"}}));
            set_env(L"PATH", c.path);
            set_env(L"PATHEXT", c.pathext);
            outcome result = run_stub(tool);
            set_env(L"PATH", saved_path.c_str());
            const std::string what = std::string(line) + ", PATH " +
                                     (c.path ? "'" + utf8(c.path) + "'" : "unset") +
                                     ", PATHEXT " + (c.pathext ? "'" + utf8(c.pathext) + "'" : "unset");
            // Without PATHEXT nothing is found for "/usr/bin/env": the child never starts.
            const bool found = line[2] != '/' || (c.pathext && wcsstr(c.pathext, L".EXE"));
            if (found) {
                EXPECT_EQ(result.exit_code, 0u) << what << "\n" << result.err;
                EXPECT_EQ(read_report(report).count("pid"), 1u) << what;
            } else {
                EXPECT_EQ(result.exit_code, 1u) << what << "\n" << result.err;
            }
        }
    }
    set_env(L"STUB_HEAP_GUARD", nullptr);
    set_env(L"PATHEXT", L".COM;.EXE;.BAT");
}

// A redirected line takes the system's ANSI code page, whichever it is: a Cyrillic system's
// single bytes, the Japanese one's double bytes, UTF-8 holding everything; '?' for a character
// the page cannot hold.
TEST_F(Faults, RedirectedLineTakesTheSystemsCodePage) {
    const std::wstring name = L"Jos\x00E9-\x0418\x0432\x0430\x043D-\x4E2D\x6587-\xD83D\xDE00";
    write_file(tool, read_file(bin_path(L"constub_faults.exe")) +
                         shebang_payload("#!/usr/bin/env " + utf8(name),
                                         {{"__main__.py", "print(1)\n"}}));
    const struct {
        const char *faults;
        std::string shown;
    } cases[] = {
        {"GetACP1251", "Jos?-\xC8\xE2\xE0\xED-?\?-" EMOJI_IN_ANSI},
        {"GetACP932", "Jos?-\x84I\x84r\x84p\x84~-\x92\x86\x95\xB6-" EMOJI_IN_ANSI},
        {"GetACP65001", utf8(name)},
    };
    for (const auto &c : cases) {
        set_env(L"STUB_FAULTS", wide(c.faults).c_str());
        outcome result = run_stub(tool);
        EXPECT_EQ(result.exit_code, 1u) << c.faults;
        EXPECT_EQ(result.err,
                  console_failure("Unable to find executable in environment: /usr/bin/env " +
                                  c.shown))
            << c.faults;
    }
}

// Where the system refuses to create the child in the job (no room for the attribute list, an
// attribute it does not know, a creation that refuses the list), the child is created held and
// assigned before it runs, under either stub; a refused creation is not reported.
TEST_F(Faults, RefusedJobAttributeStillStartsTheChildInTheJob) {
    put_probe(dir + L"\\winprobe.exe", L"winprobe.exe");
    set_env(L"PROBE_EXIT", L"0x80000007");
    const struct {
        const char *faults;
        const wchar_t *stub;
        const char *line;
    } cases[] = {
        {"InitializeProcThreadAttributeList", L"constub_faults.exe", probe_line},
        {"UpdateProcThreadAttribute", L"constub_faults.exe", probe_line},
        {"CreateProcessWJobList", L"constub_faults.exe", probe_line},
        // Held through a slow return: it still runs only once it is in the job.
        {"CreateProcessWJobList,CreateProcessWSlow", L"constub_faults.exe", probe_line},
        // Held through a slow assignment: it is let run only after it.
        {"CreateProcessWJobList,AssignProcessToJobObjectSlow", L"constub_faults.exe", probe_line},
        {"CreateProcessWJobList,AssignProcessToJobObjectSlow", L"winstub_faults.exe",
         "#!<launcher_dir>\\winprobe.exe"},
        {"CreateProcessWJobList", L"winstub_faults.exe", "#!<launcher_dir>\\winprobe.exe"},
    };
    for (const auto &c : cases) {
        DeleteFileW(report.c_str());
        write_file(tool, read_file(bin_path(c.stub)) +
                             shebang_payload(c.line, {{"__main__.py", "print(1)\n"}}));
        set_env(L"STUB_FAULTS", wide(c.faults).c_str());
        outcome result = run_stub(tool, L"x");
        set_env(L"STUB_FAULTS", nullptr);
        EXPECT_EQ(result.exit_code, 0x80000007u) << c.faults << "\n" << result.err;
        std::map<std::string, std::string> seen = read_report(report);
        EXPECT_EQ(seen["in_job_at_start"], "1") << c.faults;
        EXPECT_NE(seen["command_line"].find(" \"" + utf8(tool) + "\" x"), std::string::npos)
            << c.faults;
    }
}

// In UTF-8 half a surrogate pair would show as U+FFFD: a command line shortened so that the
// system's reason fits the message's 1023 characters ends before a pair that the cut would split.
TEST_F(Faults, CutMessageEndsInNoHalfCharacter) {
    const std::string missing = "#!C:\\nothere\\python.exe";
    write_file(tool, read_file(bin_path(L"constub_faults.exe")) +
                         shebang_payload(missing, {{"__main__.py", "print(1)\n"}}));
    set_env(L"STUB_FAULTS", L"GetACP65001");
    const std::wstring head = L"Unable to create process using '";
    const std::wstring line = L"\"C:\\nothere\\python.exe\"  \"" + tool + L"\" ";
    const std::wstring reason = system_error_text(ERROR_FILE_NOT_FOUND);
    const size_t room = 1023 - head.size() - 3 - reason.size() - 3;  // for the line before "..."
    const std::wstring pair = L"\xD83D\xDE00";
    std::wstring pairs;
    for (int i = 0; i < 600; ++i)
        pairs += pair;
    // The first pair begins at the line's last place before "...", and one place earlier.
    for (size_t before : {room - 1, room - 2}) {
        const std::wstring tail = std::wstring(before - line.size(), L'z') + pairs;
        outcome result = run_stub(tool, tail);
        EXPECT_EQ(result.exit_code, 1u);
        const std::wstring shown = (line + tail).substr(0, before == room - 1 ? room - 1 : room);
        EXPECT_EQ(result.err, console_failure(utf8(head + shown + L"...': " + reason))) << before;
    }
}

// Waits until the pipe's write ends are all closed, reading what comes; false after timeout.
bool pipe_reaches_end(HANDLE read_end, DWORD timeout) {
    for (DWORD begin = GetTickCount(); GetTickCount() - begin < timeout; Sleep(20)) {
        DWORD available = 0;
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE;
        char chunk[512];
        DWORD n = 0;
        if (available)
            ReadFile(read_end, chunk, sizeof chunk, &n, nullptr);
    }
    return false;
}

// A stub ended from outside while the system is still returning from the child's creation (a
// CI runner's time-out, a parent's TerminateProcess): the child, already in the job, ends with
// it, and a parent reading the child's output through a pipe sees the pipe's end.
TEST_F(Faults, StubEndedWhileTheChildIsCreatedLeavesNoChild) {
    write_file(tool, read_file(bin_path(L"constub_faults.exe")) +
                         shebang_payload(probe_line, {{"__main__.py", "print(1)\n"}}));
    set_env(L"PROBE_SLEEP", L"60000");
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    set_env(L"STUB_FAULTS", L"CreateProcessWStall");
    launch how;
    how.command_line = L"\"" + tool + L"\"";
    how.out = write_end;
    PROCESS_INFORMATION stub = start(how);
    set_env(L"STUB_FAULTS", nullptr);
    CloseHandle(write_end);
    bool created = probe_appears(must_happen_wait);
    TerminateProcess(stub.hProcess, 9);
    WaitForSingleObject(stub.hProcess, must_happen_wait);
    CloseHandle(stub.hProcess);
    CloseHandle(stub.hThread);
    ASSERT_TRUE(created);
    EXPECT_TRUE(probes_end(must_happen_wait)) << "the child outlived its stub";
    EXPECT_TRUE(pipe_reaches_end(read_end, must_happen_wait)) << "the pipe stays open";
    CloseHandle(read_end);
}

// A console event while the system is still returning from the child's creation: the child has
// not run as the stub's stand-in yet. Ctrl+C and Ctrl+Break end the stub as they end a program
// without a handler; a close, logoff or shutdown leaves kill-on-close set. Either way the child
// ends with the stub. (Delivered through the control routine, the close events do not end the
// stub as the system's do: the test ends it.)
TEST_F(Faults, ConsoleEventWhileTheChildIsCreatedEndsItWithTheStub) {
    write_file(tool, read_file(bin_path(L"constub_faults.exe")) +
                         shebang_payload(probe_line, {{"__main__.py", "print(1)\n"}}));
    set_env(L"PROBE_SLEEP", L"60000");
    for (DWORD event : {0ul, 1ul, 2ul, 5ul, 6ul}) {
        DeleteFileW(report.c_str());
        set_env(L"STUB_FAULTS", L"CreateProcessWStall");
        launch how;
        how.command_line = L"\"" + tool + L"\"";
        PROCESS_INFORMATION stub = start(how);
        set_env(L"STUB_FAULTS", nullptr);
        ASSERT_TRUE(probe_appears(must_happen_wait)) << event;
        if (!send_console_event(stub.hProcess, event)) {
            TerminateProcess(stub.hProcess, 9);
            probes_end(must_happen_wait);
            GTEST_SKIP() << cannot_here() << "no control routine to deliver console events with";
        }
        bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
        bool ended = WaitForSingleObject(stub.hProcess, interrupt ? 15000 : 0) == WAIT_OBJECT_0;
        DWORD exit_code = 0;
        GetExitCodeProcess(stub.hProcess, &exit_code);
        TerminateProcess(stub.hProcess, 9);
        WaitForSingleObject(stub.hProcess, must_happen_wait);
        CloseHandle(stub.hProcess);
        CloseHandle(stub.hThread);
        EXPECT_EQ(ended, interrupt) << "event " << event;
        if (interrupt) {
            EXPECT_EQ(exit_code, static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) << "event " << event;
        }
        EXPECT_TRUE(probes_end(must_happen_wait)) << "event " << event << ": the child outlives";
    }
}

// ---- signed launchers ----

struct signed_case {
    const char *what;
    size_t comment;     // of the archive
    size_t padding;     // zero bytes between the archive and the table, as signing aligns it
    void (*spoil)(std::string &file, size_t table);  // the headers' fault, if any
    bool small_reads;   // whether the archive is found in front of the table
    bool planted = false;  // whether the table holds an end record's signature: refused
};

// A signed launcher is located in the window in front of its certificate table, without the
// large fallback window: with the fault build's failing malloc it still starts its child. A
// security directory entry that does not hold up leaves today's path: the fallback, whose failing
// malloc shows its message, and which without the fault finds the archive as before. (Headers
// that the system's loader reads as well, such as the directory count, the optional header's
// kind and the PE header's position, cannot be spoilt in a stub that is to start: the unit tests
// of the locator take those.)
TEST_F(Faults, SignedLauncherIsLocatedInFrontOfItsCertificateTable) {
    const std::string image = read_file(bin_path(L"constub_faults.exe"));
    const signed_case cases[] = {
        {"well-formed", 0, 0, nullptr, true},
        {"aligned as signing does", 0, 5, nullptr, true},
        // The record at the window's first byte; one byte further out it is not in the window.
        {"record at the window's start", 238, 0, nullptr, true},
        {"record before the window", 239, 0, nullptr, false},
        {"signature copy in the table", 0, 0,
         [](std::string &file, size_t table) {
             file.replace(table + 40, 22, std::string("PK\x05\x06", 4) + std::string(18, '\x7F'));
         },
         true, true},
        {"table one byte short of the end", 0, 0,
         [](std::string &file, size_t) {
             size_t at = data_directories(file) + 36;
             put_le32(file, at, get_le32(file, at) - 1);
         },
         false},
        {"table one byte past the end", 0, 0,
         [](std::string &file, size_t) {
             size_t at = data_directories(file) + 36;
             put_le32(file, at, get_le32(file, at) + 1);
         },
         false},
        {"table begins one byte later", 0, 0,
         [](std::string &file, size_t) {
             size_t at = data_directories(file) + 32;
             put_le32(file, at, get_le32(file, at) + 1);
         },
         false},
        // Offset and length that add up to the file's size only modulo 2^32.
        {"table offset past the file", 0, 0,
         [](std::string &file, size_t) {
             size_t at = data_directories(file) + 32;
             put_le32(file, at, static_cast<uint32_t>(file.size() + 16));
             put_le32(file, at + 4, 0u - 16u);
         },
         false},
        {"table from the file's first byte", 0, 0,
         [](std::string &file, size_t) {
             size_t at = data_directories(file) + 32;
             put_le32(file, at, 0);
             put_le32(file, at + 4, static_cast<uint32_t>(file.size()));
         },
         false, true},  // the whole file is the table, and the archive's record in it
    };
    for (const signed_case &c : cases) {
        std::string payload =
            std::string(probe_line) + "\r\n" +
            zip_stored({{"__main__.py", "print(1)\n"}}, std::string(c.comment, 'c')) +
            std::string(c.padding, '\0');
        std::string file = with_certificate_table(image + payload, 1480);
        if (c.spoil)
            c.spoil(file, image.size() + payload.size());
        write_file(tool, file);
        for (const char *faults : {"malloc", ""}) {
            DeleteFileW(report.c_str());
            set_env(L"STUB_FAULTS", wide(faults).c_str());
            outcome result = run_stub(tool);
            set_env(L"STUB_FAULTS", nullptr);
            const bool starts = *faults == '\0' || c.small_reads;
            const std::string label = std::string(c.what) + ", faults: " + faults;
            if (c.planted) {
                EXPECT_EQ(result.exit_code, 1u) << label;
                EXPECT_EQ(result.err, console_failure(planted_message)) << label;
            } else if (starts) {
                EXPECT_EQ(result.exit_code, 0u) << label << "\n" << result.err;
                EXPECT_EQ(read_report(report)["command_line"], probe_command_line("")) << label;
            } else {
                EXPECT_EQ(result.exit_code, 1u) << label;
                EXPECT_EQ(result.err,
                          console_failure("Unable to allocate memory to search for the archive"))
                    << label;
            }
        }
    }
}

TEST_F(Faults, WindowedStubShowsTheSameChecksInItsBox) {
    const std::string missing = "#!<launcher_dir>\\nothere.exe";
    const struct {
        const char *faults;
        std::string line;
        std::wstring text;  // empty: no box at all
        DWORD exit_code;
    } cases[] = {
        {"CreateJobObjectA", probe_line, L"Job creation failed", 1},
        {"QueryInformationJobObject", probe_line, L"Job information querying failed", 1},
        {"SetInformationJobObject#1", probe_line, L"Job information setting failed", 1},
        {"SetConsoleCtrlHandler", probe_line, L"control handler setting failed", 1},
        {"UpdateProcThreadAttribute,ResumeThread", probe_line, L"Failed to resume process", 1},
        {"GetExitCodeProcess", probe_line, L"Failed to get exit code of process", 1},
        {"calloc", probe_line, L"Expected to be able to allocate command line memory", 1},
        // The wide message: the number of the error when the system has no text for it.
        {"FormatMessageW", missing,
         L"Unable to create process using '\"" + dir + L"\\nothere.exe\"  \"" + tool +
             L"\" ': error 2",
         1},
        // Without the box services the stub ends silently. Where the system refuses the search
        // flag, the library is loaded without it.
        {"LoadLibraryExW", "", L"", 1},
        {"LoadLibraryExWFlags", "", L"Unable to find an appended archive.", 1},
        {"GetProcAddress", probe_line, L"", 1},
        // Failed copies of the standard handles are not the windowed stub's concern.
        {"DuplicateHandle", probe_line, L"", 0},
    };
    set_env(L"PROBE_SLEEP", L"1500");
    for (const auto &c : cases) {
        DeleteFileW(report.c_str());
        std::string payload =
            c.line.empty() ? "" : shebang_payload(c.line, {{"__main__.py", "print(1)\n"}});
        write_file(tool, read_file(bin_path(L"winstub_faults.exe")) + payload);
        set_env(L"STUB_FAULTS", wide(c.faults).c_str());
        windowed_options options;
        options.first_wait = c.text.empty() ? 5000 : must_happen_wait;
        windowed_run seen = run_windowed(tool, options);
        set_env(L"STUB_FAULTS", nullptr);
        EXPECT_EQ(!seen.boxes.empty(), !c.text.empty()) << c.faults;
        EXPECT_EQ(seen.boxes.empty() ? L"" : seen.boxes[0], c.text) << c.faults;
        EXPECT_EQ(seen.exit_code, c.exit_code) << c.faults;
        EXPECT_TRUE(probes_end(2000)) << c.faults << ": a child outlives the stub";
    }
}

// Where the user-interface library or one of the handshake's functions cannot be bound, the
// windowed stub skips the handshake and supervises as before. The utility functions take the
// first three lookups, so the ninth is the last of the handshake's six. A failed post leaves
// nothing on the queue to take: the stub must not wait for a message that never comes.
TEST_F(Faults, WindowedStubWithoutTheHandshakeStillSupervises) {
    put_probe(dir + L"\\winprobe.exe", L"winprobe.exe");
    std::string payload =
        shebang_payload("#!<launcher_dir>\\winprobe.exe", {{"__main__.py", "print(1)\n"}});
    write_file(tool, read_file(bin_path(L"winstub_faults.exe")) + payload);
    set_env(L"PROBE_BUSY", L"1500");
    set_env(L"PROBE_EXIT", L"0x80000005");
    for (const char *faults : {"LoadLibraryExW", "GetProcAddress#9", "PostMessageW"}) {
        DeleteFileW(report.c_str());
        set_env(L"STUB_FAULTS", wide(faults).c_str());
        outcome result = run_stub(tool);
        set_env(L"STUB_FAULTS", nullptr);
        EXPECT_EQ(result.exit_code, 0x80000005u) << faults;
        std::map<std::string, std::string> seen = read_report(report);
        EXPECT_EQ(seen["in_job_while_busy"], "1") << faults;
    }
}

// A standard handle whose copy failed (the windowed stub goes on without it) is not closed: its
// value may name a handle the stub still holds. The child inherits it as the stub received it.
TEST_F(Faults, StandardHandleWhoseCopyFailedStaysOpen) {
    write_file(tool, read_file(bin_path(L"winstub_faults.exe")) +
                         shebang_payload(probe_line, {{"__main__.py", "print(1)\n"}}));
    const struct {
        const char *faults;  // the copy of that slot fails
        int slot;
        const char *seen;    // the probe's report key of the slot
    } cases[] = {{"DuplicateHandle#1", 0, "stdin"}, {"DuplicateHandle#2", 1, "stdout"}};
    for (const auto &c : cases) {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        HANDLE read_end = nullptr, write_end = nullptr;
        ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 0));
        HANDLE passed = c.slot == 0 ? read_end : write_end;
        set_env(L"PROBE_HANDLE", std::to_wstring(reinterpret_cast<UINT_PTR>(passed)).c_str());
        set_env(L"STUB_FAULTS", wide(c.faults).c_str());
        launch how;
        how.command_line = L"\"" + tool + L"\"";
        how.std_handles = false;
        how.startup_flags = STARTF_USESTDHANDLES;
        how.std_fields[c.slot] = passed;
        DeleteFileW(report.c_str());
        outcome result = run(how);
        CloseHandle(read_end);
        CloseHandle(write_end);
        EXPECT_EQ(result.exit_code, 0u) << c.faults;
        std::map<std::string, std::string> seen = read_report(report);
        EXPECT_EQ(seen[c.seen], "none") << c.faults;
        EXPECT_EQ(seen["handle"], "pipe") << c.faults;
    }
}

// A PATH that grew between the stub's two reads of it (so that its copy did not fit) is not
// searched. Nothing can change it in between under test, so the hook reports the grown size
// (the copy itself holds the real value); without the fault the same PATH finds the program.
TEST_F(Faults, PathThatGrewBetweenItsReadsIsNotSearched) {
    put_probe(dir + L"\\bin\\pathprobe.com");
    const std::wstring saved_path = _wgetenv(L"PATH");
    set_env(L"PATH", (dir + L"\\bin;" + saved_path).c_str());
    write_file(tool, read_file(bin_path(L"constub_faults.exe")) +
                         shebang_payload("#!/usr/bin/env pathprobe.com",
                                         {{"__main__.py", "print(1)\n"}}));
    for (const char *faults : {"", "GetEnvironmentVariableWGrows"}) {
        DeleteFileW(report.c_str());
        set_env(L"STUB_FAULTS", wide(faults).c_str());
        outcome result = run_stub(tool);
        set_env(L"STUB_FAULTS", nullptr);
        if (!*faults) {
            EXPECT_EQ(result.exit_code, 0u) << result.err;
            EXPECT_EQ(read_report(report).count("pid"), 1u);
        } else {
            EXPECT_EQ(result.exit_code, 1u);
            EXPECT_EQ(result.err, console_failure("Unable to find executable in environment: "
                                                  "/usr/bin/env pathprobe.com"));
        }
    }
    set_env(L"PATH", saved_path.c_str());
}

}  // namespace

namespace {

// A stale value in a standard slot that names one of the stub's own handles (Wine clears such
// values when a process starts, so the hook stands in for the parent): the child must not get
// the stub's job through it, and ending the stub must still end the child.
TEST_F(Faults, StaleStandardHandleNeverHandsTheJobToTheChild) {
    write_file(tool, read_file(bin_path(L"constub_faults.exe")) +
                         shebang_payload(probe_line, {{"__main__.py", "print(1)\n"}}));
    set_env(L"STUB_FAULTS", L"GetStdHandleStale");
    set_env(L"PROBE_SLEEP", L"60000");
    launch how;
    how.command_line = L"\"" + tool + L"\"";
    PROCESS_INFORMATION stub = start(how);
    std::map<std::string, std::string> seen = wait_report(report, stub.hProcess);
    TerminateProcess(stub.hProcess, 9);
    WaitForSingleObject(stub.hProcess, must_happen_wait);
    CloseHandle(stub.hProcess);
    CloseHandle(stub.hThread);
    ASSERT_EQ(seen["ready"], "1");
    EXPECT_EQ(seen["stdin"], "none");
    EXPECT_EQ(seen["stdout"], "none");
    EXPECT_EQ(seen["stderr"], "none");
    EXPECT_TRUE(probes_end(must_happen_wait)) << "the child outlived its stub";
}

// A stale value in a slot, the others passed files: the stale value names the slot that the
// stub's next handle takes, the copy of an earlier slot. It reaches the child as none, and the
// other slots reach it intact: no copy is handed on in a second slot, stripped or closed.
TEST_F(Faults, StaleValueInAnySlotNamesNoCopyOfTheStubs) {
    write_file(tool, read_file(bin_path(L"constub_faults.exe")) +
                         shebang_payload(probe_line, {{"__main__.py", "print(1)\n"}}));
    const struct {
        const char *faults;
        const char *stdin_seen, *stdout_seen, *stderr_seen;
    } cases[] = {
        {"GetStdHandleStale#1", "none", "disk,written", "disk,written"},
        {"GetStdHandleStale#2", "disk", "none", "disk,written"},
        {"GetStdHandleStale#3", "disk", "disk,written", "none"},
        // No input copy: the output copy takes the slot that the stale error value names.
        {"GetStdHandleStale#1,GetStdHandleStale#3", "none", "disk,written", "none"},
    };
    for (const auto &c : cases) {
        DeleteFileW(report.c_str());
        set_env(L"STUB_FAULTS", wide(c.faults).c_str());
        outcome result = run_stub(tool);
        set_env(L"STUB_FAULTS", nullptr);
        EXPECT_EQ(result.exit_code, 0u) << c.faults << "\n" << result.err;
        std::map<std::string, std::string> seen = read_report(report);
        EXPECT_EQ(seen["stdin"], c.stdin_seen) << c.faults;
        EXPECT_EQ(seen["stdout"], c.stdout_seen) << c.faults;
        EXPECT_EQ(seen["stderr"], c.stderr_seen) << c.faults;
        EXPECT_EQ(result.out, std::string(c.stdout_seen) == "none" ? "" : "probe stdout\n")
            << c.faults;
    }
}

}  // namespace

namespace {

// The formats of the stub's fatal checks, read from the launcher's sources by the build.
const char *const catalogue[] = {
#include "fatal_catalogue.inc"
};

// Whether text is what format gives with some text in place of each "%ls".
bool fits_format(const std::string &text, const std::string &format) {
    size_t at = 0, from = 0;
    for (size_t conversion; (conversion = format.find("%ls", from)) != std::string::npos;
         from = conversion + 3) {
        std::string part = format.substr(from, conversion - from);
        if (from == 0 ? text.compare(0, part.size(), part) != 0
                      : (at = text.find(part, at)) == std::string::npos)
            return false;
        at += part.size();
    }
    std::string last = format.substr(from);
    if (from == 0)
        return text == last;
    return text.size() >= at + last.size() &&
           text.compare(text.size() - last.size(), last.size(), last) == 0;
}

bool in_catalogue(const std::string &text) {
    for (const char *format : catalogue) {
        if (fits_format(text, format))
            return true;
    }
    return false;
}

// What a run of the fault build logged (stub_hooks.h): the calls it failed, and how often it
// reached each hooked call.
struct fault_log {
    std::vector<std::string> failed;
    std::map<std::string, unsigned> calls;
    bool complete = false;  // the process ended through its exit hook, with its counts
    bool table_full = false;
};

fault_log read_fault_log(const std::wstring &path) {
    fault_log log;
    std::string text = read_file(path);
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.rfind("fails ", 0) == 0) {
            log.failed.push_back(line.substr(6));
        } else if (line == "calls table full") {
            log.table_full = true;
        } else if (line.rfind("calls ", 0) == 0) {
            size_t blank = line.rfind(' ');
            log.calls[line.substr(6, blank - 6)] = std::stoul(line.substr(blank + 1));
            log.complete = true;
        }
    }
    return log;
}

const DWORD child_exit_code = 42;

// The tally of one payload's sweep.
struct sweep_figures {
    unsigned names = 0, uses = 0, runs = 0, child = 0, message = 0, silent = 0;
};

// The probes that run from folder (a run's own), by their image's path.
unsigned running_probes_in(const std::wstring &folder) {
    unsigned count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, probe_name) != 0)
            continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;  // it has ended
        wchar_t image[MAX_PATH * 2] = {};
        DWORD size = MAX_PATH * 2;
        std::wstring expected = folder + L"\\" + probe_name;
        if (QueryFullProcessImageNameW(process, 0, image, &size) &&
            _wcsicmp(image, expected.c_str()) == 0 && WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
            ++count;
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return count;
}

// Whether no probe of folder runs any more, or none is left after timeout.
bool probes_end_in(const std::wstring &folder, DWORD timeout) {
    DWORD begin = GetTickCount();
    while (running_probes_in(folder) && GetTickCount() - begin < timeout)
        Sleep(50);
    return running_probes_in(folder) == 0;
}

// Without a test assertion: the sweep's runs write their files from threads of their own. The
// handle is not inheritable, so that no stub that another thread starts meanwhile holds the file.
bool put_file(const std::wstring &path, const std::string &data) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool whole = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                 written == data.size();
    return CloseHandle(file) && whole;
}

// Held from the making of a run's inheritable handles to their closing after its creation, so
// that each stub inherits its own standard handles and no other run's.
CRITICAL_SECTION creation_lock;
const bool creation_lock_made = (InitializeCriticalSection(&creation_lock), true);

// Like the allocation-failure tests of careful C libraries: each hooked call of the fault build
// fails at its k-th use for k = 1, 2, ... as long as the run reaches a k-th use (the unfaulted
// run's count, each failure confirmed by the stub's log), one failure a run; calls that only a
// failure makes reachable are swept in turn with that failure in place. Every run ends either
// as the unfaulted run does, with the child's report (the call was not needed), or with exit
// code 1 and exactly one message of the catalogue (one box for the windowed stub, which ends
// silently only where the failed call is one of the box's own binding); never in a crash, a
// hang, a second message, or a child left running.
//
// The runs are independent, so they go several at a time (sweep_jobs), each in a folder of its
// own with its own probe, report, log and environment block, its boxes found by its process id;
// the outcomes are judged afterwards in the order of one run after another.
class EveryCallFails : public Faults {
protected:
    std::wstring path_rest;  // PATH as the test program found it

    void SetUp() override {
        Faults::SetUp();
        const wchar_t *path = _wgetenv(L"PATH");
        path_rest = path ? path : L"";
        set_env(L"PROBE_EXIT", std::to_wstring(child_exit_code).c_str());
        set_env(L"PROBE_SLEEP", L"1500");  // a child left running would still run when counted
        set_env(L"PATHEXT", L".COM;.EXE");
    }

    struct run_result {
        fault_log log;
        std::string kind;     // "child", "message", "silent"; empty: no outcome of these
        std::string detail;   // the message, or what was wrong
        std::string command_line;  // the run's folder in it as "<run folder>"
    };

    // One payload of the sweep: the stub's bytes and what its runs have shown.
    struct base {
        std::string faults;  // failures in place: none, or one that made more calls reachable
        std::map<std::string, unsigned> calls;
        std::vector<std::string> names;  // to sweep under it
    };
    struct payload_sweep {
        bool windowed;
        std::string label, file;
        run_result unfaulted;
        std::vector<base> bases;
        std::map<std::string, bool> swept;
        sweep_figures figures;
    };
    // A run to make: which payload, with what failed.
    struct run_item {
        size_t payload;
        std::string faults, failed_name;
        run_result result;
    };
    struct slot {
        std::wstring dir;
        size_t payload = SIZE_MAX;  // whose stub tool.exe holds
    };
    // One run in the slot's folder with the faults given; the outcome judged as above. It makes
    // no test assertion: several run at a time.
    run_result run_in(slot &at, const payload_sweep &p, size_t payload, const std::string &faults,
                      const char *failed_name) {
        run_result r;
        const std::wstring tool_path = at.dir + L"\\tool.exe", report_path = at.dir + L"\\report.txt",
                           log_path = at.dir + L"\\faults.log";
        if (at.payload != payload) {
            if (!put_file(tool_path, p.file)) {
                r.detail = "cannot write " + utf8(tool_path);
                return r;
            }
            at.payload = payload;
        }
        DeleteFileW(report_path.c_str());
        DeleteFileW(log_path.c_str());
        const std::wstring search = at.dir + L";" + path_rest, wide_faults = wide(faults);
        const std::wstring environment = environment_with(
            {{L"PROBE_REPORT", report_path.c_str()},
             {L"STUB_FAULTS_LOG", log_path.c_str()},
             {L"PATH", search.c_str()},
             {L"STUB_FAULTS", faults.empty() ? nullptr : wide_faults.c_str()}});
        DWORD exit_code = 0;
        std::vector<std::string> messages;
        std::string rest;  // standard error beyond the messages
        bool started = true, ended = true;
        DWORD start_error = 0;
        if (p.windowed) {
            // A run whose child Wine refused to create says nothing of the stub: it is repeated.
            retry_wine_refusals([&] {
                messages.clear();
                DeleteFileW(report_path.c_str());
                DeleteFileW(log_path.c_str());
                PROCESS_INFORMATION pi = start_in(at.dir, L"\"" + tool_path + L"\" ", environment);
                started = pi.hProcess != nullptr;
                if (!started) {
                    start_error = GetLastError();
                    return false;
                }
                windowed_options options;
                options.most = 3;
                windowed_run seen = watch_windowed(pi, options);
                exit_code = seen.exit_code;
                ended = !seen.hung;
                for (const std::wstring &box : seen.boxes)
                    messages.push_back(utf8(box));
                return messages.size() == 1 && child_creation_refused(exit_code, messages[0]);
            });
        } else {
            retry_wine_refusals([&] {
                DeleteFileW(report_path.c_str());
                DeleteFileW(log_path.c_str());
                PROCESS_INFORMATION pi = start_in(at.dir, L"\"" + tool_path + L"\" ", environment);
                started = pi.hProcess != nullptr;
                if (!started) {
                    start_error = GetLastError();
                    return false;
                }
                ended = WaitForSingleObject(pi.hProcess, must_happen_wait) == WAIT_OBJECT_0;
                if (!ended) {
                    TerminateProcess(pi.hProcess, 255);
                    WaitForSingleObject(pi.hProcess, 5000);
                }
                GetExitCodeProcess(pi.hProcess, &exit_code);
                CloseHandle(pi.hProcess);
                CloseHandle(pi.hThread);
                rest = read_file(at.dir + L"\\run.err");
                return child_creation_refused(exit_code, rest);
            });
            if (rest.rfind("Started.\r\n", 0) == 0)
                rest.erase(0, 10);
            size_t child_line = rest.find("probe stderr\n");
            if (child_line != std::string::npos)
                rest.erase(child_line, 13);
            // One message is the prefix, the message (a system text in it may hold line ends)
            // and a line end; a second one would begin with the prefix again.
            const std::string prefix = "Fatal error in launcher: ";
            for (size_t at = rest.find(prefix); at != std::string::npos;) {
                size_t next = rest.find(prefix, at + prefix.size());
                size_t end = next == std::string::npos ? rest.size() : next;
                std::string message = rest.substr(at + prefix.size(), end - at - prefix.size());
                if (message.size() < 2 || message.compare(message.size() - 2, 2, "\r\n") != 0)
                    break;  // not a whole line: left in rest
                message.erase(message.size() - 2);
                messages.push_back(message);
                rest.erase(at, end - at);
                at = rest.find(prefix, at);
            }
        }
        r.log = read_fault_log(log_path);
        std::map<std::string, std::string> seen = read_report(report_path);
        r.command_line = seen["command_line"];
        const std::string folder = utf8(at.dir);
        for (size_t found; (found = r.command_line.find(folder)) != std::string::npos;)
            r.command_line.replace(found, folder.size(), "<run folder>");
        bool left_running = !probes_end_in(at.dir, 1000);
        if (!started) {
            r.detail = "the stub could not be started: error " + std::to_string(start_error);
        } else if (!ended) {
            r.detail = "the stub did not end within " + std::to_string(must_happen_wait) + " ms";
        } else if (left_running) {
            r.detail = "a child outlives the stub";
        } else if (!rest.empty()) {
            r.detail = "standard error holds more: " + rest;
        } else if (messages.empty() && exit_code == child_exit_code && seen.count("pid")) {
            r.kind = "child";
        } else if (messages.size() == 1 && exit_code == 1) {
            r.kind = in_catalogue(messages[0]) ? "message" : "";
            r.detail = messages[0];
            if (r.kind.empty())
                r.detail = "a message outside the catalogue: " + messages[0];
        } else if (messages.empty() && exit_code == 1 && p.windowed && failed_name &&
                   (strcmp(failed_name, "LoadLibraryExW") == 0 ||
                    strcmp(failed_name, "GetProcAddress") == 0)) {
            r.kind = "silent";
        } else {
            r.detail = "exit code " + std::to_string(exit_code) + ", " +
                       std::to_string(messages.size()) + " messages" +
                       (messages.empty() ? "" : ", the first: " + messages[0]);
        }
        return r;
    }

    // The stub started in folder with files there for its standard handles, as run gives them.
    static PROCESS_INFORMATION start_in(const std::wstring &folder, const std::wstring &command_line,
                                        const std::wstring &environment) {
        PROCESS_INFORMATION pi = {};
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        if (!put_file(folder + L"\\run.in", "")) {
            SetLastError(ERROR_OPEN_FAILED);
            return pi;
        }
        EnterCriticalSection(&creation_lock);
        HANDLE in = CreateFileW((folder + L"\\run.in").c_str(), GENERIC_READ, share, &sa,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE out = CreateFileW((folder + L"\\run.out").c_str(), GENERIC_WRITE, share, &sa,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE err = CreateFileW((folder + L"\\run.err").c_str(), GENERIC_WRITE, share, &sa,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = err;
        DWORD error = GetLastError();  // of a file for a standard handle that was refused
        if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
            !create_process(command_line, TRUE, 0, &si, &pi, nullptr, environment.c_str())) {
            error = GetLastError();
            pi = PROCESS_INFORMATION();
        }
        for (HANDLE handle : {in, out, err}) {
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
        }
        LeaveCriticalSection(&creation_lock);
        SetLastError(error);
        return pi;
    }

    struct runner {
        EveryCallFails *test;
        std::vector<payload_sweep> *payloads;
        std::vector<run_item> *items;
        slot *mine;
        volatile LONG *next;
    };

    // A thread's loop: it claims the next item until none is left, and runs it in its own slot.
    static DWORD WINAPI run_items(void *raw) {
        runner *r = static_cast<runner *>(raw);
        for (LONG i; (i = InterlockedIncrement(r->next) - 1) < static_cast<LONG>(r->items->size());) {
            run_item &item = (*r->items)[static_cast<size_t>(i)];
            item.result = r->test->run_in(*r->mine, (*r->payloads)[item.payload], item.payload,
                                          item.faults,
                                          item.failed_name.empty() ? nullptr
                                                                   : item.failed_name.c_str());
        }
        return 0;
    }

    // Makes every run of items, one thread for each slot, and waits for them all.
    void run_all(std::vector<payload_sweep> &payloads, std::vector<run_item> &items,
                 std::vector<slot> &slots) {
        volatile LONG next = 0;
        std::vector<runner> runners(slots.size());
        std::vector<HANDLE> threads;
        for (size_t t = 0; t < slots.size(); ++t) {
            runners[t] = {this, &payloads, &items, &slots[t], &next};
            HANDLE thread = CreateThread(nullptr, 0, run_items, &runners[t], 0, nullptr);
            ASSERT_NE(thread, nullptr) << "no thread for the sweep: " << GetLastError();
            threads.push_back(thread);
        }
        for (HANDLE thread : threads) {
            WaitForSingleObject(thread, INFINITE);  // each run is bounded by must_happen_wait
            CloseHandle(thread);
        }
    }

    // The runs of base b of a payload: each name's k-th use failed, with the base's faults.
    static void add_items(std::vector<run_item> &items, const payload_sweep &p, size_t payload,
                          size_t b) {
        const base &under = p.bases[b];
        for (const std::string &name : under.names) {
            for (unsigned k = 1; k <= under.calls.at(name); ++k) {
                std::string entry = name + "#" + std::to_string(k);
                items.push_back({payload, under.faults.empty() ? entry : under.faults + "," + entry,
                                 name, {}});
            }
        }
    }

    // Judges the runs of base b of a payload, in their order; under the first base, a failure
    // that reaches calls no run has swept yet makes a base of its own.
    static void judge(payload_sweep &p, size_t b, const std::vector<run_item> &items, size_t &at) {
        const base under = p.bases[b];
        for (const std::string &name : under.names) {
            p.swept[name] = true;
            for (unsigned k = 1; k <= under.calls.at(name); ++k) {
                const run_item &item = items[at++];
                const run_result &r = item.result;
                std::string entry = name + "#" + std::to_string(k);
                ++p.figures.runs;
                ++p.figures.uses;
                std::string what = p.label + ", " + item.faults;
                EXPECT_TRUE(r.log.complete) << what << ": no counts (a crash?)";
                EXPECT_NE(std::find(r.log.failed.begin(), r.log.failed.end(), entry),
                          r.log.failed.end())
                    << what << ": the run did not reach that use";
                EXPECT_NE(r.kind, "") << what << ": " << r.detail;
                if (r.kind == "child") {
                    ++p.figures.child;
                    EXPECT_EQ(r.command_line, p.unfaulted.command_line) << what;
                }
                p.figures.message += r.kind == "message";
                p.figures.silent += r.kind == "silent";
                // Calls that only this failure reaches get a sweep of their own with it.
                std::vector<std::string> reached;
                for (const auto &call : r.log.calls) {
                    if (!p.bases[0].calls.count(call.first) && !p.swept.count(call.first))
                        reached.push_back(call.first);
                }
                if (!reached.empty() && b == 0) {
                    for (const std::string &more : reached)
                        p.swept[more] = true;
                    p.bases.push_back({item.faults, r.log.calls, reached});
                }
            }
        }
    }

    // Sweeps every hooked call of each payload; returns their tallies.
    void sweep(std::vector<payload_sweep> &payloads) {
        unsigned jobs = 8;  // runs side by side: they wait (the child, the box), they do not work
        if (const wchar_t *named = _wgetenv(L"STUB_SWEEP_JOBS"))
            jobs = std::max(1ul, wcstoul(named, nullptr, 10));
        std::vector<slot> slots(jobs);
        for (size_t t = 0; t < slots.size(); ++t) {
            slots[t].dir = dir + L"\\run" + std::to_wstring(t);
            put_probe(slots[t].dir + L"\\" + probe_name);
        }
        // First the unfaulted runs, whose counts name the runs to make; then every use under the
        // first base of each; then the bases those found.
        std::vector<run_item> items;
        for (size_t i = 0; i < payloads.size(); ++i)
            items.push_back({i, "", "", {}});
        run_all(payloads, items, slots);
        for (size_t i = 0; i < payloads.size(); ++i) {
            payload_sweep &p = payloads[i];
            p.unfaulted = items[i].result;
            EXPECT_TRUE(p.unfaulted.log.complete) << p.label << ": the fault build wrote no counts";
            EXPECT_FALSE(p.unfaulted.log.table_full) << p.label << ": stub_hooks.h's table is too small";
            EXPECT_NE(p.unfaulted.kind, "") << p.label << ", no fault: " << p.unfaulted.detail;
            ++p.figures.runs;
            p.bases = {{"", p.unfaulted.log.calls, {}}};
            for (const auto &call : p.unfaulted.log.calls)
                p.bases[0].names.push_back(call.first);
        }
        items.clear();
        for (size_t i = 0; i < payloads.size(); ++i)
            add_items(items, payloads[i], i, 0);
        run_all(payloads, items, slots);
        size_t at = 0;
        for (payload_sweep &p : payloads)
            judge(p, 0, items, at);
        items.clear();
        for (size_t i = 0; i < payloads.size(); ++i) {
            for (size_t b = 1; b < payloads[i].bases.size(); ++b)
                add_items(items, payloads[i], i, b);
        }
        run_all(payloads, items, slots);
        at = 0;
        for (payload_sweep &p : payloads) {
            for (size_t b = 1; b < p.bases.size(); ++b)
                judge(p, b, items, at);
        }
        for (payload_sweep &p : payloads) {
            p.figures.names = static_cast<unsigned>(p.swept.size());
            std::string uses;
            for (const base &b : p.bases) {
                for (const std::string &name : b.names)
                    uses += " " + name + (b.faults.empty() ? "" : " (after " + b.faults + ")") +
                            " " + std::to_string(b.calls.at(name));
            }
            printf("uses of each hooked call, %s:%s\n", p.label.c_str(), uses.c_str());
            printf("every call fails in turn, %s: %u hooked calls, %u uses, %u runs: %u child "
                   "reports, %u messages%s\n",
                   p.label.c_str(), p.figures.names, p.figures.uses, p.figures.runs,
                   p.figures.child, p.figures.message,
                   p.windowed ? (", " + std::to_string(p.figures.silent) + " silent (no box service)")
                                    .c_str()
                              : "");
        }
        printf("%zu runs at a time\n", slots.size());
        fflush(stdout);
    }
};

TEST_F(EveryCallFails, EndsInTheChildOrOneMessageOfTheCatalogue) {
    for (const char *format : catalogue) {
        std::string rest = format;
        for (size_t at; (at = rest.find("%ls")) != std::string::npos;)
            rest.erase(at, 3);
        EXPECT_EQ(rest.find('%'), std::string::npos)
            << format << ": a conversion that the sweep cannot match";
    }
    EXPECT_TRUE(in_catalogue("Job creation failed"));
    EXPECT_TRUE(in_catalogue("Unable to create process using '\"x.exe\"  \"t.exe\" ': error 2"));
    EXPECT_FALSE(in_catalogue("Job creation failed."));
    EXPECT_FALSE(in_catalogue("Unable to create process using 'x'"));
    EXPECT_FALSE(in_catalogue(""));
    const std::string long_comment(300, 'c');  // the fallback window and its allocation
    const struct {
        bool windowed;
        std::string line, comment, label;
    } payloads[] = {
        {false, probe_line, long_comment, "constub, <launcher_dir> line, long comment"},
        {false, "#!/usr/bin/env faultprobe", "", "constub, /usr/bin/env line"},
        {false, "#!<launcher_dir>\\nothere.exe", "", "constub, missing interpreter"},
        {true, probe_line, long_comment, "winstub, <launcher_dir> line, long comment"},
        {true, "#!<launcher_dir>\\nothere.exe", "", "winstub, missing interpreter"},
    };
    std::vector<payload_sweep> sweeps;
    for (const auto &p : payloads) {
        std::string payload = p.line + "\r\n" + zip_stored({{"__main__.py", "print(1)\n"}}, p.comment);
        sweeps.push_back({p.windowed, p.label,
                          read_file(bin_path(p.windowed ? L"winstub_faults.exe"
                                                        : L"constub_faults.exe")) + payload,
                          {}, {}, {}, {}});
    }
    sweep(sweeps);
    sweep_figures all;
    for (const payload_sweep &p : sweeps) {
        const sweep_figures &f = p.figures;
        all.uses += f.uses;
        all.runs += f.runs;
        all.child += f.child;
        all.message += f.message;
        all.silent += f.silent;
    }
    printf("every call fails in turn, in all: %u runs (%u with a failed call, %zu without): %u "
           "child reports, %u messages, %u silent\n",
           all.runs, all.uses, std::size(payloads), all.child, all.message, all.silent);
}

}  // namespace
