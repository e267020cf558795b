// The no-op child: starts and ends at once. When BENCH_START holds a performance-counter value
// (the counter is system-wide), it ends with the microseconds from then to its first line as its
// exit code: the time to child of whatever started it.
#include <windows.h>

int main() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    char text[32];
    DWORD n = GetEnvironmentVariableA("BENCH_START", text, sizeof text);
    if (n == 0 || n >= sizeof text)
        return 0;
    long long start = 0;
    for (DWORD i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
        start = start * 10 + (text[i] - '0');
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<int>((now.QuadPart - start) * 1000000 / frequency.QuadPart);
}
