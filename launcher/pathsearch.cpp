#include "pathsearch.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "locator.h"
#include "shebang.h"
#include "text.h"

static const DWORD found_capacity = found_path_capacity;
static const UINT folder_capacity = 260;

wchar_t *next_piece(wchar_t **context) {
    wchar_t *p = *context;
    while (*p == L';')
        ++p;
    if (!*p)
        return nullptr;
    wchar_t *piece = p;
    while (*p && *p != L';')
        ++p;
    if (*p)
        *p++ = L'\0';
    *context = p;
    return piece;
}

// Moves folder to out with a terminator behind it; an empty one is left out. Returns the new end.
static wchar_t *append_folder(wchar_t *out, const wchar_t *folder) {
    size_t length = wcslen(folder);
    if (length == 0)
        return out;
    memmove(out, folder, length * sizeof(wchar_t));  // a piece of PATH may overlap out
    out[length] = L'\0';
    return out + length + 1;
}

static bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

path_kind classify_path(const wchar_t *path) {
    if (path[0] && path[1] == L':')
        return is_separator(path[2]) ? absolute_path : drive_relative_path;
    if (is_separator(path[0]))
        return is_separator(path[1]) ? absolute_path : root_relative_path;
    return is_bare_name(path) ? bare_name : relative_path;
}

// The length of the first n characters of name without the periods and blanks they end in.
static size_t without_trailing_periods(const wchar_t *name, size_t n) {
    while (n > 0 && (name[n - 1] == L'.' || name[n - 1] == L' '))
        --n;
    return n;
}

bool is_batch_file(const wchar_t *path) {
    const wchar_t *name = path;
    for (const wchar_t *p = path; *p; ++p) {
        if (is_separator(*p))
            name = p + 1;
    }
    // The system drops trailing periods and blanks: "tool.cmd." opens tool.cmd; and the name of
    // a file's unnamed data stream, "tool.cmd::$DATA", opens the file itself.
    static const wchar_t data_stream[] = L"::$data";
    const size_t stream_length = sizeof data_stream / sizeof data_stream[0] - 1;
    size_t n = without_trailing_periods(name, wcslen(name));
    if (n >= stream_length &&
        has_prefix_ascii(name + n - stream_length, data_stream, stream_length))
        n = without_trailing_periods(name, n - stream_length);
    return n >= 4 && (has_prefix_ascii(name + n - 4, L".bat", 4) ||
                      has_prefix_ascii(name + n - 4, L".cmd", 4));
}

// The volume and file index of path; false when it cannot be opened. Attributes alone, shared
// every way, open even a running program; a pipe server learns nothing of the stub.
static bool file_identity(const wchar_t *path, BY_HANDLE_FILE_INFORMATION *info) {
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BOOL ok = GetFileInformationByHandle(file, info);
    CloseHandle(file);
    return ok;
}

bool is_launcher_file(const wchar_t *path, const wchar_t *own_path) {
    BY_HANDLE_FILE_INFORMATION found, own;
    return file_identity(path, &found) && file_identity(own_path, &own) &&
           found.dwVolumeSerialNumber == own.dwVolumeSerialNumber &&
           found.nFileIndexHigh == own.nFileIndexHigh && found.nFileIndexLow == own.nFileIndexLow;
}

// The system's own order of folders without the current folder, which it visits before PATH:
// the stub's folder, the system folder, the Windows folder, then PATH's absolute entries. Every
// entry that is not absolute is dropped, since the system reads it against the current folder:
// an empty one, ".", "tools", "..\bin", "Z:bin", "\bin" and an unexpanded "%VAR%\bin". Each
// folder ends in a terminator, the list in an empty folder. On the heap; null when memory is
// short.
static wchar_t *search_folders(const wchar_t *own_path) {
    wchar_t own[260], system[folder_capacity], windows[folder_capacity];
    wcscpy(own, own_path);
    path_remove_file_spec(own);
    UINT n = GetSystemDirectoryW(system, folder_capacity);
    if (n == 0 || n >= folder_capacity)
        system[0] = L'\0';
    n = GetWindowsDirectoryW(windows, folder_capacity);
    if (n == 0 || n >= folder_capacity)
        windows[0] = L'\0';
    DWORD path_size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    // PATH is read in behind room for the three folders and their separators, then moved
    // forward piece by piece: the end written never passes the piece being read.
    size_t fixed = wcslen(own) + wcslen(system) + wcslen(windows) + 3;
    wchar_t *folders = static_cast<wchar_t *>(malloc((fixed + path_size + 1) * sizeof(wchar_t)));
    if (!folders)
        return nullptr;
    wchar_t *path = folders + fixed;
    DWORD length = path_size ? GetEnvironmentVariableW(L"PATH", path, path_size) : 0;
    if (length == 0 || length >= path_size)
        path[0] = L'\0';  // unset, or grown since its size was asked: not searched
    wchar_t *out = append_folder(append_folder(append_folder(folders, own), system), windows);
    wchar_t *context = path;
    for (wchar_t *piece; (piece = next_piece(&context));) {
        if (classify_path(piece) == absolute_path)
            out = append_folder(out, piece);
    }
    *out = L'\0';
    return folders;
}

