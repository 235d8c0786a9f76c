#include "cli/Jobs.h"

#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "record/ProductionRecord.h"
#include "register/Register.h"
#include "shell/App.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Between the command line's discovery cycles: a loudspeaker that answered late is read at
// the next one, and a listing of a few seconds still sees several cycles.
constexpr auto CyclePause = std::chrono::milliseconds(500);
// A loudspeaker asked directly at its address is asked again this often while it is silent.
constexpr auto AskAgainAfter = std::chrono::milliseconds(500);

const char* JobName(Job job) {
    switch (job) {
        case Job::List: return "list";
        case Job::Read: return "read";
        case Job::Program: return "program";
        default: return "";
    }
}

struct Speaker {
    std::string Guid, Name, Ip;
};

Json::Value SpeakerJson(const Speaker& speaker) {
    Json::Value value(Json::objectValue);
    value["guid"] = speaker.Guid;
    value["name"] = speaker.Name;
    value["ip"] = speaker.Ip;
    return value;
}

void Fail(JobReport& report, ExitCode code, const std::string& message) {
    report.Code = code;
    report.Message = message;
}

std::vector<Speaker> ListedSpeakers() {
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    std::vector<Speaker> speakers;
    for (const auto& [guid, entry] : DeviceTable) speakers.push_back({guid, entry.name, entry.ip});
    return speakers;
}

// Discovery cycles on every adapter for about `milliseconds`, or until `enough` says so.
void Discover(int milliseconds, const std::function<bool()>& enough) {
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        RunDiscoveryCycle(DiscoveryNetwork.AdapterSocketTable, DiscoveryNetwork.BroadcastTargets,
                          DiscoveryNetwork.ListenSocket);
        if (enough && enough()) return;
        auto now = Clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(CyclePause, end - now));
    }
}

bool ListedAt(const std::string& ip, Speaker& found) {
    for (const auto& speaker : ListedSpeakers())
        if (speaker.Ip == ip) {
            found = speaker;
            return true;
        }
    return false;
}

// The discovery request sent to one address only, so its answer names the loudspeaker's guid
// without a broadcast. False when the socket could not be made.
bool AskAddress(const std::string& ip, int milliseconds, Speaker& found, bool& answered) {
    answered = false;
    Net::Startup();
    Net::Handle socket = Net::OpenUdp();
    if (socket == Net::NoSocket) {
        LOG_ERROR("UDP socket creation error :: {}", Net::LastError());
        return false;
    }
    // Replies come to port 4197, the request's "replyport".
    Net::EnableAddressReuse(socket);
    if (!Net::Bind(socket, Net::Endpoint{0, Net::PortToNet(ListenPort)}))
        LOG_INFO("bind socket Failed ::  {}", Net::LastError());
    Net::Endpoint target = Net::MakeEndpoint(ip, DevicePort);
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    auto nextSend = Clock::now();
    while (!answered) {
        auto now = Clock::now();
        if (now >= end) break;
        if (now >= nextSend) {
            LOG_INFO_TEXT(DiscoveryRequest + " to IP : " + ip);
            if (Net::SendTo(socket, DiscoveryRequest.data(), static_cast<int>(DiscoveryRequest.size()), target) < 0)
                LOG_ERROR("SENDTO Failed with error : {}", Net::LastError());
            nextSend = now + AskAgainAfter;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(nextSend, end) - Clock::now()).count();
        if (!Net::WaitReadable(socket, static_cast<int>(std::max<long long>(wait, 0)))) continue;
        char buffer[1024] = {};
        if (Net::ReceiveFrom(socket, buffer, sizeof buffer, nullptr) < 0)
            LOG_ERROR("recvfrom on socket failed with error {}", Net::LastError());
        std::string reply(buffer, strnlen(buffer, sizeof buffer));
        LOG_INFO_TEXT("Received response :: " + reply);
        HandleDiscoveryReply(reply);
        answered = ListedAt(ip, found);
    }
    Net::Close(socket);
    return true;
}

