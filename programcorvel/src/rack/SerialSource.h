#pragma once
// Where a rack's serial numbers come from: it hands each out once and takes back what was
// never sent. A serial is used once its line went out (the record holds it as possibly
// written) or when it turns out to belong elsewhere; only one never sent returns, to be
// handed out again. Callers hold SharedRunLock around every call; a pool (rack/SerialPool.h) may
// also be drawn from directly under its own lock, as a lease may wait on the register.
#include "rack/SerialList.h"
#include "rack/SerialPool.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

struct SerialSource {
    std::string Name;                           // for messages: "the serial list PATH"
    std::deque<std::string> Loose;              // for any unit, in the list's order
    std::map<std::string, std::string> Pinned;  // guid -> the serial listed for it
    std::map<std::string, std::string> Out;     // handed out, not settled: serial -> guid it was pinned to (or "")
    std::vector<std::string> Used;              // settled as used, in that order
    bool NamedUnitsOnly = false;                // every serial pinned: only the units named take part
    SerialPoolRecord* Pool = nullptr;           // set: the serials come from this pool, not a list
    std::string Problem;                        // why the last draw found none (a pool's reason)
};

SerialSource ListSource(const std::string& name, const std::vector<SerialListEntry>& entries);

// A source drawing from an open pool, which must outlive it.
SerialSource PoolSource(SerialPoolRecord& pool);

// Whether the unit takes part: a serial is pinned to it, or the source has serials for any unit.
// A list of pinned serials only programs the units it names.
bool SourceServes(const SerialSource& source, const std::string& guid);

// Serials not handed out yet.
std::size_t SerialsLeft(const SerialSource& source);

// How many of the units (by guid) the source can serve now: the pinned ones whose serial is
// still there, then the others up to the loose serials left.
std::size_t UnitsCovered(const SerialSource& source, const std::vector<std::string>& guids);

// The serial for this unit (its pinned one, else the next loose one); false when none is left.
bool DrawSerial(SerialSource& source, const std::string& guid, std::string& serial);

// A serial handed out comes back: used, it is never handed out again; not used, it is the next
// one handed out (to the unit it was pinned to, or to any).
void SettleSerial(SerialSource& source, const std::string& serial, bool used);

// Takes out the serials `taken` says belong elsewhere already (the record's), never to be
// handed out; how many it took.
template <typename Taken>
std::size_t DropTakenSerials(SerialSource& source, Taken taken) {
    std::size_t dropped = 0;
    for (auto it = source.Loose.begin(); it != source.Loose.end();)
        if (taken(*it)) {
            it = source.Loose.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    for (auto it = source.Pinned.begin(); it != source.Pinned.end();)
        if (taken(it->second)) {
            it = source.Pinned.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    return dropped;
}
