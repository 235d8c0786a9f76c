#include "cli/Jobs.h"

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
#include "register/RegisterSettings.h"
#include "shell/App.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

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

// A run's label as the JSON gives it: printed, failed: REASON or off; null when the run was
// due none (not verified).
Json::Value LabelJson(const RecordRow& row) {
    return row.Label.empty() ? Json::Value(Json::nullValue) : Json::Value(row.Label);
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

// Starts the line's register for a job that writes, as the settings file asks; false (the job
// ends, having written nothing) when its settings can't be used. A link refused for its
// settings counts as bad settings.
bool StartRegisterForJob(JobReport& report) {
    StartSerialRegister();
    AwaitSerialRegisterStart();
    CompleteRecoveredRuns();
    const std::string settingsProblem = SerialRegisterSettingsProblem();
    report.Document["register"] = !settingsProblem.empty() ? "unusable" : SerialRegisterOn() ? "on" : "off";
    if (settingsProblem.empty()) return true;
    Fail(report, ExitCode::RegisterSettings,
         "the serial register's settings can't be used: " + settingsProblem + "; nothing was written");
    return false;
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
    if (!StartRegisterForJob(report)) return;
    StartLabels(false);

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

// Standard error and output are shared by the rack's workers: one whole line at a time.
std::mutex OutputLock;

void PrintLine(std::FILE* stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(OutputLock);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// Whether a unit that ended counts in the job: those left alone or never begun do not.
bool Counts(const RackUnit& unit) { return unit.End != UnitEnd::NotFresh && unit.End != UnitEnd::NotStarted; }

std::string UnitResult(const RackUnit& unit, ExitCode code) {
    if (unit.End == UnitEnd::Ran && !unit.Run.Row.SerialResult.empty()) return unit.Run.Row.SerialResult;
    return ExitCodeName(code);
}

std::string UnitMessage(const RackUnit& unit, ExitCode code) {
    if (unit.End != UnitEnd::Ran) return unit.Problem;
    if (code == ExitCode::Success) return "programmed and verified";
    if (!unit.Run.Row.FailureLine.empty()) return unit.Run.Row.FailureLine;
    if (!unit.Lines.empty()) return unit.Lines.back();
    return "the run ended as \"" + unit.Run.Row.Outcome + "\"";
}

Json::Value UnitJson(const RackUnit& unit, ExitCode code) {
    Json::Value value = SpeakerJson({unit.Guid, unit.Name, unit.Ip});
    value["slot"] = unit.Slot.empty() ? Json::Value(Json::nullValue) : Json::Value(std::stoi(unit.Slot));
    value["serial"] = unit.Serial.empty() ? Json::Value(Json::nullValue) : Json::Value(unit.Serial);
    value["result"] = UnitResult(unit, code);
    value["exitCode"] = static_cast<int>(code);
    value["outcome"] = ExitCodeName(code);
    value["message"] = UnitMessage(unit, code);
    value["label"] = unit.End == UnitEnd::Ran ? LabelJson(unit.Run.Row) : Json::Value(Json::nullValue);
    value["runId"] = unit.Run.Row.RunId.empty() ? Json::Value(Json::nullValue) : Json::Value(unit.Run.Row.RunId);
    return value;
}

std::string UnitLine(const RackUnit& unit, ExitCode code) {
    return "KMZ700PRG-cli: slot " + unit.Slot + ", " + LineField(unit.Name) + " (" + LineField(unit.Guid) + ") at " +
           unit.Ip + (unit.Serial.empty() ? "" : ", serial " + LineField(unit.Serial)) + ": " +
           UnitResult(unit, code) + (code == ExitCode::Success ? "" : ": " + LineField(UnitMessage(unit, code))) + "\n";
}

// The order of the addresses stands for the slots until a settings file maps them.
std::vector<std::string> Addresses(const std::vector<Speaker>& speakers) {
    std::vector<std::string> addresses;
    for (const auto& speaker : speakers) addresses.push_back(speaker.Ip);
    return addresses;
}

void RunProgramAll(const CommandLineRequest& request, JobReport& report) {
    report.Document["units"] = Json::Value(Json::arrayValue);
    Json::Value& record = report.Document["record"] = Json::Value(Json::objectValue);
    SerialListResult list;
    if (!request.SerialsFile.empty()) {
        list = ReadSerialList(request.SerialsFile);
        if (!list.Error.empty()) {
            Fail(report, ExitCode::Usage, list.Error);
            return;
        }
    }
    // Loaded once for the whole job, not per unit.
    if (!LoadProductionRecord()) {
        record["outcome"] = "unreadable";
        Fail(report, ExitCode::RecordFailed, "the production record " + RecordPath() + " can't be read");
        return;
    }
    record["path"] = RecordPath();
    if (!StartRegisterForJob(report)) return;
    StartLabels(false);

    // The settings' pools and slots (the register's part was read, and found usable, above).
    RegisterSettings settings;
    std::string problem;
    if (ReadRegisterSettings(SettingsFileInUse(), settings, problem) == SettingsResult::Absent) settings.On = false;
    const SlotMap& slots = settings.Rack.Slots;
    SerialPoolRecord pool;
    SerialSource source;
    if (!request.Pool.empty()) {
        const PoolSettings* named = FindPool(settings.Rack, request.Pool);
        if (!named) {
            Fail(report, ExitCode::Usage,
                 "--pool: the settings file names no pool \"" + LineField(request.Pool) + "\" (a [pool " +
                     LineField(request.Pool) + "] section)");
            return;
        }
        if (!OpenSerialPool(pool, *named, settings.On ? &settings : nullptr, std::string(), problem)) {
            Fail(report, pool.Fault == PoolFault::File ? ExitCode::RecordFailed : ExitCode::RegisterTimeout,
                 "the serial pool " + named->Name + " can't be used: " + problem + ": nothing was written");
            return;
        }
        source = PoolSource(pool);
    } else {
        source = ListSource("the serial list " + request.SerialsFile, list.Entries);
    }
    // Serials this bench's record shows in a loudspeaker are never handed out.
    std::size_t taken = DropTakenSerials(source, [](const std::string& serial) {
        return SerialUsedElsewhere(serial, std::string()).has_value();
    });
    if (taken > 0)
        PrintLine(stderr, "KMZ700PRG-cli: " + std::to_string(taken) + " serial numbers of " + source.Name +
                              " are in the production record already and are skipped\n");
    if (!OpenDiscoverySockets()) {
        Fail(report, ExitCode::SetupFailed, "the discovery sockets could not be opened");
        return;
    }

    RackRecord rack;
    rack.Settings.Model = request.Model;
    rack.Settings.MaxAtOnce = request.MaxAtOnce;
    rack.Source = &source;
    std::string lowTold;  // the pool's low-water line as last printed
    rack.Ended = [&request, &source, &lowTold](const RackUnit& unit) {
        if (source.Pool) {
            std::lock_guard<std::recursive_mutex> shared(SharedRunLock);  // units end on threads of their own
            const std::string low = PoolLowWarning(*source.Pool);
            if (!low.empty() && low != lowTold) PrintLine(stderr, "KMZ700PRG-cli: " + low + "\n");
            lowTold = low;
        }
        if (!Counts(unit)) return;
        RackUnit told = unit;
        {
            // The row is in the record (or its journal) before the unit is told as ended.
            std::lock_guard<std::recursive_mutex> shared(SharedRunLock);
            if (told.End == UnitEnd::Ran) told.Run.RowStored = RecordRowStored(told.Run.Row.RunId);
        }
        ExitCode code = ExitCodeForUnit(told);
        PrintLine(stderr, UnitLine(told, code));
        if (request.Watch && request.Json) PrintLine(stdout, DocumentLine(UnitJson(told, code)));
    };

    if (request.Watch) {
        Platform::CatchStopRequests();
        StartRack(rack);
        std::vector<std::string> seen;
        while (!Platform::StopRequested()) {
            RunDiscoveryCycle(DiscoveryNetwork.AdapterSocketTable, DiscoveryNetwork.BroadcastTargets,
                              DiscoveryNetwork.ListenSocket);
            auto speakers = ListedSpeakers();
            for (const auto& speaker : speakers)
                if (std::find(seen.begin(), seen.end(), speaker.Ip) == seen.end()) seen.push_back(speaker.Ip);
            for (const auto& speaker : speakers)
                OfferUnit(rack, speaker.Guid, speaker.Name, speaker.Ip, RackSlot(speaker.Ip, seen, slots));
            for (int i = 0; i < 10 && !Platform::StopRequested(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (source.Pool) StopSerialPool(*source.Pool);
        StopRack(rack);
        JoinRack(rack);
        report.Streamed = true;
        std::size_t programmed = 0;
        for (const auto& unit : RackUnits(rack)) programmed += Counts(unit) ? 1 : 0;
        report.Message = "stopped; " + std::to_string(programmed) + " loudspeakers were run";
        return;
    }

    Discover(request.DiscoveryMs, nullptr);
    auto speakers = ListedSpeakers();
    const auto addresses = Addresses(speakers);
    std::sort(speakers.begin(), speakers.end(), [&addresses, &slots](const Speaker& a, const Speaker& b) {
        return std::stoi(RackSlot(a.Ip, addresses, slots)) < std::stoi(RackSlot(b.Ip, addresses, slots));
    });
    std::vector<std::array<std::string, 3>> found;
    for (const auto& speaker : speakers) found.push_back({speaker.Guid, speaker.Name, speaker.Ip});
    auto sessions = OpenSessions(found, request.MaxAtOnce);
    // Fresh units the source serves, and those whose identity could not be read (they end failed).
    std::vector<std::size_t> units;
    std::vector<std::string> fresh;
    std::size_t alreadyProgrammed = 0;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        const LinkSession& session = *sessions[i];
        bool unread = session.Socket == Net::NoSocket || session.Identity.ModelUnknown || session.Identity.SerialUnknown;
        if (!unread && !SerialStillOpen(session.Identity)) {
            ++alreadyProgrammed;
            CloseSession(*sessions[i]);
            continue;
        }
        if (!SourceServes(source, speakers[i].Guid)) {
            CloseSession(*sessions[i]);
            continue;
        }
        units.push_back(i);
        if (!unread) fresh.push_back(speakers[i].Guid);
    }
    std::size_t covered = UnitsCovered(source, fresh);
    // A pool whose register did not answer its count: only the lease is known, not a shortage.
    if (covered < fresh.size() && source.Pool && source.Pool->InRegister && !source.Pool->Created) {
        for (auto& session : sessions) CloseSession(*session);
        Fail(report, ExitCode::RegisterTimeout,
             "the serial register could not be reached to lease numbers of serial pool " + source.Pool->Settings.Name +
                 ": this bench's lease has " + std::to_string(SerialsLeft(source)) + " left, for " +
                 std::to_string(covered) + " of the " + std::to_string(fresh.size()) +
                 " fresh loudspeakers found: nothing was written");
        return;
    }
    if (covered < fresh.size()) {
        for (auto& session : sessions) CloseSession(*session);
        Fail(report, ExitCode::SerialsShort,
             source.Name + " has " + std::to_string(SerialsLeft(source)) + " serial numbers left, enough for " +
                 std::to_string(covered) + " of the " + std::to_string(fresh.size()) +
                 " fresh loudspeakers found: nothing was written");
        return;
    }
    StartRack(rack);
    for (std::size_t i : units)
        OfferUnit(rack, speakers[i].Guid, speakers[i].Name, speakers[i].Ip, RackSlot(speakers[i].Ip, addresses, slots),
                  sessions[i]);
    CloseRack(rack);
    JoinRack(rack);
    RetryWaitingRows(true);

    ExitCode job = ExitCode::Success;
    std::size_t verified = 0, counted = 0;
    for (const auto& unit : RackUnits(rack)) {
        if (!Counts(unit)) continue;
        RackUnit told = unit;
        if (told.End == UnitEnd::Ran) told.Run.RowStored = RecordRowStored(told.Run.Row.RunId);
        ExitCode code = ExitCodeForUnit(told);
        if (!told.Run.Row.RunId.empty()) report.RunIds.push_back(told.Run.Row.RunId);
        report.Document["units"].append(UnitJson(told, code));
        report.Text += told.Slot + "\t" + LineField(told.Guid) + "\t" + LineField(told.Serial) + "\t" +
                       UnitResult(told, code) + "\n";
        job = WorseExitCode(job, code);
        ++counted;
        verified += code == ExitCode::Success ? 1 : 0;
    }
    if (counted == 0 && alreadyProgrammed == 0) {
        Fail(report, ExitCode::NotFound, "no fresh loudspeaker answered discovery");
        return;
    }
    if (source.Pool) {
        const std::string low = PoolLowWarning(*source.Pool);
        if (!low.empty()) report.Document["poolWarning"] = low;
    }
    report.Code = job;
    report.Message = std::to_string(verified) + " of " + std::to_string(counted) +
                     " loudspeakers programmed and verified" +
                     (alreadyProgrammed ? ", " + std::to_string(alreadyProgrammed) + " already programmed left alone"
                                        : std::string());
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
void RunLabel(const CommandLineRequest& request, JobReport& report) {
    report.Document["serial"] = request.Serial;
    report.Document["label"] = Json::Value(Json::nullValue);
    if (!LoadProductionRecord()) {
        Fail(report, ExitCode::RecordFailed, "the production record " + RecordPath() + " can't be read");
        return;
    }
    StartLabels(false);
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
    switch (request.Which) {
        case Job::List: RunList(request, report); break;
        case Job::Read: RunRead(request, report); break;
        case Job::Program: RunProgram(request, report); break;
        case Job::ProgramAll: RunProgramAll(request, report); break;
        case Job::Label: RunLabel(request, report); break;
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
