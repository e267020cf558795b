// Fatal checks: every failure of the stub ends here with a one-line message and exit code 1.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

// A narrow message format is widened and run through the wide formatter, where "%s" and "%c"
// take wide arguments and "%S" and "%C" narrow ones. Only conversions that read their argument
// the same way in both dialects pass: the integer conversions, and strings and characters with
// an explicit width ("%ls", "%lc", "%hs", "%hc").
constexpr bool is_wide_safe_format(const char *format) {
    for (const char *p = format; *p; ++p) {
        if (*p != '%')
            continue;
        if (*++p == '%')
            continue;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
            ++p;
        while ((*p >= '0' && *p <= '9') || *p == '*' || *p == '.')
            ++p;
        char width = 0;
        for (; *p == 'h' || *p == 'l'; ++p)
            width = width ? 'x' : *p;  // "ll", "hh" and "hl" have no meaning for s and c
        switch (*p) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
            break;
        case 's': case 'c':
            if (width != 'l' && width != 'h')
                return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

#ifdef __clang__
#define LAUNCHER_NARROW_FORMAT __attribute__((format(printf, 2, 3)))
#else
#define LAUNCHER_NARROW_FORMAT __attribute__((format(ms_printf, 2, 3)))
#endif

// Returns when condition is nonzero; otherwise shows the formatted message and exits with 1.
// Called through fail_unless, which checks the format when the stub is compiled.
void fail_unless_narrow(int condition, const char *format, ...) LAUNCHER_NARROW_FORMAT;

#define LAUNCHER_FIRST(...) LAUNCHER_FIRST_OF(__VA_ARGS__, unused)
#define LAUNCHER_FIRST_OF(first, ...) first

// fail_unless(condition, format, ...): the narrow check. Wide text arguments are written "%ls".
#define fail_unless(condition, ...)                                                    \
    do {                                                                               \
        static_assert(is_wide_safe_format(LAUNCHER_FIRST(__VA_ARGS__)),                \
                      "a conversion that the wide formatter reads differently");        \
        fail_unless_narrow(condition, __VA_ARGS__);                                    \
    } while (0)

// The wide check: the same with a wide format.
void fail_unless_wide(int condition, const wchar_t *format, ...);

// Console stubs: writes prefix (ASCII), text (at most 1023 characters) and a line end to
// standard error: to a console as they are, to a file or a pipe in the system's ANSI code page,
// with '?' for a character that the code page cannot hold.
void write_error_line(const char *prefix, const wchar_t *text);

// Writes text to out, at most room characters and a terminator, with each C0 or C1 control, DEL
// and bidirectional control shown as "<U+XXXX>"; an escape or a surrogate pair is written whole
// or not at all. *complete is whether all of text was written; returns the count written.
size_t write_visible(wchar_t *out, size_t room, const wchar_t *text, bool *complete);

// Formats into message[1024], keeping at most 1023 characters; longer output is cut, never
// between the two halves of a surrogate pair.
void format_message(wchar_t *message, const wchar_t *format, va_list args);
