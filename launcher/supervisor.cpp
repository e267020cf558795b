#include "supervisor.h"

#include <stdio.h>

#include "fatal.h"
#include "library.h"

static HANDLE job;
static JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits;
static PROCESS_INFORMATION child;
// Set once the child runs: until then it has seen no console event, and ends with the stub.
static volatile bool child_running;
// Room for an attribute list of one entry (48 bytes on 64-bit Windows): no heap is needed.
static ULONG_PTR attribute_room[16];
// PROC_THREAD_ATTRIBUTE_JOB_LIST (Windows 10), which the headers name only for such targets.
const DWORD_PTR job_list_attribute = 0x0002000D;

BOOL duplicate_inheritable(HANDLE source, HANDLE *target) {
    *target = nullptr;
    // A parent may put -1 in a standard slot: it means no handle, but to DuplicateHandle it is
    // the pseudo-handle of the stub's own process, and the child would get a handle to it. The
    // other pseudo-handle values (-2 the current thread, -3 to -6 its tokens) are no handle of a
    // parent's either: -2 would give the child a full-access handle to the stub's thread.
    const INT_PTR value = reinterpret_cast<INT_PTR>(source);
    if (value >= -6 && value <= -1)
        return TRUE;
    HANDLE self = GetCurrentProcess();
    BOOL ok = DuplicateHandle(self, source, self, target, 0, TRUE, DUPLICATE_SAME_ACCESS);
    if (!ok)
        *target = nullptr;  // not every system leaves the target untouched on failure
#ifdef LAUNCHER_WINDOWED
    return TRUE;  // a windowed stub often has no standard handles at all
#else
    // A stream for which the stub has no handle: the child gets none either.
    return ok || GetLastError() == ERROR_INVALID_HANDLE;
#endif
}

BOOL WINAPI on_console_control(DWORD event) {
    // A child that has not run yet cannot receive the event. The stub acts as a program without
    // a handler: Ctrl+C or Ctrl+Break ends it, and closing the job ends the child; on a close,
    // logoff or shutdown kill-on-close stays, so the child ends with the stub.
    if (!child_running) {
        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
            ExitProcess(STATUS_CONTROL_C_EXIT);
        return TRUE;
    }
    switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The child gets the same event and ends itself; the stub's end must not kill it.
        if (job) {
            DWORD &flags = job_limits.BasicLimitInformation.LimitFlags;
            flags &= ~DWORD{JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE};
            SetInformationJobObject(job, JobObjectExtendedLimitInformation, &job_limits,
                                    sizeof job_limits);
        }
        break;
    }
    return TRUE;
}

