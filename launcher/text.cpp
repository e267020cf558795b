#include "text.h"

#include <windows.h>
#include <shlwapi.h>

#include "fatal.h"
#include "library.h"

bool is_whitespace(wchar_t c) {
    if (c > 0xFF) {
        WORD type = 0;
        return GetStringTypeW(CT_CTYPE1, &c, 1, &type) && (type & C1_SPACE);
    }
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0;
}

const wchar_t *skip_whitespace(const wchar_t *text) {
    while (*text && is_whitespace(*text))
        ++text;
    return text;
}

static wchar_t fold_ascii(wchar_t c) { return c >= L'A' && c <= L'Z' ? c + (L'a' - L'A') : c; }

bool has_prefix_ascii(const wchar_t *text, const wchar_t *prefix, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!text[i] || fold_ascii(text[i]) != fold_ascii(prefix[i]))
            return false;
    }
    return true;
}

void lower_ascii(wchar_t *text) {
    for (; *text; ++text)
        *text = fold_ascii(*text);
}

static decltype(&StrStrIW) str_str_iw;
static decltype(&PathRemoveFileSpecW) path_remove_file_spec_w;
static decltype(&PathCombineW) path_combine_w;

// Linking the shell utility library would map user32.dll and gdi32.dll into the console stub,
// and a console process with those loaded no longer receives logoff and shutdown events. Where
// the kernel's base library lacks the utilities (Windows 7), loading the shell library has the
// same effect: there the console stub gets no logoff and shutdown events.
static void *bind_utility(HMODULE base, const char *name) {
    static HMODULE shell;
    void *entry;
    if (!bind_entry(base, name, &entry)) {
        if (!shell)
            shell = load_system_library(L"shlwapi.dll");
        bind_entry(shell, name, &entry);
    }
    fail_unless(entry != nullptr, "Expected to find the system's path functions");
    return entry;
}

static void bind_utilities() {
    static bool bound;  // bind_utility ends the stub when one is missing: all or none are bound
    if (bound)
        return;
    HMODULE base = GetModuleHandleW(L"kernelbase.dll");
    path_remove_file_spec_w =
        reinterpret_cast<decltype(&PathRemoveFileSpecW)>(bind_utility(base, "PathRemoveFileSpecW"));
    path_combine_w = reinterpret_cast<decltype(&PathCombineW)>(bind_utility(base, "PathCombineW"));
    str_str_iw = reinterpret_cast<decltype(&StrStrIW)>(bind_utility(base, "StrStrIW"));
    bound = true;
}

wchar_t *str_str_i(const wchar_t *text, const wchar_t *search) {
    bind_utilities();
    return str_str_iw(text, search);
}

void path_remove_file_spec(wchar_t *path) {
    bind_utilities();
    path_remove_file_spec_w(path);
}

wchar_t *path_combine(wchar_t *out, const wchar_t *directory, const wchar_t *name) {
    bind_utilities();
    return path_combine_w(out, directory, name);
}
