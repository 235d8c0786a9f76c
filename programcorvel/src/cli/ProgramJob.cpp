// The program job: one loudspeaker's model and serial written and read back, checked first
// against this bench's record and the line's register as the Confirm dialog checks them.
#include "cli/JobParts.h"
#include "cli/Locate.h"

#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "programming/Programming.h"
#include "programming/RunLabels.h"
#include "register/Register.h"

#include <algorithm>

namespace {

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

}  // namespace

// Works from checks to writes: the record, the register link, the labels and the connection come
// first, then the tests of what was asked, and ProgramConnectedDevice last. The returns above that
// call leave the loudspeaker's model and serial as they were. The exit code, the message and the
// JSON members are all handed back through `report`.
void RunProgram(const CommandLineRequest& request, const StationSettings& settings, JobReport& report) {
    // `record` refers into report.Document, so later assignments to it show up there. jsoncpp
    // keeps an object's members in a map, so adding other members leaves the reference valid, but
    // replacing Document would not. "none" is what stays when the run stops before the production
    // record gets an outcome of its own.
    Json::Value& record = report.Document["record"] = Json::Value(Json::objectValue);
    record["outcome"] = "none";
    // Loaded before a loudspeaker is looked for, because the serial is later compared with this
    // bench's record.
    if (!LoadProductionRecord()) {
        record["outcome"] = "unreadable";
        Fail(report, ExitCode::RecordFailed, "the production record " + RecordPath() + " can't be read");
        return;
    }
    record["path"] = RecordPath();
    // Created empty here so that a run that stops further down still gives an array, not a missing
    // member.
    report.Document["values"] = Json::Value(Json::arrayValue);
    // Where a settings file names the line's register, the run reserves its serial there too.
    if (!StartRegisterForJob(settings, report)) return;
    StartLabels(false, settings.Label, BenchName(settings));

    Speaker speaker;
    if (!Locate(request, speaker, report)) return;
    report.Document["loudspeaker"] = SpeakerJson(speaker);
    bool connected = Connect(speaker, report);
    // Placed ahead of the test of `connected`, so a connection that failed after the session had
    // its Guid still reports what was read of the identity.
    if (!WindowSession.Guid.empty()) ReportIdentity(report.Document["identity"] = Json::Value(Json::objectValue));
    if (!connected) return;

    // A value set already is never written again: the run stops before it writes anything.
    std::vector<std::string> notOpen;
    // An empty request value means that value was not asked for, so one that is already set blocks
    // the run only when the run wants to write it.
    if (!request.Model.empty() && !ModelStillOpen())
        notOpen.push_back("the model number is already set (" + DeviceIdentity.Model + ")");
    if (!request.Serial.empty() && !SerialStillOpen())
        notOpen.push_back("the serial number is already set (" + DeviceIdentity.Serial + ")");
    // One value that can't be written stops both. With an open model and a set serial both asked
    // for, the model is reported as ResultNotWritten and the serial as "already set". The message
    // needs no loop, since the two tests above add two entries at most.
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

    // ProgramConnectedDevice takes no arguments: the values asked for reach it through this shared
    // state, so they are set before the call.
    NewValues.Model = request.Model;
    NewValues.Serial = request.Serial;
    std::copy(request.Serial.begin(), request.Serial.end(), NewValues.SerialInput.begin());
    // The same checks as the Confirm dialog's: this bench's record, and the line's register.
    const std::optional<KnownUnit> other = SerialUsedElsewhere(request.Serial, WindowSession.Guid);
    // With the register off or no serial asked for, no query is made and the default answer goes
    // through the tests below.
    RegisterAnswer inRegister;
    if (SerialRegisterOn() && !request.Serial.empty()) inRegister = CheckSerialOnce(request.Serial, WindowSession.Guid);
    // An unreachable register does not stop the run here. The word stays if the serial turns out
    // to be used on this bench; a run that goes ahead replaces it with the answer to its own
    // reservation.
    if (inRegister.Reply == RegisterReply::Unreachable) report.Document["register"] = "unreachable";
    if (other || inRegister.Reply == RegisterReply::Held) {
        std::string used = ComposeDuplicateSerialWarning();
        Json::Value& usedBy = report.Document["serialUsedBy"] = Json::Value(Json::objectValue);
        // Both sources can name a holder at once: this bench's record fills the members of
        // `usedBy` itself, the register fills a nested "register" object.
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
        // A serial found in this bench's record alone stops the run without --allow-used-serial
        // and passes with it. Found in both places, it stops even with the flag.
        if (heldInRegister || !request.AllowUsedSerial) {
            LOG_INFO_TEXT("Nothing written: " + used);
            Fail(report, ExitCode::SerialUsed, SerialUsedMessage(used, heldInRegister));
            return;
        }
        LOG_INFO_TEXT("Written all the same (--allow-used-serial): " + used);
    }

    // From here on the loudspeaker may be written to.
    ProgrammingRun run = ProgramConnectedDevice();
    if (!run.Row.RunId.empty()) report.RunIds.push_back(run.Row.RunId);
    // The report says where the row went: its write is waited for.
    run.RowStored = FinishRecordWrite();
    // Worked out after RowStored is set, because the whole run is handed over and the fate of its
    // row is part of it.
    report.Code = ExitCodeForRun(run);
    // The link refused for its settings only when this run asked for its reservation.
    if (run.Reservation == RegisterReply::Rejected && !SerialRegisterSettingsProblem().empty())
        report.Code = ExitCode::RegisterSettings;
    // The process ends now: a last try for rows that wait, as at the window's close.
    RetryWaitingRows(true);
    const RecordRow& row = run.Row;
    if (SerialRegisterOn() && !request.Serial.empty()) report.Document["register"] = RegisterWord(run.Reservation);
    // These endings return before any value is added, so "values" stays an empty array and Text
    // stays empty. The exit code worked out above is kept.
    if (run.HeldInRegister || report.Code == ExitCode::RegisterTimeout || report.Code == ExitCode::RegisterSettings) {
        record["outcome"] = "not started";
        report.Message = "nothing was written: " + LastMessageLogLine();
        return;
    }
    // Tested after the register's endings, so a run to which both apply is explained by the
    // register's answer.
    if (!run.WriteAheadStored) {
        record["outcome"] = "not started";
        report.Message = "nothing was written: the production record could not take the run's entry";
        return;
    }
    if (!request.Model.empty()) {
        report.Document["values"].append(
            ValueJson("model", request.Model, row.ModelSent, row.ModelReadBack, row.ModelResult));
        // One line per value, its fields parted by tabs. LineField keeps a tab inside the value
        // from adding a field: model AB1 with result R gives "model", "AB1" and "R".
        report.Text += "model\t" + LineField(request.Model) + "\t" + row.ModelResult + "\n";
    }
    if (!request.Serial.empty()) {
        report.Document["values"].append(
            ValueJson("serial", request.Serial, row.SerialSent, row.SerialReadBack, row.SerialResult));
        report.Text += "serial\t" + LineField(request.Serial) + "\t" + row.SerialResult + "\n";
    }
    report.Document["runOutcome"] = row.Outcome;
    report.Document["label"] = LabelJson(row);
    // The text output mentions the label only when it failed, while the JSON document has it
    // either way.
    if (Label::LabelFailedOutcome(row.Label)) report.Text += "label\t" + LineField(row.Label) + "\n";
    // Read after the retry above, so a row that it managed to store no longer counts as waiting. A
    // row of this run that was not stored takes precedence over rows that wait.
    record["outcome"] = !run.RowStored ? "not stored" : ProductionRecord.Waiting.empty() ? "recorded" : "waiting";
    if (!ProductionRecord.Waiting.empty()) record["waiting"] = WaitingRowsNotice();

    // Chooses only the message; the code itself is settled. RecordFailed here follows a verified
    // write, whereas the same code at the top of the job means that nothing was attempted. The
    // record outcome "unreadable" marks that earlier case.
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
