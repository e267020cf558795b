#include "pathsearch.h"

#include <stdlib.h>
#include <windows.h>

#include "text.h"

wchar_t found_path[1024];

static const DWORD found_capacity = sizeof found_path / sizeof found_path[0];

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

// A result of capacity or more is the size the path would need: the buffer holds no path.
static int search(const wchar_t *name, const wchar_t *extension) {
    DWORD length = SearchPathW(nullptr, name, extension, found_capacity, found_path, nullptr);
    return length > 0 && length < found_capacity;
}

int search_path_ext(const wchar_t *name) {
    if (wcschr(name, L'.'))
        return search(name, nullptr);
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
        for (wchar_t *piece; !result && (piece = next_piece(&context));)
            result = search(name, piece);
    }
    free(pathext);
    return result;
}

wchar_t *find_on_path(const wchar_t *name) { return search_path_ext(name) ? found_path : nullptr; }
