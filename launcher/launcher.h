// The run sequence: from the stub's own file to the child's command line.
#pragma once
#include <stddef.h>
#include <wchar.h>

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

// Replaces a leading <launcher_dir>\ by the stub's directory, into pbuffer[260] when it does, and
// reads a relative path with a folder part against that directory too; fatal for a path relative
// to the current drive or its root.
wchar_t *expand_launcher_dir(wchar_t *executable, wchar_t *pbuffer);

// Fatal when the executable is a batch file, or a path (not a search's result) to the stub's
// own file.
void check_interpreter(const wchar_t *executable);

// The child's command line "executable" arguments "own path" tail, on the heap.
wchar_t *compose_command_line(const wchar_t *executable, const wchar_t *arguments,
                              const wchar_t *own_path, const wchar_t *tail);

// Never returns: the process ends with the child's exit code, or 1 on failure.
[[noreturn]] void run_launcher();
