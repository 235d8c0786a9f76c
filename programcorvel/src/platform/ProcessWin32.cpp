#include "platform/Process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/WideText.h"

#include <io.h>

#include <cstdlib>
#include <cstring>

namespace Platform {

std::string ExecutablePath() {
    char path[260] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    // Before Vista a truncated name came back without its terminator.
    return std::string(path, strnlen(path, sizeof path));
}

bool OpenWithDefaultViewer(const std::string& path, int& error) {
    // The shell may hand the file to extensions that need COM on this thread; once is enough,
    // later calls only count up.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // ShellExecute's HINSTANCE is really a status: above 32 it succeeded.
    auto result = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return true;
    error = static_cast<int>(result);
    return false;
}

// ShellExecute reports its failures at once; nothing is left running to fail later.
std::vector<FailedViewer> CollectFailedViewers() { return {}; }

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return {};
    return std::string(name, size);
}

std::string UserName() {
    wchar_t name[257] = {};  // UNLEN + 1
    DWORD size = sizeof name / sizeof name[0];
    if (!GetUserNameW(name, &size)) return {};
    return Utf8Of(name);
}

std::string UserConfigDirectory() {
    const char* roaming = std::getenv("APPDATA");
    return roaming && *roaming ? roaming : std::string();
}

std::string UserStateDirectory() {
    const char* local = std::getenv("LOCALAPPDATA");
    return local && *local ? local : std::string();
}

// "Segoe UI" first; where it is missing (older or trimmed installations, Wine) the usual
// sans-serif fonts of the fonts folder read far better than the library's small built-in one.
std::string FindApplicationFont() {
    const char* windows = std::getenv("WINDIR");
    if (!windows || !*windows) return {};
    for (const char* file : {"segoeui.ttf", "tahoma.ttf", "arial.ttf", "verdana.ttf", "micross.ttf"}) {
        std::string path = std::string(windows) + "\\Fonts\\" + file;
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return path;
    }
    return {};
}

}  // namespace Platform
