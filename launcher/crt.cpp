// Start-up pieces of the run-time library that a stub has no work for, replaced by empty ones
// (about 4 KB of code, tables and imports). The linker takes a library member only for a name
// still undefined, so these stand in for the library's; should anything in the stub need the
// real ones, the link fails instead of shipping a stub that silently lacks them.
#include <windows.h>

// The linker's bounds of the image's pseudo-relocation list.
extern "C" char __RUNTIME_PSEUDO_RELOC_LIST__[];
extern "C" char __RUNTIME_PSEUDO_RELOC_LIST_END__[];

// Applies the image's pseudo-relocations (data imported from a DLL without dllimport). The stub
// has none: the x86 and x86-64 linker script refuses a link that has, and on every architecture
// a stub that has them stops here at start-up, before any work, instead of running unrelocated.
extern "C" void _pei386_runtime_relocator(void);
extern "C" void _pei386_runtime_relocator(void) {
    char *start = __RUNTIME_PSEUDO_RELOC_LIST__;
    __asm__("" : "+r"(start));  // two distinct arrays could otherwise be taken to differ
    if (start != __RUNTIME_PSEUDO_RELOC_LIST_END__) __builtin_trap();
}

// The thread-exit destructors of thread-local keys. Keys are registered only through the
// library member that defines the real callback, which would then clash with this one.
extern "C" BOOL __mingw_TLScallback(HANDLE, DWORD, LPVOID);
extern "C" BOOL __mingw_TLScallback(HANDLE, DWORD, LPVOID) { return TRUE; }
