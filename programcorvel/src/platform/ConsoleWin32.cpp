#include "platform/Console.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include "platform/WideText.h"

#include <atomic>
#include <cstdlib>

namespace Platform {

namespace {

UINT ConsoleCodePageBefore = 0;

void GiveBackConsoleCodePage() { SetConsoleOutputCP(ConsoleCodePageBefore); }

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(Utf8Of(wide[i]));
    LocalFree(wide);
    return arguments;
}

void UseUtf8Console() {
    // Zero when the program has no console: nothing to set, nothing to give back.
    ConsoleCodePageBefore = GetConsoleOutputCP();
    if (ConsoleCodePageBefore == 0 || ConsoleCodePageBefore == CP_UTF8) return;
    // The console keeps its code page after the program: the shell's own output would change.
    if (SetConsoleOutputCP(CP_UTF8)) std::atexit(GiveBackConsoleCodePage);
}

namespace {

std::atomic<bool> Stop{false};

// Ctrl-C, Ctrl-Break and the console's closing only note the request; the program ends itself.
BOOL WINAPI NoteStop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    Stop = true;
    return TRUE;
}

}  // namespace

void CatchStopRequests() { SetConsoleCtrlHandler(NoteStop, TRUE); }

bool StopRequested() { return Stop; }

}  // namespace Platform
