// Takes the instance guard in a process of its own, for instanceguard_test: prints what it
// got on one line, and when it got the guard holds it until its standard input ends.
// Given a folder after the kind, it takes that folder's record lock instead.
#include "platform/FileLock.h"
#include "platform/InstanceGuard.h"

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    bool commandLine = argc > 1 && std::strcmp(argv[1], "command-line") == 0;
    auto kind = commandLine ? Platform::InstanceKind::CommandLine : Platform::InstanceKind::Window;
    auto guard = argc > 2 ? Platform::LockFolder(argv[2], kind, std::chrono::milliseconds(0))
                          : Platform::TryAcquireInstanceGuard(kind);
    switch (guard.Outcome) {
        case Platform::InstanceGuardOutcome::Acquired:
            std::printf("acquired\n");
            break;
        case Platform::InstanceGuardOutcome::HeldElsewhere:
            std::printf("held %ld %s\n", guard.HolderPid,
                        guard.HolderKind == Platform::InstanceKind::CommandLine ? "command-line" : "window");
            break;
        case Platform::InstanceGuardOutcome::Unavailable:
            std::printf("unavailable %d\n", guard.Error);
            break;
    }
    std::fflush(stdout);
    if (guard.Outcome == Platform::InstanceGuardOutcome::Acquired)
        while (std::fgetc(stdin) != EOF) {
        }
    return 0;
}
