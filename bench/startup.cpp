// Start-up cost of the stubs: the median wall time of starting and waiting for a do-nothing
// child directly, and through each stub, over the given number of runs; and the bare stubs' sizes.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../tools/zipwriter.h"

static std::wstring here(const wchar_t *name) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    return dir.substr(0, dir.rfind(L'\\') + 1) + name;
}

static std::string read_file(const std::wstring &path) {
    std::string data;
    FILE *file = _wfopen(path.c_str(), L"rb");
    char chunk[65536];
    size_t n;
    while (file && (n = fread(chunk, 1, sizeof chunk, file)) > 0)
        data.append(chunk, n);
    if (file)
        fclose(file);
    return data;
}

static double median_ms(const std::wstring &program, int runs) {
    static HANDLE null_device;
    if (!null_device) {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    }
    std::vector<double> times;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    for (int i = 0; i < runs; ++i) {
        std::wstring command_line = L"\"" + program + L"\"";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = si.hStdOutput = si.hStdError = null_device;
        PROCESS_INFORMATION pi = {};
        LARGE_INTEGER begin, end;
        QueryPerformanceCounter(&begin);
        if (!CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, TRUE, 0, nullptr,
                            nullptr, &si, &pi))
            return -1;
        WaitForSingleObject(pi.hProcess, INFINITE);
        QueryPerformanceCounter(&end);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        times.push_back(1000.0 * static_cast<double>(end.QuadPart - begin.QuadPart) /
                        static_cast<double>(frequency.QuadPart));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 30;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring dir = std::wstring(temp) + L"stub-bench";
    CreateDirectoryW(dir.c_str(), nullptr);
    CopyFileW(here(L"empty.exe").c_str(), (dir + L"\\empty.exe").c_str(), FALSE);
    std::string payload = shebang_payload("#!<launcher_dir>\\empty.exe", {{"__main__.py", ""}});
    double direct = median_ms(dir + L"\\empty.exe", runs);
    printf("%-14s %8s %10s %10s\n", "program", "bytes", "median ms", "vs direct");
    printf("%-14s %8s %10.2f %10s\n", "child alone", "", direct, "1.00");
    for (const wchar_t *stub : {L"constub.exe", L"winstub.exe"}) {
        std::string image = read_file(here(stub));
        std::wstring tool = dir + L"\\" + stub;
        FILE *file = _wfopen(tool.c_str(), L"wb");
        fwrite(image.data(), 1, image.size(), file);
        fwrite(payload.data(), 1, payload.size(), file);
        fclose(file);
        double through = median_ms(tool, runs);
        printf("%-14ls %8zu %10.2f %10.2f\n", stub, image.size(), through, through / direct);
    }
    return 0;
}
