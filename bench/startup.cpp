// Start-up cost of the stubs, measured from a Windows-side parent: rounds of four runs, in turn
//   A  constub whose payload names the no-op child,
//   B  the no-op child started directly,
//   C  a .cmd wrapper run through cmd.exe /c that starts the no-op child,
//   D  winstub with the same payload,
// each started and waited for. For every run it takes the wall time (CreateProcess to the end of
// the wait), the time to child (CreateProcess to the first line of the child's main, which the
// child measures itself against a counter value passed in BENCH_START and returns as its exit
// code) and the peak working set of the process started, read from its handle once it ended
// (where the system keeps no counters for an ended process, as Wine, from 5 more runs held at
// their exit). Prints medians with the interquartile range and the ratios that matter.
//
// startup_bench [ROUNDS [WARMUP [LARGE SIGNED]]]   (defaults 60 and 5); the stubs and the no-op
// child (empty.exe) are taken from the folder of this program. LARGE and SIGNED, when given, are
// two constub launchers with the same large payload naming <launcher_dir>\empty.exe, the second
// signed: they join the rounds as
//   E  constub with the large payload,
//   F  the same launcher signed,
// so that what signing costs at start-up, and whether the peak grows with the payload, shows.
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../tools/zipwriter.h"

namespace {

std::wstring here(const wchar_t *name) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    return dir.substr(0, dir.rfind(L'\\') + 1) + name;
}

std::string read_file(const std::wstring &path) {
    std::string data;
    FILE *file = _wfopen(path.c_str(), L"rb");
    char chunk[65536];
    size_t n;
    while (file && (n = fread(chunk, 1, sizeof chunk, file)) > 0)
        data.append(chunk, n);
    if (file)
        fclose(file);
    return data;
}

bool write_file(const std::wstring &path, const std::string &data) {
    FILE *file = _wfopen(path.c_str(), L"wb");
    if (!file)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), file) == data.size();
    return fclose(file) == 0 && ok;
}

std::string narrow(const std::wstring &text) {
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// A command-line argument (in the system's code page) as a wide text.
std::wstring wide_argument(const char *text) {
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1)
        MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], n);
    return out;
}

struct sample {
    double wall_ms;
    double child_ms;  // time to child, as the child measured it
    double peak_kib;  // peak working set of the process started, 0 when not known
};

struct subject {
    const char *key;
    const char *label;
    std::wstring command_line;
    std::vector<sample> samples;
    std::vector<double> peaks;  // KiB
};

LARGE_INTEGER frequency;
HANDLE null_device;

// One run of command_line with the null device as its standard handles; false when it could not
// be started.
bool run_once(const std::wstring &command_line, sample *out) {
    std::wstring line = command_line;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = null_device;
    PROCESS_INFORMATION pi = {};
    LARGE_INTEGER begin, end;
    QueryPerformanceCounter(&begin);
    wchar_t start_text[32];
    _snwprintf(start_text, 32, L"%lld", begin.QuadPart);
    start_text[31] = L'\0';
    SetEnvironmentVariableW(L"BENCH_START", start_text);
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return false;
    WaitForSingleObject(pi.hProcess, INFINITE);
    QueryPerformanceCounter(&end);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    out->peak_kib = GetProcessMemoryInfo(pi.hProcess, &memory, sizeof memory)
                        ? static_cast<double>(memory.PeakWorkingSetSize) / 1024.0
                        : 0.0;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    out->wall_ms = 1000.0 * static_cast<double>(end.QuadPart - begin.QuadPart) /
                   static_cast<double>(frequency.QuadPart);
    out->child_ms = static_cast<double>(code) / 1000.0;
    return true;
}

