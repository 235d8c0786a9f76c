/*
 * Programs many loudspeakers at once with a fixed set of worker threads fed from one queue.
 * OfferUnit adds a unit and its queue entry, Work takes entries in order, and RunUnit connects,
 * checks the unit, draws a serial, runs ProgramSession and finishes through End. rack.Mutex guards
 * the units, the queue and the flags, while SharedRunLock guards the serial source and the record;
 * where both are needed, SharedRunLock is taken first. CloseRack lets the queue run empty and
 * StopRack drops it; one of them must come before JoinRack, or the workers never leave.
 */
#include "rack/Rack.h"

#include "messagelog/DiagnosticLog.h"
#include "record/ProductionRecord.h"

#include <algorithm>
#include <atomic>
#include <cstring>

std::string RackSlot(const std::string& ip, const std::vector<std::string>& addresses, const SlotMap& slots) {
    int slot = SlotOf(slots, addresses, ip);
    return slot > 0 ? std::to_string(slot) : std::string();
}

// Results keep the order of the speakers. A failed connection still leaves a closed session in its
// place, so its message lines can be reported. With three speakers, a maxAtOnce of 8 starts three
// threads and a maxAtOnce of 0 starts one.
std::vector<std::shared_ptr<LinkSession>> OpenSessions(const std::vector<std::array<std::string, 3>>& speakers,
                                                       int maxAtOnce) {
    std::vector<std::shared_ptr<LinkSession>> sessions(speakers.size());
    std::atomic<std::size_t> next{0};
    auto open = [&] {
        // The atomic counter gives each index to one thread, so each writes its own element of
        // sessions and no lock is needed.
        for (std::size_t i = next++; i < speakers.size(); i = next++) {
            auto session = std::make_shared<LinkSession>();
            const auto& [guid, name, ip] = speakers[i];
            if (!OpenSession(*session, guid, name, ip)) CloseSession(*session);
            sessions[i] = session;
        }
    };
    std::vector<std::thread> threads;
    std::size_t count = std::min<std::size_t>(speakers.size(), static_cast<std::size_t>(std::max(maxAtOnce, 1)));
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(open);
    for (auto& thread : threads) thread.join();
    return sessions;
}

// A model number that is already set does not rule a unit out here; RunUnit turns it down only
// when the rack has a model to write.
bool FreshUnit(const LinkSession& session) {
    return session.Socket != Net::NoSocket && !session.Identity.ModelUnknown && SerialStillOpen(session.Identity);
}