// Finds the loudspeaker the request names; false with the report filled when it can't.
bool Locate(const CommandLineRequest& request, Speaker& speaker, JobReport& report) {
    double seconds = request.DiscoveryMs / 1000.0;
    char waited[32];
    std::snprintf(waited, sizeof waited, "%.1f s", seconds);
    if (!request.Ip.empty()) {
        bool answered = false;
        if (!AskAddress(request.Ip, request.DiscoveryMs, speaker, answered)) {
            Fail(report, ExitCode::SetupFailed, "no UDP socket could be made");
            return false;
        }
        if (!answered) {
            Fail(report, ExitCode::NotFound, "no loudspeaker answered at " + request.Ip + " within " + waited);
            return false;
        }
        if (!request.Guid.empty() && speaker.Guid != request.Guid) {
            Fail(report, ExitCode::NotFound,
                 "the loudspeaker at " + request.Ip + " is " + speaker.Guid + ", not " + request.Guid);
            return false;
        }
        return true;
    }
    if (!OpenDiscoverySockets()) {
        Fail(report, ExitCode::SetupFailed, "the discovery sockets could not be opened");
        return false;
    }
    auto listed = [&] {
        for (const auto& candidate : ListedSpeakers())
            if (candidate.Guid == request.Guid) {
                speaker = candidate;
                return true;
            }
        return false;
    };
    Discover(request.DiscoveryMs, listed);
    if (listed()) return true;
    Fail(report, ExitCode::NotFound, "no loudspeaker " + request.Guid + " answered discovery within " + waited);
    return false;
}

std::string LastMessageLogLine() {
    return MessageLog && !MessageLog->Entries.empty() ? MessageLog->Entries.back().Message : std::string();
}

// Connects as a tick in the Discovered Devices pane does; false with the report filled when
// the link could not be opened or the identity not read.
bool Connect(const Speaker& speaker, JobReport& report) {
    {
        std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
        if (DeviceEntry* entry = FindDevice(speaker.Guid)) entry->selected = true;
    }
    DeviceLink.SelectedGuid = speaker.Guid;
    DeviceLink.HasSelection = true;
    std::size_t linesBefore = MessageLog->Entries.size();
    if (!ConnectSelectedDevice()) {
        std::string line = MessageLog->Entries.size() > linesBefore ? LastMessageLogLine() : std::string();
        Fail(report, ExitCode::ConnectionFailed,
             "could not connect to " + speaker.Name + " at " + speaker.Ip + (line.empty() ? "" : ": " + line));
        return false;
    }
    if (DeviceIdentity.ModelUnknown || DeviceIdentity.SerialUnknown) {
        Fail(report, ExitCode::ConnectionFailed,
             speaker.Name + " did not answer the read of its " +
                 (DeviceIdentity.ModelUnknown ? "model number" : "serial number"));
        return false;
    }
    return true;
}

Json::Value IdentityValue(const std::string& value, bool unknown) {
    return unknown ? Json::Value(Json::nullValue) : Json::Value(value);
}

// Model and serial number as read at connection; null for one that could not be read.
void ReportIdentity(Json::Value& into) {
    into["model"] = IdentityValue(DeviceIdentity.Model, DeviceIdentity.ModelUnknown);
    into["serial"] = IdentityValue(DeviceIdentity.Serial, DeviceIdentity.SerialUnknown);
}

void RunList(const CommandLineRequest& request, JobReport& report) {
    report.Document["loudspeakers"] = Json::Value(Json::arrayValue);
    if (!OpenDiscoverySockets()) {
        Fail(report, ExitCode::SetupFailed, "the discovery sockets could not be opened");
        return;
    }
    if (DiscoveryNetwork.AdapterSocketTable.empty())
        LOG_INFO("No adapter with an IPv4 address: nothing to discover on");
    Discover(request.DiscoveryMs, nullptr);
    auto speakers = ListedSpeakers();
    for (const auto& speaker : speakers) {
        report.Document["loudspeakers"].append(SpeakerJson(speaker));
        report.Text += speaker.Guid + "\t" + speaker.Name + "\t" + speaker.Ip + "\n";
    }
    report.Message = std::to_string(speakers.size()) + (speakers.size() == 1 ? " loudspeaker" : " loudspeakers") +
                     " found on " + std::to_string(DiscoveryNetwork.AdapterSocketTable.size()) +
                     (DiscoveryNetwork.AdapterSocketTable.size() == 1 ? " adapter" : " adapters");
}

