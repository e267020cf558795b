// Fatal checks: every failure of the stub ends here with a one-line message and exit code 1.
#pragma once
#include <stdarg.h>
#include <wchar.h>

// Returns when condition is nonzero; otherwise shows the formatted message and exits with 1.
// Wide text arguments are written "%ls".
void fail_unless(int condition, const char *format, ...) __attribute__((format(ms_printf, 2, 3)));
void fail_unless_wide(int condition, const wchar_t *format, ...);

// Writes prefix, text and a line end to standard error; text characters above U+00FF as '?'.
void write_error_line(const char *prefix, const wchar_t *text);

// Formats into message[1024], keeping at most 1023 characters; longer output is cut.
void format_message(wchar_t *message, const wchar_t *format, va_list args);
