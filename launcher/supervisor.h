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

// Starts command_line, whose program is executable, and ends the process with the child's exit
// code; never returns. A bare name is searched for with own_path, the stub's own file.
[[noreturn]] void run_child(wchar_t *command_line, const wchar_t *executable,
                            const wchar_t *own_path);
