/*
 * Runs one rack at a time for the window, with the state kept in RackView. A search opens sessions
 * on the Finder thread, RackViewFrame collects the fresh units, and StartRackRun hands them with
 * their open sessions to a rack's workers. Auto instead keeps a rack open, and RackViewFrame
 * offers it each loudspeaker as it is listed. RackViewFrame has to be called every frame: it
 * notices that a search or rack is done, joins its threads, keeps the results in Last and gives
 * the wait hook back. Workers report through the shared Tally, and the serial source is used under
 * SharedRunLock once they run.
 */
#include "rack/RackView.h"

#include "discovery/DeviceTable.h"
#include "label/LabelInUse.h"
#include "platform/SlicedWait.h"
#include "programming/Programming.h"
#include "programming/RunLabels.h"
#include "record/ProductionRecord.h"
#include "register/Register.h"

#include <algorithm>

// No lock guards this record, so the workers and the finder do not go through it: they hold shared
// pointers of their own to the Tally and the Finding.
RackViewRecord RackView;

namespace {

using Clock = std::chrono::steady_clock;

// The loudspeakers listed now, but the one the window's own link is on.
std::vector<std::array<std::string, 3>> ListedNow() {
    std::vector<std::array<std::string, 3>> listed;
    // Copies are returned, so callers can connect or offer units without holding the table's lock.
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    for (const auto& [guid, entry] : DeviceTable.Entries)
        if (!(WindowSession.Socket != Net::NoSocket && guid == WindowSession.Guid))
            listed.push_back({guid, entry.name, entry.ip});
    return listed;
}

void OfferPools() {
    RackView.PoolNames.clear();
    for (const auto& pool : RackView.Settings.Pools) RackView.PoolNames.push_back(pool.Name);
    // A choice equal to the number of pools is valid, as it means the list file: with two pools 2
    // stays, while 3 falls back to 0.
    if (RackView.Choice > static_cast<int>(RackView.PoolNames.size())) RackView.Choice = 0;
}

// The chosen source, opened; false with Problem set when it can't be used.
bool OpenSource() {
    RackView.Pool.reset();
    RackView.Source.reset();
    const bool list = RackView.Choice >= static_cast<int>(RackView.PoolNames.size());
    if (list) {
        const std::string path = RackView.ListPath.data();
        if (path.empty()) {
            RackView.Problem = "Choose a serial list file first.";
            return false;
        }
        SerialListResult read = ReadSerialList(path);
        if (!read.Error.empty()) {
            RackView.Problem = read.Error;
            return false;
        }
        RackView.Source = std::make_unique<SerialSource>(ListSource("the serial list " + path, read.Entries));
    } else {
        const PoolSettings* named = FindPool(RackView.Settings, RackView.PoolNames[RackView.Choice]);
        if (!named) {
            RackView.Problem = "the settings file names no pool \"" + RackView.PoolNames[RackView.Choice] + "\"";
            return false;
        }
        RackView.Pool = std::make_unique<SerialPoolRecord>();
        std::string problem;
        // The register is passed on only when the settings turn it on and SerialRegisterOn agrees;
        // otherwise the pool is opened with a null register.
        const bool inRegister = RackView.Register.On && SerialRegisterOn();
        if (!OpenSerialPool(*RackView.Pool, *named, inRegister ? &RackView.Register : nullptr, std::string(), problem)) {
            RackView.Problem = "the serial pool " + named->Name + " can't be used: " + problem;
            // Pool must not stay set after a failed open, since RackPane takes a set Pool as one
            // in use and asks it for its low warning.
            RackView.Pool.reset();
            return false;
        }
        RackView.Source = std::make_unique<SerialSource>(PoolSource(*RackView.Pool));
    }
    // Serials this bench's record shows in a loudspeaker are never handed out.
    std::lock_guard<std::recursive_mutex> shared(SharedRunLock);
    // Done before StartRackRun asks UnitsCovered, so that a serial already used is not counted as
    // enough for a unit.
    DropTakenSerials(*RackView.Source,
                     [](const std::string& serial) { return SerialUsedElsewhere(serial, std::string()).has_value(); });
    return true;
}

// The code a unit ended with, as program-all counts it; its row is in the record by then.
ExitCode CodeOf(const RackUnit& unit) {
    // The flag is set on a copy: the unit shown keeps what its own run reported.
    RackUnit counted = unit;
    counted.Run.RowStored = true;  // a row the record could not take waits, and the menu bar says so
    return ExitCodeForUnit(counted);
}

// Starts a rack on the opened source; its workers' waits pump no window events.
void BeginRack() {
    RackView.Last.clear();
    // Each rack gets new counts. Ended holds its own share of them, so a worker never has to reach
    // them through RackView.
    RackView.Tally = std::make_shared<RackViewRecord::Counts>();
    RackView.Rack = std::make_unique<RackRecord>();
    RackRecord& rack = *RackView.Rack;
    // Model is left empty, so these racks write the serial only.
    rack.Settings.MaxAtOnce = RackView.MaxAtOnce;
    // The rack only borrows the source, so the rack must be destroyed before Source is reset.
    rack.Source = RackView.Source.get();
    rack.Ended = [tally = RackView.Tally](const RackUnit& unit) {
        if (unit.End == UnitEnd::Ran) {
            // The row is in the record (or its journal) before the unit counts as ended.
            std::lock_guard<std::recursive_mutex> shared(SharedRunLock);
            FinishRecordWrite();
        }
        // A unit left alone had nothing verified, so it is kept out whatever its code. Told goes
        // up last: once RackDone sees it, the record write and Verified are done.
        if (unit.End != UnitEnd::NotFresh && CodeOf(unit) == ExitCode::Success) ++tally->Verified;
        ++tally->Told;
    };
    // The hook is saved only when it is not off already; a second rack begun before it was given
    // back would otherwise save null over the real one.
    if (!RackView.HookOff) RackView.SavedHook = WaitHook.LookAtEvents;
    WaitHook.LookAtEvents = nullptr;
    RackView.HookOff = true;
    // Started last, because the workers use the limit, the source and Ended, which the rack's
    // Mutex does not guard.
    StartRack(rack);
}

// Whether every unit offered has ended and been told: the workers have nothing left but to end.
bool RackDone(RackRecord& rack, const RackViewRecord::Counts& tally) {
    std::lock_guard<std::mutex> lock(rack.Mutex);
    // A rack still open is not done even when all its units have ended, as more can be offered.
    if (!rack.Closed && !rack.Stopping) return false;
    // Dropped units are not told, so they are left out: with 10 offered and 3 NotStarted, the rack
    // is done when Told reaches 7.
    std::size_t begun = 0;
    for (const auto& unit : rack.Units) {
        if (unit.End == UnitEnd::Running) return false;
        begun += unit.End != UnitEnd::NotStarted ? 1 : 0;
    }
    // A unit can have its End while its worker is still in Ended, writing the record. Waiting for
    // Told keeps the join in RackViewFrame short.
    return tally.Told.load() == begun;
}

void JoinFinder() {
    if (RackView.Finder.joinable()) RackView.Finder.join();
}

}  // namespace

