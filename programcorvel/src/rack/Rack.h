#pragma once
// A rack: many loudspeakers programmed at once, each unit's run the single run unchanged on a
// session of its own, on a worker thread of its own (at most MaxAtOnce at a time). Serials come
// from a SerialSource; what runs share (the record, the register, the source) is used under
// SharedRunLock. GUI-free: the command line's program-all and a window's view both drive it.
// A station keeps it open and offers each unit as it appears; Stop lets runs under way finish.
#include "devicelink/Session.h"
#include "programming/Programming.h"
#include "programming/RunOutcome.h"
#include "rack/SerialSource.h"
#include "rack/Slots.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// How a unit ended.
enum class UnitEnd {
    Running,           // not ended yet
    Ran,               // its run ran: Run says how it went
    ConnectionFailed,  // no link, or its model or serial number could not be read
    NotFresh,          // it has a serial number already (or the list names other units only): left alone
    NothingToWrite,    // the model asked for is set already: nothing was written
    NoSerial,          // the source had no serial left for it: nothing was written
    NoLease,           // its pool's register gave no number (not reached, not in time): nothing was written
    PoolNotKept,       // its pool's state file could not be written: nothing was written
    SerialUsed,        // the serial drawn is in the record for another loudspeaker: nothing was written
    NotStarted,        // the rack stopped before its run began
};

struct RackUnit {
    std::string Guid, Name, Ip, Slot;
    std::string Serial;  // drawn for it; empty when none was
    RunStep Step = RunStep::Connect;
    UnitEnd End = UnitEnd::Running;
    ProgrammingRun Run;              // End == Ran
    std::string Problem;             // why it ended otherwise, one line
    std::vector<std::string> Lines;  // its session's message lines, once ended
};

struct RackOptions {
    std::string Model;  // written where still open; empty: the serial only
    int MaxAtOnce = 16;
};

struct RackRecord {
    RackOptions Settings;
    SerialSource* Source = nullptr;  // the caller's, used under SharedRunLock
    // Told as each unit ends, on its worker's thread, the rack's lock not held.
    std::function<void(const RackUnit&)> Ended;

    std::mutex Mutex;  // guards everything below
    std::condition_variable Changed;
    std::deque<RackUnit> Units;  // every unit offered, in order (stable: never erased)
    struct Waiting {
        std::size_t Unit;
        std::shared_ptr<LinkSession> Session;  // opened already, or null
    };
    std::deque<Waiting> Queue;
    std::set<std::string> Offered;  // guids
    bool Closed = false;    // no unit is offered any more: workers end once the queue is empty
    bool Stopping = false;  // units not begun are dropped; runs under way finish
    std::vector<std::thread> Workers;
};

// The slot of an address among the rack's addresses: the settings' [slots] number, else its
// place (from 1) in their order (rack/Slots.h); empty for an address not among them.
std::string RackSlot(const std::string& ip, const std::vector<std::string>& addresses, const SlotMap& slots = {});

// Opens a session to each loudspeaker (guid, name, ip) and reads its identity, at most
// maxAtOnce at a time; each session keeps its lines. For a rack that must know its fresh units
// before it starts.
std::vector<std::shared_ptr<LinkSession>> OpenSessions(const std::vector<std::array<std::string, 3>>& speakers,
                                                       int maxAtOnce);

// Whether an opened session's loudspeaker has no serial number yet (and both values were read).
bool FreshUnit(const LinkSession& session);

// Starts the workers.
void StartRack(RackRecord& rack);

// Offers a unit once per guid (false when it was offered before): its run begins when a worker
// is free. With an opened session the worker goes on with it, else it connects first.
bool OfferUnit(RackRecord& rack, const std::string& guid, const std::string& name, const std::string& ip,
               const std::string& slot, std::shared_ptr<LinkSession> opened = nullptr);

// No more units: the workers end once every unit offered has ended.
void CloseRack(RackRecord& rack);

// Units not begun are dropped (NotStarted); runs under way finish.
void StopRack(RackRecord& rack);

// Waits for the workers to end (after CloseRack or StopRack).
void JoinRack(RackRecord& rack);

// The code a rack's unit ended with, as program-all and the Rack view count it.
ExitCode ExitCodeForUnit(const RackUnit& unit);

// A copy of the units as they stand.
std::vector<RackUnit> RackUnits(RackRecord& rack);
