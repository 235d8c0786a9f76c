#pragma once
// The window's Rack view, GUI-free: the fresh loudspeakers discovery found, the serial source
// chosen, and a rack programming them (rack/Rack.h) while the frames go on. Nothing here waits
// on the GUI thread for a loudspeaker: the fresh units are found by a thread of their own, the
// rack's runs go on its workers, and a rack's workers are joined only once every run has
// ended. While a rack runs the window's WaitHook is off (the workers' register waits must not
// pump the window's events, as none do in the command line), and the single-unit panes are
// read-only.
#include "label/LabelTemplate.h"
#include "rack/Rack.h"
#include "rack/SerialPool.h"
#include "rack/SerialSource.h"
#include "rack/Slots.h"
#include "settings/RackSection.h"
#include "settings/RegisterSection.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RackViewRecord {
    bool Open = false;
    int MaxAtOnce = 16;  // runs at once, as program-all's default

    // The settings read at start: the pools and slots, and the register the pools live in when
    // it is on. A file changed while the window runs counts from the next start.
    RackSettings Settings;
    RegisterSettings Register;

    // The serial source: one of the settings' pools, or a list file.
    std::vector<std::string> PoolNames;  // the [pool NAME] sections
    int Choice = 0;                      // an index into PoolNames; PoolNames.size(): the list file
    std::array<char, 1024> ListPath{};   // the list file's path as typed
    std::string Problem;                 // why the last Start or Auto did nothing; empty when it did

    // The fresh units: found off the GUI thread by opening a session to each listed loudspeaker.
    struct Finding {
        std::mutex Mutex;
        bool Done = false;
        std::vector<std::array<std::string, 3>> Speakers;  // guid, name, ip
        std::vector<std::shared_ptr<LinkSession>> Sessions;
    };
    std::shared_ptr<Finding> Find;  // under way or done, until the frame takes its result
    std::thread Finder;
    struct FreshUnitFound {
        std::string Guid, Name, Ip, Slot;
        std::shared_ptr<LinkSession> Session;  // opened, handed to the rack at Start
    };
    std::vector<FreshUnitFound> Fresh;  // by slot

    // The rack under way (or ended, until its workers are joined), with its source.
    std::unique_ptr<SerialPoolRecord> Pool;
    std::unique_ptr<SerialSource> Source;
    std::unique_ptr<RackRecord> Rack;
    struct Counts {
        std::atomic<std::size_t> Told{0};      // units whose end the rack told (FinishRecordWrite done)
        std::atomic<std::size_t> Verified{0};  // of them, programmed and verified
    };
    std::shared_ptr<Counts> Tally;
    std::vector<RackUnit> Last;  // the units of the last rack once it is joined
    void (*SavedHook)() = nullptr;  // the window's WaitHook, while a rack has it off
    bool HookOff = false;

    // Auto: the station offers every loudspeaker discovery lists as it appears.
    bool Auto = false;
    std::chrono::steady_clock::time_point AutoSince;
    std::vector<std::string> Seen;  // addresses in the order Auto saw them: the slots' order
};
extern RackViewRecord RackView;

// Opens the view: offers the pools of Settings and starts finding the fresh units.
void OpenRackView();

// Finds the fresh units among the loudspeakers listed now (not the one ticked in the window),
// on a thread of its own; nothing while a search or a rack is under way.
void FindFreshUnits();
bool FindingFreshUnits();

// Once a frame: takes in the fresh units found (a closed view lets their links go); in Auto
// offers what discovery lists; joins a rack whose runs have all ended (its units stay in Last).
void RackViewFrame();

// Programs the fresh units found with serials from the chosen source, MaxAtOnce at a time.
// False (Problem says why) when the source can't be used or can't cover them.
bool StartRackRun();
// Units not begun are left NotStarted; runs under way finish. Auto ends.
void StopRackRun();
// Auto on: a rack stays open and each loudspeaker discovery lists is offered as it appears.
// Auto off: no more units are offered; those offered finish.
bool SetRackAuto(bool on);

// Whether a rack's runs are under way (or its workers not yet joined): the single-unit panes
// are read-only meanwhile.
bool RackRunning();

// The units to show: the rack's as they stand, else the last rack's; units the rack found to
// be programmed already (Auto offers every loudspeaker) are left out.
std::vector<RackUnit> RackViewUnits();

// Units verified since Auto was switched on, and that count per hour of the time since.
std::size_t AutoVerified();
double UnitsPerHour(std::chrono::steady_clock::time_point now);

// Where a unit's run is: 0 to 1, and the bar's text (its step, or its result once ended).
// The label a unit gets: the one printed once it is verified, before that the serial drawn for
// it (fixed fields, so its preview is made once and kept).
Label::LabelFields UnitLabelFields(const RackUnit& unit);
float UnitProgress(const RackUnit& unit);
std::string UnitStatusText(const RackUnit& unit);
enum class UnitTone { Plain, Good, Bad };
UnitTone UnitToneOf(const RackUnit& unit);

// What the frame holds while it uses what runs share (the record, the register, the message
// log): SharedRunLock, waited for up to `patience`, then given up on for that frame (a run can
// hold it over its register's answer). Without a rack it is taken at once.
bool TakeSharedForFrame(std::unique_lock<std::recursive_mutex>& lock,
                        std::chrono::milliseconds patience = std::chrono::milliseconds(100));

// The window's close: a rack is stopped and the runs under way are waited for (each bounded by
// its time-outs), as the close of a single run waits for it; the search for fresh units too.
void EndRackView();

// Test support: back to the state at process start (a rack stopped and joined first).
void ResetRackView();