void OpenRackView() {
    RackView.Open = true;
    RackView.Problem.clear();
    OfferPools();
    if (!RackRunning()) FindFreshUnits();
}

// True until RackViewFrame has collected the result, not just until the thread has finished.
bool FindingFreshUnits() { return RackView.Find != nullptr; }

void FindFreshUnits() {
    if (FindingFreshUnits() || RackRunning()) return;
    for (auto& unit : RackView.Fresh)
        if (unit.Session) CloseSession(*unit.Session);
    RackView.Fresh.clear();
    RackView.Last.clear();
    // Speakers is filled before the thread starts and only read afterwards, so it needs no lock;
    // Sessions and Done are guarded by the Mutex.
    auto find = std::make_shared<RackViewRecord::Finding>();
    find->Speakers = ListedNow();
    RackView.Find = find;
    // Finder is not joinable here, as Find is cleared only after JoinFinder. Assigning over a
    // joinable thread would end the program.
    RackView.Finder = std::thread([find, max = RackView.MaxAtOnce] {
        // The slow connecting is done without the lock, so that the check of Done in each frame
        // does not wait for it.
        auto sessions = OpenSessions(find->Speakers, max);
        std::lock_guard<std::mutex> lock(find->Mutex);
        find->Sessions = std::move(sessions);
        find->Done = true;
    });
}

