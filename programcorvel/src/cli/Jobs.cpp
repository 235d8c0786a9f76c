#include "cli/Jobs.h"

#include "cli/JobParts.h"
#include "cli/Locate.h"
#include "cli/SetPassword.h"

#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/Adapters.h"
#include "discovery/Discovery.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Console.h"
#include "programming/RunLabels.h"
#include "rack/Rack.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "register/Register.h"
#include "shell/App.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

Json::Value LabelJson(const RecordRow& row) {
    return row.Label.empty() ? Json::Value(Json::nullValue) : Json::Value(row.Label);
}

bool StartRegisterForJob(const StationSettings& settings, JobReport& report) {
    StartSerialRegister(settings.Register, settings.Problem);
    AwaitSerialRegisterStart();
    CompleteRecoveredRuns();
    const std::string settingsProblem = SerialRegisterSettingsProblem();
    report.Document["register"] = !settingsProblem.empty() ? "unusable" : SerialRegisterOn() ? "on" : "off";
    if (settingsProblem.empty()) return true;
    Fail(report, ExitCode::RegisterSettings,
         "the serial register's settings can't be used: " + settingsProblem + "; nothing was written");
    return false;
}

namespace {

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
        report.Text += LineField(speaker.Guid) + "\t" + LineField(speaker.Name) + "\t" + LineField(speaker.Ip) + "\n";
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
    if (!WindowSession.Guid.empty()) ReportIdentity(report.Document);
    if (!connected) return;
    report.Text = "model\t" + LineField(DeviceIdentity.Model) + "\nserial\t" + LineField(DeviceIdentity.Serial) + "\n";
    report.Message = speaker.Name + " (" + speaker.Guid + ") at " + speaker.Ip + " read";
}

// The document's "register" word for how the register answered the run's reservation.
const char* RegisterWord(RegisterReply reply) {
    switch (reply) {
        case RegisterReply::Free: return "reserved";
        case RegisterReply::Held: return "held";
        case RegisterReply::Unreachable: return "journalled";
        case RegisterReply::Late: return "timeout";
        case RegisterReply::Offline: return "refused";
        case RegisterReply::Rejected: return "rejected";
    }
    return "on";
}

void RunProgram(const CommandLineRequest& request, const StationSettings& settings, JobReport& report) {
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
    if (!StartRegisterForJob(settings, report)) return;
    StartLabels(false, settings.Label, BenchName(settings));

    Speaker speaker;
    if (!Locate(request, speaker, report)) return;
    report.Document["loudspeaker"] = SpeakerJson(speaker);
    bool connected = Connect(speaker, report);
    if (!WindowSession.Guid.empty()) ReportIdentity(report.Document["identity"] = Json::Value(Json::objectValue));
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
    const std::optional<KnownUnit> other = SerialUsedElsewhere(request.Serial, WindowSession.Guid);
    RegisterAnswer inRegister;
    if (SerialRegisterOn() && !request.Serial.empty()) inRegister = CheckSerialOnce(request.Serial, WindowSession.Guid);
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
        // No flag of this bench lifts the line register's hold.
        bool heldInRegister = inRegister.Reply == RegisterReply::Held;
        if (heldInRegister || !request.AllowUsedSerial) {
            LOG_INFO_TEXT("Nothing written: " + used);
            Fail(report, ExitCode::SerialUsed, SerialUsedMessage(used, heldInRegister));
            return;
        }
        LOG_INFO_TEXT("Written all the same (--allow-used-serial): " + used);
    }

    ProgrammingRun run = ProgramConnectedDevice();
    if (!run.Row.RunId.empty()) report.RunIds.push_back(run.Row.RunId);
    // The report says where the row went: its write is waited for.
    run.RowStored = FinishRecordWrite();
    report.Code = ExitCodeForRun(run);
    // The link refused for its settings only when this run asked for its reservation.
    if (run.Reservation == RegisterReply::Rejected && !SerialRegisterSettingsProblem().empty())
        report.Code = ExitCode::RegisterSettings;
    // The process ends now: a last try for rows that wait, as at the window's close.
    RetryWaitingRows(true);
    const RecordRow& row = run.Row;
    if (SerialRegisterOn() && !request.Serial.empty()) report.Document["register"] = RegisterWord(run.Reservation);
    if (run.HeldInRegister || report.Code == ExitCode::RegisterTimeout || report.Code == ExitCode::RegisterSettings) {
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
        report.Text += "model\t" + LineField(request.Model) + "\t" + row.ModelResult + "\n";
    }
    if (!request.Serial.empty()) {
        report.Document["values"].append(
            ValueJson("serial", request.Serial, row.SerialSent, row.SerialReadBack, row.SerialResult));
        report.Text += "serial\t" + LineField(request.Serial) + "\t" + row.SerialResult + "\n";
    }
    report.Document["runOutcome"] = row.Outcome;
    report.Document["label"] = LabelJson(row);
    if (Label::LabelFailedOutcome(row.Label)) report.Text += "label\t" + LineField(row.Label) + "\n";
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

