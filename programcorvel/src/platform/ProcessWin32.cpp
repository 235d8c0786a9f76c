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
#include <cwchar>
#include <cwctype>
#include <vector>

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

namespace {

// One argument as the C runtime's parser reads it back (CommandLineToArgvW's rules):
// quotes around it, a quote escaped by a backslash, backslashes doubled only before a quote.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Whether CreateProcess hands the program to cmd.exe: a batch file, by the name's extension as
// the system reads it (trailing dots and blanks dropped, any case), or cmd itself. A name
// without an extension is run as NAME.exe.
bool RunsThroughCmd(const std::wstring& program) {
    std::wstring name = program;
    if (DWORD size = GetFullPathNameW(program.c_str(), 0, nullptr, nullptr)) {
        std::wstring full(size, L'\0');
        DWORD length = GetFullPathNameW(program.c_str(), size, full.data(), nullptr);
        if (length > 0 && length < size) name.assign(full.data(), length);
    }
    const std::size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
    for (wchar_t& c : name) c = static_cast<wchar_t>(towlower(c));
    auto endsWith = [&](const wchar_t* end) {
        const std::size_t size = wcslen(end);
        return name.size() >= size && name.compare(name.size() - size, size, end) == 0;
    };
    return endsWith(L".bat") || endsWith(L".cmd") || name == L"cmd" || name == L"cmd.exe";
}

// cmd.exe acts on these wherever they stand, and no quoting holds for all of them (a quote
// itself, % and ! inside quotes, a line break anywhere): an argument holding one can't be
// handed to it as it is. Empty when there is none.
std::string CmdProblem(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::size_t at = arguments[i].find_first_of("&|<>^%!\"\r\n");
        if (at == std::string::npos) continue;
        const char c = arguments[i][at];
        const std::string what = c == '\r' ? "a carriage return" : c == '\n' ? "a line break" : "'" + std::string(1, c) + "'";
        return "Windows runs it through cmd.exe, which would act on the " + what + " in " +
               (i == 0 ? std::string("its own name") : "argument " + std::to_string(i)) +
               "; name a program (.exe) that takes its arguments as they are";
    }
    return {};
}

// An argument as a batch file gets it: quoted where cmd.exe would split it (blanks, commas,
// semicolons, equal signs), for the script to take the quotes off with %~1. Backslashes are
// not special to cmd.exe and stay as they are.
void AppendForCmd(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t,;=\v\f") == std::wstring::npos)
        line += argument;
    else
        line += L'"' + argument + L'"';
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& arguments, int timeoutMs) {
    ProgramRun run;
    if (arguments.empty()) {
        run.Error = ERROR_INVALID_PARAMETER;
        return run;
    }
    const bool throughCmd = RunsThroughCmd(WideOf(arguments[0]));
    if (throughCmd) {
        run.Refused = CmdProblem(arguments);
        if (!run.Refused.empty()) return run;
    }
    std::wstring line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) line += L' ';
        if (throughCmd)
            AppendForCmd(line, WideOf(argument));
        else
            AppendQuoted(line, WideOf(argument));
    }
    // Input from and output to NUL, the one handle the program inherits: none of the tool's
    // sockets or files may stay open in it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE none = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    if (none == INVALID_HANDLE_VALUE) {
        run.Error = static_cast<int>(GetLastError());
        return run;
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError = none;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION process{};
    const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &size);
    BOOL created = listed && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &none, sizeof none,
                                                       nullptr, nullptr);
    if (created)
        created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                 &startup.StartupInfo, &process);
    // A job of its own, joined before it runs, so a time-out ends whatever it started too.
    HANDLE job = created ? CreateJobObjectW(nullptr, nullptr) : nullptr;
    if (job && !AssignProcessToJobObject(job, process.hProcess)) {
        CloseHandle(job);
        job = nullptr;
    }
    if (created) ResumeThread(process.hThread);
    if (!created) run.Error = static_cast<int>(GetLastError());
    if (listed) DeleteProcThreadAttributeList(list);
    CloseHandle(none);
    if (!created) return run;
    run.Started = true;
    if (WaitForSingleObject(process.hProcess, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        run.ExitCode = static_cast<int>(code);
    } else {
        if (!job || !TerminateJobObject(job, 1)) TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        run.TimedOut = true;
    }
    if (job) CloseHandle(job);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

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

// As APPDATA above: the variable the system sets for every process (C:\ProgramData).
std::string MachineConfigDirectory() {
    const char* data = std::getenv("ProgramData");
    return data && *data ? data : std::string();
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
