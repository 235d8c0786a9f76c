#pragma once
// What a command-line job hands back: the line for standard error, the text and the JSON
// document for standard output, and the exit code with its outcome word.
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

// A loudspeaker as discovery lists it.
struct Speaker {
    std::string Guid, Name, Ip;
};

// Short stable name of a code, as the JSON "outcome" member carries it.
const char* ExitCodeName(ExitCode code);

// The code a programming run that was started ends with.
ExitCode ExitCodeForRun(const ProgrammingRun& run);

// The job's word in the document's "job" member.
const char* JobName(Job job);

void Fail(JobReport& report, ExitCode code, const std::string& message);

Json::Value SpeakerJson(const Speaker& speaker);

// Model and serial number as read at connection; null for one that could not be read.
void ReportIdentity(Json::Value& into);

// Per value asked for: what went out, what came back and its result.
Json::Value ValueJson(const char* name, const std::string& asked, const std::string& sent,
                      const std::string& readBack, const std::string& result);

// The document of a run that ended before its job could start (usage error, tool running).
Json::Value FailureDocument(const char* job, ExitCode code, const std::string& message);
