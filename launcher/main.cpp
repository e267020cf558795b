// Entry points: the console stub traces its start; the quiet console stub and the windowed one
// start silently.
#include <stdarg.h>
#include <windows.h>

#include "fatal.h"
#include "launcher.h"

struct _exception;
extern "C" int _matherr(_exception *);

// The run-time library's start-up registers a reporter for errors of its math functions, which
// the stub never calls; this one replaces the library's, which would bring a floating-point
// message formatter and its texts (about 0.5 KB) into every stub.
extern "C" int _matherr(_exception *) { return 0; }

#ifdef LAUNCHER_WINDOWED

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { run_launcher(); }

#elif defined(LAUNCHER_QUIET)

// Standard error carries only the script's own output, or a fatal error's line.
int main() { run_launcher(); }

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

int main() {
    trace_line(L"Started.");
    run_launcher();
}

#endif