// The latest verified row of the record (and of its waiting rows) for a serial number.
bool VerifiedRowOf(const std::string& text, const std::string& serial, RecordRow& found) {
    const auto& own = RecordColumnNames();
    std::vector<std::string> header;
    bool any = false;
    CsvReader reader = ReadCsv(text);
    while (NextCsvRow(reader)) {
        if (!reader.Whole) continue;
        if (header.empty()) {
            header.assign(reader.Cells.begin(), reader.Cells.end());
            continue;
        }
        // Rows of the tool's current layout (appended to a record begun before) by its names,
        // older ones by the record's header.
        const RecordRow row = RecordRowOf(reader.Cells.size() == own.size() ? own : header, reader.Cells);
        if (row.SerialReadBack != serial || !LabelDue(row)) continue;
        found = row;
        any = true;
    }
    return any;
}

// label --serial S: the label of the record's verified run for S, printed again.
void RunLabel(const CommandLineRequest& request, const StationSettings& settings, JobReport& report) {
    report.Document["serial"] = request.Serial;
    report.Document["label"] = Json::Value(Json::nullValue);
    if (!LoadProductionRecord()) {
        Fail(report, ExitCode::RecordFailed, "the production record " + RecordPath() + " can't be read");
        return;
    }
    StartLabels(false, settings.Label, BenchName(settings));
    std::string text;
    RecordRow row;
    if (!RecordSnapshot(text) || !VerifiedRowOf(text, request.Serial, row)) {
        Fail(report, ExitCode::Usage,
             "the production record " + RecordPath() + " has no verified run for serial number " +
                 LineField(request.Serial) + ": no label to print");
        return;
    }
    if (LabelStation.Settings.Destination == Label::Output::Off) {
        Fail(report, ExitCode::Usage,
             "labels are off: the settings file has no [label] section with printer, image-printer or command");
        return;
    }
    const std::string outcome = Label::PrintLabel(LabelStation.Settings, LabelFieldsOf(row), LabelStation.Limits);
    report.Document["label"] = outcome;
    report.Document["guid"] = row.Guid;
    report.Document["time"] = row.Time;
    report.Text = "label\t" + LineField(outcome) + "\n";
    if (outcome != Label::LabelPrinted) {
        Fail(report, ExitCode::LabelFailed, "the label of serial number " + LineField(request.Serial) +
                                                " was not printed: " + outcome.substr(std::string("failed: ").size()));
        return;
    }
    report.Message = "the label of serial number " + LineField(request.Serial) + " (" + LineField(row.Name) +
                     ", programmed " + row.Time + ") printed";
}

}  // namespace

JobReport RunJob(const CommandLineRequest& request) {
    JobReport report;
    // The settings file is read once, here, for the jobs that use it.
    const bool usesSettings =
        request.Which == Job::Program || request.Which == Job::ProgramAll || request.Which == Job::Label;
    const StationSettings settings = usesSettings ? ReadSettingsInUse() : StationSettings{};
    switch (request.Which) {
        case Job::List: RunList(request, report); break;
        case Job::Read: RunRead(request, report); break;
        case Job::Program: RunProgram(request, settings, report); break;
        case Job::ProgramAll: RunProgramAll(request, settings, report); break;
        case Job::Label: RunLabel(request, settings, report); break;
        default: break;
    }
    // Closes the link and the discovery sockets, as at the window's close.
    ShutdownNetwork();

    Json::Value document = FailureDocument(JobName(request.Which), report.Code, report.Message);
    for (const auto& name : report.Document.getMemberNames()) document[name] = report.Document[name];
    report.Document = document;
    return report;
}

void EndSerialRegister(const CommandLineRequest& request, JobReport& report) {
    SerialRegisterFrame();
    StopSerialRegister(std::chrono::seconds(5));
    SerialRegisterFrame();  // what the last deliveries found
    if (request.Which != Job::Program && request.Which != Job::ProgramAll) return;
    // Every conflict is named; only one of the job's own runs decides its exit code (an earlier
    // run's, found while this one delivered the journal, is that run's, not this one's).
    Json::Value conflicts(Json::arrayValue);
    std::vector<RegisterConflict> own;
    for (const auto& conflict : SerialRegisterConflicts()) {
        const bool ours =
            std::find(report.RunIds.begin(), report.RunIds.end(), conflict.RunId) != report.RunIds.end();
        Json::Value item(Json::objectValue);
        item["runId"] = conflict.RunId;
        item["guid"] = conflict.Guid;
        item["serial"] = conflict.Serial;
        item["message"] = conflict.Text;
        item["thisJob"] = ours;
        conflicts.append(item);
        if (ours) own.push_back(conflict);
    }
    report.Document["registerConflicts"] = conflicts;
    for (auto& unit : report.Document["units"])
        for (const auto& conflict : own)
            if (unit["runId"].isString() && unit["runId"].asString() == conflict.RunId) {
                unit["exitCode"] = static_cast<int>(ExitCode::SerialConflict);
                unit["outcome"] = ExitCodeName(ExitCode::SerialConflict);
                unit["message"] = conflict.Text;
            }
    if (own.empty()) return;
    const ExitCode code = WorseExitCode(report.Code, ExitCode::SerialConflict);
    if (code != ExitCode::SerialConflict) return;
    report.Code = code;
    report.Message = "written, but the serial register gives " +
                     std::string(own.size() == 1 ? "the serial number" : std::to_string(own.size()) + " serial numbers") +
                     " to another loudspeaker: " + own[0].Text;
    report.Document["exitCode"] = static_cast<int>(report.Code);
    report.Document["outcome"] = ExitCodeName(report.Code);
    report.Document["message"] = report.Message;
}
