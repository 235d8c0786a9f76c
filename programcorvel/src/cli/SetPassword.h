#pragma once
// The set-password job: the serial register's password encrypted for the account (Windows
// DPAPI) into the settings file, in place of any clear one.
#include "cli/CommandLine.h"

#include <string>

struct SetPasswordResult {
    ExitCode Code = ExitCode::Success;
    std::string Message;  // one line, never holding the password
};

// Writes `password-protected = BASE64` into the settings file at `path` (other lines kept).
// Linux: refused with Usage, the password staying where the file rule keeps it.
SetPasswordResult SetPassword(const std::string& path, const std::string& password, bool machine);
