#pragma once
// A pool of serial numbers: a pattern with a counter ("SN-{000000}", first to last) named in
// the settings file. Every number is handed out once, to one unit:
//
// - With the serial register on, the pool lives in the register's kmz700_pools table and this
//   bench leases a block of numbers at a time (one transaction, so benches leasing at once
//   never share a number). The lease is kept beside the production record, synced, so a
//   restart goes on with it and a bench cut off from the server draws from it. What is left
//   of a lease when the bench stops using the pool is a gap: no other bench gets it.
// - Without a register the pool's next number is kept beside the production record, synced.
//
// In both, the kept next number moves before a number is handed out (write-ahead): after a
// crash a number that may have been written is never handed out again; one that was handed
// out but never sent is at worst skipped. A number settled unused goes back to this bench
// and is the next one handed out while the pool stays open.
//
// The state file is KMZ700PRG-pools.csv beside the record, one line per change (the last
// line of a pool counts), written by the process that writes the record. The functions may
// be called from any thread; each takes the pool's own lock, and a take that leases or
// PoolSerialsLeft may wait for the register up to its time-out (the settings' reserve-timeout),
// not longer whatever the server does, and not at all once StopSerialPool is called.
// PoolLowWarning never waits: a frame may call it.
#include "register/Odbc.h"
#include "settings/RackSection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

struct RegisterSettings;

// Why a pool gave no number: none is left; the register gave none (not reached, not in time, or
// it refused); the state file could not be read or written.
enum class PoolFault { None, UsedUp, Register, File };

struct SerialPoolRecord {        // one open pool: settings, lease, where it is kept
    PoolSettings Settings;       // with a register: its pattern and last number as the register keeps them
    std::string File;            // the state file
    bool InRegister = false;
    std::string ConnectionString;
    int TimeoutSeconds = 2;      // the register's connection and statements
    bool Created = false;        // the register has the pool (made from the settings when absent)
    bool Answering = true;       // the register answered its last question in time
    // Numbers from Next up to (not including) End may be handed out: without a register the
    // rest of the pool, with one the lease.
    std::uint64_t Next = 0, End = 0;
    std::uint64_t RegisterLeft = 0;           // not leased yet, at the register's last answer
    std::set<std::uint64_t> Returned;         // settled unused: handed out again first
    std::map<std::string, std::uint64_t> Out; // handed out, not settled
    PoolFault Fault = PoolFault::None;        // why the last open or take failed
    Odbc::Connection Db;
    struct Guard {
        std::mutex Mutex;                 // taken by every call but PoolLowWarning
        std::atomic<std::uint64_t> Left{0};  // PoolLowWarning's count, set after every change
        // A question to the register and its asker meet here; the question's thread may outlive
        // the pool.
        std::mutex WaitMutex;
        std::condition_variable Wake;
        bool Stopped = false;
        int Away = 0;  // questions left unanswered, still waiting for the server
    };
    std::shared_ptr<Guard> Shared = std::make_shared<Guard>();
    ~SerialPoolRecord();
};

// The state file's name beside the record; tests may point a pool elsewhere with `folder`.
extern const char* const PoolStateName;

// Opens the named pool of the settings: with a register (RegisterSettings non-null and on)
// the pool lives in the register (made there from the settings when absent; a register that
// can't be reached leaves the pool to its lease); without, its next number is kept beside the
// record. `folder`: where the state file is; empty: the record's folder. False: the state file
// can't be read or the register refused the pool (problem says which).
bool OpenSerialPool(SerialPoolRecord& pool, const PoolSettings& settings, const RegisterSettings* registerSettings,
                    const std::string& folder, std::string& problem);
// Numbers not yet used, lease included; the register is asked for its part (when it can't be
// reached, its last answer counts).
std::uint64_t PoolSerialsLeft(SerialPoolRecord& pool);
// The next serial, leasing a block first when the lease is empty (one transaction).
// false: none left or the register could not lease (problem says which).
bool TakePoolSerial(SerialPoolRecord& pool, std::string& serial, std::string& problem);
// A run's end: used = its serial line went out (then it is consumed for good, as the
// record's "possibly written" rule says); not used = never sent: it goes back to the lease.
void SettlePoolSerial(SerialPoolRecord& pool, const std::string& serial, bool used);
// Ends every wait on the register at once, and asks it nothing more: the rack or window using
// the pool is closing. Takes that need a lease then give none (a register fault).
void StopSerialPool(SerialPoolRecord& pool);
// Questions left to a register that did not answer end when its server answers or their
// connection drops; true once none is left (tests wait for this before the next one).
bool SerialPoolExchangesEnded(std::chrono::seconds patience);
// "Serial pool NAME is running low: N left" when below LowWater; empty otherwise. It counts
// the register's part as of its last answer, without asking it again, and never waits.
std::string PoolLowWarning(SerialPoolRecord& pool);
