#pragma once
// The dashboard's documents: the line now (one row per bench, the shift's units an hour,
// failures by outcome, open conflicts, pools) and one unit's history. Read from the register
// where the settings name one, else from this bench's production record. Read-only.
#include "register/Odbc.h"

#include <json/json.h>

#include <mutex>
#include <string>
#include <vector>

// A bench is running while a reservation of its own younger than this is open, idle while its
// last run is younger than IdleWithin, else unreachable since its last run.
constexpr long long RunningWithinSeconds = 10 * 60, IdleWithinSeconds = 30 * 60;

struct LineSource {
    bool Register = false;
    std::string ConnectionString;  // the register's; never shown
    std::string Password;          // masked in every text shown or logged
    int TimeoutSeconds = 5;
    Odbc::Connection Connection;   // made at first use, made again when lost
    int SchemaVersion = 0;         // the register's, as ConnectForReading found it
    std::string RecordPath;        // without a register
    std::vector<int> Shifts;
    std::mutex Mutex;              // one document at a time on the connection
};

// Connects when there is no connection, and looks (only looks: the dashboard and report
// change nothing, not even an older register a bench has yet to migrate) whether the
// register's tables are those this tool reads: its own schema version, or version 2 whose runs
// carry no tool version. Not Ok with a plain reason otherwise.
Odbc::Outcome ConnectForReading(LineSource& source);

// "the serial register can't be read (...)" for a failure, its password masked.
std::string RegisterProblem(const LineSource& source, const Odbc::Outcome& outcome);

// The line at `now` (UTC seconds). On a failure to read the register, `problem` says why
// (the document then holds only that).
Json::Value LineDocument(LineSource& source, long long now, std::string& problem);

// Every run of the unit with this serial number (written or read) or guid, oldest first.
Json::Value UnitDocument(LineSource& source, const std::string& serialOrGuid, std::string& problem);
