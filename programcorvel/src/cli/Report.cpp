/*
 * Builds what a command-line job shows its caller: JSON values, whole documents, plain output
 * fields and some of the messages. Jobs put text into a Json::Value as they get it, and both
 * output forms pass through WrittenDocument, which repairs a copy and adds the version. Text that
 * bypasses that path, such as a tab-separated line, needs LineField instead. ReportIdentity takes
 * its values from the shared DeviceIdentity, so it makes sense only after a connection has been
 * tried.
 */
#include "cli/Report.h"

#include "devicelink/DeviceLink.h"
#include "platform/Process.h"
#include "rack/Rack.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "shared/Version.h"


// Jobs outside these five give an empty string, not null, so the result can be compared or stored
// without a test.
const char* JobName(Job job) {
    switch (job) {
        case Job::List: return "list";
        case Job::Read: return "read";
        case Job::Program: return "program";
        case Job::ProgramAll: return "program-all";
        case Job::Label: return "label";
        default: return "";
    }
}

// Sets the code and the message and nothing else: the caller still has to return, and Document and
// Text keep what they had. A second call replaces the first failure.
void Fail(JobReport& report, ExitCode code, const std::string& message) {
    report.Code = code;
    report.Message = message;
}

Json::Value SpeakerJson(const Speaker& speaker) {
    Json::Value value(Json::objectValue);
    value["guid"] = speaker.Guid;
    value["name"] = speaker.Name;
    value["ip"] = speaker.Ip;
    return value;
}

namespace {

// Keeps "could not be read" apart from "read and empty": the first gives null whatever `value`
// holds, the second an empty string.
Json::Value IdentityValue(const std::string& value, bool unknown) {
    return unknown ? Json::Value(Json::nullValue) : Json::Value(value);
}

}  // namespace

void ReportIdentity(Json::Value& into) {
    into["model"] = IdentityValue(DeviceIdentity.Model, DeviceIdentity.ModelUnknown);
    into["serial"] = IdentityValue(DeviceIdentity.Serial, DeviceIdentity.SerialUnknown);
}

// The text sent is reduced to a yes or no. A value asked for as "A1" and never sent, with both
// other strings empty, gives "sent": false and "readBack": null.
Json::Value ValueJson(const char* name, const std::string& asked, const std::string& sent,
                      const std::string& readBack, const std::string& result) {
    Json::Value value(Json::objectValue);
    value["value"] = name;
    value["asked"] = asked;
    value["sent"] = !sent.empty();
    value["readBack"] = readBack.empty() ? Json::Value(Json::nullValue) : Json::Value(readBack);
    value["result"] = result;
    return value;
}

Json::Value FailureDocument(const char* job, ExitCode code, const std::string& message) {
    Json::Value document(Json::objectValue);
    document["job"] = job;
    document["exitCode"] = static_cast<int>(code);
    document["outcome"] = ExitCodeName(code);
    document["message"] = message;
    // Compared as string_view because == on two `const char*` would compare addresses, not
    // letters.
    if (std::string_view(job) == JobName(Job::Program) || std::string_view(job) == JobName(Job::ProgramAll))
        document["user"] = RecordText(Platform::UserName());
    return document;
}

namespace {

// Rebuilds the value from the inside out, since strings can sit at any depth and member names need
// the repair as much as values do. Numbers, booleans and null hold no text and are returned as
// they are.
Json::Value WithValidUtf8(const Json::Value& value) {
    switch (value.type()) {
        case Json::stringValue: return ValidUtf8(value.asString());
        case Json::arrayValue: {
            Json::Value out(Json::arrayValue);
            for (const auto& item : value) out.append(WithValidUtf8(item));
            return out;
        }
        case Json::objectValue: {
            Json::Value out(Json::objectValue);
            for (const auto& name : value.getMemberNames()) out[ValidUtf8(name)] = WithValidUtf8(value[name]);
            return out;
        }
        default: return value;
    }
}

// A station's script that keeps the documents can tell which tool wrote each.
std::string WrittenDocument(const Json::Value& document, const char* indentation) {
    // Works on a copy, so the caller's document keeps its original bytes. The version is set last
    // and replaces a member of that name.
    Json::Value out = WithValidUtf8(document);
    out["version"] = ToolVersion();
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    builder["emitUTF8"] = true;
    return Json::writeString(builder, out) + "\n";
}

}  // namespace

std::string VersionText() { return std::string("KMZ700PRG-cli ") + ToolVersion() + "\n"; }

Json::Value VersionDocument() {
    Json::Value document(Json::objectValue);
    document["job"] = "version";
    document["exitCode"] = static_cast<int>(ExitCode::Success);
    document["outcome"] = ExitCodeName(ExitCode::Success);
    return document;
}

std::string DocumentLine(const Json::Value& document) { return WrittenDocument(document, ""); }

std::string DocumentText(const Json::Value& document) { return WrittenDocument(document, "  "); }

std::string LineField(std::string_view value) { return RecordText(value); }

std::string SerialUsedMessage(const std::string& used, bool heldInRegister) {
    if (heldInRegister)
        return used +
               "; nothing was written: the serial register holds it (--allow-used-serial does not apply to the "
               "register)";
    return used + "; nothing was written (--allow-used-serial writes it anyway)";
}
