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

// Returns the executable text and sets *arguments; every malformed text is fatal. own_path, the
// stub's own file, is passed to the path search of the "/usr/bin/env" form.
wchar_t *parse_executable(wchar_t *text, wchar_t **arguments, const wchar_t *own_path);
