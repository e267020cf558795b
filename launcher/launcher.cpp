#include "launcher.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "fatal.h"
#include "locator.h"
#include "pathsearch.h"
#include "shebang.h"
#include "supervisor.h"
#include "text.h"

wchar_t launcher_path[260];

static const size_t path_capacity = sizeof launcher_path / sizeof launcher_path[0];

// The system's splitters, the C runtime's and the shell's alike, end an unquoted program name at
// a space or a tab, and begin the first argument after the spaces and tabs that follow: no file
// name holds a tab, and every other character there belongs to the argument.
static bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

const wchar_t *skip_program_name(const wchar_t *command_line) {
    const wchar_t *end = command_line;
    if (*end == L'"') {
        end = wcschr(end + 1, L'"');
        if (!end)
            return L"";
        ++end;
    } else {
        while (*end && !is_blank(*end))
            ++end;
    }
    while (is_blank(*end))
        ++end;
    return end;
}

const unsigned char *find_line_end(const unsigned char *data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (data[i] == '\r' || data[i] == '\n')
            return data + i;
    }
    return nullptr;
}

wchar_t *skip_shebang_mark(wchar_t *line) {
    wchar_t *text = skip_whitespace(line);
    fail_unless(*text == L'#', "Expected to find '#' at start of shebang line");
    text = skip_whitespace(text + 1);
    fail_unless(*text == L'!', "Expected to find '!' following '#' in shebang line");
    return skip_whitespace(text + 1);
}

void assert_split(const wchar_t *executable, const wchar_t *arguments) {
    fail_unless(executable != nullptr, "Expected to find executable in shebang line");
    fail_unless(arguments != nullptr, "Expected to find arguments (even if empty) in shebang line");
}

wchar_t *expand_launcher_dir(wchar_t *executable, const wchar_t *own_path, wchar_t *pbuffer) {
    wchar_t *name = executable;
    if (has_prefix_ascii(executable, launcher_dir_prefix, launcher_dir_prefix_length)) {
        name += launcher_dir_prefix_length;
        if (*name == L'"') {
            ++name;
            wchar_t *quote = wcschr(name, L'"');
            fail_unless(quote != nullptr,
                        "Expected terminating double-quote for executable in shebang line: %ls",
                        executable);
            *quote = L'\0';
        }
    } else {
        // A path with a folder part that is not absolute would be read against the current
        // folder (after the stub's own): it is read against the stub's folder alone, as under
        // the prefix. Against a drive's current folder or the current drive's root it names
        // nothing the stub can vouch for.
        path_kind kind = classify_path(executable);
        fail_unless(kind != drive_relative_path && kind != root_relative_path,
                    "Unable to use an executable path relative to the current drive or folder: "
                    "%ls",
                    executable);
        if (kind != relative_path)
            return executable;
    }
    wchar_t dbuffer[path_capacity];
    wcscpy(dbuffer, own_path);
    path_remove_file_spec(dbuffer);
    // A joined path beyond the buffer makes the combine fail and leaves no usable path.
    fail_unless(path_combine(pbuffer, dbuffer, name) != nullptr,
                "Expanded executable path is too long: %ls", executable);
    return pbuffer;
}

void search_interpreter(resolution &program, bool env_form, const wchar_t *text,
                        const wchar_t *own_path, resolution_room *room) {
    if (env_form) {
        program.executable = find_on_path(program.executable, own_path, room->found);
        fail_unless(program.executable != nullptr, "Unable to find executable in environment: %ls",
                    text);
    } else if (is_bare_name(program.executable)) {
        // CreateProcessW would look for a bare name in the current folder before the system's
        // folders and PATH: a program planted there would run. It is found here without that
        // folder; where it is not, its creation fails with the search's error (always set).
        program.application = find_program(program.executable, own_path, room->found);
        // Only a nonzero error keeps the creation from the system's own search, which would
        // visit the current folder: a search that failed without one reports the name not found.
        DWORD error = GetLastError();
        program.search_error = program.application ? 0 : error ? error : ERROR_FILE_NOT_FOUND;
    }
}

void check_interpreter(const wchar_t *executable, bool searched, const wchar_t *own_path) {
    fail_unless(!is_batch_file(executable), "Unable to start a batch file as the interpreter: %ls",
                executable);
    // A search passes over the stub's own file; a path that names it is refused, or each copy
    // would start the next, every one adding its own path to the command line.
    fail_unless(searched || is_bare_name(executable) || !is_launcher_file(executable, own_path),
                "Unable to start the launcher as its own interpreter: %ls", executable);
}

resolution resolve(wchar_t *line, const wchar_t *own_path, resolution_room *room) {
    wchar_t *text = skip_shebang_mark(line);
    wchar_t *arguments = nullptr;
    bool env_form = false;
    wchar_t *executable = parse_executable(text, &arguments, &env_form);
    assert_split(executable, arguments);
    // A search's name is read on the search path alone, never against the stub's folder.
    if (!env_form)
        executable = expand_launcher_dir(executable, own_path, room->expanded);
    resolution program = {nullptr, executable, arguments, 0};
    search_interpreter(program, env_form, text, own_path, room);
    check_interpreter(program.executable, env_form, own_path);
    return program;
}

wchar_t *compose_command_line(const wchar_t *executable, const wchar_t *arguments,
                              const wchar_t *own_path, const wchar_t *tail) {
    // Two pairs of quotes, three blanks and the terminator.
    size_t length = wcslen(executable) + wcslen(arguments) + wcslen(own_path) + wcslen(tail) + 8;
    wchar_t *command_line = static_cast<wchar_t *>(calloc(length, sizeof(wchar_t)));
    fail_unless(command_line != nullptr, "Expected to be able to allocate command line memory");
    _snwprintf(command_line, length, L"\"%ls\" %ls \"%ls\" %ls", executable, arguments, own_path,
               tail);
    return command_line;
}

void read_shebang_line(const wchar_t *path, wchar_t *wbuffer) {
    unsigned char buffer[shebang_window];
    shebang_position shebang = find_shebang(path, buffer, sizeof buffer);
    fail_unless(shebang.found, "Failed to find shebang");

    const unsigned char *line = buffer + shebang.offset;
    const unsigned char *line_end = find_line_end(line, shebang.available);
    fail_unless(line_end != nullptr, "Expected to find terminator in shebang line");

    int decoded = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                      reinterpret_cast<const char *>(line),
                                      static_cast<int>(line_end - line), wbuffer, 260);
    fail_unless(decoded != 0, "Expected to decode shebang line using UTF-8");
    wbuffer[decoded] = L'\0';
}

void run_launcher() {
    const wchar_t *tail = skip_program_name(GetCommandLineW());

    DWORD length = GetModuleFileNameW(nullptr, launcher_path, path_capacity);
    // A cut name names no file of ours (it may name another one): leave it empty instead.
    launcher_path[length < path_capacity ? length : 0] = L'\0';

    wchar_t wbuffer[260];
    read_shebang_line(launcher_path, wbuffer);
    resolution_room room;
    resolution program = resolve(wbuffer, launcher_path, &room);
    run_child(compose_command_line(program.executable, program.arguments, launcher_path, tail),
              program.application, program.search_error);
}
