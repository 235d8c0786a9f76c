#pragma once
// One window per user session: a second start finds the first, hands over to it and ends
// before it has opened, emptied or written any file. And one writer of the production
// record's files, across sessions and users: the window and the command line take the lock
// beside the record before they load it.
#include "platform/InstanceGuard.h"

#include <chrono>
#include <string>

// Exit code of a start that ended because the tool is already running.
constexpr int AlreadyRunningExitCode = 3;

// The one line a refused start gives the user.
std::string AlreadyRunningMessage(const Platform::InstanceGuardResult& guard);

// Takes the guard for the window; run it first, before the window and before StartUp.
// When another start holds it: its message is on standard error, a running window has been
// asked to the front, and the result says HeldElsewhere (the caller ends with
// AlreadyRunningExitCode). When the guard can't be had at all the window starts anyway
// without it, after a line on standard error.
Platform::InstanceGuardResult ClaimTheWindow();

// How long a start waits for another process to let go of the record's files: a run that
// is about to end then doesn't turn the next one away.
constexpr std::chrono::milliseconds RecordLockPatience{2000};

// Takes the lock of the production record's folder (RecordPath's) for this process, waiting
// up to RecordLockPatience. HeldElsewhere: the caller ends without touching any file there.
Platform::InstanceGuardResult ClaimTheRecord(Platform::InstanceKind kind);

// The same for the window, after ClaimTheWindow and before StartUp. HeldElsewhere (a
// command-line run, or a window of another session or user on the same folder): its message
// is on standard error and the caller ends with AlreadyRunningExitCode. When the lock can't
// be had at all the window starts anyway, after a line on standard error.
Platform::InstanceGuardResult ClaimTheRecordForTheWindow();
