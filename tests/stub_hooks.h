// Test-build hooks of the stubs, forced into every launcher source with -include by the test
// builds only; the shipped stubs are built without this file.
//
// STUB_FAULTS: the system and library calls named below go through wrappers that fail when the
// environment variable STUB_FAULTS names them: "Name" fails every call, "Name#k" only the k-th
// (counted from 1, over the whole process), several entries separated by commas.
// STUB_FAULTS_LOG: a file that gets "fails Name#k" for each call failed, and as the process ends
// "calls Name n" for each name asked about: how often the run reached each hooked call. Every
// hook asks through stub_fault, so the every-call test learns the calls from the stub itself.
// STUB_COVERAGE: the process writes its coverage data before it ends.
#pragma once
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <shlwapi.h>

#ifdef STUB_COVERAGE
extern "C" void __gcov_dump(void);
#endif

#ifdef STUB_FAULTS
inline void stub_faults_log_calls();
#endif

// Ends the process: every ExitProcess of the stub comes here in a test build.
[[noreturn]] inline void hooked_exit_process(UINT code) {
#ifdef STUB_FAULTS
    stub_faults_log_calls();
#endif
#ifdef STUB_COVERAGE
    __gcov_dump();  // ExitProcess runs no exit handlers, so nothing would be written
#endif
    ExitProcess(code);
}

#ifdef STUB_FAULTS

// Each name's calls, counted over the process; a name past the table is reported as such.
struct stub_fault_counter {
    const char *name;
    unsigned calls;
};
inline stub_fault_counter stub_fault_counters[64];
inline bool stub_fault_counters_full;

// Whether STUB_FAULTS_LOG names a log. Nothing is formatted without one: Wine's arm64 C runtime
// reads a variadic call's arguments in another ABI's form, and a formatted line would fault there.
inline bool stub_faults_logging() {
    char path[MAX_PATH];
    DWORD error = GetLastError();
    DWORD n = GetEnvironmentVariableA("STUB_FAULTS_LOG", path, sizeof path);
    SetLastError(error);
    return n > 0 && n < sizeof path;
}

// Appends text to the file that STUB_FAULTS_LOG names, if any; the caller's last error is kept.
inline void stub_faults_log(const char *text) {
    DWORD error = GetLastError();
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("STUB_FAULTS_LOG", path, sizeof path);
    if (n > 0 && n < sizeof path) {
        HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
            CloseHandle(file);
        }
    }
    SetLastError(error);
}

inline void stub_faults_log_calls() {
    if (!stub_faults_logging())
        return;
    static char text[64 * 80 + 32];
    size_t used = 0;
    for (const auto &counter : stub_fault_counters) {
        if (counter.name)
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used,
                                                 "calls %.60s %u\n", counter.name,
                                                 counter.calls));
    }
    if (stub_fault_counters_full)
        snprintf(text + used, sizeof text - used, "calls table full\n");
    stub_faults_log(text);
}

// Whether this call of name is to fail; each name's calls are counted over the process.
inline bool stub_fault(const char *name) {
    unsigned calls = 0;
    for (auto &counter : stub_fault_counters) {
        if (!counter.name || strcmp(counter.name, name) == 0) {
            counter.name = name;
            calls = ++counter.calls;
            break;
        }
    }
    stub_fault_counters_full |= calls == 0;
    char list[512];
    DWORD n = GetEnvironmentVariableA("STUB_FAULTS", list, sizeof list);
    if (n == 0 || n >= sizeof list)
        return false;
    size_t length = strlen(name);
    for (char *entry = list; *entry;) {
        char *end = strchr(entry, ',');
        if (end)
            *end = '\0';
        if (strncmp(entry, name, length) == 0 &&
            (entry[length] == '\0' ||
             (entry[length] == '#' && strtoul(entry + length + 1, nullptr, 10) == calls))) {
            if (stub_faults_logging()) {
                char line[96];
                snprintf(line, sizeof line, "fails %.60s#%u\n", name, calls);
                stub_faults_log(line);
            }
            return true;
        }
        if (!end)
            break;
        entry = end + 1;
    }
    return false;
}

