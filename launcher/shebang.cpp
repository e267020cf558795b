#include "shebang.h"

#include "fatal.h"
#include "pathsearch.h"
#include "text.h"

static const wchar_t env_prefix[] = L"/usr/bin/env";
static const unsigned env_prefix_length = sizeof env_prefix / sizeof env_prefix[0] - 1;

const wchar_t *find_exe_suffix(const wchar_t *text) {
    for (const wchar_t *p = text; (p = str_str_i(p, L".exe")); p += 4) {
        wchar_t after = p[4];
        if (after == L'\0' || after == L'"' || is_whitespace(after))
            return p;
    }
    return nullptr;
}

// A name that the system search reads against the current folder or drive, not the search path:
// ".\x", "..\x", "Z:x", "\x". A name with a folder part below ("sub\x") is looked up in each
// folder of the search path.
static bool depends_on_current_folder(const wchar_t *name) {
    path_kind kind = classify_path(name);
    if (kind == drive_relative_path || kind == root_relative_path)
        return true;
    if (kind != relative_path || name[0] != L'.')
        return false;
    const wchar_t *after = name[1] == L'.' ? name + 2 : name + 1;
    return *after == L'\\' || *after == L'/';
}

// "/usr/bin/env name": returns name, to be looked up on the path, and sets *split after it.
static wchar_t *parse_env_form(wchar_t *text, wchar_t **split) {
    fail_unless(has_prefix_ascii(text, env_prefix, env_prefix_length),
                "Expected to find a command ending in '.exe' in shebang line: %ls", text);
    fail_unless(is_whitespace(text[env_prefix_length]),
                "Expected to find whitespace after '/usr/bin/env': %ls", text);
    wchar_t *name = skip_whitespace(text + env_prefix_length + 1);
    wchar_t *end = name;
    while (*end && !is_whitespace(*end))
        ++end;
    if (*end)
        *end++ = L'\0';
    *split = end;
    // The system would run a batch file through the command interpreter, which parses the
    // arguments anew; a name read against the current folder or drive could find a planted file.
    fail_unless(!is_batch_file(name), "Unable to start a batch file as the interpreter: %ls",
                name);
    fail_unless(!depends_on_current_folder(name),
                "Unable to use an executable path relative to the current drive or folder: %ls",
                name);
    return name;
}

// The quoted launcher-directory form, <launcher_dir>\"name.exe", whose quotes the run sequence
// removes when it expands the prefix.
static bool is_quoted_launcher_dir(const wchar_t *text) {
    return has_prefix_ascii(text, launcher_dir_prefix, launcher_dir_prefix_length) &&
           text[launcher_dir_prefix_length] == L'"';
}

wchar_t *parse_executable(wchar_t *text, wchar_t **arguments, bool *env_form) {
    wchar_t *executable = text;
    wchar_t *split;
    wchar_t *suffix = find_exe_suffix(text);
    *env_form = !suffix;
    if (!suffix) {
        executable = parse_env_form(text, &split);
    } else {
        split = suffix + 4;
        if (*text == L'"') {
            fail_unless(*split == L'"',
                        "Expected terminating double-quote for executable in shebang line: %ls",
                        text);
            *split++ = L'\0';
            executable = text + 1;
        }
        if (is_quoted_launcher_dir(executable)) {
            // The closing quote stays for the run sequence; the arguments begin after it.
            if (*split == L'"')
                ++split;
        } else {
            fail_unless(*split != L'"',
                        "Terminating quote without starting quote for executable in shebang "
                        "line: %ls",
                        executable);
        }
    }
    if (is_whitespace(*split))
        *split++ = L'\0';
    *arguments = skip_whitespace(split);
    return executable;
}
