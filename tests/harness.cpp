/*
 * Runs launcher stubs as real processes and collects what they leave behind: exit codes, output
 * files, key=value reports and message boxes. Test data is built by appending a payload to a
 * stub's bytes, and the result goes through start_with_files, which gives the child inheritable
 * temporary files as standard handles; run waits for the end and reads them back, while the
 * windowed functions poll for boxes and click them away. Process creation passes through
 * retry_wine_refusals, which keeps one counter for the whole program. A listener registered before
 * main adds skips, failures and counts to a results file when STUB_KIT_RESULTS names one.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

std::string utf8(const std::wstring &text) {
    // The first call measures and the second fills. The length is passed explicitly, so embedded
    // nulls survive and no terminator is counted; an empty text gives n = 0 and an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string &text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::wstring bin_path(const std::wstring &name) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    // The + 1 keeps the backslash, so an empty name yields the folder with its trailing separator;
    // kit_results relies on that to cut the folder off its own path.
    return dir.substr(0, dir.rfind(L'\\') + 1) + name;
}

std::wstring dist_dir() {
    if (const wchar_t *named = _wgetenv(L"STUB_DIST_DIR"))
        return named;
    return bin_path(L"dist");
}

static void remove_tree(const std::wstring &path) {
    WIN32_FIND_DATAW data;
    // For a path that does not exist the search fails, the loop is skipped and the removal below
    // fails without effect, so callers need not check first.
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = path + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    // RemoveDirectoryW takes an empty folder only, so the children go first, and the search handle
    // is closed before this because it would keep the folder in use.
    RemoveDirectoryW(path.c_str());
}

void make_dirs(const std::wstring &path) {
    // Starting at index 3 skips the root's backslash: "C:\a\b" creates "C:\a" here and "C:\a\b"
    // after the loop. Results are ignored, since a folder that already exists is no obstacle.
    for (size_t i = path.find(L'\\', 3); i != std::wstring::npos; i = path.find(L'\\', i + 1))
        CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
}

std::wstring test_dir() {
    // GoogleTest returns null here when no test is running, so this may be called only from within
    // a test.
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterised tests contain slashes, which Windows would take as folder separators.
    for (char &c : name) {
        if (c == '/')
            c = '_';
    }
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
#if defined(__aarch64__)
    // The architecture is part of the path so that builds for different ones, run side by side, do
    // not empty each other's folders.
    std::wstring dir = std::wstring(temp) + L"stubtests-arm64\\" + wide(name);
#elif defined(_WIN64)
    std::wstring dir = std::wstring(temp) + L"stubtests-x64\\" + wide(name);
#else
    std::wstring dir = std::wstring(temp) + L"stubtests-x86\\" + wide(name);
#endif
    // The path is the same on every run, so leftovers are cleared at the start, and a test's files
    // stay on disk for inspection after it ends.
    remove_tree(dir);
    make_dirs(dir);
    return dir;
}

std::string read_file(const std::wstring &path) {
    std::string data;
    // A handle no child inherits: a process that another thread creates meanwhile would hold the
    // file open (and keep it from being deleted or replaced) for as long as it runs.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that cannot be opened reads as empty, just as an empty one does. wait_report depends
    // on this while the report has not been created yet.
    if (file == INVALID_HANDLE_VALUE)
        return data;
    char chunk[4096];
    DWORD n;
    while (ReadFile(file, chunk, sizeof chunk, &n, nullptr) && n > 0)
        data.append(chunk, n);
    CloseHandle(file);
    return data;
}

void write_file(const std::wstring &path, const std::string &data) {
    FILE *file = _wfopen(path.c_str(), L"wb");
    // A fatal assertion returns from this function alone: the test is marked failed, but the
    // caller carries on with its next statement.
    ASSERT_NE(file, nullptr) << utf8(path);
    fwrite(data.data(), 1, data.size(), file);
    fclose(file);
}

std::wstring make_stub(const std::wstring &path, const std::string &payload,
                       const std::wstring &stub) {
    write_file(path, read_file(bin_path(stub)) + payload);
    return path;
}

std::string sample_payload(const std::string &shebang_line) {
    return shebang_payload(shebang_line, {{"__main__.py", "print('hello')\n"}});
}

uint32_t get_le32(const std::string &data, size_t at) {
    uint32_t value = 0;
    // Goes from the highest byte down, so the bytes 78 56 34 12 give 0x12345678. The cast to
    // unsigned char stops bytes from 0x80 up from being sign-extended over the others. The caller
    // must ensure that at + 4 is within data.
    for (size_t i = 4; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(data[at + i]);
    return value;
}

void put_le32(std::string &data, size_t at, uint32_t value) {
    // Overwrites four existing bytes, lowest first, and does not grow the string.
    for (size_t i = 0; i < 4; ++i)
        data[at + i] = static_cast<char>(value >> (8 * i));
}

bool same_file(const std::wstring &a, const std::wstring &b) {
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const std::wstring *paths[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        // Asking for attributes alone, with full sharing, lets this work on files that others hold
        // open, such as a running program. Without backup semantics in the flags a folder cannot
        // be opened, so folders compare as not the same.
        HANDLE file = CreateFileW(paths[i]->c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        BOOL ok = GetFileInformationByHandle(file, &info[i]);
        CloseHandle(file);
        if (!ok)
            return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
           info[0].nFileIndexLow == info[1].nFileIndexLow;
}

size_t data_directories(const std::string &image) {
    // The field at 0x3C holds the offset of the PE signature. The optional header follows 4 bytes
    // of signature and 20 of file header, hence 24.
    size_t pe = get_le32(image, 0x3C);
    // Byte pe + 25 is the high byte of the little-endian magic: 0x20B (PE32+) has 2 there and its
    // directories start 112 bytes in, 0x10B (PE32) has 1 and they start at 96.
    return pe + 24 + (static_cast<unsigned char>(image[pe + 25]) == 2 ? 112 : 96);
}

std::string with_certificate_table(const std::string &file, size_t length) {
    // length must be at least 8, as the entry's header fields fill the first 8 bytes.
    std::string table(length, '\x5A');
    put_le32(table, 0, static_cast<uint32_t>(length));  // the entry's length, revision, type
    // The explicit count of 4 is needed because the literal begins with a null, at which a plain
    // conversion would stop.
    table.replace(4, 4, std::string("\x00\x02\x02\x00", 4));
    std::string out = file + table;
    // A directory entry is 8 bytes, an address and then a size. The security entry differs from
    // the others in that its address is a plain file offset, so the old file size, where the table
    // was appended, is the right value.
    size_t entry = data_directories(out) + 8 * 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
    put_le32(out, entry, static_cast<uint32_t>(file.size()));
    put_le32(out, entry + 4, static_cast<uint32_t>(length));
    return out;
}

void put_probe(const std::wstring &path, const std::wstring &probe) {
    make_dirs(path.substr(0, path.rfind(L'\\')));
    // FALSE lets the copy replace a file already at path.
    ASSERT_TRUE(CopyFileW(bin_path(probe).c_str(), path.c_str(), FALSE)) << utf8(path);
}

static HANDLE inheritable_file(const std::wstring &path, bool write) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Changed through InterlockedIncrement because tests may start processes from several threads at
// once.
static volatile LONG refusals_retried;

void retry_wine_refusals(const std::function<bool()> &attempt) {
    // attempt runs before the count is checked: the fifth call happens with tries at 5 and ends
    // the loop whatever it returns. At most four retries are therefore counted and slept for.
    for (int tries = 1; attempt() && tries < 5; ++tries) {
        InterlockedIncrement(&refusals_retried);
        Sleep(200);
    }
}

unsigned wine_refusals_retried() { return static_cast<unsigned>(refusals_retried); }

BOOL create_process(const std::wstring &command_line, BOOL inherit, DWORD flags,
                    STARTUPINFOW *si, PROCESS_INFORMATION *pi, const wchar_t *directory,
                    const wchar_t *environment) {
    BOOL ok = FALSE;
    DWORD error = 0;
    // The block is in wide characters; without this flag CreateProcessW would read it as ANSI
    // text.
    if (environment)
        flags |= CREATE_UNICODE_ENVIRONMENT;
    retry_wine_refusals([&] {
        std::wstring line = command_line;  // CreateProcessW may write to it
        ok = CreateProcessW(nullptr, &line[0], nullptr, nullptr, inherit, flags,
                            const_cast<wchar_t *>(environment), directory, si, pi);
        // Saved at once, since the string's destructor, the counter or the sleep between tries
        // could change the thread's last error.
        error = GetLastError();
        return !ok && error == ERROR_INTERNAL_ERROR;
    });
    SetLastError(error);  // the caller reports it
    return ok;
}

// The paths are filled in even when no file is made there, as with handles of the caller's own;
// read_file then gives an empty text for them.
struct started {
    PROCESS_INFORMATION pi = {};
    std::wstring out_path, err_path;
};

static started start_with_files(const launch &how) {
    // Shared by all calls in the process. Together with the process id it keeps the file names of
    // parallel threads and parallel test programs apart.
    static volatile LONG counter;
    started s;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring base = std::wstring(temp) + L"stubrun-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(InterlockedIncrement(&counter));
    write_file(base + L".in", how.input);
    s.out_path = base + L".out";
    s.err_path = base + L".err";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = how.startup_flags;
    si.wShowWindow = how.show_window;
    si.dwX = how.x;
    si.dwY = how.y;
    // lpTitle is a pointer to writable text, so it gets a copy, which has to live until
    // create_process returns.
    std::wstring title = how.title;
    si.lpTitle = title.empty() ? nullptr : &title[0];
    HANDLE in = nullptr, out = nullptr, err = nullptr;
    if (how.std_handles) {
        in = inheritable_file(base + L".in", false);
        out = how.out ? how.out : inheritable_file(s.out_path, true);
        err = how.err ? how.err : inheritable_file(s.err_path, true);
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = err;
    } else {
        // The raw values go in without STARTF_USESTDHANDLES, so unless startup_flags brings that
        // flag the child does not take them as its standard handles.
        si.hStdInput = how.std_fields[0];
        si.hStdOutput = how.std_fields[1];
        si.hStdError = how.std_fields[2];
    }
    BOOL ok = create_process(how.command_line, TRUE, how.creation_flags, &si, &s.pi,
                             how.directory.empty() ? nullptr : how.directory.c_str(),
                             how.environment.empty() ? nullptr : how.environment.c_str());
    EXPECT_TRUE(ok) << "cannot start " << utf8(how.command_line) << ": " << GetLastError();
    // The child has its own inherited copies by now. Only handles opened here are closed; how.out
    // and how.err remain the caller's.
    if (in)
        CloseHandle(in);
    if (out && out != how.out)
        CloseHandle(out);
    if (err && err != how.err)
        CloseHandle(err);
    return s;
}

PROCESS_INFORMATION start(const launch &how) { return start_with_files(how).pi; }

static outcome run_once(const launch &how) {
    outcome result;
    started s = start_with_files(how);
    // The failed start has already been recorded as a test failure, so the default outcome, exit
    // code 0 and no output, goes back to the caller.
    if (!s.pi.hProcess)
        return result;
    if (WaitForSingleObject(s.pi.hProcess, how.timeout) == WAIT_TIMEOUT) {
        ADD_FAILURE() << utf8(how.command_line) << " did not end within " << how.timeout << " ms";
        TerminateProcess(s.pi.hProcess, 255);
        // TerminateProcess merely begins the ending; without this wait the exit code could still
        // read as STILL_ACTIVE and the files could still be in use.
        WaitForSingleObject(s.pi.hProcess, 5000);
    }
    GetExitCodeProcess(s.pi.hProcess, &result.exit_code);
    CloseHandle(s.pi.hProcess);
    CloseHandle(s.pi.hThread);
    result.out = read_file(s.out_path);
    result.err = read_file(s.err_path);
    return result;
}

bool child_creation_refused(DWORD exit_code, const std::string &message) {
    // The expected text comes from the system rather than from a literal, so the match holds in
    // any display language. All three signs must be present: exit code 1, the stub's phrase and
    // this text.
    std::wstring text = system_error_text(ERROR_INTERNAL_ERROR);
    text.erase(text.find_last_not_of(L"\r\n") + 1);  // the line end differs
    return exit_code == 1 && message.find("Unable to create process using") != std::string::npos &&
           message.find(utf8(text)) != std::string::npos;
}

outcome run(const launch &how) {
    outcome result;
    // Such a run says nothing of the stub: it is repeated where no output of the caller's own
    // handles would be written twice.
    retry_wine_refusals([&] {
        // Each try replaces the result, so what is returned belongs to the last run alone.
        result = run_once(how);
        return !how.out && !how.err && child_creation_refused(result.exit_code, result.err);
    });
    return result;
}

outcome run_stub(const std::wstring &stub, const std::wstring &tail) {
    launch how;
    // The quotes keep a path with blanks as one token. An empty tail leaves a trailing blank on
    // the command line.
    how.command_line = L"\"" + stub + L"\" " + tail;
    return run(how);
}

std::string console_failure(const std::string &message, const char *trace) {
    std::string line = std::string(trace) + "Fatal error in launcher: ";
    // The added line feed ends the message: "a\nb" becomes "a\r\nb\r\n" after the prefix. The
    // trace is not converted and must already have its CR LF.
    for (char c : message + "\n") {
        if (c == '\n')
            line += '\r';  // the C runtime's text mode
        line += c;
    }
    return line;
}

std::map<std::string, std::string> read_report(const std::wstring &path) {
    std::map<std::string, std::string> report;
    std::string data = read_file(path);
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        // A last line without a line feed still counts, which matters when the report is read
        // while it is being written.
        if (end == std::string::npos)
            end = data.size();
        std::string line = data.substr(start, end - start);
        // Splits at the first equals sign, so a value may contain more of them. Lines without one
        // are skipped, and of a repeated key the last value stands.
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            report[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return report;
}

std::map<std::string, std::string> wait_report(const std::wstring &path, HANDLE process,
                                               const char *key) {
    DWORD begin = GetTickCount();
    std::map<std::string, std::string> report;
    bool ended = false;
    // The report is read before ended is tested, so a process that writes its last lines and exits
    // between two looks still has them picked up. The unsigned tick difference stays right when
    // the counter wraps. The result may lack key, so the caller has to check for it.
    while ((report = read_report(path)).count(key) == 0 && !ended &&
           GetTickCount() - begin < must_happen_wait) {
        if (!process)
            Sleep(20);
        else
            ended = WaitForSingleObject(process, 20) != WAIT_TIMEOUT;  // then one last look
    }
    return report;
}

void set_env(const wchar_t *name, const wchar_t *value) { SetEnvironmentVariableW(name, value); }

std::wstring environment_with(
    const std::vector<std::pair<std::wstring, const wchar_t *>> &changes) {
    std::wstring block;
    wchar_t *own = GetEnvironmentStringsW();
    for (const wchar_t *entry = own; *entry; entry += wcslen(entry) + 1) {
        // Searching from the second character makes the name of "=C:=C:\dir" come out as "=C:"
        // instead of empty.
        const wchar_t *equals = wcschr(entry + 1, L'=');  // "=C:=C:\" names begin with '='
        std::wstring name(entry, equals ? equals - entry : wcslen(entry));
        bool changed = false;
        // Windows treats variable names as case-insensitive, so a change to "Path" has to displace
        // an inherited "PATH"; otherwise the block would hold both.
        for (const auto &change : changes)
            changed = changed || _wcsicmp(change.first.c_str(), name.c_str()) == 0;
        if (!changed)
            block.append(entry, wcslen(entry) + 1);
    }
    FreeEnvironmentStringsW(own);
    for (const auto &change : changes) {
        // The null is added as a one-character string, since appending it as a literal would add
        // nothing. A changed variable moves to the end of the block, in the order of changes.
        if (change.second)
            block += change.first + L"=" + change.second + std::wstring(1, L'\0');
    }
    block += L'\0';  // the block's end; an empty block is one more
    if (block.size() == 1)
        block += L'\0';
    return block;
}

void reset_probe_environment(const std::wstring &report) {
    // Clears this process's own environment, from which a child started without a block of its own
    // inherits, so that settings of an earlier test do not reach the next one.
    for (const wchar_t *name : {L"PROBE_EXIT", L"PROBE_SLEEP", L"PROBE_READ_STDIN",
                                L"PROBE_GRANDCHILD", L"PROBE_PARENT_MODULES", L"PROBE_BUSY",
                                L"PROBE_ON_EVENT", L"PROBE_AWAIT_JOB", L"PROBE_HANDLE",
                                L"PROBE_HANDLES", L"PROBE_JOB_LIMITS", L"STUB_FAULTS",
                                L"STUB_FAULTS_LOG"})
        set_env(name, nullptr);
    set_env(L"PROBE_REPORT", report.c_str());
}

bool system_starts(const std::wstring &command_line, std::wstring &error) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // Suspended, the new process passes all the system's checks on the file but runs none of its
    // code before it is terminated.
    if (create_process(command_line, FALSE, CREATE_SUSPENDED, &si, &pi)) {
        TerminateProcess(pi.hProcess, 0);
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return true;
    }
    // Works because create_process puts back the error of the failed creation before it returns.
    error = system_error_text(GetLastError());
    return false;
}

std::wstring system_error_text(DWORD code) {
    wchar_t text[1024] = {};
    if (!FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                        LANG_USER_DEFAULT, text, 1024, nullptr))
        _snwprintf(text, 1024, L"error %lu", code);
    // The stub drops the line end and blanks that the system's text ends in.
    std::wstring shown = text;
    // If nothing but blanks is left, find_last_not_of gives npos, the + 1 wraps to 0 and the
    // result is empty.
    return shown.substr(0, shown.find_last_not_of(L"\r\n \t") + 1);
}

HWND wait_window(const wchar_t *caption, DWORD timeout, HANDLE process) {
    DWORD begin = GetTickCount();
    HWND window;
    // Looks before it checks the time, so even a timeout of 0 gets one search.
    while (!(window = FindWindowW(nullptr, caption)) && GetTickCount() - begin < timeout) {
        if (process && WaitForSingleObject(process, 0) != WAIT_TIMEOUT)
            break;  // it ended without showing the window
        Sleep(50);
    }
    return window;
}

namespace {
struct window_search {
    DWORD pid;
    const wchar_t *caption;
    HWND found;
};
}  // namespace

static BOOL CALLBACK match_window(HWND window, LPARAM search) {
    auto *s = reinterpret_cast<window_search *>(search);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t caption[256] = {};
    // Returning TRUE makes EnumWindows go on and FALSE stops it at the first match. GetWindowTextW
    // gives 0 for a window without a caption, so such a window does not match.
    if (pid != s->pid || !GetWindowTextW(window, caption, 256) || _wcsicmp(caption, s->caption) != 0)
        return TRUE;
    s->found = window;
    return FALSE;
}

HWND wait_window_of(DWORD pid, const wchar_t *caption, DWORD timeout, HANDLE process) {
    DWORD begin = GetTickCount();
    window_search search = {pid, caption, nullptr};
    for (;;) {
        EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
        if (search.found || GetTickCount() - begin >= timeout)
            return search.found;
        if (process && WaitForSingleObject(process, 0) != WAIT_TIMEOUT)
            return nullptr;  // it ended without showing the window
        Sleep(50);
    }
}

std::wstring box_text(HWND box) {
    // Holds 4095 characters and the terminator; a longer message is cut.
    wchar_t text[4096] = {};
    // The message of a message box is its static control 0xFFFF.
    GetDlgItemTextW(box, 0xFFFF, text, 4096);
    return text;
}

static BOOL CALLBACK add_caption(HWND window, LPARAM windows) {
    wchar_t caption[256] = {};
    GetWindowTextW(window, caption, 256);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    *reinterpret_cast<std::string *>(windows) += "[" + utf8(caption) + " pid " +
                                                  std::to_string(pid) + "] ";
    return TRUE;
}

windowed_run run_windowed(const std::wstring &stub, const windowed_options &options) {
    launch how;
    how.command_line = L"\"" + stub + L"\" " + options.tail;
    how.std_handles = options.std_handles;
    how.environment = options.environment;
    PROCESS_INFORMATION pi = start(how);
    if (!pi.hProcess)
        return windowed_run();  // start has reported it
    windowed_run seen = watch_windowed(pi, options);
    if (seen.hung)
        ADD_FAILURE() << "the windowed stub did not end: " << utf8(stub);
    return seen;
}

windowed_run watch_windowed(PROCESS_INFORMATION pi, const windowed_options &options) {
    windowed_run seen;
    while (seen.boxes.size() < options.most) {
        // Null means either that the wait ran out or that the stub ended; both finish the loop,
        // and the wait for the process below tells them apart.
        HWND box = wait_window_of(pi.dwProcessId, L"Fatal Error in Launcher",
                                  seen.boxes.empty() ? options.first_wait : must_happen_wait,
                                  pi.hProcess);
        if (!box)
            break;
        wchar_t caption[256] = {};
        GetWindowTextW(box, caption, 256);
        seen.captions.push_back(caption);
        seen.boxes.push_back(box_text(box));
        if (options.look)
            options.look(box);
        // Posted rather than sent, so that this thread is not held up by the stub's handling of
        // the click.
        PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
        // The box must be gone before the next search, which would otherwise find the same one
        // again and record it twice.
        for (DWORD begin = GetTickCount(); IsWindow(box) && GetTickCount() - begin < 5000;)
            Sleep(20);
    }
    // Taken before the stub is terminated, so the list can still show a window of its own under an
    // unexpected caption.
    if (seen.boxes.empty()) {
        EnumWindows(add_caption, reinterpret_cast<LPARAM>(&seen.windows));
        seen.windows += "stub pid " + std::to_string(pi.dwProcessId);
    }
    seen.hung = WaitForSingleObject(pi.hProcess, options.end_wait) == WAIT_TIMEOUT;
    if (seen.hung) {
        TerminateProcess(pi.hProcess, 255);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    // After a forced end this reads the 255 given to TerminateProcess, so look at hung before
    // judging the code.
    GetExitCodeProcess(pi.hProcess, &seen.exit_code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return seen;
}

#if defined(__aarch64__)
static int format_through_va_list(wchar_t *out, size_t size, const wchar_t *format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(out, size, format, args);
    va_end(args);
    return n;
}
#endif

bool formatter_reads_own_va_list() {
#if defined(__aarch64__)
    // Read as the Linux record, the arguments below are its stack pointer (the marker's address),
    // two unused tops and zero offsets, so "%d" prints the marker; read as the Windows pointer it
    // prints the low half of that (4-aligned) address, which is never the odd marker.
    static const int marker = 77;
    // Zeroed and one longer than the size passed, because _vsnwprintf adds no terminator when the
    // output fills the buffer.
    wchar_t out[32] = {};
    format_through_va_list(out, 31, L"%d", static_cast<const void *>(&marker), nullptr, nullptr,
                           0LL);
    return wcscmp(out, L"77") != 0;
#else
    return true;
#endif
}

const char *const foreign_va_list_reason =
    "Wine cannot show this: this system's C runtime reads a va_list in the Linux ABI's form (Wine's arm64 runtime), so "
    "the stub's formatted fatal messages fault here; Windows on ARM64 passes a plain pointer";

bool process_ends(DWORD pid, DWORD timeout) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    // A process that cannot be opened is taken as ended, which is the usual case for a pid no
    // longer in use.
    if (!process)
        return true;
    bool ended = WaitForSingleObject(process, timeout) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

void end_process(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process) {
        TerminateProcess(process, 0);
        CloseHandle(process);
    }
}

bool send_console_event(HANDLE process, DWORD event) {
    // The address is looked up in this process but used in the other one. That works because
    // Windows maps its system libraries at the same address in processes of the same architecture.
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (!routine)
        return false;
    // The event code travels as the thread's one parameter, widened to pointer size.
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                       reinterpret_cast<void *>(static_cast<UINT_PTR>(event)), 0,
                                       nullptr);
    if (!thread)
        return false;
    // The outcome of the wait is not looked at: true says that the event was delivered, not that
    // the handlers have finished.
    WaitForSingleObject(thread, must_happen_wait);
    CloseHandle(thread);
    return true;
}

bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

const char *const wine_cannot = "Wine cannot show this: ";
const char *const system_cannot = "this system cannot: ";

const char *cannot_here() { return under_wine() ? wine_cannot : system_cannot; }

namespace {

// Where the runner of the kit names a file in STUB_KIT_RESULTS, each test program adds to it
// one line per skip ("skip PROGRAM TEST: REASON") and per failure, then its counts ("counts
// PROGRAM PASSED FAILED SKIPPED"), for run-tests.cmd to add up and repeat.
class kit_results : public testing::EmptyTestEventListener {
    std::string program;
    // Stays null when no results file is named or it cannot be opened; the later handlers then do
    // nothing.
    FILE *file = nullptr;

    void OnTestProgramStart(const testing::UnitTest &) override {
        const wchar_t *path = _wgetenv(L"STUB_KIT_RESULTS");
        if (!path)
            return;
        // Appending keeps the lines of test programs that ran before, and binary mode leaves the
        // written CR LF as it is.
        file = _wfopen(path, L"ab");
        // The folder's length serves to cut the program's path: "C:\kit\tests.exe" leaves
        // "tests.exe", and without the extension "tests".
        std::wstring self = bin_path(L"");
        wchar_t name[MAX_PATH];
        GetModuleFileNameW(nullptr, name, MAX_PATH);
        program = utf8(std::wstring(name).substr(self.size()));
        program = program.substr(0, program.rfind('.'));
    }
    void OnTestEnd(const testing::TestInfo &info) override {
        if (!file)
            return;
        const testing::TestResult &result = *info.result();
        std::string name = std::string(info.test_suite_name()) + "." + info.name();
        if (result.Failed()) {
            fprintf(file, "fail %s %s\r\n", program.c_str(), name.c_str());
        } else if (result.Skipped()) {
            std::string reason;
            // If a test has several skip parts, the message of the last one is reported.
            for (int i = 0; i < result.total_part_count(); ++i) {
                if (result.GetTestPartResult(i).skipped())
                    reason = result.GetTestPartResult(i).message();
            }
            // One line of printable ASCII: cmd.exe reads the file in its own code page.
            for (char &c : reason) {
                if (c == '\r' || c == '\n' || c == '\t')
                    c = ' ';
                else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                    c = '?';
            }
            fprintf(file, "skip %s %s: %s\r\n", program.c_str(), name.c_str(), reason.c_str());
        }
        // Hands the line to the system after each test, so a later crash of this program does not
        // lose it.
        fflush(file);
    }
    void OnTestProgramEnd(const testing::UnitTest &unit) override {
        if (!file)
            return;
        fprintf(file, "counts %s %d %d %d\r\n", program.c_str(), unit.successful_test_count(),
                unit.failed_test_count(), unit.skipped_test_count());
        fclose(file);
        file = nullptr;
    }
};

// The initialiser exists for its side effect, registering the listener before main runs; the comma
// operator then yields true. GoogleTest's listener list owns the object and deletes it.
const bool kit_results_listening =
    (testing::UnitTest::GetInstance()->listeners().Append(new kit_results), true);

}  // namespace

DWORD run_as(const std::wstring &application, const std::wstring &command_line) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    BOOL ok = FALSE;
    retry_wine_refusals([&] {
        // A fresh copy for each try, as CreateProcessW may write to the buffer.
        std::wstring line = command_line;
        ok = CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &si, &pi);
        return !ok && GetLastError() == ERROR_INTERNAL_ERROR;
    });
    if (!ok)
        return 0xFFFFFFFFu;
    // Keeps this value unless the process ends in time, so a timeout looks the same to the caller
    // as a failed start.
    DWORD code = 0xFFFFFFFFu;
    if (WaitForSingleObject(pi.hProcess, must_happen_wait) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

std::vector<std::string> reported_arguments(const std::map<std::string, std::string> &report,
                                            size_t first) {
    std::vector<std::string> arguments;
    auto argc = report.find("argc");
    // A report without argc gives no arguments. A value that is not a number makes std::stoul
    // throw.
    size_t count = argc == report.end() ? 0 : std::stoul(argc->second);
    for (size_t i = first; i < count; ++i) {
        // A gap is filled with "(missing)" so that later arguments keep their positions: with
        // argc=3, first=1 and no argv1, the result is "(missing)" followed by argv2's value.
        auto argument = report.find("argv" + std::to_string(i));
        arguments.push_back(argument == report.end() ? "(missing)" : argument->second);
    }
    return arguments;
}
