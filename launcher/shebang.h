// Shebang parser: splits the text after "#!" in place into executable and argument text.
#pragma once
#include <wchar.h>

// "<launcher_dir>\", which the run sequence replaces by the stub's own directory.
constexpr wchar_t launcher_dir_prefix[] = L"<launcher_dir>\\";
constexpr unsigned launcher_dir_prefix_length =
    sizeof launcher_dir_prefix / sizeof launcher_dir_prefix[0] - 1;

// The first ".exe" (any case) followed by the end, a double quote or whitespace, or null.
const wchar_t *find_exe_suffix(const wchar_t *text);
inline wchar_t *find_exe_suffix(wchar_t *text) {
    return const_cast<wchar_t *>(find_exe_suffix(static_cast<const wchar_t *>(text)));
}

// Returns the executable text and sets *arguments, cut from text in place; every malformed text
// is fatal. For the "/usr/bin/env NAME" form it returns NAME, still to be searched for, and sets
// *env_form. Reads nothing but text.
wchar_t *parse_executable(wchar_t *text, wchar_t **arguments, bool *env_form);
