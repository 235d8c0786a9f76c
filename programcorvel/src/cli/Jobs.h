#pragma once
// The command line's jobs over the window's own functions: discovery cycles, connecting,
// the programming run with its write-ahead entry and record row. GUI-free; one thread.
#include "cli/CommandLine.h"
#include "programming/Programming.h"

#include <json/json.h>

#include <string>

struct JobReport {
    ExitCode Code = ExitCode::Success;
    std::string Message;  // one line for standard error saying how it ended
    std::string Text;     // what standard output gets without --json
    Json::Value Document{Json::objectValue};  // what it gets with --json
};

// The code a programming run that was started ends with.
ExitCode ExitCodeForRun(const ProgrammingRun& run);

// Runs list, read or program once; the diagnostic log, the message log (echoed to standard
// error) and the instance guard are set up by the caller.
JobReport RunJob(const CommandLineRequest& request);

// The document of a run that ended before its job could start (usage error, tool running).
Json::Value FailureDocument(const char* job, ExitCode code, const std::string& message);
