// Child supervisor: runs the interpreter in a job, stands in for it and ends with its exit code.
#pragma once
#include <windows.h>

// Makes an inheritable copy of source at *target; nonzero on success.
BOOL duplicate_inheritable(HANDLE source, HANDLE *target);

// The console control handler: leaves every event to the running child, and on a close, logoff
// or shutdown event releases the job's kill-on-close, so that the child handles that event
// itself. Before the child runs, Ctrl+C and Ctrl+Break end the stub (and through the job the
// child) with STATUS_CONTROL_C_EXIT, and kill-on-close is never released.
BOOL WINAPI on_console_control(DWORD event);

// Starts command_line, whose program is executable, and ends the process with the child's exit
// code; never returns.
[[noreturn]] void run_child(wchar_t *command_line, const wchar_t *executable);
