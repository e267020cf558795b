// Helpers for tests that run the real stubs as processes under a Windows-side parent.
#pragma once
#include <windows.h>

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../tools/zipwriter.h"

std::string utf8(const std::wstring &text);
std::wstring wide(const std::string &text);

// A file next to the test program (the stubs and the probe are built there).
std::wstring bin_path(const std::wstring &name);
// The shipped stubs' folder (with its bare\ folder): the one the runner names in STUB_DIST_DIR,
// else dist\ next to the test program.
std::wstring dist_dir();
// An empty folder of the running test's own.
std::wstring test_dir();
std::string read_file(const std::wstring &path);
void write_file(const std::wstring &path, const std::string &data);
void make_dirs(const std::wstring &path);

// The bare stub of the kind given ("constub.exe", "winstub.exe") with payload appended.
std::wstring make_stub(const std::wstring &path, const std::string &payload,
                       const std::wstring &stub = L"constub.exe");
// The shebang line, CR LF and a one-member archive.
std::string sample_payload(const std::string &shebang_line);
// Little-endian 32-bit fields of a file's bytes.
uint32_t get_le32(const std::string &data, size_t at);
void put_le32(std::string &data, size_t at, uint32_t value);
// Where an image's data directories begin (its optional header's magic decides).
// Whether the two paths name one file (by volume and file index).
bool same_file(const std::wstring &a, const std::wstring &b);
size_t data_directories(const std::string &image);
// The file as signing leaves it: a certificate table of length bytes (a stand-in: the stubs check
// no signature) appended, and the image's security directory entry naming it.
std::string with_certificate_table(const std::string &file, size_t length);
// The probe interpreter copied to path.
void put_probe(const std::wstring &path, const std::wstring &probe = L"probe.exe");

// The bound of a wait for something that must happen: a process's end, a report, a window. It
// costs nothing when the thing comes, so it allows for a loaded two-core machine; under emulation
// a program starts in seconds there, not milliseconds. Checks that something does NOT happen wait
// briefly instead.
#if defined(__aarch64__)
const DWORD must_happen_wait = 180000;
#else
const DWORD must_happen_wait = 60000;
#endif

struct launch {
    std::wstring command_line;
    std::string input;            // standard input's content
    bool std_handles = true;      // pass standard handles through STARTF_USESTDHANDLES
    HANDLE out = nullptr;         // instead of a file for standard output
    HANDLE err = nullptr;         // instead of a file for standard error
    DWORD startup_flags = 0;      // more STARTUPINFO flags
    WORD show_window = 0;
    DWORD x = 0, y = 0;
    std::wstring title;
    HANDLE std_fields[3] = {};    // raw field values when std_handles is false
    DWORD creation_flags = 0;
    std::wstring directory;       // the current folder; empty: this process's own
    DWORD timeout = must_happen_wait;
    std::wstring environment;     // a whole block (environment_with); empty: this process's own
};

struct outcome {
    DWORD exit_code = 0;
    std::string out, err;
};

// Wine now and then refuses a process creation with ERROR_INTERNAL_ERROR on a busy machine; a
// retry passes. Calls attempt, which returns whether it met such a refusal, again 200 ms later
// while it does, five times in all at most; every retry is counted in wine_refusals_retried.
void retry_wine_refusals(const std::function<bool()> &attempt);
// The retries of retry_wine_refusals so far, over the test program.
unsigned wine_refusals_retried();
// CreateProcessW with no application name (command_line is copied), retried as above.
// environment: a block of environment_with, else null for this process's own.
BOOL create_process(const std::wstring &command_line, BOOL inherit, DWORD flags,
                    STARTUPINFOW *si, PROCESS_INFORMATION *pi, const wchar_t *directory = nullptr,
                    const wchar_t *environment = nullptr);
// Whether a stub ended with the message of Wine's refusal (as above) of its child's creation;
// message: its standard error or its box's text (UTF-8).
bool child_creation_refused(DWORD exit_code, const std::string &message);

// Starts the command line and waits for it to end.
outcome run(const launch &how);
// The same, with the command line "stub" followed by a blank and tail.
outcome run_stub(const std::wstring &stub, const std::wstring &tail = L"");
// Starts without waiting; the caller owns the returned process information.
PROCESS_INFORMATION start(const launch &how);

// What "Fatal error in launcher: message" looks like on standard error, after the trace (the
// traced console stub's unless given; "" for the quiet one): each line feed written as CR LF.
std::string console_failure(const std::string &message, const char *trace = "Started.\r\n");

