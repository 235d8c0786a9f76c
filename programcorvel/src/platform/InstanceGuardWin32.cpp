#include "platform/InstanceGuard.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

namespace Platform {
namespace {

// "Local\": one per logon session, so each user of a shared PC has a tool of their own.
const char* const MutexName = "Local\\KMZ700PRG.Instance";
const char* const HolderName = "Local\\KMZ700PRG.InstanceHolder";

struct HolderNote {
    DWORD Pid;
    DWORD Kind;  // InstanceKind
};

struct InstanceGuardRecord {
    HANDLE Mutex = nullptr;   // owned by the thread that took it, while this process holds the guard
    HANDLE Holder = nullptr;  // the shared note of who holds it
};
InstanceGuardRecord InstanceGuard;

HANDLE WriteHolderNote(InstanceKind kind) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(HolderNote), HolderName);
    if (!mapping) return nullptr;
    if (auto* note = static_cast<HolderNote*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(HolderNote)))) {
        note->Kind = static_cast<DWORD>(kind);
        note->Pid = GetCurrentProcessId();
        UnmapViewOfFile(note);
    }
    return mapping;
}

void ReadHolderNote(InstanceGuardResult& result) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, HolderName);
    if (!mapping) return;  // the holder has only just taken it
    if (auto* note = static_cast<const HolderNote*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(HolderNote)))) {
        result.HolderPid = static_cast<long>(note->Pid);
        result.HolderKind = note->Kind == static_cast<DWORD>(InstanceKind::CommandLine) ? InstanceKind::CommandLine
                                                                                         : InstanceKind::Window;
        UnmapViewOfFile(note);
    }
    CloseHandle(mapping);
}

}  // namespace

InstanceGuardResult TryAcquireInstanceGuard(InstanceKind kind) {
    InstanceGuardResult result;
    if (InstanceGuard.Mutex) {
        result.Outcome = InstanceGuardOutcome::Acquired;
        return result;
    }
    HANDLE mutex = CreateMutexA(nullptr, FALSE, MutexName);
    if (!mutex) {
        result.Error = static_cast<int>(GetLastError());
        return result;
    }
    // Ownership, not the mutex's existence, decides: a refused start that still has the
    // mutex open blocks nobody, and the mutex of a process that died comes back abandoned.
    switch (WaitForSingleObject(mutex, 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:
            InstanceGuard.Mutex = mutex;
            InstanceGuard.Holder = WriteHolderNote(kind);
            result.Outcome = InstanceGuardOutcome::Acquired;
            return result;
        case WAIT_TIMEOUT:
            result.Outcome = InstanceGuardOutcome::HeldElsewhere;
            ReadHolderNote(result);
            break;
        default:
            result.Error = static_cast<int>(GetLastError());
            break;
    }
    CloseHandle(mutex);
    return result;
}

void ReleaseInstanceGuard() {
    if (!InstanceGuard.Mutex) return;
    if (InstanceGuard.Holder) CloseHandle(InstanceGuard.Holder);
    ReleaseMutex(InstanceGuard.Mutex);
    CloseHandle(InstanceGuard.Mutex);
    InstanceGuard = {};
}

namespace {

struct WindowSearch {
    DWORD Pid;
    const std::string* Title;
    HWND Found = nullptr;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM parameter) {
    auto& search = *reinterpret_cast<WindowSearch*>(parameter);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (search.Pid && pid != search.Pid) return TRUE;
    std::vector<char> text(search.Title->size() + 2);
    int length = GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
    if (length < 0 || std::string(text.data(), static_cast<size_t>(length)) != *search.Title) return TRUE;
    search.Found = window;
    return FALSE;
}

}  // namespace

bool ShowRunningWindow(long pid, const std::string& title) {
    WindowSearch search{static_cast<DWORD>(pid > 0 ? pid : 0), &title};
    EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
    if (!search.Found) return false;
    if (IsIconic(search.Found)) ShowWindow(search.Found, SW_RESTORE);
    SetForegroundWindow(search.Found);
    return true;
}

}  // namespace Platform
