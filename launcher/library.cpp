#include "library.h"

HMODULE load_system_library(const wchar_t *name) {
    HMODULE library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Windows 7 without its loader update refuses the flag. The libraries loaded here are known
    // DLLs, which the loader takes from the system folder whatever the search order.
    if (!library && GetLastError() == ERROR_INVALID_PARAMETER)
        library = LoadLibraryExW(name, nullptr, 0);
    return library;
}
