#include "platform/FileLock.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace Platform {

const char* const FolderLockName = "KMZ700PRG-record.lock";

namespace {

struct FolderLockRecord {
    HANDLE File = nullptr;  // the lock file opened without write sharing, while this process holds the lock
};
FolderLockRecord FolderLock;

constexpr auto RetryEvery = std::chrono::milliseconds(50);

// Writing it is shared with nobody, reading it with anyone: one holder, whose note others read.
HANDLE OpenLockFile(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // A lock file another user made and this one may only read still keeps out every writer.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    return file;
}

void ReadHolder(const std::string& path, InstanceGuardResult& result) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    char text[64] = {};
    DWORD length = 0;
    bool read = ReadFile(file, text, sizeof text - 1, &length, nullptr) && length > 0;
    CloseHandle(file);
    long pid = 0;
    char kind[16] = {};
    if (!read || std::sscanf(text, "%ld %15s", &pid, kind) < 1 || pid <= 0) return;
    result.HolderPid = pid;
    result.HolderKind = std::strcmp(kind, "command-line") == 0 ? InstanceKind::CommandLine : InstanceKind::Window;
}

}  // namespace

InstanceGuardResult LockFolder(const std::string& folder, InstanceKind kind, std::chrono::milliseconds patience) {
    InstanceGuardResult result;
    if (FolderLock.File) {
        result.Outcome = InstanceGuardOutcome::Acquired;
        return result;
    }
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::string path = folder + "\\" + FolderLockName;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    HANDLE file;
    while ((file = OpenLockFile(path)) == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION) {
            result.Error = static_cast<int>(error);
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.Outcome = InstanceGuardOutcome::HeldElsewhere;
            ReadHolder(path, result);
            return result;
        }
        std::this_thread::sleep_for(RetryEvery);
    }
    char text[64];
    int length = std::snprintf(text, sizeof text, "%lu %s\r\n", static_cast<unsigned long>(GetCurrentProcessId()),
                               kind == InstanceKind::CommandLine ? "command-line" : "window");
    // The note only words a refused start's message; the handle is what counts.
    DWORD written = 0;
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(file))
        WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
    FolderLock.File = file;
    result.Outcome = InstanceGuardOutcome::Acquired;
    return result;
}

void ReleaseFolderLock() {
    if (!FolderLock.File) return;
    // Emptied first, so a process that opens the file next never reads a gone holder.
    if (SetFilePointer(FolderLock.File, 0, nullptr, FILE_BEGIN) == 0) SetEndOfFile(FolderLock.File);
    CloseHandle(FolderLock.File);
    FolderLock = {};
}

}  // namespace Platform
