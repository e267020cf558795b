// Opens a message box and closes it at once: the first window of a fresh prefix loads and
// initialises the user-interface and graphics libraries, which under emulation takes long enough
// that the session does it while it starts, before any test waits for a window.
#include <windows.h>

static const wchar_t caption[] = L"Warm-up";

// Runs in the box's own message loop; the box exists once its loop dispatches the timer.
static void CALLBACK close_box(HWND, UINT, UINT_PTR, DWORD) {
    HWND box = FindWindowW(nullptr, caption);
    if (box)
        PostMessageW(box, WM_COMMAND, IDOK, 0);
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    SetTimer(nullptr, 0, 50, close_box);
    // 0 when the box could not be shown.
    ExitProcess(MessageBoxW(nullptr, L"The session's first window.", caption, MB_OK) == IDOK ? 0 : 1);
}
