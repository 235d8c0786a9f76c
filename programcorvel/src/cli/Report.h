#pragma once
// What a command-line job hands back: the line for standard error, the text and the JSON
// document for standard output, and the exit code with its outcome word.
#include "cli/CommandLine.h"
#include "programming/Programming.h"

#include <json/json.h>

#include <string>
#include <string_view>

struct JobReport {
    ExitCode Code = ExitCode::Success;
    std::string Message;  // one line for standard error saying how it ended
    std::string Text;     // what standard output gets without --json
    Json::Value Document{Json::objectValue};  // what it gets with --json
    bool Streamed = false;  // standard output had its lines as the job went (a station): nothing more
    std::vector<std::string> RunIds;  // the job's own runs, for what the register finds of them at its end
};

// A loudspeaker as discovery lists it.
struct Speaker {
    std::string Guid, Name, Ip;
};

// The job's word in the document's "job" member.
const char* JobName(Job job);

void Fail(JobReport& report, ExitCode code, const std::string& message);

Json::Value SpeakerJson(const Speaker& speaker);

// Model and serial number as read at connection; null for one that could not be read.
void ReportIdentity(Json::Value& into);

// Per value asked for: what went out, what came back and its result.
Json::Value ValueJson(const char* name, const std::string& asked, const std::string& sent,
                      const std::string& readBack, const std::string& result);

// The document of a run that ended before its job could start (usage error, tool running), and
// the start of every job's document; a program document names the account that ran it ("user",
// as the record's column has it).
Json::Value FailureDocument(const char* job, ExitCode code, const std::string& message);

// --version's answer: "KMZ700PRG-cli VERSION" on a line, or its document (the job "version").
std::string VersionText();
Json::Value VersionDocument();

// The document as standard output gets it, indented, with the tool's "version" added, with every string in valid UTF-8: bytes
// from the network or the command line that are not become U+FFFD.
std::string DocumentText(const Json::Value& document);
// The same on one line (JSON Lines).
std::string DocumentLine(const Json::Value& document);

// A value as a field of a plain output line shows it: control characters as their visible
// pictures and invalid bytes as U+FFFD, as the record keeps it, so a tab or line feed in a
// loudspeaker's name can't split its line.
std::string LineField(std::string_view value);

// How a run stopped for a serial found in use ends its message, after the warning `used`:
// --allow-used-serial is offered only where it writes the serial (this bench's record); a
// hold in the line's serial register no flag lifts.
std::string SerialUsedMessage(const std::string& used, bool heldInRegister);