// The peak working set of command_line's process in KiB, or 0, read while the process is held
// as a debuggee at a breakpoint on the system's process exit routine: for systems that keep no
// counters once a process has ended (Wine). Debugging slows a process: these runs are not timed.
double peak_at_exit(const std::wstring &command_line) {
    auto exit_routine = reinterpret_cast<BYTE *>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "ExitProcess")));
    std::wstring line = command_line;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = null_device;
    PROCESS_INFORMATION pi = {};
    if (!exit_routine || !CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE,
                                         DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &si, &pi))
        return 0;
    const BYTE breakpoint = 0xCC;
    BYTE original = 0;
    bool armed = false;
    double peak = 0;
    // The system's libraries lie at the same address in every process of a session; the routine
    // can be patched once its library is mapped.
    auto arm = [&]() {
        armed = armed || (ReadProcessMemory(pi.hProcess, exit_routine, &original, 1, nullptr) &&
                          WriteProcessMemory(pi.hProcess, exit_routine, &breakpoint, 1, nullptr) &&
                          FlushInstructionCache(pi.hProcess, exit_routine, 1));
    };
    for (bool running = true; running;) {
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, 60000))
            break;
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            CloseHandle(event.u.CreateProcessInfo.hFile);
            arm();
            break;
        case LOAD_DLL_DEBUG_EVENT:
            CloseHandle(event.u.LoadDll.hFile);
            arm();
            break;
        case EXCEPTION_DEBUG_EVENT: {
            const EXCEPTION_RECORD &record = event.u.Exception.ExceptionRecord;
            if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
                status = DBG_EXCEPTION_NOT_HANDLED;
            } else if (record.ExceptionAddress != exit_routine) {
                arm();
            } else {
                PROCESS_MEMORY_COUNTERS memory = {};
                memory.cb = sizeof memory;
                if (GetProcessMemoryInfo(pi.hProcess, &memory, sizeof memory))
                    peak = static_cast<double>(memory.PeakWorkingSetSize) / 1024.0;
                // Undo the breakpoint and let the thread run the routine's first instruction.
                WriteProcessMemory(pi.hProcess, exit_routine, &original, 1, nullptr);
                FlushInstructionCache(pi.hProcess, exit_routine, 1);
                HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE,
                                           event.dwThreadId);
                CONTEXT context = {};
                context.ContextFlags = CONTEXT_CONTROL;
                if (thread && GetThreadContext(thread, &context)) {
#ifdef _WIN64
                    context.Rip = reinterpret_cast<DWORD64>(exit_routine);
#else
                    context.Eip = reinterpret_cast<DWORD>(exit_routine);
#endif
                    SetThreadContext(thread, &context);
                }
                if (thread)
                    CloseHandle(thread);
            }
            break;
        }
        case EXIT_PROCESS_DEBUG_EVENT:
            running = false;
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
    WaitForSingleObject(pi.hProcess, 60000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return peak;
}

struct summary {
    double median, p25, p75;
};

summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        double position = q * static_cast<double>(values.size() - 1);
        size_t i = static_cast<size_t>(position);
        double f = position - static_cast<double>(i);
        return i + 1 < values.size() ? values[i] * (1 - f) + values[i + 1] * f : values[i];
    };
    return {at(0.5), at(0.25), at(0.75)};
}

