// The checks that no payload can reach: the test variants of the stubs fail the system call that
// STUB_FAULTS names (tests/stub_hooks.h), and the stub must end with that check's message alone.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

#include <tlhelp32.h>

namespace {

// The probe under a name of its own, so that a copy left running can be counted.
const wchar_t probe_name[] = L"faultprobe.exe";
const char probe_line[] = "#!<launcher_dir>\\faultprobe.exe";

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

class Faults : public testing::Test {
protected:
    std::wstring dir, report, tool;

    void SetUp() override {
        dir = test_dir();
        report = dir + L"\\report.txt";
        tool = dir + L"\\tool.exe";
        reset_probe_environment(report);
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
        // The child was created held and never ran: none was started.
        {"ResumeThread", probe_line, "Failed to resume process", false},
        // Outside a job (one that allows no nesting refuses it) only the stub can end the child.
        {"AssignProcessToJobObject,ResumeThread", probe_line, "Failed to resume process", false},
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
    set_env(L"STUB_FAULTS", L"AssignProcessToJobObject");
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

// ---- signed launchers ----

struct signed_case {
    const char *what;
    size_t comment;     // of the archive
    size_t padding;     // zero bytes between the archive and the table, as signing aligns it
    void (*spoil)(std::string &file, size_t table);  // the headers' fault, if any
    bool small_reads;   // whether the archive is found in front of the table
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
         true},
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
         false},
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
            if (starts) {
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

struct windowed_seen {
    bool shown = false;
    std::wstring text;
    DWORD exit_code = 0;
};

// Starts the windowed stub and closes its box, if one comes, by its OK button.
windowed_seen run_windowed(const std::wstring &stub, DWORD box_wait) {
    windowed_seen seen;
    launch how;
    how.command_line = L"\"" + stub + L"\"";
    PROCESS_INFORMATION pi = start(how);
    HWND box = wait_window(L"Fatal Error in Launcher", box_wait, pi.hProcess);
    if (box) {
        seen.shown = true;
        seen.text = box_text(box);
        PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    }
    if (WaitForSingleObject(pi.hProcess, must_happen_wait) == WAIT_TIMEOUT) {
        ADD_FAILURE() << "the windowed stub did not end";
        TerminateProcess(pi.hProcess, 255);
    }
    GetExitCodeProcess(pi.hProcess, &seen.exit_code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return seen;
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
        {"ResumeThread", probe_line, L"Failed to resume process", 1},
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
        windowed_seen seen = run_windowed(tool, c.text.empty() ? 5000 : must_happen_wait);
        set_env(L"STUB_FAULTS", nullptr);
        EXPECT_EQ(seen.shown, !c.text.empty()) << c.faults;
        EXPECT_EQ(seen.text, c.text) << c.faults;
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
    EXPECT_TRUE(probes_end(must_happen_wait)) << "the child outlived its stub";
}

}  // namespace