void RunRead(const CommandLineRequest& request, JobReport& report) {
    Speaker speaker;
    if (!Locate(request, speaker, report)) return;
    report.Document["loudspeaker"] = SpeakerJson(speaker);
    bool connected = Connect(speaker, report);
    if (!DeviceLink.LinkedGuid.empty()) ReportIdentity(report.Document);
    if (!connected) return;
    report.Text = "model\t" + DeviceIdentity.Model + "\nserial\t" + DeviceIdentity.Serial + "\n";
    report.Message = speaker.Name + " (" + speaker.Guid + ") at " + speaker.Ip + " read";
}

// Per value asked for: what went out, what came back and its result.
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

void RunProgram(const CommandLineRequest& request, JobReport& report) {
    Json::Value& record = report.Document["record"] = Json::Value(Json::objectValue);
    record["outcome"] = "none";
    if (!LoadProductionRecord()) {
        record["outcome"] = "unreadable";
        Fail(report, ExitCode::RecordFailed, "the production record " + RecordPath() + " can't be read");
        return;
    }
    record["path"] = RecordPath();
    report.Document["values"] = Json::Value(Json::arrayValue);
    // Where a settings file names the line's register, the run reserves its serial there too.
    StartSerialRegister();

    Speaker speaker;
    if (!Locate(request, speaker, report)) return;
    report.Document["loudspeaker"] = SpeakerJson(speaker);
    bool connected = Connect(speaker, report);
    if (!DeviceLink.LinkedGuid.empty()) ReportIdentity(report.Document["identity"] = Json::Value(Json::objectValue));
    if (!connected) return;

    // A value set already is never written again: the run stops before it writes anything.
    std::vector<std::string> notOpen;
    if (!request.Model.empty() && !ModelStillOpen())
        notOpen.push_back("the model number is already set (" + DeviceIdentity.Model + ")");
    if (!request.Serial.empty() && !SerialStillOpen())
        notOpen.push_back("the serial number is already set (" + DeviceIdentity.Serial + ")");
    if (!notOpen.empty()) {
        std::string message = notOpen[0] + (notOpen.size() > 1 ? " and " + notOpen[1] : "");
        if (!request.Model.empty())
            report.Document["values"].append(
                ValueJson("model", request.Model, "", "", ModelStillOpen() ? ResultNotWritten : "already set"));
        if (!request.Serial.empty())
            report.Document["values"].append(
                ValueJson("serial", request.Serial, "", "", SerialStillOpen() ? ResultNotWritten : "already set"));
        LOG_INFO_TEXT("Nothing written: " + message);
        Fail(report, ExitCode::NothingToWrite, "nothing written: " + message);
        return;
    }

    NewValues.Model = request.Model;
    NewValues.Serial = request.Serial;
    std::copy(request.Serial.begin(), request.Serial.end(), NewValues.SerialInput.begin());
    // The same checks as the Confirm dialog's: this bench's record, and the line's register.
    const KnownUnit* other = SerialUsedElsewhere(request.Serial, DeviceLink.LinkedGuid);
    RegisterAnswer inRegister;
    if (SerialRegisterOn() && !request.Serial.empty()) inRegister = CheckSerialOnce(request.Serial, DeviceLink.LinkedGuid);
    if (inRegister.Reply == RegisterReply::Unreachable) report.Document["register"] = "unreachable";
    if (other || inRegister.Reply == RegisterReply::Held) {
        std::string used = ComposeDuplicateSerialWarning();
        Json::Value& usedBy = report.Document["serialUsedBy"] = Json::Value(Json::objectValue);
        if (other) {
            usedBy["guid"] = other->Guid;
            usedBy["name"] = other->Name;
            usedBy["time"] = other->Time;
            usedBy["verified"] = other->Verified;
        }
        if (inRegister.Reply == RegisterReply::Held) {
            Json::Value& holder = usedBy["register"] = Json::Value(Json::objectValue);
            holder["guid"] = inRegister.Holder.Guid;
            holder["name"] = inRegister.Holder.Name;
            holder["bench"] = inRegister.Holder.Bench;
            holder["state"] = inRegister.Holder.State;
            holder["time"] = inRegister.Holder.Time;
        }
        if (!request.AllowUsedSerial) {
            LOG_INFO_TEXT("Nothing written: " + used);
            Fail(report, ExitCode::SerialUsed, used + "; nothing was written (--allow-used-serial writes it anyway)");
            return;
        }
        LOG_INFO_TEXT("Written all the same (--allow-used-serial): " + used);
    }

    ProgrammingRun run = ProgramConnectedDevice();
    // The report says where the row went: its write is waited for.
    run.RowStored = FinishRecordWrite();
    report.Code = ExitCodeForRun(run);
    // The process ends now: a last try for rows that wait, as at the window's close.
    RetryWaitingRows(true);
    const RecordRow& row = run.Row;
    if (run.HeldInRegister) {
        record["outcome"] = "not started";
        report.Message = "nothing was written: " + LastMessageLogLine();
        return;
    }
    if (!run.WriteAheadStored) {
        record["outcome"] = "not started";
        report.Message = "nothing was written: the production record could not take the run's entry";
        return;
    }
    if (!request.Model.empty()) {
        report.Document["values"].append(
            ValueJson("model", request.Model, row.ModelSent, row.ModelReadBack, row.ModelResult));
        report.Text += "model\t" + request.Model + "\t" + row.ModelResult + "\n";
    }
    if (!request.Serial.empty()) {
        report.Document["values"].append(
            ValueJson("serial", request.Serial, row.SerialSent, row.SerialReadBack, row.SerialResult));
        report.Text += "serial\t" + request.Serial + "\t" + row.SerialResult + "\n";
    }
    report.Document["runOutcome"] = row.Outcome;
    record["outcome"] = !run.RowStored ? "not stored" : ProductionRecord.Waiting.empty() ? "recorded" : "waiting";
    if (!ProductionRecord.Waiting.empty()) record["waiting"] = WaitingRowsNotice();

    switch (report.Code) {
        case ExitCode::Success: report.Message = speaker.Name + " programmed and verified"; break;
        case ExitCode::RecordFailed:
            report.Message = speaker.Name + " programmed and verified, but the record could not take the row";
            break;
        case ExitCode::CommunicationLost:
            report.Message = "the run stopped: " + (row.FailureLine.empty() ? LastMessageLogLine() : row.FailureLine);
            break;
        case ExitCode::VerificationFailed: report.Message = "a value read back differs from the value written"; break;
        case ExitCode::Refused: report.Message = speaker.Name + " refused a write"; break;
        default: report.Message = "the run ended as \"" + row.Outcome + "\""; break;
    }
}

}  // namespace