void RackViewFrame() {
    if (RackView.Find) {
        bool done;
        {
            std::lock_guard<std::mutex> lock(RackView.Find->Mutex);
            done = RackView.Find->Done;
        }
        if (done) {
            // Done can be seen only after the thread has released the lock, so this waits just for
            // its return. Sessions can then be read without the lock.
            JoinFinder();
            const auto& speakers = RackView.Find->Speakers;
            std::vector<std::string> addresses;
            // Slots are worked out among all the loudspeakers searched, not just the fresh ones:
            // if only the third of three is fresh, it still gets slot 3 when the settings give no
            // number.
            for (const auto& speaker : speakers) addresses.push_back(speaker[2]);
            for (std::size_t i = 0; i < speakers.size(); ++i) {
                auto& session = RackView.Find->Sessions[i];
                if (FreshUnit(*session))
                    RackView.Fresh.push_back({speakers[i][0], speakers[i][1], speakers[i][2],
                                              RackSlot(speakers[i][2], addresses, RackView.Settings.Slots), session});
                else
                    CloseSession(*session);
            }
            // Compared as numbers, because as text "10" would come before "2". std::stoi throws on
            // an empty string, but each address here is in addresses, so RackSlot gives a slot.
            std::sort(RackView.Fresh.begin(), RackView.Fresh.end(),
                      [](const auto& a, const auto& b) { return std::stoi(a.Slot) < std::stoi(b.Slot); });
            RackView.Find.reset();
        }
    }
    // A search under way is left to finish; the frame that collects its sessions into Fresh then
    // closes them here.
    if (!RackView.Open && !RackView.Find) {
        // A closed view keeps no loudspeaker's link open.
        for (auto& unit : RackView.Fresh) CloseSession(*unit.Session);
        RackView.Fresh.clear();
    }
    if (!RackView.Rack) return;
    if (RackView.Auto) {
        // New addresses all go in before any slot is worked out, and none is removed while Auto
        // runs, so a loudspeaker that drops off the list keeps its place.
        for (const auto& [guid, name, ip] : ListedNow())
            if (std::find(RackView.Seen.begin(), RackView.Seen.end(), ip) == RackView.Seen.end())
                RackView.Seen.push_back(ip);
        // Offering the whole list every frame is harmless, since OfferUnit takes each guid once.
        // No session is passed, so the worker connects itself.
        for (const auto& [guid, name, ip] : ListedNow())
            OfferUnit(*RackView.Rack, guid, name, ip, RackSlot(ip, RackView.Seen, RackView.Settings.Slots));
    }
    if (!RackDone(*RackView.Rack, *RackView.Tally)) return;
    JoinRack(*RackView.Rack);  // every run has ended: the workers are only returning
    RackView.Last = RackUnits(*RackView.Rack);
    // The rack goes before the source it points to, and only after its units were copied to Last.
    RackView.Rack.reset();
    RackView.Source.reset();
    RackView.Pool.reset();
    // Given back only after the join, as no worker's wait may call it.
    WaitHook.LookAtEvents = RackView.SavedHook;
    RackView.HookOff = false;
    RackView.Auto = false;
}

// All or nothing: either each fresh unit the source serves is offered with its open session, or
// none is. False leaves Problem empty when a rack or a search is already under way.
bool StartRackRun() {
    RackView.Problem.clear();
    if (RackRunning() || FindingFreshUnits()) return false;
    if (RackView.Fresh.empty()) {
        RackView.Problem = "No fresh loudspeaker was found.";
        return false;
    }
    if (!OpenSource()) return false;
    std::vector<std::string> guids;
    // These point into Fresh, so Fresh must not change until the loop that closes the units not
    // served is over.
    std::vector<const RackViewRecord::FreshUnitFound*> served;
    const bool windowLinked = WindowSession.Socket != Net::NoSocket;
    for (const auto& unit : RackView.Fresh)
        // One ticked in the window since it was found is the window's.
        if (SourceServes(*RackView.Source, unit.Guid) && !(windowLinked && unit.Guid == WindowSession.Guid)) {
            guids.push_back(unit.Guid);
            served.push_back(&unit);
        }
    std::size_t covered;
    {
        std::lock_guard<std::recursive_mutex> shared(SharedRunLock);
        covered = UnitsCovered(*RackView.Source, guids);
    }
    // With 8 units and serials for 5, nothing starts and the message says 5 of the 8. No units at
    // all needs its own test, since 0 < 0 is false.
    if (guids.empty() || covered < guids.size()) {
        RackView.Problem = RackView.Source->Name + " has " + std::to_string(SerialsLeft(*RackView.Source)) +
                           " serial numbers left, enough for " + std::to_string(covered) + " of the " +
                           std::to_string(guids.size()) + " fresh loudspeakers found: nothing was written";
        // Fresh keeps its open sessions, so another source can be tried without a new search.
        RackView.Source.reset();
        RackView.Pool.reset();
        return false;
    }
    BeginRack();
    for (const auto* unit : served)
        OfferUnit(*RackView.Rack, unit->Guid, unit->Name, unit->Ip, unit->Slot, unit->Session);
    // Must follow the last offer. Without it RackDone would stay false and the rack would count as
    // running until stopped.
    CloseRack(*RackView.Rack);
    // The sessions are the rack's now; units the source does not serve are closed.
    for (auto& unit : RackView.Fresh)
        if (std::find(served.begin(), served.end(), &unit) == served.end()) CloseSession(*unit.Session);
    // This drops only the view's share of the sessions; the rack holds its own for the units
    // served.
    RackView.Fresh.clear();
    return true;
}

