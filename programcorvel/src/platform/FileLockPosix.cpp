#include "platform/FileLock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Platform {

const char* const FolderLockName = "KMZ700PRG-record.lock";

namespace {

struct FolderLockRecord {
    int Fd = -1;  // the locked file, while this process holds the lock
    bool Writable = false;
};
FolderLockRecord FolderLock;

constexpr auto RetryEvery = std::chrono::milliseconds(50);

// Readable by every user, so a second user is refused with the holder's name rather than
// with an error. Close-on-exec: a viewer the tool starts must not keep the lock.
int OpenLockFile(const std::string& path, bool& writable) {
    writable = true;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0 || errno != EACCES) return fd;
    writable = false;
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

void ReadHolder(int fd, InstanceGuardResult& result) {
    char text[64] = {};
    ssize_t length = pread(fd, text, sizeof text - 1, 0);
    if (length <= 0) return;  // the holder has only just taken it, or could not note itself
    long pid = 0;
    char kind[16] = {};
    if (std::sscanf(text, "%ld %15s", &pid, kind) < 1 || pid <= 0) return;
    result.HolderPid = pid;
    result.HolderKind = std::strcmp(kind, "command-line") == 0 ? InstanceKind::CommandLine : InstanceKind::Window;
}

}  // namespace

InstanceGuardResult LockFolder(const std::string& folder, InstanceKind kind, std::chrono::milliseconds patience) {
    InstanceGuardResult result;
    if (FolderLock.Fd >= 0) {
        result.Outcome = InstanceGuardOutcome::Acquired;
        return result;
    }
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    bool writable = false;
    int fd = OpenLockFile(folder + "/" + FolderLockName, writable);
    if (fd < 0) {
        result.Error = errno;
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            result.Error = errno;
            close(fd);
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.Outcome = InstanceGuardOutcome::HeldElsewhere;
            ReadHolder(fd, result);
            close(fd);
            return result;
        }
        std::this_thread::sleep_for(RetryEvery);
    }
    if (writable) {
        char text[64];
        int length = std::snprintf(text, sizeof text, "%ld %s\n", static_cast<long>(getpid()),
                                   kind == InstanceKind::CommandLine ? "command-line" : "window");
        // The note only words a refused start's message; the lock is what counts.
        [[maybe_unused]] bool noted =
            ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(length), 0) == length;
    }
    FolderLock.Fd = fd;
    FolderLock.Writable = writable;
    result.Outcome = InstanceGuardOutcome::Acquired;
    return result;
}

void ReleaseFolderLock() {
    if (FolderLock.Fd < 0) return;
    // Emptied first, so a process that finds the file unlocked never reads a gone holder.
    [[maybe_unused]] bool emptied = !FolderLock.Writable || ftruncate(FolderLock.Fd, 0) == 0;
    close(FolderLock.Fd);  // closing the only descriptor drops the lock
    FolderLock = {};
}

}  // namespace Platform