#ifdef LAUNCHER_WINDOWED
// Taking a message off its own queue ends the shell's start-up feedback for the stub; waiting
// for the child's input idleness hands it on to the child's first window. The user-interface
// library is bound here, once the child runs: importing it would map it (and the graphics
// library behind it) before the child is even created. Without it there is no handshake. Once
// loaded it stays: the thread may already hold its windowing state.
static void windowed_startup_handshake(const PROCESS_INFORMATION &started) {
    HMODULE user = load_system_library(L"user32.dll");
    decltype(&PostMessageW) post_message;
    decltype(&GetMessageW) get_message;
    decltype(&WaitForInputIdle) wait_for_input_idle;
    decltype(&CreateWindowExW) create_window;
    decltype(&PeekMessageW) peek_message;
    decltype(&DestroyWindow) destroy_window;
    if (!bind_entry(user, "PostMessageW", &post_message) ||
        !bind_entry(user, "GetMessageW", &get_message) ||
        !bind_entry(user, "WaitForInputIdle", &wait_for_input_idle) ||
        !bind_entry(user, "CreateWindowExW", &create_window) ||
        !bind_entry(user, "PeekMessageW", &peek_message) ||
        !bind_entry(user, "DestroyWindow", &destroy_window))
        return;
    MSG msg;
    // After a failed post the queue may be empty, and GetMessageW would wait for ever.
    if (post_message(nullptr, WM_NULL, 0, 0))
        get_message(&msg, nullptr, 0, 0);
    wait_for_input_idle(started.hProcess, INFINITE);
    HWND window = create_window(0, L"STATIC", L"ShimWindow", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
    peek_message(&msg, window, 0, 0, PM_NOREMOVE);
    destroy_window(window);
}
#endif

// Gives the child inheritable copies of the three standard handles in si.
static void pass_standard_handles(STARTUPINFOW &si) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    // The copies are the only handles the stub makes here, and each takes a slot that was free
    // before: a later value equal to an earlier copy was stale when the stub started, and names
    // no handle of the parent's. It counts as none, so that no copy is handed on twice, stripped
    // of its inherit flag or closed.
    fail_unless(duplicate_inheritable(input, &si.hStdInput), "stdin duplication failed");
    if (output == si.hStdInput)
        output = nullptr;
    fail_unless(duplicate_inheritable(output, &si.hStdOutput), "stdout duplication failed");
    if (error == si.hStdInput || error == si.hStdOutput)
        error = nullptr;
    // It stays open for later messages; inheritable, the child would hold it beside its copy.
    SetHandleInformation(error, HANDLE_FLAG_INHERIT, 0);
    fail_unless(duplicate_inheritable(error, &si.hStdError), "stderr duplication failed");
    // Closed only once every copy is made, and never twice: a parent may pass one handle in
    // two slots. Only a handle that was copied is closed: a value that could not be copied may
    // still name a handle of the stub's own. Standard error stays open for the messages that
    // may still follow.
    if (si.hStdInput && input != output && input != error)
        CloseHandle(input);
    if (si.hStdOutput && output != error)
        CloseHandle(output);
    si.dwFlags |= STARTF_USESTDHANDLES;
}

// The job in a list of one attribute, for a creation that puts the child in it; null where
// the system has no such attribute (before Windows 10) or needs more room than the stub has.
static LPPROC_THREAD_ATTRIBUTE_LIST job_attribute() {
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_room);
    SIZE_T size = sizeof attribute_room;  // too small: the call fails
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, job_list_attribute, &job, sizeof job, nullptr,
                                   nullptr))
        return nullptr;
    return list;
}

// Creates the child of command_line with flags added to the console's; nonzero on success.
static BOOL create_child(const wchar_t *application, wchar_t *command_line, DWORD flags,
                         STARTUPINFOW *si) {
#ifdef LAUNCHER_WINDOWED
    const DWORD console = 0;  // a console child gets a console of its own, as started directly
#else
    // Started without a console (DETACHED_PROCESS), the stub gives its child none either, where
    // the system would open a new console window for it.
    const DWORD console = GetConsoleCP() ? 0 : DETACHED_PROCESS;
#endif
    return CreateProcessW(application,      // the program found for a bare name, else null: the
                                            // command line's first token, a path
                          command_line,     // quoted interpreter, arguments, own path, tail
                          nullptr,          // process security: default, not inheritable
                          nullptr,          // thread security: default, not inheritable
                          TRUE,             // inherit handles: the standard handle copies
                          flags | console,  // in the job from the start or held until it is;
                                            // the stub's console and process group
                          nullptr,          // the stub's environment
                          nullptr,          // the stub's current directory
                          si,               // the stub's own start-up information
                          &child);
}

// The message of a failed creation: the command line in quotes, then the system's reason. Where
// the whole would not fit the message, the command line is shortened with "...", so that the
// reason always shows. Both are escaped here already, so that their lengths are the lengths
// shown.
static void fail_to_create(const wchar_t *command_line, DWORD error) {
    static const size_t capacity = 1023;  // the message's characters
    static const size_t fixed = 35;       // "Unable to create process using '" and "': "
    static const size_t ellipsis = 3;
    wchar_t reason[512];
    // Without IGNORE_INSERTS, a text with an insert ("%1 is not a valid Win32 application.")
    // would be read against the missing argument list.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, LANG_USER_DEFAULT, reason, sizeof reason / sizeof reason[0],
                             nullptr);
    if (!n)
        n = static_cast<DWORD>(
            _snwprintf(reason, sizeof reason / sizeof reason[0], L"error %lu", error));
    // The system's text brings its own line end, which the message line adds once.
    while (n > 0 && (reason[n - 1] == L'\r' || reason[n - 1] == L'\n' || reason[n - 1] == L' ' ||
                     reason[n - 1] == L'\t'))
        reason[--n] = L'\0';
    bool whole;
    wchar_t shown_reason[capacity + 1];
    size_t used = write_visible(shown_reason, capacity - fixed - ellipsis, reason, &whole);
    wchar_t shown_line[capacity + 1];
    const size_t room = capacity - fixed - used;
    write_visible(shown_line, room, command_line, &whole);
    if (!whole) {
        size_t cut = write_visible(shown_line, room - ellipsis, command_line, &whole);
        wcscpy(shown_line + cut, L"...");
    }
    fail_unless_wide(false, L"Unable to create process using '%ls': %ls", shown_line,
                     shown_reason);
}

