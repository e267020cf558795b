// System libraries: loaded from the system folder only, and their entry points bound by name.
#pragma once
#include <windows.h>

// The system library name, loaded from the system folder only: a copy of it planted beside the
// stub or in the current folder is never loaded. Null when it cannot be loaded.
HMODULE load_system_library(const wchar_t *name);

// Sets *entry to the export name of library (none when library is null), cast to the entry's
// type; false when there is none.
template <typename Entry>
bool bind_entry(HMODULE library, const char *name, Entry *entry) {
    FARPROC found = library ? GetProcAddress(library, name) : nullptr;
    *entry = reinterpret_cast<Entry>(reinterpret_cast<void *>(found));
    return *entry != nullptr;
}
