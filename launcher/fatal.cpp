#include "fatal.h"

#include <stdarg.h>
#include <stdio.h>
#include <windows.h>

#include "text.h"

static const size_t message_capacity = 1024;

void format_message(wchar_t *message, const wchar_t *format, va_list args) {
    // The system C runtime's formatter: "%ls" means a wide text here as in every dialect.
    _vsnwprintf(message, message_capacity - 1, format, args);
    message[message_capacity - 1] = L'\0';  // not written when the output was cut
}

// Narrows text into out[1024] one character to one byte: U+0001 to U+00FF keep their value,
// anything above becomes '?', so that one such character never loses the rest of a message.
static void narrow_text(char *out, const wchar_t *text) {
    size_t i = 0;
    for (; i < message_capacity - 1 && text[i]; ++i)
        out[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
    out[i] = '\0';
}

void write_error_line(const char *prefix, const wchar_t *text) {
    char narrow[message_capacity];
    narrow_text(narrow, text);
    fprintf(stderr, "%s%s\n", prefix, narrow);
    fflush(stderr);  // a child writes to the same file next, and ExitProcess flushes nothing
}

// A narrow format holds only ASCII; widened code unit by code unit it formats the same.
static void widen_format(wchar_t *out, const char *format) {
    size_t i = 0;
    for (; i < message_capacity - 1 && format[i]; ++i)
        out[i] = static_cast<unsigned char>(format[i]);
    out[i] = L'\0';
}

#ifdef LAUNCHER_WINDOWED

typedef int(WINAPI *message_box_a_fn)(HWND, LPCSTR, LPCSTR, UINT, WORD, DWORD);
typedef int(WINAPI *message_box_w_fn)(HWND, LPCWSTR, LPCWSTR, UINT, WORD, DWORD);

static message_box_a_fn message_box_a;
static message_box_w_fn message_box_w;

// The box services are undocumented exports: bound by name on first use, never imported, so
// that the stub still ends (silently) where they are missing. The user-interface library stays
// loaded once loaded: the thread that loaded it may already hold its windowing state.
template <typename Box, typename Char>
static int call_timed_box(Box *cached, const char *name, HWND window, const Char *text,
                          const Char *caption, UINT style, WORD language, DWORD timeout) {
    HMODULE library = load_system_library(L"user32.dll");
    if (!*cached && library)
        *cached = reinterpret_cast<Box>(reinterpret_cast<void *>(GetProcAddress(library, name)));
    if (*cached)
        return (*cached)(window, text, caption, style, language, timeout);
    return 0;
}

static int timed_message_box(HWND window, const char *text, const char *caption, UINT style,
                             WORD language, DWORD timeout) {
    return call_timed_box(&message_box_a, "MessageBoxTimeoutA", window, text, caption, style,
                          language, timeout);
}

static int timed_message_box_wide(HWND window, const wchar_t *text, const wchar_t *caption,
                                  UINT style, WORD language, DWORD timeout) {
    return call_timed_box(&message_box_w, "MessageBoxTimeoutW", window, text, caption, style,
                          language, timeout);
}

static const UINT box_style = MB_ICONERROR | MB_SETFOREGROUND | MB_OK;  // 0x10010
static const DWORD box_timeout = 3000;

static void show_fatal(const wchar_t *message, bool narrow) {
    if (narrow) {
        char text[message_capacity];
        narrow_text(text, message);
        timed_message_box(nullptr, text, "Fatal Error in Launcher", box_style, 0, box_timeout);
    } else {
        timed_message_box_wide(nullptr, message, L"Fatal Error in Launcher", box_style, 0,
                               box_timeout);
    }
}

#else

static void show_fatal(const wchar_t *message, bool) {
    write_error_line("Fatal error in launcher: ", message);
}

#endif

void fail_unless_narrow(int condition, const char *format, ...) {
    if (condition)
        return;
    wchar_t wide_format[message_capacity];
    wchar_t message[message_capacity];
    widen_format(wide_format, format);
    va_list args;
    va_start(args, format);
    format_message(message, wide_format, args);
    va_end(args);
    show_fatal(message, true);
    ExitProcess(1);
}

void fail_unless_wide(int condition, const wchar_t *format, ...) {
    if (condition)
        return;
    wchar_t message[message_capacity];
    va_list args;
    va_start(args, format);
    format_message(message, format, args);
    va_end(args);
    show_fatal(message, false);
    ExitProcess(1);
}