void run_child(wchar_t *command_line, const wchar_t *application, DWORD search_error) {
    // The standard handles are copied before the stub holds a handle of its own: a stale value
    // in a slot could otherwise name the job, which the child would then hold open and the stub
    // close, so that ending the stub would no longer end the child.
    STARTUPINFOEXW si = {};
    GetStartupInfoW(&si.StartupInfo);
    // A hot key (0x200) or a monitor handle (0x400) occupies the standard-handle fields.
    if (!(si.StartupInfo.dwFlags & (STARTF_USEHOTKEY | startf_monitor)))
        pass_standard_handles(si.StartupInfo);

    job = CreateJobObjectA(nullptr, nullptr);
    fail_unless(job != nullptr, "Job creation failed");
    DWORD rc = 0;
    BOOL ok = QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &job_limits,
                                        sizeof job_limits, &rc);
    fail_unless(ok && rc == sizeof job_limits, "Job information querying failed");
    job_limits.BasicLimitInformation.LimitFlags |=
        JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ok = SetInformationJobObject(job, JobObjectExtendedLimitInformation, &job_limits,
                                 sizeof job_limits);
    fail_unless(ok, "Job information setting failed");

    // Registered before the child exists, with the job final: the handler's view never changes.
    ok = SetConsoleCtrlHandler(on_console_control, TRUE);
    fail_unless(ok, "control handler setting failed");

    // A program that was not found fails as its creation would, with the search's error.
    if (search_error) {
        SetLastError(search_error);
        ok = FALSE;
    }
    // The child is created in the job, so that no moment of its start can outlive the stub: a
    // child created held and assigned later would be in no job in between, and a stub ended
    // there would leave it held for ever, with every handle it inherited.
    bool held = false;
    if (ok) {
        si.lpAttributeList = job_attribute();
        si.StartupInfo.cb = sizeof si;
        ok = si.lpAttributeList && create_child(application, command_line,
                                                EXTENDED_STARTUPINFO_PRESENT, &si.StartupInfo);
        // Where the system refuses the attribute (or a job for the child), the child is created
        // held, then assigned and let run; if that fails too, its error is the one reported.
        if (!ok) {
            held = true;
            si.StartupInfo.cb = sizeof si.StartupInfo;
            ok = create_child(application, command_line, CREATE_SUSPENDED, &si.StartupInfo);
        }
    }
    if (!ok)
        fail_to_create(command_line, GetLastError());
    if (held) {
        // In the job before its first instruction. A failure is ignored: a stub in a job that
        // allows no nesting (Windows 7) goes on without one.
        AssignProcessToJobObject(job, child.hProcess);
        DWORD suspended = ResumeThread(child.hThread);
        // A child that never ran must not outlive the stub's failure.
        if (suspended == static_cast<DWORD>(-1))
            TerminateProcess(child.hProcess, 1);
        fail_unless(suspended != static_cast<DWORD>(-1), "Failed to resume process");
    }
    child_running = true;
    CloseHandle(child.hThread);
#ifdef LAUNCHER_WINDOWED
    windowed_startup_handshake(child);
#endif
    WaitForSingleObjectEx(child.hProcess, INFINITE, FALSE);
    fail_unless(GetExitCodeProcess(child.hProcess, &rc), "Failed to get exit code of process");
    ExitProcess(rc);
}
