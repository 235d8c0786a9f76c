#include "platform/InstanceGuard.h"

#include "platform/Process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

struct InstanceGuardRecord {
    int Fd = -1;  // the locked file, while this process holds the guard
};
InstanceGuardRecord InstanceGuard;

const char* const WindowWord = "window";
const char* const CommandLineWord = "command-line";

bool IsDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The session's runtime folder first: it is the user's own and emptied at log-out.
std::string LockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && IsDirectory(runtime)) return std::string(runtime) + "/KMZ700PRG.lock";
    std::string state = UserStateDirectory();
    if (!state.empty()) {
        // The folder the log and the record fall back to as well.
        std::string folder = state + "/KMZ700PRG";
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (IsDirectory(folder)) return folder + "/KMZ700PRG.lock";
    }
    return "/tmp/KMZ700PRG-" + std::to_string(getuid()) + ".lock";
}

void ReadHolder(int fd, InstanceGuardResult& result) {
    char text[64] = {};
    ssize_t length = pread(fd, text, sizeof text - 1, 0);
    if (length <= 0) return;  // the holder has only just taken it
    long pid = 0;
    char kind[16] = {};
    if (std::sscanf(text, "%ld %15s", &pid, kind) < 1 || pid <= 0) return;
    result.HolderPid = pid;
    result.HolderKind = std::strcmp(kind, CommandLineWord) == 0 ? InstanceKind::CommandLine : InstanceKind::Window;
}

}  // namespace

InstanceGuardResult TryAcquireInstanceGuard(InstanceKind kind) {
    InstanceGuardResult result;
    if (InstanceGuard.Fd >= 0) {
        result.Outcome = InstanceGuardOutcome::Acquired;
        return result;
    }
    // Close-on-exec: a viewer the tool starts must not keep the lock once the tool is gone.
    int fd = open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        result.Error = errno;
        return result;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            result.Outcome = InstanceGuardOutcome::HeldElsewhere;
            ReadHolder(fd, result);
        } else {
            result.Error = errno;
        }
        close(fd);
        return result;
    }
    char text[64];
    int length = std::snprintf(text, sizeof text, "%ld %s\n", static_cast<long>(getpid()),
                               kind == InstanceKind::CommandLine ? CommandLineWord : WindowWord);
    // Who holds it only words the message of a refused start; the lock is what counts, so a
    // failed write changes nothing.
    [[maybe_unused]] bool noted = ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(length), 0) == length;
    InstanceGuard.Fd = fd;
    result.Outcome = InstanceGuardOutcome::Acquired;
    return result;
}

void ReleaseInstanceGuard() {
    if (InstanceGuard.Fd < 0) return;
    // Emptied first, so a start that finds the file unlocked never reads a gone holder.
    [[maybe_unused]] bool emptied = ftruncate(InstanceGuard.Fd, 0) == 0;
    close(InstanceGuard.Fd);  // closing the only descriptor drops the lock
    InstanceGuard.Fd = -1;
}

}  // namespace Platform
