// Entry points: the console stub traces its start, the windowed one starts silently.
#include <stdarg.h>
#include <stdlib.h>
#include <windows.h>

#include "fatal.h"
#include "launcher.h"

#ifdef LAUNCHER_WINDOWED

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return run_launcher(__argc, __argv); }

#else

// Formats one line of at most 1023 characters to standard error; write errors are ignored.
static void trace_line(const wchar_t *format, ...) {
    wchar_t message[1024];
    va_list args;
    va_start(args, format);
    format_message(message, format, args);
    va_end(args);
    write_error_line("", message);
}

int main(int argc, char **argv) {
    trace_line(L"Started.");
    return run_launcher(argc, argv);
}

#endif