// The name that the line of the launcher at path searches for (a bare "name.exe", quoted or
// not, or the name after "/usr/bin/env"), into name[capacity]; false when the file is no
// launcher, or its line names a path. The file is read as the stub reads its own, without the
// large fallback window: a search never costs more than a few small reads for each file it finds.
static bool name_searched_by(const wchar_t *path, wchar_t *name, size_t capacity) {
    unsigned char bytes[shebang_window];
    shebang_position at;
    if (locate_shebang(path, file_headers, bytes, sizeof bytes, &at, false) != located ||
        !at.found)
        return false;
    const char *line = reinterpret_cast<const char *>(bytes + at.offset);
    size_t length = 0;
    while (length < at.available && line[length] != '\r' && line[length] != '\n')
        ++length;
    wchar_t text[shebang_window];
    int decoded = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line,
                                      static_cast<int>(length), text, shebang_window - 1);
    if (decoded <= 0 || length == at.available)
        return false;  // not a line the stub would run
    text[decoded] = L'\0';
    const wchar_t *start = skip_whitespace(skip_whitespace(text + 1) + 1);  // after '#' and '!'
    const wchar_t *end;
    if (has_prefix_ascii(start, L"/usr/bin/env", 12) && is_whitespace(start[12])) {
        start = skip_whitespace(start + 13);
        for (end = start; *end && !is_whitespace(*end);)
            ++end;
    } else {
        start += *start == L'"';
        end = find_exe_suffix(start);
        if (!end)
            return false;
        end += 4;
    }
    size_t n = static_cast<size_t>(end - start);
    if (n == 0 || n >= capacity)
        return false;
    wmemcpy(name, start, n);
    name[n] = L'\0';
    return is_bare_name(name);
}

// Whether searches for the names a and b find the same files: the same name (A-Z folded), or one
// without a period and the other that name with one extension ("python", "python.exe").
static bool same_search(const wchar_t *a, const wchar_t *b) {
    size_t la = wcslen(a), lb = wcslen(b);
    if (la > lb) {
        const wchar_t *t = a;
        a = b;
        b = t;
        size_t n = la;
        la = lb;
        lb = n;
    }
    if (!has_prefix_ascii(b, a, la))
        return false;
    return la == lb || (!wcschr(a, L'.') && b[la] == L'.' && !wcschr(b + la + 1, L'.'));
}

// Whether the file a search for name found is a launcher that would search for the same name:
// two such launchers on the search path would start each other, each passing over only itself.
static bool searches_back(const wchar_t *path, const wchar_t *name) {
    wchar_t other[shebang_window];
    return name_searched_by(path, other, shebang_window) && same_search(name, other);
}

// True when path names a folder. The system search finds folders too ("..", a folder named
// "python.com"): such a result is no program, and its creation would fail ("Access denied")
// while the program stands in a later folder.
static bool is_folder(const wchar_t *path) {
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Searches the folders in their order and takes the first file that is not a folder nor the
// stub's own, so that a launcher named like its interpreter never starts itself, nor another
// launcher that would search for the same name and start it back. A result of capacity or more
// is the size the path would need: the buffer holds no path, and the search ends there.
static int search(const wchar_t *folders, const wchar_t *name, const wchar_t *extension,
                  const wchar_t *own_path, wchar_t *found_path) {
    for (const wchar_t *folder = folders; *folder; folder += wcslen(folder) + 1) {
        DWORD length = SearchPathW(folder, name, extension, found_capacity, found_path, nullptr);
        if (length >= found_capacity) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        if (length > 0 && !is_folder(found_path) && !is_launcher_file(found_path, own_path) &&
            !searches_back(found_path, name))
            return 1;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

// Tries each extension of PATHEXT in its order, lowered. A batch file's extension is passed
// over: the system would run it through the command interpreter, which parses the arguments anew.
static int search_pathext(const wchar_t *folders, const wchar_t *name, const wchar_t *own_path,
                          wchar_t *found_path) {
    DWORD varsize = GetEnvironmentVariableW(L"PATHEXT", nullptr, 0);
    if (varsize == 0)
        return 0;
    wchar_t *pathext = static_cast<wchar_t *>(malloc(varsize * sizeof(wchar_t)));
    if (!pathext)
        return 0;
    int result = 0;
    if (GetEnvironmentVariableW(L"PATHEXT", pathext, varsize) < varsize) {
        lower_ascii(pathext);
        wchar_t *context = pathext;
        for (wchar_t *piece; !result && (piece = next_piece(&context));) {
            if (!is_batch_file(piece))
                result = search(folders, name, piece, own_path, found_path);
        }
    }
    free(pathext);
    return result;
}

int search_path_ext(const wchar_t *name, const wchar_t *own_path, wchar_t *found_path) {
    wchar_t *folders = search_folders(own_path);
    if (!folders)
        return 0;
    int result = wcschr(name, L'.') ? search(folders, name, nullptr, own_path, found_path)
                                    : search_pathext(folders, name, own_path, found_path);
    free(folders);
    return result;
}

wchar_t *find_on_path(const wchar_t *name, const wchar_t *own_path, wchar_t *found_path) {
    return search_path_ext(name, own_path, found_path) ? found_path : nullptr;
}

bool is_bare_name(const wchar_t *name) { return !wcspbrk(name, L"\\/:"); }

wchar_t *find_program(const wchar_t *name, const wchar_t *own_path, wchar_t *found_path) {
    wchar_t *folders = search_folders(own_path);
    if (!folders) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    int found = search(folders, name, nullptr, own_path, found_path);
    DWORD error = GetLastError();
    free(folders);
    SetLastError(error);  // free may change it
    return found ? found_path : nullptr;
}
