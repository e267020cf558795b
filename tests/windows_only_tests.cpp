// What only Windows shows: each test checks the behaviour as the Windows documentation gives it
// and, under Wine (whose ntdll exports wine_get_version), skips with the reason.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "probe_folder.h"

namespace {

const char probe_line[] = "#!<launcher_dir>\\probe.exe";
const char winprobe_line[] = "#!<launcher_dir>\\winprobe.exe";

#define SKIP_UNDER_WINE(reason)                                                                \
    if (under_wine())                                                                          \
    GTEST_SKIP() << wine_cannot << reason

class WindowsOnly : public ProbeFolder {
protected:
    void SetUp() override {
        ProbeFolder::SetUp();
        put_probe(dir + L"\\probe.exe");
        put_probe(dir + L"\\winprobe.exe", L"winprobe.exe");
    }

    // The stub started held (CREATE_SUSPENDED), so that a test can watch it from its first step.
    PROCESS_INFORMATION start_held(const std::wstring &stub, DWORD flags = 0, WORD show = 0) {
        launch how;
        how.command_line = L"\"" + stub + L"\"";
        how.creation_flags = CREATE_SUSPENDED;
        how.startup_flags = flags;
        how.show_window = show;
        return start(how);
    }
};

void end_and_close(PROCESS_INFORMATION &pi, const std::wstring &report) {
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, must_happen_wait);
    std::map<std::string, std::string> seen = read_report(report);
    if (!seen["pid"].empty()) {
        HANDLE child = OpenProcess(PROCESS_TERMINATE, FALSE, std::stoul(seen["pid"]));
        if (child) {
            TerminateProcess(child, 0);
            CloseHandle(child);
        }
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

// ---- the box ----

// MessageBoxTimeout closes the box after its 3000 ms: nothing is pressed, the stub ends by itself.
TEST_F(WindowsOnly, BoxClosesByItselfWithinThreeToSixSeconds) {
    SKIP_UNDER_WINE("the box ignores its time-out (the other box tests press its OK button)");
    make_stub(tool, "", L"winstub.exe");
    PROCESS_INFORMATION pi = start_held(tool);
    ResumeThread(pi.hThread);
    HWND box = wait_window(L"Fatal Error in Launcher", must_happen_wait, pi.hProcess);
    const DWORD shown = GetTickCount();
    ASSERT_NE(box, nullptr);
    const bool ended = WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0;
    const DWORD open_for = GetTickCount() - shown;
    DWORD exit_code = 0;
    GetExitCodeProcess(pi.hProcess, &exit_code);
    end_and_close(pi, report);
    ASSERT_TRUE(ended) << "the box stayed for 10 s";
    // Found up to one poll (50 ms) after it opened: a little under 3000 ms is the same close.
    EXPECT_GE(open_for, 2800u);
    EXPECT_LE(open_for, 6000u);
    EXPECT_EQ(exit_code, 1u);
}

// A box shown without activation (the parent asks SW_SHOWNOACTIVATE for the first window) still
// comes to the front: MB_SETFOREGROUND has the system call SetForegroundWindow for it, which a
// process started by the foreground process may do.
TEST_F(WindowsOnly, BoxComesToTheForeground) {
    SKIP_UNDER_WINE("the box is the foreground window with or without MB_SETFOREGROUND");
    HWND own = CreateWindowExW(0, L"STATIC", L"windows-only front", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                               0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(own, nullptr);
    SetForegroundWindow(own);
    if (GetForegroundWindow() != own) {
        DestroyWindow(own);
        GTEST_SKIP() << system_cannot << "this test program cannot take the foreground here "
                                         "(no interactive desktop, or another program holds it)";
    }
    make_stub(tool, "", L"winstub.exe");
    PROCESS_INFORMATION pi = start_held(tool, STARTF_USESHOWWINDOW, SW_SHOWNOACTIVATE);
    ResumeThread(pi.hThread);
    HWND box = wait_window(L"Fatal Error in Launcher", must_happen_wait, pi.hProcess);
    HWND front = nullptr;
    for (DWORD begin = GetTickCount(); box && GetTickCount() - begin < 2000; Sleep(50)) {
        if ((front = GetForegroundWindow()) == box)
            break;
    }
    if (box)
        PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    WaitForSingleObject(pi.hProcess, must_happen_wait);
    end_and_close(pi, report);
    DestroyWindow(own);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(front, box) << "the box stayed behind";
}

// ---- the job ----

// The job's limits read back as the stub set them, kill-on-close and silent breakaway; a close
// event lifts kill-on-close and keeps the rest.
TEST_F(WindowsOnly, JobLimitsReadBackAndCloseReleasesTheChild) {
    SKIP_UNDER_WINE("a job's limits read back as zeros (kill-on-close is checked by behaviour)");
    make_stub(tool, sample_payload(probe_line));
    set_env(L"PROBE_JOB_LIMITS", L"1");
    set_env(L"PROBE_SLEEP", L"60000");
    PROCESS_INFORMATION pi = start_held(tool);
    ResumeThread(pi.hThread);
    std::map<std::string, std::string> seen = wait_report(report, pi.hProcess);
    ASSERT_EQ(seen["ready"], "1");
    const unsigned long limits = std::stoul(seen["job_limits"], nullptr, 16);
    EXPECT_EQ(limits, static_cast<unsigned long>(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                                 JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK))
        << seen["job_limits"];
    // The event as the system delivers it: a thread of the control routine in the stub.
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    ASSERT_NE(routine, nullptr);
    HANDLE thread = CreateRemoteThread(
        pi.hProcess, nullptr, 0, routine,
        reinterpret_cast<void *>(static_cast<UINT_PTR>(CTRL_CLOSE_EVENT)), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, must_happen_wait);
    CloseHandle(thread);
    seen = wait_report(report, nullptr, "job_limits_changed");
    end_and_close(pi, report);
    ASSERT_EQ(seen.count("job_limits_changed"), 1u);
    EXPECT_EQ(std::stoul(seen["job_limits_changed"], nullptr, 16),
              static_cast<unsigned long>(JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK));
}

// ---- the windowed start-up handshake ----

DWORD first_window_at;  // GetTickCount() when the watched process created its first window

void CALLBACK on_window_created(HWINEVENTHOOK, DWORD, HWND, LONG object, LONG, DWORD,
                                DWORD time) {
    if (object == OBJID_WINDOW && !first_window_at)
        first_window_at = time ? time : 1;
}

// The time from the stub's start until it creates its first window (the handshake's message-only
// window, made once its wait for the child's first idle moment has returned), or 0 when it made
// none while the child ran for up to timeout; an out-of-context event hook watches for it.
DWORD stub_window_after(PROCESS_INFORMATION &pi, DWORD timeout) {
    first_window_at = 0;
    HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_CREATE, EVENT_OBJECT_CREATE, nullptr,
                                         on_window_created, pi.dwProcessId, 0,
                                         WINEVENT_OUTOFCONTEXT);
    if (!hook)
        return 0;
    const DWORD begin = GetTickCount();
    ResumeThread(pi.hThread);
    while (!first_window_at && GetTickCount() - begin < timeout) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
    UnhookWinEvent(hook);
    return first_window_at ? first_window_at - begin : 0;
}

// The handshake hands the start-up feedback on to a windowed child: the stub waits for the
// child's first idle moment (WaitForInputIdle), which comes once the child, busy for 3 s, reads
// its queue; only then does it make its message-only window.
TEST_F(WindowsOnly, HandshakeWaitsForTheWindowedChildsFirstIdleMoment) {
    SKIP_UNDER_WINE("its window events and input-idle waits keep no fixed order (measured: the "
                    "stub's first window was reported before the child's first idle moment in "
                    "one run, after the child's end in another)");
    make_stub(tool, sample_payload(winprobe_line), L"winstub.exe");
    set_env(L"PROBE_BUSY", L"3000");
    set_env(L"PROBE_SLEEP", L"20000");
    PROCESS_INFORMATION pi = start_held(tool);
    const DWORD after = stub_window_after(pi, must_happen_wait);
    end_and_close(pi, report);
    ASSERT_NE(after, 0u) << "the stub made no window";
    EXPECT_GE(after, 2500u) << "the stub did not wait for its child's first idle moment";
}

// For a console child WaitForInputIdle returns at once: the handshake ends while the child,
// which never reads a message queue, still runs.
TEST_F(WindowsOnly, WaitForInputIdleReturnsAtOnceForAConsoleChild) {
    SKIP_UNDER_WINE("its window events and input-idle waits keep no fixed order (see the test "
                    "above)");
    make_stub(tool, sample_payload(probe_line), L"winstub.exe");
    set_env(L"PROBE_SLEEP", L"20000");
    PROCESS_INFORMATION pi = start_held(tool);
    const DWORD after = stub_window_after(pi, 15000);
    end_and_close(pi, report);
    ASSERT_NE(after, 0u) << "the handshake did not end while the console child ran";
    EXPECT_LT(after, 10000u);
}

// ---- the standard handles ----

// One handle in the input and output slots is closed once: with strict handle checks on (a
// mitigation that raises STATUS_INVALID_HANDLE for a handle closed twice) the stub still stands
// in for its child, console and windowed alike.
TEST_F(WindowsOnly, OneHandleInTwoSlotsIsClosedOnceUnderStrictHandleChecks) {
    SKIP_UNDER_WINE("closing a handle twice fails quietly, strict handle checks or not");
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE shared = CreateFileW((dir + L"\\shared.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0,
                                nullptr);
    HANDLE other = CreateFileW((dir + L"\\other.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                               &sa, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    set_env(L"PROBE_EXIT", L"7");
    for (const wchar_t *stub : {L"constub.exe", L"winstub.exe"}) {
        make_stub(tool, sample_payload(stub[0] == L'c' ? probe_line : winprobe_line), stub);
        DWORD64 policy = 1ull << 24;  // ..._STRICT_HANDLE_CHECKS_ALWAYS_ON (Windows 8 and later)
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::string room(size, '\0');
        auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(&room[0]);
        ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
        ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                              &policy, sizeof policy, nullptr, nullptr));
        STARTUPINFOEXW si = {};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = shared;
        si.StartupInfo.hStdError = other;
        si.lpAttributeList = list;
        std::wstring command_line = L"\"" + tool + L"\"";
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, TRUE,
                                   EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                   &si.StartupInfo, &pi))
            << GetLastError();
        DeleteProcThreadAttributeList(list);
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, must_happen_wait), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        EXPECT_EQ(code, 7u) << utf8(stub);  // STATUS_INVALID_HANDLE would be 0xC0000008
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(shared);
    CloseHandle(other);
}

}  // namespace