namespace {

// The unit's end, kept and told.
// Why a source had no serial for a unit: a pool's register or state file can fail it too.
UnitEnd NoSerialEnd(const SerialSource& source) {
    if (!source.Pool) return UnitEnd::NoSerial;
    switch (source.Pool->Fault) {
        case PoolFault::Register: return UnitEnd::NoLease;
        case PoolFault::File: return UnitEnd::PoolNotKept;
        default: return UnitEnd::NoSerial;
    }
}

// The unit is copied under the lock, but Ended is called after it is released, so the callback may
// call RackUnits. RunUnit can come here with SharedRunLock held, so the callback must not wait for
// another thread that needs that lock.
void End(RackRecord& rack, std::size_t index, LinkSession& session, UnitEnd end, const std::string& problem) {
    CloseSession(session);
    RackUnit ended;
    {
        std::lock_guard<std::mutex> lock(rack.Mutex);
        RackUnit& unit = rack.Units[index];
        unit.End = end;
        unit.Problem = problem;
        unit.Step = RunStep::Done;
        unit.Lines = session.Lines;
        ended = unit;
    }
    rack.Changed.notify_all();
    if (rack.Ended) rack.Ended(ended);
}

std::string LastLine(const LinkSession& session) { return session.Lines.empty() ? "" : session.Lines.back(); }

// Every check that can turn the unit away on its identity comes before a serial is taken, so such
// a unit uses up no number. Each way out goes through End, which closes the session and marks the
// unit Done.
void RunUnit(RackRecord& rack, std::size_t index, std::shared_ptr<LinkSession> opened) {
    std::string guid, name, ip, slot;
    {
        std::lock_guard<std::mutex> lock(rack.Mutex);
        const RackUnit& unit = rack.Units[index];
        guid = unit.Guid, name = unit.Name, ip = unit.Ip, slot = unit.Slot;
    }
    // Holds the rack by reference, and the session keeps a copy in Stepped, so the rack must
    // outlive any run that reports steps.
    auto step = [&rack, index](RunStep reached) {
        {
            std::lock_guard<std::mutex> lock(rack.Mutex);
            rack.Units[index].Step = reached;
        }
        rack.Changed.notify_all();
    };
    LinkSession own;
    LinkSession& session = opened ? *opened : own;
    // A session opened before (OpenSessions) has its socket closed when that failed.
    const bool linked = opened ? session.Socket != Net::NoSocket : OpenSession(session, guid, name, ip);
    if (!linked) {
        const std::string line = LastLine(session);
        return End(rack, index, session, UnitEnd::ConnectionFailed,
                   "could not connect to " + name + " at " + ip + (line.empty() ? "" : ": " + line));
    }
    const DeviceIdentityRecord& identity = session.Identity;
    if (identity.ModelUnknown || identity.SerialUnknown)
        return End(rack, index, session, UnitEnd::ConnectionFailed,
                   name + " did not answer the read of its " + (identity.ModelUnknown ? "model number" : "serial number"));
    if (!SerialStillOpen(identity))
        return End(rack, index, session, UnitEnd::NotFresh, "it has serial number " + identity.Serial + " already");
    // An empty Settings.Model means the rack writes serials only, so a model already set is no
    // obstacle then.
    if (!rack.Settings.Model.empty() && !ModelStillOpen(identity))
        return End(rack, index, session, UnitEnd::NothingToWrite,
                   "nothing written: the model number is already set (" + identity.Model + ")");

    std::string serial, poolProblem;
    // A pool's number may need a lease from the register: it is taken under the pool's own lock
    // only, so neither the other units nor the frame wait on the server behind this one.
    SerialPoolRecord* pool = rack.Source->Pool;
    const bool fromPool = pool && TakePoolSerial(*pool, serial, poolProblem);
    {
        std::lock_guard<std::recursive_mutex> shared(SharedRunLock);
        if (!SourceServes(*rack.Source, guid))
            return End(rack, index, session, UnitEnd::NotFresh, rack.Source->Name + " names other loudspeakers");
        if (pool && !fromPool) rack.Source->Problem = poolProblem;
        // A pool has already given its answer above; DrawSerial is for sources without one and
        // runs under SharedRunLock, so two units can't draw at the same time.
        if (pool ? !fromPool : !DrawSerial(*rack.Source, guid, serial))
            return End(rack, index, session, NoSerialEnd(*rack.Source),
                       "nothing written: " + (rack.Source->Problem.empty()
                                                  ? rack.Source->Name + " has no serial number left"
                                                  : rack.Source->Problem));
        // The single run's guard: this bench's record must not show the serial in another unit.
        if (const std::optional<KnownUnit> other = SerialUsedElsewhere(serial, guid)) {
            // Settled as used, like a serial that was sent, since the record ties it to another
            // loudspeaker.
            SettleSerial(*rack.Source, serial, true);
            LOG_INFO("Serial {} not written into {}: the record shows it in {} (GUID {}) on {}", serial, guid,
                     other->Name, other->Guid, other->Time);
            {
                std::lock_guard<std::mutex> lock(rack.Mutex);
                rack.Units[index].Serial = serial;
            }
            return End(rack, index, session, UnitEnd::SerialUsed,
                       "nothing written: serial number " + serial + (other->Verified ? " was programmed into " : " may be in ") +
                           other->Name + " (GUID " + other->Guid + ") on " + other->Time);
        }
    }
    {
        std::lock_guard<std::mutex> lock(rack.Mutex);
        rack.Units[index].Serial = serial;
    }
    session.Model = rack.Settings.Model;
    session.Serial = serial;
    session.Slot = slot;
    session.Stepped = step;
    // Called with neither lock held, so the workers' runs can overlap; ProgramSession takes
    // SharedRunLock itself where it needs it.
    ProgrammingRun run = ProgramSession(session);
    {
        std::lock_guard<std::recursive_mutex> shared(SharedRunLock);
        // Sent, it may be in the loudspeaker; held in the register, it is another unit's. A
        // reservation given up after its time may have gone in at the server all the same: the
        // register holds the serial for this unit until the give-up reaches it, so it is never
        // handed to the next unit of this rack.
        SettleSerial(*rack.Source, serial,
                     !run.Row.SerialSent.empty() || run.HeldInRegister || run.Reservation == RegisterReply::Late);
    }
    {
        // Stored before End, which copies the unit for the Ended callback.
        std::lock_guard<std::mutex> lock(rack.Mutex);
        rack.Units[index].Run = run;
    }
    // Ran only says that the run was started. Whether it succeeded is in Run, which
    // ExitCodeForUnit passes to ExitCodeForRun.
    End(rack, index, session, UnitEnd::Ran, run.Row.FailureLine);
}

void Work(RackRecord& rack) {
    for (;;) {
        RackRecord::Waiting next;
        {
            std::unique_lock<std::mutex> lock(rack.Mutex);
            rack.Changed.wait(lock, [&] { return !rack.Queue.empty() || rack.Closed || rack.Stopping; });
            // Stopping ends the worker even with entries queued, whereas Closed ends it only once
            // the queue is empty.
            if (rack.Stopping || rack.Queue.empty()) return;
            next = rack.Queue.front();
            rack.Queue.pop_front();
        }
        RunUnit(rack, next.Unit, next.Session);
    }
}

}  // namespace