std::vector<double> field(const subject &s, double sample::*member) {
    std::vector<double> values;
    for (const sample &x : s.samples)
        values.push_back(x.*member);
    return values;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 60;
    int warmup = argc > 2 ? atoi(argv[2]) : 5;
    if (rounds < 1 || warmup < 0 || argc == 4 || argc > 5) {
        fprintf(stderr, "usage: startup_bench [ROUNDS [WARMUP [LARGE SIGNED]]]\n");
        return 2;
    }
    const bool large = argc == 5;
    QueryPerformanceFrequency(&frequency);
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                              nullptr);

    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring dir = std::wstring(temp) + L"stub-bench";
    CreateDirectoryW(dir.c_str(), nullptr);
    std::wstring child = dir + L"\\empty.exe";
    std::string payload = shebang_payload("#!<launcher_dir>\\empty.exe", {{"__main__.py", ""}});
    std::string constub = read_file(here(L"constub.exe"));
    std::string winstub = read_file(here(L"winstub.exe"));
    std::wstring wrapper = dir + L"\\noop.cmd";
    if (!CopyFileW(here(L"empty.exe").c_str(), child.c_str(), FALSE) || constub.empty() ||
        winstub.empty() || !write_file(dir + L"\\constub-noop.exe", constub + payload) ||
        !write_file(dir + L"\\winstub-noop.exe", winstub + payload) ||
        !write_file(wrapper, "@\"" + narrow(child) + "\" %*\r\n")) {
        fprintf(stderr, "startup_bench: cannot set up %ls\n", dir.c_str());
        return 1;
    }
    std::wstring large_stub = dir + L"\\constub-large.exe";
    std::wstring signed_stub = dir + L"\\constub-signed.exe";
    if (large && (!CopyFileW(wide_argument(argv[3]).c_str(), large_stub.c_str(), FALSE) ||
                  !CopyFileW(wide_argument(argv[4]).c_str(), signed_stub.c_str(), FALSE))) {
        fprintf(stderr, "startup_bench: cannot copy %s and %s to %ls\n", argv[3], argv[4],
                dir.c_str());
        return 1;
    }
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);

    std::vector<subject> subjects = {
        {"A", "constub -> no-op child", L"\"" + dir + L"\\constub-noop.exe\"", {}},
        {"B", "no-op child directly", L"\"" + child + L"\"", {}},
        {"C", "cmd.exe /c noop.cmd", L"\"" + std::wstring(system) + L"\\cmd.exe\" /c \"" +
                                         wrapper + L"\"", {}},
        {"D", "winstub -> no-op child", L"\"" + dir + L"\\winstub-noop.exe\"", {}},
    };
    if (large) {
        subjects.push_back({"E", "constub, large payload -> no-op child",
                            L"\"" + large_stub + L"\"", {}});
        subjects.push_back({"F", "the same signed -> no-op child", L"\"" + signed_stub + L"\"", {}});
    }
    for (int round = 0; round < warmup + rounds; ++round) {
        for (subject &s : subjects) {
            sample x;
            if (!run_once(s.command_line, &x)) {
                fprintf(stderr, "startup_bench: cannot start %ls (error %lu)\n",
                        s.command_line.c_str(), GetLastError());
                return 1;
            }
            if (round >= warmup)
                s.samples.push_back(x);
        }
    }

    // Where the counters were gone once the runs ended, a few more runs are held at their exit.
    bool held = false;
    for (subject &s : subjects) {
        for (const sample &x : s.samples) {
            if (x.peak_kib > 0)
                s.peaks.push_back(x.peak_kib);
        }
        if (!s.peaks.empty())
            continue;
        held = true;
        for (int i = 0; i < 5; ++i) {
            double peak = peak_at_exit(s.command_line);
            if (peak > 0)
                s.peaks.push_back(peak);
        }
        if (s.peaks.empty())
            s.peaks.push_back(0);
    }

    printf("%d rounds of A B C D%s after %d warm-up rounds; median [interquartile range]\n",
           rounds, large ? " E F" : "", warmup);
    if (held)
        printf("peak working set: this system keeps no counters for an ended process; read in 5 "
               "more runs, each held at a breakpoint on the exit routine\n");
    printf("\n");
    printf("| run | what | wall ms | time to child ms | peak working set KiB |\n");
    printf("|---|---|---|---|---|\n");
    summary wall[6], to_child[6], peak[6];
    for (size_t i = 0; i < subjects.size(); ++i) {
        const subject &s = subjects[i];
        wall[i] = summarise(field(s, &sample::wall_ms));
        to_child[i] = summarise(field(s, &sample::child_ms));
        peak[i] = summarise(s.peaks);
        printf("| %s | %s | %.1f [%.1f-%.1f] | %.1f [%.1f-%.1f] | %.0f |\n", s.key, s.label,
               wall[i].median, wall[i].p25, wall[i].p75, to_child[i].median, to_child[i].p25,
               to_child[i].p75, peak[i].median);
    }
    const double a = wall[0].median, b = wall[1].median, c = wall[2].median, d = wall[3].median;
    printf("\n| figure | value | target |\n|---|---|---|\n");
    printf("| constub's own cost (A-B)/B | %.2f | at most 1.15 |\n", (a - b) / b);
    printf("| winstub's own cost (D-B)/B | %.2f | |\n", (d - b) / b);
    printf("| constub against the wrapper A/C | %.2f | |\n", a / c);
    printf("| time to child D/A (winstub against constub) | %.2f | at most 1.10 |\n",
           to_child[3].median / to_child[0].median);
    printf("| time to child A/B (constub against the child alone) | %.2f | |\n",
           to_child[0].median / to_child[1].median);
    if (peak[1].median > 0)
        printf("| peak working set A/B, D/B | %.2f, %.2f | |\n",
               peak[0].median / peak[1].median, peak[3].median / peak[1].median);
    else
        printf("| peak working set A/B, D/B | not kept for ended processes here | |\n");
    printf("| bare stub bytes constub, winstub | %zu, %zu | at most 24576 |\n", constub.size(),
           winstub.size());
    if (large) {
        printf("| time to child F/E (signed against unsigned, large payload) | %.2f | within "
               "noise |\n",
               to_child[5].median / to_child[4].median);
        printf("| time to child E/A (large payload against the small one) | %.2f | |\n",
               to_child[4].median / to_child[0].median);
        if (peak[0].median > 0)
            printf("| peak working set E/A, F/A (against the small payload) | %.2f, %.2f | "
                   "about 1 |\n",
                   peak[4].median / peak[0].median, peak[5].median / peak[0].median);
    }
    return 0;
}
