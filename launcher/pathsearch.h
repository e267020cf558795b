// Executable search on the search path, with the PATHEXT extensions for bare names. The search
// path leaves the current folder out: a program planted there is never found.
#pragma once
#include <wchar.h>

// The full path of the last successful search.
extern wchar_t found_path[1024];

// The next piece of a ';'-separated list, cut in place; empty pieces are skipped. *context
// holds the position of the rest; null when the list is used up.
wchar_t *next_piece(wchar_t **context);

// 1 when name was found and found_path holds its path, else 0.
int search_path_ext(const wchar_t *name);

// found_path when name was found, else null.
wchar_t *find_on_path(const wchar_t *name);

// True when name has no folder part: no backslash, slash or drive colon.
bool is_bare_name(const wchar_t *name);

// found_path when name, searched as it stands, was found; else null with the error set.
wchar_t *find_program(const wchar_t *name);
