/*
 * Programs many loudspeakers with serials from a list or a pool, as one batch or as a station that
 * runs until stopped. The record, the register, the serial source and the discovery sockets are
 * made ready in turn, and a failure in one ends the job before a unit is offered. The batch reads
 * the identities first and starts the rack only if the serials suffice; the station starts the
 * rack at once and offers what each cycle lists. The Ended callback tells of units as they end,
 * and the batch builds its document after all have ended.
 */
#include "cli/JobParts.h"

#include "cli/Locate.h"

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

namespace {

// Standard error and output are shared by the rack's workers: one whole line at a time.
std::mutex OutputLock;

void PrintLine(std::FILE* stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(OutputLock);
    // The line is written whole and flushed at once, so whoever reads the stream sees a unit's
    // result when it ends, not when a buffer fills.
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// Whether a unit that ended counts in the job: those left alone or never begun do not.
bool Counts(const RackUnit& unit) { return unit.End != UnitEnd::NotFresh && unit.End != UnitEnd::NotStarted; }

std::string UnitResult(const RackUnit& unit, ExitCode code) {
    // A unit that ran is described by its row's own serial result; one without, or one that never
    // ran, by the name of its exit code.
    if (unit.End == UnitEnd::Ran && !unit.Run.Row.SerialResult.empty()) return unit.Run.Row.SerialResult;
    return ExitCodeName(code);
}

std::string UnitMessage(const RackUnit& unit, ExitCode code) {
    // The most specific text wins: the problem of a unit that didn't run, then for a failed run
    // its recorded failure line, then the last line it logged, and the bare outcome if there is
    // neither.
    if (unit.End != UnitEnd::Ran) return unit.Problem;
    if (code == ExitCode::Success) return "programmed and verified";
    if (!unit.Run.Row.FailureLine.empty()) return unit.Run.Row.FailureLine;
    if (!unit.Lines.empty()) return unit.Lines.back();
    return "the run ended as \"" + unit.Run.Row.Outcome + "\"";
}

Json::Value UnitJson(const RackUnit& unit, ExitCode code) {
    Json::Value value = SpeakerJson({unit.Guid, unit.Name, unit.Ip});
    // The slot is text in the rack and a number in the JSON. std::stoi throws on text that doesn't
    // start with a number, so a slot must be empty or numeric.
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
    // Reads like "slot 3, NAME (GUID) at IP, serial S: RESULT: MESSAGE". The serial part is left
    // out when none was given, and the message on success.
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

}  // namespace

void RunProgramAll(const CommandLineRequest& request, const StationSettings& settings, JobReport& report) {
    report.Document["units"] = Json::Value(Json::arrayValue);
    // The reference points into report.Document and stays good while members are added; replacing
    // the whole document would leave it dangling.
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
    // On false the report is already filled, so the job just ends.
    if (!StartRegisterForJob(settings, report)) return;
    StartLabels(false, settings.Label, BenchName(settings));

    // The settings' pools and slots (the register's part was found usable above).
    std::string problem;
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
        // The pool gets the register's settings only when the register is on. A fault of the
        // pool's file ends the job as a record failure, other faults as the register being out of
        // reach.
        if (!OpenSerialPool(pool, *named, settings.Register.On ? &settings.Register : nullptr, std::string(), problem)) {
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
    // Skipped serials are told but don't fail the job; whether enough remain is settled later, by
    // the count against the loudspeakers found.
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
    // The rack keeps a pointer to this local, and the callback below refers to locals too. A path
    // that starts the rack must therefore join it before returning, as both do.
    rack.Source = &source;
    std::string lowTold;  // the pool's low-water line as last printed
    rack.Ended = [&request, &source, &lowTold](const RackUnit& unit) {
        if (source.Pool) {
            std::lock_guard<std::recursive_mutex> shared(SharedRunLock);  // units end on threads of their own
            const std::string low = PoolLowWarning(*source.Pool);
            if (!low.empty() && low != lowTold) PrintLine(stderr, "KMZ700PRG-cli: " + low + "\n");
            // Remembered even when empty: the same warning isn't printed for unit after unit, but
            // a pool that recovers and runs low again is told of again.
            lowTold = low;
        }
        // Placed after the pool check, so a unit that doesn't count can still bring out the low
        // warning.
        if (!Counts(unit)) return;
        // The unit is const here and the answer about its row is set below, so the change is made
        // on a copy.
        RackUnit told = unit;
        {
            // The row is in the record (or its journal) before the unit is told as ended.
            std::lock_guard<std::recursive_mutex> shared(SharedRunLock);
            if (told.End == UnitEnd::Ran) told.Run.RowStored = RecordRowStored(told.Run.Row.RunId);
        }
        // Worked out after RowStored is set on the copy, and outside the lock, so that printing
        // doesn't hold up other units.
        ExitCode code = ExitCodeForUnit(told);
        PrintLine(stderr, UnitLine(told, code));
        // The JSON station gives one document line per unit on standard output, next to the plain
        // line on standard error.
        if (request.Watch && request.Json) PrintLine(stdout, DocumentLine(UnitJson(told, code)));
    };

    if (request.Watch) {
        // Stop requests are caught before the rack starts, so that one arriving during a run ends
        // the loop below in order instead of ending the process halfway through a write.
        Platform::CatchStopRequests();
        StartRack(rack);
        // Addresses in the order they first appeared, only ever appended to. If A and C are seen
        // first and B later, the order is A, C, B, so A and C keep their places where no settings
        // map the slots.
        std::vector<std::string> seen;
        while (!Platform::StopRequested()) {
            RunDiscoveryCycle(DiscoveryNetwork.AdapterSocketTable, DiscoveryNetwork.BroadcastTargets,
                              DiscoveryNetwork.ListenSocket);
            auto speakers = ListedSpeakers();
            for (const auto& speaker : speakers)
                if (std::find(seen.begin(), seen.end(), speaker.Ip) == seen.end()) seen.push_back(speaker.Ip);
            // The whole list is offered on each cycle, not just the newcomers, so OfferUnit must
            // cope with a loudspeaker it has been offered before.
            for (const auto& speaker : speakers)
                OfferUnit(rack, speaker.Guid, speaker.Name, speaker.Ip, RackSlot(speaker.Ip, seen, slots));
            // Ten sleeps of 50 ms make the half second between cycles, and a stop request is
            // noticed within about 50 ms of it.
            for (int i = 0; i < 10 && !Platform::StopRequested(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (source.Pool) StopSerialPool(*source.Pool);
        StopRack(rack);
        // Waits for the units still running, so the count below is final and the locals they use
        // are still there.
        JoinRack(rack);
        report.Streamed = true;
        std::size_t programmed = 0;
        // Counts the units that were run, failed ones included, which is why the message says
        // "run" and not "programmed".
        for (const auto& unit : RackUnits(rack)) programmed += Counts(unit) ? 1 : 0;
        report.Message = "stopped; " + std::to_string(programmed) + " loudspeakers were run";
        return;
    }

    Discover(request.DiscoveryMs, nullptr);
    auto speakers = ListedSpeakers();
    // Taken before the sort, so the places that stand for slots don't shift while the list is
    // being reordered.
    const auto addresses = Addresses(speakers);
    // Compared as numbers, so slot 10 comes after slot 9; as text it would come before slot 2.
    std::sort(speakers.begin(), speakers.end(), [&addresses, &slots](const Speaker& a, const Speaker& b) {
        return std::stoi(RackSlot(a.Ip, addresses, slots)) < std::stoi(RackSlot(b.Ip, addresses, slots));
    });
    std::vector<std::array<std::string, 3>> found;
    // Built in the sorted order, so that sessions[i] belongs to speakers[i] in everything below.
    for (const auto& speaker : speakers) found.push_back({speaker.Guid, speaker.Name, speaker.Ip});
    auto sessions = OpenSessions(found, request.MaxAtOnce);
    // Fresh units the source serves, and those whose identity could not be read (they end failed).
    std::vector<std::size_t> units;
    std::vector<std::string> fresh;
    std::size_t alreadyProgrammed = 0;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        const LinkSession& session = *sessions[i];
        // No socket, no model or no serial all make a loudspeaker unread, and then it can't be
        // judged fresh or programmed.
        bool unread = session.Socket == Net::NoSocket || session.Identity.ModelUnknown || session.Identity.SerialUnknown;
        // A loudspeaker that already has its serial is closed and left alone. It is no unit of the
        // job and shows only as a count in the final message.
        if (!unread && !SerialStillOpen(session.Identity)) {
            ++alreadyProgrammed;
            CloseSession(*sessions[i]);
            continue;
        }
        // One the source has no serial for is closed and passed over without counting towards a
        // shortage.
        if (!SourceServes(source, speakers[i].Guid)) {
            CloseSession(*sessions[i]);
            continue;
        }
        units.push_back(i);
        // Unread ones are offered to the rack but left out here, so they claim no serial in the
        // count that follows.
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
    // All or nothing: with 10 fresh loudspeakers and serials for 8, none is programmed. The rack
    // has not started yet, so closing the sessions is all there is to undo.
    if (covered < fresh.size()) {
        for (auto& session : sessions) CloseSession(*session);
        Fail(report, ExitCode::SerialsShort,
             source.Name + " has " + std::to_string(SerialsLeft(source)) + " serial numbers left, enough for " +
                 std::to_string(covered) + " of the " + std::to_string(fresh.size()) +
                 " fresh loudspeakers found: nothing was written");
        return;
    }
    // Started only now that the serials are known to suffice.
    StartRack(rack);
    // Each unit takes over the session opened for reading its identity, so the loudspeaker need
    // not be connected to again.
    for (std::size_t i : units)
        OfferUnit(rack, speakers[i].Guid, speakers[i].Name, speakers[i].Ip, RackSlot(speakers[i].Ip, addresses, slots),
                  sessions[i]);
    // Closing comes before joining: the rack learns that no more units will be offered, and the
    // join then waits for those it has.
    CloseRack(rack);
    JoinRack(rack);
    // Done before the loop below asks RecordRowStored, so a row that had to wait and is written
    // now counts as stored in the unit's final code.
    RetryWaitingRows(true);

    ExitCode job = ExitCode::Success;
    std::size_t verified = 0, counted = 0;
    for (const auto& unit : RackUnits(rack)) {
        if (!Counts(unit)) continue;
        // The workers have been joined, so the copy and the question about its row need no lock
        // here, unlike in the callback.
        RackUnit told = unit;
        if (told.End == UnitEnd::Ran) told.Run.RowStored = RecordRowStored(told.Run.Row.RunId);
        ExitCode code = ExitCodeForUnit(told);
        // EndSerialRegister compares conflicts with these ids to tell this job's runs from earlier
        // ones.
        if (!told.Run.Row.RunId.empty()) report.RunIds.push_back(told.Run.Row.RunId);
        report.Document["units"].append(UnitJson(told, code));
        report.Text += told.Slot + "\t" + LineField(told.Guid) + "\t" + LineField(told.Serial) + "\t" +
                       UnitResult(told, code) + "\n";
        // The job ends with the worst code among its units, so one failure is enough to show in
        // the exit code.
        job = WorseExitCode(job, code);
        ++counted;
        verified += code == ExitCode::Success ? 1 : 0;
    }
    // Finding only loudspeakers that are already programmed is not a failure; the message then
    // reads "0 of 0" followed by how many were left alone.
    if (counted == 0 && alreadyProgrammed == 0) {
        Fail(report, ExitCode::NotFound, "no fresh loudspeaker answered discovery");
        return;
    }
    // Asked once more after the last unit, so the document shows the pool as the job leaves it.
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
