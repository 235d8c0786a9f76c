#pragma once
// The line's figures, from the register's runs or (without a register) this bench's record:
// what the dashboard shows and `report` prints. A unit is a loudspeaker (its guid). Per bench
// and period: runs; units programmed (runs that ended "programmed"); failures (runs that
// ended otherwise, "nothing to write" aside); first-pass yield, the share of units whose
// first run ever (a "nothing to write" run aside) fell in the period and ended programmed,
// counted at the bench of that run; conflicts (runs whose serial the register gave to
// another loudspeaker).
#include "register/Odbc.h"

#include <map>
#include <string>
#include <vector>

struct LineRun {
    long long Time = 0;  // UTC seconds
    std::string RunId, Bench, Guid, Name, Serial, Outcome, Conflict;
    std::string Version;  // the tool's that ran it; empty where the register or record does not keep it
    bool First = false;  // the unit's first run ever
};

struct BenchFigures {
    long long Runs = 0, Units = 0, Failures = 0, FirstRuns = 0, FirstPassed = 0, Conflicts = 0;
    void Add(const BenchFigures& other);
};

// A span of time [From, To) in UTC seconds, with the label it is shown with.
struct Period {
    long long From = 0, To = 0;
    std::string Label;
};

// The runs' figures per bench (runs outside `period` aside).
std::map<std::string, BenchFigures> TallyRuns(const std::vector<LineRun>& runs, const Period& period);

// The shift that holds `at`: from the last start at or before it (the day before's last
// start when it is earlier than the first) to the next; labelled "2026-12-17 06:00".
Period ShiftAt(const std::vector<int>& shiftStarts, long long at);
// The shifts, local days or clock hours that meet [from, to), each cut to it.
std::vector<Period> ShiftsBetween(const std::vector<int>& shiftStarts, long long from, long long to);
std::vector<Period> DaysBetween(long long from, long long to);
std::vector<Period> HoursBetween(long long from, long long to);
// The start of the local clock hour that holds `at`.
long long LocalHourStart(long long at);

// The register's runs in [from, to), oldest first, each knowing whether it is its unit's first.
Odbc::Outcome RegisterRuns(Odbc::Connection& connection, long long from, long long to, std::vector<LineRun>& runs);

// The record's rows as runs (bench: the row's host), each knowing whether it is its unit's first.
std::vector<LineRun> RecordRuns(const std::string& recordText);

// A figure as a text: "97.5 %" for a share; "-" where there is nothing to share.
std::string YieldText(long long passed, long long of);
