#pragma once
// One tool at a time per user session: the window, and any run that broadcasts, connects or
// writes the tool's files, first takes this guard. The system releases it when the process
// ends, however it ends, so a killed or crashed tool never blocks the next start.
//
// Linux: an flock() on KMZ700PRG.lock in $XDG_RUNTIME_DIR (else the user's state folder,
// else /tmp with the user id in the name), which holds the holder's process id and kind.
// Windows: the session's named mutex "Local\KMZ700PRG.Instance", with the holder's process
// id and kind in a named shared memory block beside it.
#include <string>

namespace Platform {

enum class InstanceKind { Window, CommandLine };

enum class InstanceGuardOutcome {
    Acquired,       // this process holds the guard (also when it already did)
    HeldElsewhere,  // another process holds it: see the holder fields
    Unavailable,    // the guard could not be set up at all: see Error
};

struct InstanceGuardResult {
    InstanceGuardOutcome Outcome = InstanceGuardOutcome::Unavailable;
    long HolderPid = 0;  // HeldElsewhere: the holder's process id, 0 when it hasn't said yet
    InstanceKind HolderKind = InstanceKind::Window;
    int Error = 0;  // Unavailable: the system's error code
};

// Takes the guard without waiting. It is held until ReleaseInstanceGuard or the end of the
// process. On Windows the taking thread owns it: take it on a thread that lives as long as
// the process.
InstanceGuardResult TryAcquireInstanceGuard(InstanceKind kind);

// Gives the guard up; nothing when this process doesn't hold it.
void ReleaseInstanceGuard();

// Brings the tool's window of process `pid` (any window with the exact title when pid is 0)
// to the front, restoring it when minimised, as far as the desktop allows. False when no such
// window is found or there is no desktop to ask.
bool ShowRunningWindow(long pid, const std::string& title);

}  // namespace Platform
