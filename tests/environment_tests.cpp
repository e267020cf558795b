// The stubs in odd environments and under odd parents: limits of the command line, the search
// path and the file, each case a row.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "probe_folder.h"

namespace {

const char probe_line[] = "#!<launcher_dir>\\probe.exe";

class Environment : public ProbeFolder {
protected:
    void SetUp() override {
        ProbeFolder::SetUp();
        put_probe(dir + L"\\probe.exe");
        saved_path = _wgetenv(L"PATH");
    }
    void TearDown() override {
        set_env(L"PATH", saved_path.c_str());
        set_env(L"PATHEXT", L".COM;.EXE;.BAT;.CMD");
    }
    std::wstring saved_path;

    std::wstring stub_for_line(const std::string &line) {
        return make_stub(tool, sample_payload(line));
    }
    std::wstring stub_for_probe() { return stub_for_line(probe_line); }

    std::wstring probe_command_line(const std::wstring &executable, const std::wstring &tail) {
        return L"\"" + executable + L"\"  \"" + tool + L"\" " + tail;
    }
};

// The child's command line is at most 32,767 characters with its terminator: one character
// under that reaches the child whole; past it, the system's refusal is the message.
TEST_F(Environment, TailNearTheCommandLineLimit) {
    stub_for_probe();
    const std::wstring probe = dir + L"\\probe.exe";
    const size_t fixed = probe_command_line(probe, L"").size();
    std::string wine_cut;
    for (size_t child_length : {size_t{32766}, size_t{32767}, size_t{32800}}) {
        std::wstring tail(child_length - fixed, L't');
        tail[0] = L'"';
        tail[tail.size() / 2] = L' ';
        const std::wstring expected = probe_command_line(probe, tail);
        ASSERT_EQ(expected.size(), child_length);
        std::wstring error;
        const bool starts = system_starts(expected, error);
        DeleteFileW(report.c_str());
        outcome result = run_stub(tool, tail);
        std::wstring seen = wide(read_report(report)["command_line"]);
        if (starts && child_length > 32766) {
            // Windows refuses such a command line; Wine starts the program with it cut.
            EXPECT_EQ(result.exit_code, 0u) << child_length;
            EXPECT_EQ(seen, expected.substr(0, seen.size())) << child_length;
            wine_cut += " " + std::to_string(child_length);
        } else if (starts) {
            EXPECT_EQ(result.exit_code, 0u) << child_length;
            EXPECT_EQ(seen, expected) << child_length << ": " << seen.size();
        } else {
            EXPECT_EQ(result.exit_code, 1u) << child_length;
            std::string message = "Unable to create process using '" + utf8(expected) + "': " +
                                  utf8(error);
            EXPECT_EQ(result.err, console_failure(message.substr(0, 1023))) << child_length;
        }
    }
    if (!wine_cut.empty())
        GTEST_SKIP() << cannot_here() << "command lines of" << wine_cut
                     << " characters start cut to 32,766 here instead of being refused";
}

struct search_case {
    const char *name;
    std::wstring path;     // prepended to the search path
    std::wstring pathext;
    std::wstring found;    // where the stub must find the interpreter; empty: nowhere
};

TEST_F(Environment, SearchPathOddities) {
    put_probe(dir + L"\\bin\\envprobe.exe");
    std::wstring many;  // several kilobytes of extensions that match nothing
    for (int i = 0; i < 600; ++i)
        many += L".x" + std::to_wstring(i) + L";";
    // A folder whose path is longer than the search result's 1023 characters.
    std::wstring deep = dir + L"\\deep";
    while (deep.size() < 1100)
        deep += L"\\" + std::wstring(60, L'd');
    make_dirs(L"\\\\?\\" + deep);
    const bool deep_copied =
        CopyFileW(bin_path(L"probe.exe").c_str(), (L"\\\\?\\" + deep + L"\\longprobe.exe").c_str(),
                  FALSE) != 0;
    ASSERT_TRUE(deep_copied);
    const search_case cases[] = {
        {"envprobe", dir + L"\\bin", many + L".EXE", dir + L"\\bin\\envprobe.exe"},
        {"envprobe", dir + L"\\bin", many, L""},
        {"envprobe", L"C:\\no\\such\\folder;" + dir + L"\\nor\\this;" + dir + L"\\bin", L".EXE",
         dir + L"\\bin\\envprobe.exe"},
        // A path that does not fit the result is not taken for one.
        {"longprobe", deep, L".EXE", L""},
    };
    for (const search_case &c : cases) {
        set_env(L"PATH", (c.path + L";" + saved_path).c_str());
        set_env(L"PATHEXT", c.pathext.c_str());
        DeleteFileW(report.c_str());
        outcome result = run_stub(stub_for_line(std::string("#!/usr/bin/env ") + c.name), L"x");
        if (c.found.empty()) {
            EXPECT_EQ(result.exit_code, 1u) << c.name;
            EXPECT_EQ(result.err, console_failure(std::string("Unable to find executable in "
                                                              "environment: /usr/bin/env ") +
                                                  c.name))
                << c.name << " " << utf8(c.pathext.substr(0, 40));
        } else {
            EXPECT_EQ(result.exit_code, 0u) << c.name << "\n" << result.err;
            EXPECT_EQ(wide(read_report(report)["command_line"]),
                      probe_command_line(c.found, L"x"));
        }
    }
}

// A parent may pass one handle in several standard slots: each copy is made before any of the
// stub's own handles is closed, none is closed twice, and standard error stays open.
TEST_F(Environment, OneHandleInSeveralStandardSlots) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    const std::wstring shared = dir + L"\\shared.txt", other = dir + L"\\other.txt";
    HANDLE one = CreateFileW(shared.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE two = CreateFileW(other.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             0, nullptr);
    ASSERT_NE(one, INVALID_HANDLE_VALUE);
    ASSERT_NE(two, INVALID_HANDLE_VALUE);
    // The files the child holds besides its standard handles: a handle of the stub's that the
    // child inherits beside its copy shows here, against the probe started directly.
    set_env(L"PROBE_HANDLES", L"1");
    const struct {
        const char *name;
        HANDLE in, out, err;
    } cases[] = {
        {"input and error", one, two, one},
        {"all three", one, one, one},
        {"input and output", one, one, two},
        {"output and error", two, one, one},
    };
    for (const auto &c : cases) {
        launch how;
        how.command_line = L"\"" + dir + L"\\probe.exe\"";
        how.std_handles = false;
        how.startup_flags = STARTF_USESTDHANDLES;
        how.std_fields[0] = c.in;
        how.std_fields[1] = c.out;
        how.std_fields[2] = c.err;
        DeleteFileW(report.c_str());
        run(how);
        std::map<std::string, std::string> direct = read_report(report);
        ASSERT_NE(direct["other_files"].find("report.txt;"), std::string::npos) << c.name;
        for (const wchar_t *stub : {L"constub.exe", L"winstub.exe"}) {
            how.command_line = L"\"" + make_stub(tool, sample_payload(probe_line), stub) + L"\"";
            DeleteFileW(report.c_str());
            outcome result = run(how);
            EXPECT_EQ(result.exit_code, 0u) << c.name << " " << utf8(stub);
            std::map<std::string, std::string> seen = read_report(report);
            EXPECT_EQ(seen["stdout"], "disk,written") << c.name << " " << utf8(stub);
            EXPECT_EQ(seen["stderr"], "disk,written") << c.name << " " << utf8(stub);
            EXPECT_EQ(seen["other_files"], direct["other_files"]) << c.name << " " << utf8(stub);
        }
    }
    // A failure after the copies still reaches standard error when that is standard input or
    // output too.
    stub_for_line("#!<launcher_dir>\\nothere.exe");
    for (HANDLE out : {two, one}) {
        SetFilePointer(one, 0, nullptr, FILE_BEGIN);
        SetEndOfFile(one);
        launch how;
        how.command_line = L"\"" + tool + L"\"";
        how.std_handles = false;
        how.startup_flags = STARTF_USESTDHANDLES;
        how.std_fields[0] = how.std_fields[2] = one;
        how.std_fields[1] = out;
        EXPECT_EQ(run(how).exit_code, 1u);
        EXPECT_NE(read_file(shared).find("Fatal error in launcher: Unable to create process"),
                  std::string::npos)
            << read_file(shared);
    }
    CloseHandle(one);
    CloseHandle(two);
}

const size_t fallback_size = 0x4100000;

// A record behind more than the 260 bytes of the tail window is found in the 65 MiB fallback
// window if it lies wholly inside it, and not at all once it starts before it.
TEST_F(Environment, PayloadOf64MiBAndMore) {
    const std::string image = read_file(bin_path(L"constub.exe"));
    const std::string line = std::string(probe_line) + "\r\n";
    // An archive of 64 MiB, its record behind a comment of 300 bytes.
    std::string big = image + line +
                      zip_stored({{"__main__.py", "print(1)\n"},
                                  {"data.bin", std::string(64u << 20, 'd')}},
                                 std::string(300, 'c'));
    write_file(tool, big);
    big.clear();
    outcome result = run_stub(tool);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(wide(read_report(report)["command_line"]),
              probe_command_line(dir + L"\\probe.exe", L""));

    // Bytes behind the archive put its record at the window's first byte, then one before.
    const std::string archive = line + zip_stored({{"__main__.py", "print(1)\n"}});
    const size_t record = image.size() + archive.size() - 22;
    for (size_t before : {size_t{0}, size_t{1}}) {
        std::string file = image + archive;
        file += std::string(fallback_size - (file.size() - record) + before, 'z');
        write_file(tool, file);
        DeleteFileW(report.c_str());
        result = run_stub(tool);
        if (before == 0) {
            EXPECT_EQ(result.exit_code, 0u) << result.err;
            EXPECT_EQ(read_report(report).count("command_line"), 1u);
        } else {
            EXPECT_EQ(result.exit_code, 1u);
            EXPECT_EQ(result.err, console_failure("Unable to find an appended archive."));
        }
    }
    DeleteFileW(tool.c_str());
}

// Starts the stub suspended, lets change alter its file, then lets it run.
outcome run_changed(const std::wstring &tool, bool (*change)(const std::wstring &, HANDLE &),
                    bool &changed) {
    const std::wstring err_path = tool + L".err";
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             0, nullptr);
    launch how;
    how.command_line = L"\"" + tool + L"\"";
    how.creation_flags = CREATE_SUSPENDED;
    how.err = err;
    PROCESS_INFORMATION pi = start(how);
    CloseHandle(err);
    HANDLE held = INVALID_HANDLE_VALUE;
    changed = change(tool, held);
    ResumeThread(pi.hThread);
    outcome result;
    if (WaitForSingleObject(pi.hProcess, must_happen_wait) == WAIT_TIMEOUT)
        TerminateProcess(pi.hProcess, 255);
    GetExitCodeProcess(pi.hProcess, &result.exit_code);
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    result.err = read_file(err_path);
    return result;
}

