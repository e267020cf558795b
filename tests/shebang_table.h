// The shebang cases of tests/cases/shebang.txt, as the build compiles them in.
#pragma once
#include <stddef.h>

#include <string>

struct shebang_case {
    int row;              // its line in tests/cases/shebang.txt
    const char *parsers;  // the letters of the parsers that read it
    const char *line;     // the line's bytes, without the CR LF behind it
    size_t line_length;
    const wchar_t *executable;  // as split_line gives it; null for a refused line
    const wchar_t *arguments;
    const wchar_t *launcher;  // the stub's own path for RUNS; null for the default
    const wchar_t *runs;      // the executable the child is started with; null: see runs_of
    const char *message;      // the fatal message of a refused line, or null
};

extern const shebang_case shebang_cases[];
extern const size_t shebang_case_count;

// The stub's own path where a row names none.
extern const wchar_t *const default_launcher;

bool reads(const shebang_case &c, char parser);
const wchar_t *launcher_of(const shebang_case &c);
// A launcher of the row: image, line, CR LF and a one-member archive.
std::string launcher_file(const std::string &image, const shebang_case &c);
// The executable the child's command line starts for an accepted row: RUNS, the search's
// NAME.exe in search_dir for "/usr/bin/env NAME", else the executable as written.
std::wstring runs_of(const shebang_case &c, const std::wstring &search_dir);
// The test folder, made first on the search path and given the interpreters that the table's
// "/usr/bin/env" rows name (python.exe, python3.exe); PATHEXT is .COM;.EXE.
std::wstring search_folder();
// "row N: <line>", for a failure's report.
std::string row_label(const shebang_case &c);
