// A stand-in interpreter for the tests: reports what it received to the file named by
// PROBE_REPORT, as key=value lines, then acts as PROBE_* variables ask and exits with PROBE_EXIT.
#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>

#include "harness.h"  // must_happen_wait

static FILE *report;

static std::string utf8(const wchar_t *text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

static std::wstring env(const wchar_t *name) {
    wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n && n < 32768 ? std::wstring(value, n) : std::wstring();
}

static unsigned long env_number(const wchar_t *name, unsigned long fallback) {
    std::wstring value = env(name);
    return value.empty() ? fallback : wcstoul(value.c_str(), nullptr, 0);
}

static void put(const char *key, const std::string &value) {
    fprintf(report, "%s=%s\n", key, value.c_str());
    fflush(report);
}

static std::string number(unsigned long long value) { return std::to_string(value); }

static bool in_job() {
    BOOL result = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &result);
    return result != FALSE;
}

// What one standard handle is: none, or its file type; output handles are written to.
static std::string describe_handle(DWORD which, const char *slot) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return "none";
    DWORD type = GetFileType(handle);
    std::string out = type == FILE_TYPE_DISK ? "disk" : type == FILE_TYPE_PIPE ? "pipe"
                    : type == FILE_TYPE_CHAR ? "char" : "unknown";
    if (which == STD_INPUT_HANDLE) {
        char data[256];
        DWORD n = 0;
        if (env_number(L"PROBE_READ_STDIN", 0) && ReadFile(handle, data, sizeof data, &n, nullptr))
            out += ",read:" + std::string(data, n);
    } else {
        std::string line = std::string("probe ") + slot + "\n";
        DWORD n = 0;
        out += WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &n, nullptr)
                   ? ",written" : ",unwritable";
    }
    return out;
}

// The files the probe holds handles to besides its three standard handles, in handle order: a
// handle the stub leaked into it shows here.
static std::string other_files() {
    HANDLE standard[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                         GetStdHandle(STD_ERROR_HANDLE)};
    std::string out;
    for (UINT_PTR value = 4; value < 0x2000; value += 4) {  // a fresh process holds far fewer
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags) || GetFileType(handle) != FILE_TYPE_DISK ||
            handle == standard[0] || handle == standard[1] || handle == standard[2])
            continue;
        wchar_t name[MAX_PATH * 4] = {};
        GetFinalPathNameByHandleW(handle, name, MAX_PATH * 4, FILE_NAME_NORMALIZED);
        out += utf8(name) + ";";
    }
    return out;
}

static DWORD parent_id() {
    DWORD self = GetCurrentProcessId(), parent = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self)
            parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent;
}

static std::string modules_of(DWORD process) {
    std::string out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, process);
    if (snapshot == INVALID_HANDLE_VALUE)
        return "unavailable";
    MODULEENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Module32FirstW(snapshot, &entry); ok; ok = Module32NextW(snapshot, &entry))
        out += utf8(entry.szModule) + ";";
    CloseHandle(snapshot);
    return out;
}

// The limit flags of the job this process is in, in hexadecimal; "none" outside a job.
static std::string job_limit_flags() {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits, nullptr))
        return "none";
    char text[16];
    snprintf(text, sizeof text, "0x%lx", limits.BasicLimitInformation.LimitFlags);
    return text;
}

// Sleeps for PROBE_SLEEP milliseconds; with PROBE_JOB_LIMITS, reports the job's limit flags
// ("job_limits") and, once they change meanwhile, their new value ("job_limits_changed").
static void sleep_watching_job() {
    const DWORD total = env_number(L"PROBE_SLEEP", 0);
    if (!env_number(L"PROBE_JOB_LIMITS", 0)) {
        Sleep(total);
        return;
    }
    const std::string first = job_limit_flags();
    for (DWORD begin = GetTickCount(); GetTickCount() - begin < total; Sleep(10)) {
        std::string now = job_limit_flags();
        if (now != first) {
            put("job_limits_changed", now);
            Sleep(total);
            return;
        }
    }
}

static DWORD exit_code;

static BOOL WINAPI on_event(DWORD event) {
    put("event", number(event));
    ExitProcess(exit_code);
}

// Starts this program again as a grandchild that reports to the same file with a suffix.
static void start_grandchild() {
    std::wstring report_path = env(L"PROBE_REPORT") + L".grandchild";
    SetEnvironmentVariableW(L"PROBE_REPORT", report_path.c_str());
    SetEnvironmentVariableW(L"PROBE_GRANDCHILD", nullptr);
    SetEnvironmentVariableW(L"PROBE_AWAIT_JOB", nullptr);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command_line = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi);
    put("grandchild", ok ? number(pi.dwProcessId) : "failed");
    if (ok) {
        WaitForSingleObject(pi.hProcess, must_happen_wait);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
}