bool lock_whole_file(const std::wstring &tool, HANDLE &held) {
    held = CreateFileW(tool.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return false;
    OVERLAPPED at = {};
    return LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &at) != 0;
}

bool open_exclusively(const std::wstring &tool, HANDLE &held) {
    held = CreateFileW(tool.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return held != INVALID_HANDLE_VALUE;
}

bool cut_payload(const std::wstring &tool, HANDLE &) {
    HANDLE file = CreateFileW(tool.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size;
    size.QuadPart = static_cast<LONGLONG>(read_file(bin_path(L"constub.exe")).size());
    bool ok = SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    return ok;
}

TEST_F(Environment, FileLockedOrShrunkBeforeTheStubReadsIt) {
    const struct {
        const char *name;
        bool (*change)(const std::wstring &, HANDLE &);
        std::string message;
    } cases[] = {
        {"locked against reads", lock_whole_file, "Unable to find an appended archive."},
        {"opened without sharing", open_exclusively, "Failed to open executable"},
        {"payload cut off", cut_payload, "Unable to find an appended archive."},
    };
    std::string skipped;
    for (const auto &c : cases) {
        stub_for_probe();
        DeleteFileW(report.c_str());
        bool changed = false;
        outcome result = run_changed(tool, c.change, changed);
        if (!changed) {
            // Windows refuses writes to the file of a running image.
            skipped += std::string(cannot_here()) + c.name +
                       " is refused for the file of a started program; ";
            EXPECT_EQ(result.exit_code, 0u) << c.name;
            continue;
        }
        if (c.change == lock_whole_file && result.exit_code == 0) {
            skipped += std::string(wine_cannot) +
                       "a byte-range lock is granted but does not keep others from reading; ";
            continue;
        }
        EXPECT_EQ(result.exit_code, 1u) << c.name;
        EXPECT_EQ(result.err, console_failure(c.message)) << c.name;
        EXPECT_EQ(read_report(report).count("pid"), 0u) << c.name;
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

}  // namespace