ExitCode ExitCodeForRun(const ProgrammingRun& run) {
    if (run.HeldInRegister) return ExitCode::SerialUsed;
    if (!run.WriteAheadStored) return ExitCode::RecordFailed;
    const RecordRow& row = run.Row;
    if (row.Outcome == OutcomeStopped || row.Outcome == OutcomeDidNotFinish) return ExitCode::CommunicationLost;
    if (row.Outcome == OutcomeFailedVerification) return ExitCode::VerificationFailed;
    for (const std::string* result : {&row.ModelResult, &row.SerialResult})
        if (*result == ResultRefused) return ExitCode::Refused;
    for (const std::string* result : {&row.ModelResult, &row.SerialResult})
        if (!result->empty() && *result != ResultVerified) return ExitCode::NothingToWrite;
    if (row.ModelResult.empty() && row.SerialResult.empty()) return ExitCode::NothingToWrite;
    if (!run.RowStored) return ExitCode::RecordFailed;
    return ExitCode::Success;
}

Json::Value FailureDocument(const char* job, ExitCode code, const std::string& message) {
    Json::Value document(Json::objectValue);
    document["job"] = job;
    document["exitCode"] = static_cast<int>(code);
    document["outcome"] = ExitCodeName(code);
    document["message"] = message;
    return document;
}

JobReport RunJob(const CommandLineRequest& request) {
    JobReport report;
    switch (request.Which) {
        case Job::List: RunList(request, report); break;
        case Job::Read: RunRead(request, report); break;
        case Job::Program: RunProgram(request, report); break;
        default: break;
    }
    // Closes the link and the discovery sockets, as at the window's close.
    ShutdownNetwork();

    Json::Value document = FailureDocument(JobName(request.Which), report.Code, report.Message);
    for (const auto& name : report.Document.getMemberNames()) document[name] = report.Document[name];
    report.Document = document;
    return report;
}