// The probe's report: key=value lines.
std::map<std::string, std::string> read_report(const std::wstring &path);
// Waits until the probe's report has the line of key ("ready": the probe has reported all) or,
// given a process (the stub), until it ends.
std::map<std::string, std::string> wait_report(const std::wstring &path,
                                               HANDLE process = nullptr,
                                               const char *key = "ready");

// This process's environment block with each name of changes set to its value, or removed where
// the value is null: for a run that must not touch the variables of runs beside it.
std::wstring environment_with(
    const std::vector<std::pair<std::wstring, const wchar_t *>> &changes);

// Sets (or with null removes) a variable that the stub and its child inherit.
void set_env(const wchar_t *name, const wchar_t *value);
// Removes every variable that steers the probe or the test builds' faults, and has the probe
// write its report to report.
void reset_probe_environment(const std::wstring &report);

// Whether this system starts command_line (asked with a suspended copy, ended at once); when it
// does not, error gets the system's text for the failure as the stub shows it.
bool system_starts(const std::wstring &command_line, std::wstring &error);
// The system's text for an error code as the stub shows it, or its fallback "error <code>".
std::wstring system_error_text(DWORD code);

// Whether the process of pid has ended, or ends within timeout.
bool process_ends(DWORD pid, DWORD timeout);
// Terminates the process of pid, if it still runs.
void end_process(DWORD pid);
// Delivers a console event to a process the way the system does: a thread of the control
// routine in that process, which calls its registered handlers; false where there is none.
bool send_console_event(HANDLE process, DWORD event);

// Finds a window by caption, waiting up to timeout or, given a process, until it ends.
HWND wait_window(const wchar_t *caption, DWORD timeout, HANDLE process = nullptr);
// The same for a top-level window of the process of pid alone (the caption in any case, as
// FindWindowW compares it), so that runs side by side never see each other's boxes.
HWND wait_window_of(DWORD pid, const wchar_t *caption, DWORD timeout, HANDLE process = nullptr);
// The text of a message box's message.
std::wstring box_text(HWND box);

// How run_windowed starts the windowed stub and reads its boxes.
struct windowed_options {
    std::wstring tail;                    // after the stub's quoted path
    bool std_handles = true;              // files for its standard handles, as run gives
    DWORD first_wait = must_happen_wait;  // for the first box
    size_t most = 1;                      // boxes read and closed at most
    DWORD end_wait = must_happen_wait;    // for the stub's end after the last box
    std::function<void(HWND)> look;       // called with each box before it is closed
    std::wstring environment;             // as launch's: empty, this process's own
};
// What a run of the windowed stub showed.
struct windowed_run {
    std::vector<std::wstring> boxes;     // each box's text
    std::vector<std::wstring> captions;  // each box's caption as the box has it (FindWindowW
                                         // ignores case)
    DWORD exit_code = 0;
    bool hung = false;    // it did not end in time and was ended (a failure of the test)
    std::string windows;  // without a box: the top-level windows' captions and the stub's pid
};
// Starts the windowed stub and closes each box it shows by its OK button, as a user would, until
// it ends or most boxes were closed: the first box is awaited for first_wait, each later one for
// must_happen_wait. The box would close itself after 3 seconds on Windows; Wine's ignores the
// time-out.
windowed_run run_windowed(const std::wstring &stub, const windowed_options &options = {});
// The box loop and the end of run_windowed for a stub already started (pi, which it closes),
// without reporting to the test: seen.hung says that it was ended. Safe beside other threads
// (it makes no test assertion), so a sweep can watch several stubs at a time.
windowed_run watch_windowed(PROCESS_INFORMATION pi, const windowed_options &options = {});

// False where the C runtime's formatters read a va_list in another ABI's form than the program's
// (Wine's arm64 runtime takes the Linux record): there every formatted message of the stub faults.
bool formatter_reads_own_va_list();
extern const char *const foreign_va_list_reason;

// Whether this system is Wine (its ntdll exports wine_get_version) rather than Windows.
bool under_wine();
// The first words of every skip's reason: what cannot show the behaviour. The run's summary
// repeats each reason, so a reader tells a limit of Wine from one of the system at hand.
extern const char *const wine_cannot;    // "Wine cannot show this: "
extern const char *const system_cannot;  // "this system cannot: "
// wine_cannot under Wine, system_cannot elsewhere: for a limit that either may have.
const char *cannot_here();

// Starts application with command_line as its whole command line (its first token need not name
// it), without standard handles of the test's, and waits for its end; its exit code, or
// 0xFFFFFFFF when it could not be started or did not end in time (it is then ended).
DWORD run_as(const std::wstring &application, const std::wstring &command_line);
// The arguments from index first on as the probe's C runtime split its command line ("argv<i>").
std::vector<std::string> reported_arguments(const std::map<std::string, std::string> &report,
                                            size_t first);
