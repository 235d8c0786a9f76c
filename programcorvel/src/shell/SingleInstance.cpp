/*
 * Keeps two starts from working at once with two claims: a guard for the window, and a lock on the
 * folder that holds the production record. The window's claims print their own line on standard
 * error and return the result; ending the process is left to the caller.
 */
#include "shell/SingleInstance.h"

#include "platform/FileLock.h"
#include "platform/Paths.h"
#include "record/ProductionRecord.h"
#include "shell/App.h"

#include <cstdio>

std::string AlreadyRunningMessage(const Platform::InstanceGuardResult& guard) {
    // The id is shown only when it is above zero: 4711 adds " (process id 4711)", 0 adds nothing.
    std::string pid = guard.HolderPid > 0 ? " (process id " + std::to_string(guard.HolderPid) + ")" : std::string();
    if (guard.HolderKind == Platform::InstanceKind::CommandLine)
        return "KMZ700PRG: a command-line run of " + ApplicationTitle() + " is at work" + pid +
               "; start the window once it has ended";
    return "KMZ700PRG: " + ApplicationTitle() + " is already running" + pid;
}

Platform::InstanceGuardResult ClaimTheWindow() {
    auto guard = Platform::TryAcquireInstanceGuard(Platform::InstanceKind::Window);
    switch (guard.Outcome) {
        case Platform::InstanceGuardOutcome::Acquired:
            break;
        case Platform::InstanceGuardOutcome::HeldElsewhere:
            std::fprintf(stderr, "%s\n", AlreadyRunningMessage(guard).c_str());
            // Only a window can be asked to the front; a command-line holder gets no such call,
            // just the line above.
            if (guard.HolderKind == Platform::InstanceKind::Window)
                Platform::ShowRunningWindow(guard.HolderPid, ApplicationTitle());
            break;
        case Platform::InstanceGuardOutcome::Unavailable:
            // A guard that can't be set up must not keep the technician from working.
            std::fprintf(stderr, "KMZ700PRG: cannot tell whether the tool already runs (error %d); starting anyway\n",
                         guard.Error);
            break;
    }
    return guard;
}

Platform::InstanceGuardResult ClaimTheRecord(Platform::InstanceKind kind) {
    // The lock covers the folder, not one file: a record at "/data/a.csv" locks "/data", so
    // processes with different record names there still exclude each other.
    return Platform::LockFolder(DirectoryOf(RecordPath()), kind, RecordLockPatience);
}

Platform::InstanceGuardResult ClaimTheRecordForTheWindow() {
    auto lock = ClaimTheRecord(Platform::InstanceKind::Window);
    // Acquired prints nothing. No window is asked to the front here, as the holder may be in
    // another session.
    if (lock.Outcome == Platform::InstanceGuardOutcome::HeldElsewhere)
        std::fprintf(stderr, "%s\n", AlreadyRunningMessage(lock).c_str());
    else if (lock.Outcome == Platform::InstanceGuardOutcome::Unavailable)
        std::fprintf(stderr, "KMZ700PRG: cannot lock the production record's files (error %d); starting anyway\n",
                     lock.Error);
    return lock;
}