// At least one worker starts, even for a MaxAtOnce of 0. The threads refer to the rack itself, so
// it must stay in place until JoinRack returns.
void StartRack(RackRecord& rack) {
    for (int i = 0; i < std::max(rack.Settings.MaxAtOnce, 1); ++i) rack.Workers.emplace_back(Work, std::ref(rack));
}

bool OfferUnit(RackRecord& rack, const std::string& guid, const std::string& name, const std::string& ip,
               const std::string& slot, std::shared_ptr<LinkSession> opened) {
    {
        std::lock_guard<std::mutex> lock(rack.Mutex);
        // The insert comes last in the condition, so an offer turned down because the rack is
        // closed does not mark the GUID as offered. A GUID offered before is refused even if its
        // run has ended. On false, an opened session is not closed here and stays the caller's
        // concern.
        if (rack.Closed || rack.Stopping || !rack.Offered.insert(guid).second) return false;
        RackUnit unit;
        unit.Guid = guid;
        unit.Name = name;
        unit.Ip = ip;
        unit.Slot = slot;
        rack.Units.push_back(unit);
        // The queue refers to the unit by its index, so units must not be removed or reordered
        // while entries wait.
        rack.Queue.push_back({rack.Units.size() - 1, std::move(opened)});
    }
    // Wakes all waiters, because Changed also signals progress and a single wake-up could reach a
    // thread that is not a worker.
    rack.Changed.notify_all();
    return true;
}

void CloseRack(RackRecord& rack) {
    {
        std::lock_guard<std::mutex> lock(rack.Mutex);
        // Set under the mutex so that a worker about to sleep can't miss the change and its
        // notification.
        rack.Closed = true;
    }
    rack.Changed.notify_all();
}

// Runs already under way go on to their end. Units still queued are marked NotStarted, and
// sessions opened for them are closed here because no worker will do it.
void StopRack(RackRecord& rack) {
    std::vector<RackUnit> dropped;
    {
        std::lock_guard<std::mutex> lock(rack.Mutex);
        rack.Stopping = true;
        for (auto& waiting : rack.Queue) {
            RackUnit& unit = rack.Units[waiting.Unit];
            unit.End = UnitEnd::NotStarted;
            unit.Problem = "the rack stopped before its run began";
            if (waiting.Session) CloseSession(*waiting.Session);
        }
        rack.Queue.clear();
    }
    rack.Changed.notify_all();
}

// Waits for the current runs to finish. Don't call it holding rack.Mutex or SharedRunLock, which
// the workers need in order to end, nor from a worker.
void JoinRack(RackRecord& rack) {
    for (auto& worker : rack.Workers)
        if (worker.joinable()) worker.join();
    rack.Workers.clear();
}

// Returns copies taken under one lock, so the caller can read them while the runs go on.
std::vector<RackUnit> RackUnits(RackRecord& rack) {
    std::lock_guard<std::mutex> lock(rack.Mutex);
    return std::vector<RackUnit>(rack.Units.begin(), rack.Units.end());
}

ExitCode ExitCodeForUnit(const RackUnit& unit) {
    switch (unit.End) {
        case UnitEnd::Ran: return ExitCodeForRun(unit.Run);
        case UnitEnd::ConnectionFailed: return ExitCode::ConnectionFailed;
        case UnitEnd::NothingToWrite: return ExitCode::NothingToWrite;
        case UnitEnd::NoSerial: return ExitCode::SerialsShort;
        case UnitEnd::NoLease: return ExitCode::RegisterTimeout;
        case UnitEnd::PoolNotKept: return ExitCode::RecordFailed;
        case UnitEnd::SerialUsed: return ExitCode::SerialUsed;
        // NotFresh and NotStarted end here as Success, so they don't raise a total built with
        // WorseExitCode.
        default: return ExitCode::Success;
    }
}
