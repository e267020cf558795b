#include "fatal.h"

#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <windows.h>

#include "library.h"

static const size_t message_capacity = 1024;

void format_message(wchar_t *message, const wchar_t *format, va_list args) {
    // The system C runtime's formatter: "%ls" means a wide text here as in every dialect.
    int written = _vsnwprintf(message, message_capacity - 1, format, args);
    message[message_capacity - 1] = L'\0';  // not written when the output was cut
    // A cut between the two halves of a surrogate pair would end the message in half a character.
    if (written < 0 && IS_HIGH_SURROGATE(message[message_capacity - 2]))
        message[message_capacity - 2] = L'\0';
}

#ifndef LAUNCHER_WINDOWED

static const size_t prefix_capacity = 32;  // "Fatal error in launcher: " and its terminator

// A file or a pipe gets the system's ANSI code page, which the interpreter also writes to a
// redirected standard error unless its UTF-8 mode is on, so that both share one encoding there.
// A character the code page cannot hold becomes '?', never a look-alike ("best fit"), which
// would show another path than the real one. The C runtime's text mode writes each line feed
// as CR LF, as it always did.
static void write_ansi_line(const wchar_t *line, size_t length) {
    char bytes[3 * (prefix_capacity + message_capacity) + 1];  // UTF-8: 3 bytes a unit at most
    const UINT code_page = GetACP();
    const bool utf8 = code_page == CP_UTF8;  // holds everything; takes no flags nor default
    const int converted = WideCharToMultiByte(code_page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, line,
                                              static_cast<int>(length), bytes,
                                              static_cast<int>(sizeof bytes - 1),
                                              utf8 ? nullptr : "?", nullptr);
    size_t n = converted > 0 ? static_cast<size_t>(converted) : 0;
    bytes[n++] = '\n';
    fwrite(bytes, 1, n, stderr);
    fflush(stderr);  // a child writes to the same file next, and ExitProcess flushes nothing
}

void write_error_line(const char *prefix, const wchar_t *text) {
    wchar_t line[prefix_capacity + message_capacity + 2];
    size_t n = 0;
    for (; n < prefix_capacity - 1 && prefix[n]; ++n)
        line[n] = static_cast<unsigned char>(prefix[n]);  // ASCII, the same in every code page
    for (size_t i = 0; i < message_capacity - 1 && text[i]; ++i)
        line[n++] = text[i];
    line[n++] = L'\r';
    line[n++] = L'\n';
    DWORD mode, written;
    // The handle behind the C runtime's standard error (descriptor 2), where the file path
    // writes too: a parent may hand the runtime its descriptors in the start-up information.
    HANDLE error = reinterpret_cast<HANDLE>(_get_osfhandle(2));
    // A console takes the characters themselves, in one write; a failed write is ignored.
    if (GetConsoleMode(error, &mode))
        WriteConsoleW(error, line, static_cast<DWORD>(n), &written, nullptr);
    else
        write_ansi_line(line, n - 2);
}

#endif

// A narrow format holds only ASCII; widened code unit by code unit it formats the same.
static void widen_format(wchar_t *out, const char *format) {
    size_t i = 0;
    for (; i < message_capacity - 1 && format[i]; ++i)
        out[i] = static_cast<unsigned char>(format[i]);
    out[i] = L'\0';
}

#ifdef LAUNCHER_WINDOWED

typedef int(WINAPI *message_box_fn)(HWND, LPCWSTR, LPCWSTR, UINT, WORD, DWORD);

static message_box_fn message_box_w;

// The box service is an undocumented export: bound by name on first use, never imported, so
// that the stub still ends (silently) where it is missing. The user-interface library stays
// loaded once loaded: the thread that loaded it may already hold its windowing state.
static int timed_message_box_wide(HWND window, const wchar_t *text, const wchar_t *caption,
                                  UINT style, WORD language, DWORD timeout) {
    HMODULE library = load_system_library(L"user32.dll");
    if (!message_box_w)
        bind_entry(library, "MessageBoxTimeoutW", &message_box_w);
    if (message_box_w)
        return message_box_w(window, text, caption, style, language, timeout);
    return 0;
}

static const UINT box_style = MB_ICONERROR | MB_SETFOREGROUND | MB_OK;  // 0x10010
static const DWORD box_timeout = 3000;

// Every message, narrow or wide, is formatted wide: the box shows it whole, as the console does.
static void show_fatal(const wchar_t *message) {
    timed_message_box_wide(nullptr, message, L"Fatal Error in Launcher", box_style, 0,
                           box_timeout);
}

#else

static void show_fatal(const wchar_t *message) {
    write_error_line("Fatal error in launcher: ", message);
}

#endif

// Characters that would steer a terminal or reorder the text around them rather than show: C0
// controls, DEL, C1 controls, and the bidirectional marks, embeddings, overrides and isolates.
static bool is_steering(wchar_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

static const size_t escape_length = 8;  // "<U+001B>"; '<' and '>' are in no file name

size_t write_visible(wchar_t *out, size_t room, const wchar_t *text, bool *complete) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    size_t n = 0;
    for (; *text; ++text) {
        wchar_t c = *text;
        if (is_steering(c)) {
            if (room - n < escape_length)
                break;
            const wchar_t escape[] = {L'<', L'U', L'+', digits[c >> 12 & 15], digits[c >> 8 & 15],
                                      digits[c >> 4 & 15], digits[c & 15], L'>'};
            for (wchar_t e : escape)
                out[n++] = e;
        } else {
            // A surrogate pair is written whole or not at all.
            size_t need = IS_HIGH_SURROGATE(c) && IS_LOW_SURROGATE(text[1]) ? 2 : 1;
            if (room - n < need)
                break;
            out[n++] = c;
            if (need == 2)
                out[n++] = *++text;
        }
    }
    out[n] = L'\0';
    *complete = *text == L'\0';
    return n;
}

// The failing branch of both checks: nothing of the stub runs after the message, which is shown
// with its steering characters escaped: an argument or a path could otherwise clear a console
// and write its own text there, or make a path read as another.
[[noreturn]] static void fail_with(const wchar_t *message) {
    wchar_t shown[message_capacity];
    bool complete;
    write_visible(shown, message_capacity - 1, message, &complete);
    show_fatal(shown);
    ExitProcess(1);
}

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
    fail_with(message);
}

void fail_unless_wide(int condition, const wchar_t *format, ...) {
    if (condition)
        return;
    wchar_t message[message_capacity];
    va_list args;
    va_start(args, format);
    format_message(message, format, args);
    va_end(args);
    fail_with(message);
}
