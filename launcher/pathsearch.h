// Executable search on the search path, with the PATHEXT extensions for bare names. The search
// path leaves the current folder out, and every relative PATH entry with it, "." included: a
// program planted in the current folder is never found. It passes over batch files, the stub's
// own file and launchers that would search back for the same name.
#pragma once
#include <wchar.h>

// The room for a search's result, found_path below: a longer path is no result.
constexpr unsigned found_path_capacity = 1024;

// The next piece of a ';'-separated list, cut in place; empty pieces are skipped. *context
// holds the position of the rest; null when the list is used up.
wchar_t *next_piece(wchar_t **context);

// 1 when name was found and found_path[found_path_capacity] holds its path, else 0. own_path is
// the stub's own file, whose folder is searched first and which is never found.
int search_path_ext(const wchar_t *name, const wchar_t *own_path, wchar_t *found_path);

// found_path, filled, when name was found, else null.
wchar_t *find_on_path(const wchar_t *name, const wchar_t *own_path, wchar_t *found_path);

// True when name has no folder part: no backslash, slash or drive colon.
bool is_bare_name(const wchar_t *name);

// How a path is read: a bare name, relative to the current folder ("sub\x.exe", ".\x.exe"), to
// the current folder of a drive ("Z:x.exe"), to the current drive's root ("\x.exe"), or on its
// own ("C:\x.exe", "\\server\share\x.exe"). The slash counts as a backslash.
enum path_kind { bare_name, relative_path, drive_relative_path, root_relative_path, absolute_path };
path_kind classify_path(const wchar_t *path);

// True when the last component of path ends in ".bat" or ".cmd" (any case), trailing periods
// and blanks and a "::$DATA" stream name aside: the system starts such a file through the
// command interpreter.
bool is_batch_file(const wchar_t *path);

// True when path names the stub's own file, own_path, by volume and file index (a hard link, an
// 8.3 name).
bool is_launcher_file(const wchar_t *path, const wchar_t *own_path);

// found_path, filled, when name, searched as it stands, was found; else null with the error set.
wchar_t *find_program(const wchar_t *name, const wchar_t *own_path, wchar_t *found_path);
