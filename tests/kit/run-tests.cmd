@echo off
rem run-tests.cmd: runs every test program of this kit (bin\*_tests.exe), prints each one's
rem summary, then every skip with its reason and every failure, and last one line
rem "N passed, N failed, N skipped". Exit status 0 only when nothing failed. It needs Windows
rem alone: no network, no other tools, any folder (spaces and non-ASCII names included).
rem Arguments go to every test program (for instance --gtest_filter=Stub.*).
setlocal EnableExtensions DisableDelayedExpansion
set "kit=%~dp0"
rem The test programs find their stubs and probes beside themselves and the shipped stubs here.
set "STUB_DIST_DIR=%kit%dist"
set "STUB_KIT_RESULTS=%TEMP%\stub-testkit-%RANDOM%-%RANDOM%.txt"
>"%STUB_KIT_RESULTS%" echo results
if not exist "%STUB_KIT_RESULTS%" (echo cannot write "%STUB_KIT_RESULTS%" & exit /b 2)
set /a passed=0, failed=0, skipped=0
set extra=%*
for %%p in (unit_tests stub_tests fuzz_tests) do if exist "%kit%bin\%%p.exe" call :run %%p
echo.
echo ==== all test programs
for /f "usebackq tokens=1,* delims= " %%a in ("%STUB_KIT_RESULTS%") do (
    if "%%a"=="skip" echo skipped: %%b
    if "%%a"=="fail" echo FAILED: %%b
)
del "%STUB_KIT_RESULTS%" >nul 2>&1
set rc=0
if %failed% gtr 0 set rc=1
echo %passed% passed, %failed% failed, %skipped% skipped
rem Started by a double-click (the interpreter's command line names this script by its full
rem path): keep the window open until a key is pressed.
setlocal EnableDelayedExpansion
if /i not "!cmdcmdline:%~f0=!"=="!cmdcmdline!" pause
endlocal & exit /b %rc%

rem :run NAME: runs bin\NAME.exe and adds its counts; a program that ends without them failed.
:run
echo.
echo ==== %1
"%kit%bin\%1.exe" --gtest_brief=1 --gtest_color=no %extra%
set status=%errorlevel%
set "counted="
for /f "usebackq tokens=1-5" %%a in ("%STUB_KIT_RESULTS%") do (
    if "%%a %%b"=="counts %1" (
        set /a passed+=%%c, failed+=%%d, skipped+=%%e
        set "counted=%%c passed, %%d failed, %%e skipped"
        if %%d==0 if not "%status%"=="0" (
            set /a failed+=1
            >>"%STUB_KIT_RESULTS%" echo fail %1 ended with status %status% although no test failed
        )
    )
)
if not defined counted (
    set /a failed+=1
    set "counted=ended with status %status% before its summary"
    >>"%STUB_KIT_RESULTS%" echo fail %1 ended with status %status% before its summary
)
echo %1: %counted%
exit /b 0
