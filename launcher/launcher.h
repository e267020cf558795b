// The run sequence: from the stub's own file to the child's command line.
#pragma once
#include <stddef.h>
#include <wchar.h>

#include "pathsearch.h"

// The stub's own module file name.
extern wchar_t launcher_path[260];

// The command-line tail after the program name, or a constant empty string.
const wchar_t *skip_program_name(const wchar_t *command_line);

// The first CR or LF among length bytes, or null.
const unsigned char *find_line_end(const unsigned char *data, size_t length);

// The shebang text after "#", "!" and the whitespace around them; fatal when either is missing.
wchar_t *skip_shebang_mark(wchar_t *line);

// An assertion, never failed by a working parser: fatal when the parser gave no executable or no
// argument text. The parser itself ends the stub on every text it rejects; this holds the run
// sequence to that contract. It stays in the shipped stub: a null reaching the composer would
// crash it.
void assert_split(const wchar_t *executable, const wchar_t *arguments);

// Replaces a leading <launcher_dir>\ by the directory of own_path, into pbuffer[260] when it
// does, and reads a relative path with a folder part against that directory too; fatal for a
// path relative to the current drive or its root.
wchar_t *expand_launcher_dir(wchar_t *executable, const wchar_t *own_path, wchar_t *pbuffer);

// The program that a decoded shebang line names, as the child's creation takes it.
struct resolution {
    const wchar_t *application;  // the path to pass as the application name, or null: the
                                 // command line's first token names the program
    const wchar_t *executable;   // the command line's first token
    const wchar_t *arguments;    // the argument text as written
    unsigned long search_error;  // why a bare name was not found (its creation's failure), or 0
};

// Room for a resolution's paths: the expanded executable and a search's result.
struct resolution_room {
    wchar_t expanded[260];
    wchar_t found[found_path_capacity];
};

// Looks up the program: the "/usr/bin/env" name on the search path (fatal when it is not
// found), a bare name there too (search_error set when it is not found), into room->found.
void search_interpreter(resolution &program, bool env_form, const wchar_t *text,
                        const wchar_t *own_path, resolution_room *room);

// Fatal when the executable is a batch file, or a path not found by a search that names the
// stub's own file, own_path.
void check_interpreter(const wchar_t *executable, bool searched, const wchar_t *own_path);

// The program that line, decoded, names for the stub at own_path: parsed in place, expanded,
// searched, checked. Every refusal is fatal; the paths point into line or room.
resolution resolve(wchar_t *line, const wchar_t *own_path, resolution_room *room);

// The child's command line "executable" arguments "own path" tail, on the heap.
wchar_t *compose_command_line(const wchar_t *executable, const wchar_t *arguments,
                              const wchar_t *own_path, const wchar_t *tail);

// The shebang line of the launcher file at path, located, cut at its first CR or LF and decoded
// into wbuffer[260]; fatal when there is none or it does not decode.
void read_shebang_line(const wchar_t *path, wchar_t *wbuffer);

// Never returns: the process ends with the child's exit code, or 1 on failure.
[[noreturn]] void run_launcher();