// The stub's job, once created (for the stale standard handle below).
inline HANDLE hooked_job;

inline HANDLE hooked_CreateJobObjectA(LPSECURITY_ATTRIBUTES sa, LPCSTR name) {
    if (stub_fault("CreateJobObjectA")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return hooked_job = CreateJobObjectA(sa, name);
}

// "GetStdHandleStale": a standard slot holds a stale value, as a careless parent may leave there,
// that names one of the stub's own handles: its job when the job exists by then, else the slot
// the stub's next handle will take (one just freed, which the system hands out next). The stub
// reads input, output and error in this order, so "#1" is the input slot, "#2" the output and
// "#3" the error slot. Wine replaces such values by none when the process starts, so only this
// shows the case.
inline HANDLE hooked_GetStdHandle(DWORD which) {
    if (!stub_fault("GetStdHandleStale"))
        return GetStdHandle(which);
    if (hooked_job)
        return hooked_job;
    HANDLE freed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(freed);
    return freed;
}

// "QueryInformationJobObjectLength" succeeds but reports one byte less than the record.
inline BOOL hooked_QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS kind, LPVOID info,
                                             DWORD size, LPDWORD returned) {
    if (stub_fault("QueryInformationJobObject")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    BOOL ok = QueryInformationJobObject(job, kind, info, size, returned);
    if (ok && returned && stub_fault("QueryInformationJobObjectLength"))
        --*returned;
    return ok;
}

inline BOOL hooked_SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS kind, LPVOID info,
                                           DWORD size) {
    if (stub_fault("SetInformationJobObject")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return SetInformationJobObject(job, kind, info, size);
}

// "AssignProcessToJobObjectSlow": the assignment takes a second and a half, as on a busy
// machine; a child let run before it would run outside the job meanwhile.
inline BOOL hooked_AssignProcessToJobObject(HANDLE job, HANDLE process) {
    if (stub_fault("AssignProcessToJobObject")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (stub_fault("AssignProcessToJobObjectSlow"))
        Sleep(1500);
    return AssignProcessToJobObject(job, process);
}

// Fails with ERROR_ACCESS_DENIED, which the console stub does not forgive.
inline BOOL hooked_DuplicateHandle(HANDLE from_process, HANDLE source, HANDLE to_process,
                                   LPHANDLE target, DWORD access, BOOL inherit, DWORD options) {
    if (stub_fault("DuplicateHandle")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return DuplicateHandle(from_process, source, to_process, target, access, inherit, options);
}

inline BOOL hooked_SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
    if (stub_fault("SetConsoleCtrlHandler")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return SetConsoleCtrlHandler(routine, add);
}

// "CreateProcessWSlow": the system takes a second and a half to return from a successful
// creation, as a busy machine may; a child created running would run meanwhile.
// "CreateProcessWStall": the same for half a minute, for a test to act in that moment.
// "CreateProcessWJobList": a creation with an attribute list is refused, as a system may refuse
// an attribute it has no use for.
inline BOOL hooked_CreateProcessW(LPCWSTR application, LPWSTR command_line,
                                  LPSECURITY_ATTRIBUTES process_sa, LPSECURITY_ATTRIBUTES thread_sa,
                                  BOOL inherit, DWORD flags, LPVOID environment,
                                  LPCWSTR directory, LPSTARTUPINFOW si,
                                  LPPROCESS_INFORMATION started) {
    if ((flags & EXTENDED_STARTUPINFO_PRESENT) && stub_fault("CreateProcessWJobList")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL ok = CreateProcessW(application, command_line, process_sa, thread_sa, inherit, flags,
                             environment, directory, si, started);
    if (ok && stub_fault("CreateProcessWSlow"))
        Sleep(1500);
    if (ok && stub_fault("CreateProcessWStall"))
        Sleep(30000);
    return ok;
}

// "InitializeProcThreadAttributeList": the list needs more room than the stub has.
inline BOOL hooked_InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list,
                                                     DWORD count, DWORD flags, PSIZE_T size) {
    if (stub_fault("InitializeProcThreadAttributeList")) {
        *size += 8;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return InitializeProcThreadAttributeList(list, count, flags, size);
}

// "UpdateProcThreadAttribute": the attribute is unknown, as before Windows 10.
inline BOOL hooked_UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                                             DWORD_PTR attribute, PVOID value, SIZE_T size,
                                             PVOID previous, PSIZE_T returned) {
    if (stub_fault("UpdateProcThreadAttribute")) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return UpdateProcThreadAttribute(list, flags, attribute, value, size, previous, returned);
}

inline DWORD hooked_ResumeThread(HANDLE thread) {
    if (stub_fault("ResumeThread")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return static_cast<DWORD>(-1);
    }
    return ResumeThread(thread);
}

inline BOOL hooked_GetExitCodeProcess(HANDLE process, LPDWORD code) {
    if (stub_fault("GetExitCodeProcess")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return GetExitCodeProcess(process, code);
}

inline DWORD hooked_FormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD language,
                                   LPWSTR buffer, DWORD size, va_list *args) {
    if (stub_fault("FormatMessageW"))
        return 0;
    return FormatMessageW(flags, source, id, language, buffer, size, args);
}

inline BOOL hooked_GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    if (stub_fault("GetFileInformationByHandle"))
        return FALSE;
    return GetFileInformationByHandle(file, info);
}

inline DWORD hooked_GetFileAttributesW(LPCWSTR path) {
    if (stub_fault("GetFileAttributesW")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(path);
}

// "GetModuleFileNameWCut": the name was cut to the buffer, as the system reports a long one.
inline DWORD hooked_GetModuleFileNameW(HMODULE module, LPWSTR name, DWORD size) {
    if (stub_fault("GetModuleFileNameW"))
        return 0;
    DWORD n = GetModuleFileNameW(module, name, size);
    return stub_fault("GetModuleFileNameWCut") ? size : n;
}

inline HMODULE hooked_GetModuleHandleW(LPCWSTR name) {
    if (stub_fault("GetModuleHandleW"))
        return nullptr;
    return GetModuleHandleW(name);
}

// "LoadLibraryExWFlags": the search flags are refused, as Windows 7 without its loader update
// refuses them.
inline HMODULE hooked_LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
    if (stub_fault("LoadLibraryExW")) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (flags && stub_fault("LoadLibraryExWFlags")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadLibraryExW(name, file, flags);
}

inline BOOL WINAPI failing_PostMessageW(HWND, UINT, WPARAM, LPARAM) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
}

// "PostMessageW": the entry bound for PostMessageW fails every post, as with a full queue.
inline FARPROC hooked_GetProcAddress(HMODULE module, LPCSTR name) {
    if (stub_fault("GetProcAddress"))
        return nullptr;
    if (strcmp(name, "PostMessageW") == 0 && stub_fault("PostMessageW"))
        return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(failing_PostMessageW));
    return GetProcAddress(module, name);
}

// "GetEnvironmentVariableWGrows": the value grew between the size query and the copy.
inline DWORD hooked_GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (stub_fault("GetEnvironmentVariableW"))
        return 0;
    DWORD n = GetEnvironmentVariableW(name, buffer, size);
    if (buffer && stub_fault("GetEnvironmentVariableWGrows"))
        return size + 1;
    return n;
}

