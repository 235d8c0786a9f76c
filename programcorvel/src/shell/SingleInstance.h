#pragma once
// One window per user session: a second start finds the first, hands over to it and ends
// before it has opened, emptied or written any file.
#include "platform/InstanceGuard.h"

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
