// Opens a message box and closes it at once: the first window of a fresh prefix loads and
// initialises the user-interface and graphics libraries, which under emulation takes long enough
// that the session does it while it starts, before any test waits for a window.
//
// Given a file name, it then creates that file and stays until the session's server ends it:
// Wine closes a desktop (its desktop process ends) about a second after the last process that
// used it ended, and the next window starts the desktop again. Under emulation on a busy machine
// that takes seconds, and a window created meanwhile can fail; held by this process, the
// session's desktop is made once.
#include <windows.h>

static const wchar_t caption[] = L"Warm-up";

// Runs in the box's own message loop; the box exists once its loop dispatches the timer.
static void CALLBACK close_box(HWND, UINT, UINT_PTR, DWORD) {
    HWND box = FindWindowW(nullptr, caption);
    if (box)
        PostMessageW(box, WM_COMMAND, IDOK, 0);
}

// The first argument of the command line, unquoted; empty without one.
static const wchar_t *first_argument(wchar_t *line) {
    bool quoted = false;
    for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
        if (*line == L'"')
            quoted = !quoted;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    if (*line == L'"') {
        wchar_t *end = wcschr(++line, L'"');
        if (end)
            *end = L'\0';
    }
    return line;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    SetTimer(nullptr, 0, 50, close_box);
    // 0 when the box could not be shown.
    if (MessageBoxW(nullptr, L"The session's first window.", caption, MB_OK) != IDOK)
        ExitProcess(1);
    const wchar_t *ready = first_argument(GetCommandLineW());
    if (!*ready)
        ExitProcess(0);
    HANDLE file = CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        ExitProcess(2);
    CloseHandle(file);
    Sleep(INFINITE);
    return 0;
}
