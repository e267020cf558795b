// Start-up pieces of the run-time library that a stub has no work for, replaced by empty ones
// (about 2 KB of code, tables and imports). The linker takes a library member only for a name
// still undefined, so these stand in for the library's; should anything in the stub need the
// real ones, the link fails instead of shipping a stub that silently lacks them.
#include <windows.h>

// Applies the image's pseudo-relocations (data imported from a DLL without dllimport). The stub
// has none: the linker script refuses to link one that has.
extern "C" void _pei386_runtime_relocator(void);
extern "C" void _pei386_runtime_relocator(void) {}

// The thread-exit destructors of thread-local keys. Keys are registered only through the
// library member that defines the real callback, which would then clash with this one.
extern "C" BOOL __mingw_TLScallback(HANDLE, DWORD, LPVOID);
extern "C" BOOL __mingw_TLScallback(HANDLE, DWORD, LPVOID) { return TRUE; }