void StopRackRun() {
    if (!RackView.Rack) return;
    // Does not wait for the runs under way: the rack stays, and RackRunning stays true, until
    // RackViewFrame finds it done.
    StopRack(*RackView.Rack);
    RackView.Auto = false;
}

bool SetRackAuto(bool on) {
    if (!on) {
        // Closed, not stopped: units already offered still get their run, while StopRackRun would
        // drop those not begun.
        if (RackView.Auto && RackView.Rack) CloseRack(*RackView.Rack);
        RackView.Auto = false;
        return true;
    }
    RackView.Problem.clear();
    if (RackRunning() || FindingFreshUnits()) return false;
    if (!OpenSource()) return false;
    // Auto's workers open their own sessions, so the ones found earlier are closed first.
    for (auto& unit : RackView.Fresh)
        if (unit.Session) CloseSession(*unit.Session);
    RackView.Fresh.clear();
    BeginRack();
    RackView.Auto = true;
    RackView.AutoSince = Clock::now();
    RackView.Seen.clear();
    return true;
}

bool RackRunning() { return RackView.Rack != nullptr; }

std::vector<RackUnit> RackViewUnits() {
    std::vector<RackUnit> units = RackView.Rack ? RackUnits(*RackView.Rack) : RackView.Last;
    // Auto offers every loudspeaker listed, so those left alone for having a serial already would
    // crowd the table. Only this copy is thinned out.
    units.erase(std::remove_if(units.begin(), units.end(), [](const RackUnit& u) { return u.End == UnitEnd::NotFresh; }),
                units.end());
    return units;
}

// The counts outlive their rack, so Auto is tested too: once it is off the answer is 0.
std::size_t AutoVerified() { return RackView.Auto && RackView.Tally ? RackView.Tally->Verified.load() : 0; }

double UnitsPerHour(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - RackView.AutoSince).count();
    if (!RackView.Auto || seconds <= 0.0) return 0.0;
    // 30 verified in 1800 seconds gives 60 an hour. The test above keeps a zero time from being
    // divided by.
    return static_cast<double>(AutoVerified()) * 3600.0 / seconds;
}

Label::LabelFields UnitLabelFields(const RackUnit& unit) {
    if (LabelDue(unit.Run.Row)) return LabelFieldsOf(unit.Run.Row);  // as it was printed
    // Until a label is due for the row, this is a preview of what is known so far.
    Label::LabelFields fields;
    fields.Serial = unit.Serial;
    fields.Model = unit.Run.Row.ModelReadBack;
    fields.Guid = unit.Guid;
    fields.Name = unit.Name;
    fields.Time = unit.Run.Row.Time;
    fields.Bench = Label::LabelBenchInUse();
    fields.Slot = unit.Slot;
    return fields;
}

float UnitProgress(const RackUnit& unit) {
    // A full bar means ended, not succeeded: UnitToneOf tells the two apart. The values below are
    // fixed marks for each step, so a unit waiting for its reset stands at 0.6 until the step
    // changes.
    if (unit.End != UnitEnd::Running) return 1.0f;
    switch (unit.Step) {
        case RunStep::Connect: return 0.1f;
        case RunStep::Write: return 0.35f;
        case RunStep::ResetWait: return 0.6f;
        case RunStep::ReadBack: return 0.85f;
        case RunStep::Done: return 1.0f;
    }
    return 0.0f;
}