#ifdef PROBE_WINDOWED
// Keeps from the message queue for PROBE_BUSY milliseconds, then pumps messages; records whether
// the stub had assigned it to the job before and after it became idle.
static void windowed_idle_check() {
    CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                    nullptr, nullptr, nullptr);
    Sleep(env_number(L"PROBE_BUSY", 0));
    put("in_job_while_busy", in_job() ? "1" : "0");
    DWORD start = GetTickCount();
    while (!in_job() && GetTickCount() - start < must_happen_wait) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    put("in_job_once_idle", in_job() ? "1" : "0");
}
#endif

// The C runtime's own split of this program's command line (the wide one, which keeps every
// character): "argc" and "argv<i>" for each argument, the oracle of the launchers' argument
// passing.
struct wide_startup { int new_mode; };
extern "C" int __wgetmainargs(int *, wchar_t ***, wchar_t ***, int, wide_startup *);

static void put_arguments() {
    int argc = 0;
    wchar_t **argv = nullptr, **environment = nullptr;
    wide_startup startup = {0};
    if (__wgetmainargs(&argc, &argv, &environment, 0, &startup) < 0 || !argv)
        return;
    put("argc", std::to_string(argc));
    for (int i = 0; i < argc; ++i)
        put(("argv" + std::to_string(i)).c_str(), utf8(argv[i]));
}

static int probe_main() {
    const bool in_job_at_start = in_job();  // before anything else: a stub may still be assigning
    exit_code = env_number(L"PROBE_EXIT", 0);
    std::wstring path = env(L"PROBE_REPORT");
    report = path.empty() ? nullptr : _wfopen(path.c_str(), L"wb");
    if (!report)
        return 99;
    put("pid", number(GetCurrentProcessId()));
    put("in_job_at_start", in_job_at_start ? "1" : "0");
    wchar_t image[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, image, MAX_PATH);
    put("image", utf8(std::wstring(image, length < MAX_PATH ? length : 0).c_str()));
    put("command_line", utf8(GetCommandLineW()));
    put_arguments();
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    char fields[160];
    snprintf(fields, sizeof fields, "flags=%lu show=%u x=%lu y=%lu in=%llu out=%llu err=%llu",
             si.dwFlags, si.wShowWindow, si.dwX, si.dwY,
             static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(si.hStdInput)),
             static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(si.hStdOutput)),
             static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(si.hStdError)));
    put("startup", fields);
    put("title", si.lpTitle ? utf8(si.lpTitle) : "");
    put("console", GetConsoleCP() ? "1" : "0");  // no code page without a console
    put("stdin", describe_handle(STD_INPUT_HANDLE, "stdin"));
    put("stdout", describe_handle(STD_OUTPUT_HANDLE, "stdout"));
    put("stderr", describe_handle(STD_ERROR_HANDLE, "stderr"));
    // PROBE_HANDLE: a handle value, reported as the file type it has here, if any.
    if (!env(L"PROBE_HANDLE").empty()) {
        auto handle = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(env_number(L"PROBE_HANDLE", 0)));
        DWORD flags = 0;
        put("handle", !GetHandleInformation(handle, &flags) ? "none"
                      : GetFileType(handle) == FILE_TYPE_PIPE ? "pipe" : "other");
    }
    // The stub assigns its child to the job only after starting it.
    for (DWORD waited = 0; !in_job() && waited < env_number(L"PROBE_AWAIT_JOB", 0); waited += 10)
        Sleep(10);
    put("in_job", in_job() ? "1" : "0");
    if (env_number(L"PROBE_HANDLES", 0))
        put("other_files", other_files());
    if (env_number(L"PROBE_PARENT_MODULES", 0))
        put("parent_modules", modules_of(parent_id()));
    if (env_number(L"PROBE_GRANDCHILD", 0))
        start_grandchild();
#ifdef PROBE_WINDOWED
    windowed_idle_check();
#endif
    if (env_number(L"PROBE_ON_EVENT", 0))
        SetConsoleCtrlHandler(on_event, TRUE);
    if (env_number(L"PROBE_JOB_LIMITS", 0))
        put("job_limits", job_limit_flags());
    put("ready", "1");
    sleep_watching_job();
    fclose(report);
    return static_cast<int>(exit_code);
}

#ifdef PROBE_WINDOWED
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { ExitProcess(probe_main()); }
#else
int main() { ExitProcess(probe_main()); }
#endif
