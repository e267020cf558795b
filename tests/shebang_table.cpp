/*
 * Builds the array of shebang rows from an included list and derives from a row what a test needs:
 * launcher bytes, expected executable, failure label. The folder from search_folder, which changes
 * this process's PATH and PATHEXT, can serve as search_dir for runs_of.
 */
#include "shebang_table.h"

#include <stdlib.h>
#include <string.h>

#include "../tools/zipwriter.h"
#include "harness.h"

const shebang_case shebang_cases[] = {
#include "shebang_cases.inc"
};
const size_t shebang_case_count = sizeof shebang_cases / sizeof shebang_cases[0];

const wchar_t *const default_launcher = L"C:\\apps\\tool.exe";

bool reads(const shebang_case &c, char parser) { return strchr(c.parsers, parser) != nullptr; }

const wchar_t *launcher_of(const shebang_case &c) {
    return c.launcher ? c.launcher : default_launcher;
}

std::string launcher_file(const std::string &image, const shebang_case &c) {
    // The explicit length keeps a NUL byte inside the line, where a plain C string would end.
    return image + std::string(c.line, c.line_length) + "\r\n" +
           zip_stored({{"__main__.py", "print(1)\n"}});
}

std::wstring runs_of(const shebang_case &c, const std::wstring &search_dir) {
    if (c.runs)
        return c.runs;
    // A refused row has a null executable and must not get here.
    const std::wstring executable = c.executable;
    std::wstring head = executable.substr(0, 12);
    for (wchar_t &ch : head)
        ch = ch >= L'A' && ch <= L'Z' ? wchar_t(ch + 32) : ch;
    if (head != L"/usr/bin/env")
        return executable;
    // "/usr/bin/env python3" gives name 13 and search_dir\python3.exe; with only blanks after the
    // prefix, substr would throw.
    const size_t name = executable.find_first_not_of(L" \t\x00A0", 12);
    return search_dir + L"\\" + executable.substr(name) + L".exe";
}

std::string row_label(const shebang_case &c) {
    return "row " + std::to_string(c.row) + ": " + std::string(c.line, c.line_length);
}

std::wstring search_folder() {
    const std::wstring dir = test_dir();
    write_file(dir + L"\\python.exe", "");
    write_file(dir + L"\\python3.exe", "");
    const std::wstring path = dir + L";" + _wgetenv(L"PATH");
    set_env(L"PATH", path.c_str());
    set_env(L"PATHEXT", L".COM;.EXE");
    return dir;
}