inline BOOL hooked_GetStringTypeW(DWORD kind, LPCWCH text, int length, LPWORD types) {
    if (stub_fault("GetStringTypeW"))
        return FALSE;
    return GetStringTypeW(kind, text, length, types);
}

// "GetACP1251", "GetACP932", "GetACP65001": the system's ANSI code page is Cyrillic, Japanese
// or UTF-8, as on a system set up for that language.
inline UINT hooked_GetACP() {
    if (stub_fault("GetACP1251"))
        return 1251;
    if (stub_fault("GetACP932"))
        return 932;
    if (stub_fault("GetACP65001"))
        return CP_UTF8;
    return GetACP();
}

inline size_t hooked_fread(void *into, size_t size, size_t count, FILE *file) {
    return stub_fault("fread") ? 0 : fread(into, size, count, file);
}

// STUB_HEAP_GUARD set: every block of malloc ends right at a page that no access is allowed to,
// as a page heap places them, so that a write or read one element past the block faults at
// once. The block is aligned to two bytes only (the stub's blocks hold characters or bytes).
inline void *stub_guarded[16];

inline void *hooked_malloc(size_t size) {
    if (stub_fault("malloc"))
        return nullptr;
    char guard[2];
    if (!GetEnvironmentVariableA("STUB_HEAP_GUARD", guard, sizeof guard))
        return malloc(size);
    const size_t page = 4096, pages = (size + page - 1) / page + 1;
    char *base = static_cast<char *>(
        VirtualAlloc(nullptr, pages * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old = 0;
    if (!base || !VirtualProtect(base + (pages - 1) * page, page, PAGE_NOACCESS, &old))
        return nullptr;
    void *block = base + (pages - 1) * page - ((size + 1) & ~static_cast<size_t>(1));
    for (void *&slot : stub_guarded) {
        if (!slot) {
            slot = block;
            return block;
        }
    }
    return nullptr;  // more guarded blocks than the stub ever holds: an allocation failure
}

inline void hooked_free(void *block) {
    for (void *&slot : stub_guarded) {
        if (block && slot == block) {
            slot = nullptr;
            MEMORY_BASIC_INFORMATION region;
            VirtualQuery(block, &region, sizeof region);
            VirtualFree(region.AllocationBase, 0, MEM_RELEASE);
            return;
        }
    }
    free(block);
}

inline void *hooked_calloc(size_t count, size_t size) {
    return stub_fault("calloc") ? nullptr : calloc(count, size);
}

#define CreateJobObjectA hooked_CreateJobObjectA
#define GetStdHandle hooked_GetStdHandle
#define QueryInformationJobObject hooked_QueryInformationJobObject
#define SetInformationJobObject hooked_SetInformationJobObject
#define AssignProcessToJobObject hooked_AssignProcessToJobObject
#define DuplicateHandle hooked_DuplicateHandle
#define SetConsoleCtrlHandler hooked_SetConsoleCtrlHandler
#define CreateProcessW hooked_CreateProcessW
#define InitializeProcThreadAttributeList hooked_InitializeProcThreadAttributeList
#define UpdateProcThreadAttribute hooked_UpdateProcThreadAttribute
#define ResumeThread hooked_ResumeThread
#define GetExitCodeProcess hooked_GetExitCodeProcess
#define FormatMessageW hooked_FormatMessageW
#define GetModuleFileNameW hooked_GetModuleFileNameW
#define GetFileInformationByHandle hooked_GetFileInformationByHandle
#define GetFileAttributesW hooked_GetFileAttributesW
#define GetModuleHandleW hooked_GetModuleHandleW
#define LoadLibraryExW hooked_LoadLibraryExW
#define GetProcAddress hooked_GetProcAddress
#define GetEnvironmentVariableW hooked_GetEnvironmentVariableW
#define GetStringTypeW hooked_GetStringTypeW
#define GetACP hooked_GetACP
#define fread hooked_fread
#define malloc hooked_malloc
#define free hooked_free
#define calloc hooked_calloc

#endif  // STUB_FAULTS

#define ExitProcess hooked_exit_process