std::string UnitStatusText(const RackUnit& unit) {
    switch (unit.End) {
        case UnitEnd::Running:
            switch (unit.Step) {
                case RunStep::Connect: return "connecting";
                case RunStep::Write: return "writing";
                case RunStep::ResetWait: return "waiting for the reset";
                case RunStep::ReadBack: return "reading back";
                case RunStep::Done: return "ending";
            }
            return "";
        case UnitEnd::NotStarted: return "not started: " + unit.Problem;
        case UnitEnd::NotFresh: return "left alone: " + unit.Problem;
        default: break;
    }
    const ExitCode code = CodeOf(unit);
    const RecordRow& row = unit.Run.Row;
    std::string result = unit.End == UnitEnd::Ran && !row.SerialResult.empty() ? row.SerialResult : ExitCodeName(code);
    if (code == ExitCode::Success) return result;
    // The nearest reason wins: Problem for a unit whose run never ran, else the row's failure
    // line, else the session's last line, else the outcome.
    std::string why = unit.End != UnitEnd::Ran       ? unit.Problem
                      : !row.FailureLine.empty()     ? row.FailureLine
                      : !unit.Lines.empty()          ? unit.Lines.back()
                                                     : "the run ended as \"" + row.Outcome + "\"";
    return why.empty() ? result : result + ": " + why;
}

// Plain is for units with no result to judge. The others go by the same test as the Verified
// count, so green rows and the count agree.
UnitTone UnitToneOf(const RackUnit& unit) {
    if (unit.End == UnitEnd::Running || unit.End == UnitEnd::NotStarted || unit.End == UnitEnd::NotFresh)
        return UnitTone::Plain;
    return CodeOf(unit) == ExitCode::Success ? UnitTone::Good : UnitTone::Bad;
}

// Without a rack this simply waits for the lock. With one, a worker may hold it for long, so it
// tries about every millisecond until patience runs out, and at least once even when patience is
// 0. On false the lock is not held and the caller must not touch what the runs share.
bool TakeSharedForFrame(std::unique_lock<std::recursive_mutex>& lock, std::chrono::milliseconds patience) {
    lock = std::unique_lock<std::recursive_mutex>(SharedRunLock, std::defer_lock);
    if (!RackView.Rack) {
        lock.lock();
        return true;
    }
    const auto end = Clock::now() + patience;
    while (!lock.try_lock()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void EndRackView() {
    if (RackView.Rack) {
        // A unit waiting for a lease from a silent register must not hold up the close.
        if (RackView.Pool) StopSerialPool(*RackView.Pool);
        StopRack(*RackView.Rack);
        // Blocks until the runs under way have finished, unlike StopRackRun.
        JoinRack(*RackView.Rack);
        RackView.Last = RackUnits(*RackView.Rack);
        RackView.Rack.reset();
        RackView.Source.reset();
        RackView.Pool.reset();
        RackView.Auto = false;
    }
    // Waits for a search under way to finish its connecting, since Finder must not be destroyed
    // while joinable.
    JoinFinder();
    RackView.Find.reset();
    for (auto& unit : RackView.Fresh)
        if (unit.Session) CloseSession(*unit.Session);
    RackView.Fresh.clear();
}

void ResetRackView() {
    // Comes first, so no worker or finder is running when the settings and the rest are cleared.
    EndRackView();
    // EndRackView leaves the hook off, so it is put back here, but only if BeginRack took it;
    // otherwise a null SavedHook would replace a working one.
    if (RackView.HookOff) WaitHook.LookAtEvents = RackView.SavedHook;
    RackView.HookOff = false;
    RackView.Open = false;
    RackView.MaxAtOnce = 16;
    RackView.PoolNames.clear();
    RackView.Choice = 0;
    RackView.ListPath.fill('\0');
    RackView.Settings = RackSettings{};
    RackView.Register = RegisterSettings{};
    RackView.Problem.clear();
    RackView.Last.clear();
    RackView.Tally.reset();
    RackView.SavedHook = nullptr;
    RackView.Seen.clear();
}
