// Child supervisor: runs the interpreter in a job, stands in for it and ends with its exit code.
#pragma once
#include <windows.h>

// The start-up flag by which the shell passes a monitor's handle in the standard-output field
// (0x400, which the headers do not name): like STARTF_USEHOTKEY, no standard handles are there.
constexpr DWORD startf_monitor = 0x400;

// Makes an inheritable copy of source at *target; nonzero on success.
BOOL duplicate_inheritable(HANDLE source, HANDLE *target);

// The console control handler: leaves every event to the running child, and on a close, logoff
// or shutdown event releases the job's kill-on-close, so that the child handles that event
// itself. Before the child runs, Ctrl+C and Ctrl+Break end the stub (and through the job the
// child) with STATUS_CONTROL_C_EXIT, and kill-on-close is never released.
BOOL WINAPI on_console_control(DWORD event);

// Starts command_line, with application as the program's path (null: the command line's first
// token, a path, names it), and ends the process with the child's exit code; never returns. A
// nonzero search_error, why no program was found, fails as the creation would.
[[noreturn]] void run_child(wchar_t *command_line, const wchar_t *application,
                            DWORD search_error);
