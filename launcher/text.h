// Text helpers shared by the run sequence, the shebang parser and the path search.
#pragma once
#include <stddef.h>
#include <wchar.h>

// U+0009..U+000D, U+0020, U+00A0, and above U+00FF what the system classifies as a space.
bool is_whitespace(wchar_t c);

// The position of the first character of text that is not whitespace.
const wchar_t *skip_whitespace(const wchar_t *text);
inline wchar_t *skip_whitespace(wchar_t *text) {
    return const_cast<wchar_t *>(skip_whitespace(static_cast<const wchar_t *>(text)));
}

// True when the first n characters of text equal prefix, folding only A-Z to a-z.
bool has_prefix_ascii(const wchar_t *text, const wchar_t *prefix, size_t n);

// Lowers A-Z to a-z in place and changes nothing else.
void lower_ascii(wchar_t *text);

// The system's path and substring utilities, taken from the kernel's base library where it
// exports them, so that a console stub does not load the user-interface libraries.
wchar_t *str_str_i(const wchar_t *text, const wchar_t *search);
void path_remove_file_spec(wchar_t *path);
wchar_t *path_combine(wchar_t *out, const wchar_t *directory, const wchar_t *name);
