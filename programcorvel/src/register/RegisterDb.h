#pragma once
// The register's statements on one connection, apart from the worker that normally runs
// them, so tests and the benchmark can drive many connections at once.
#include "register/Odbc.h"
#include "register/Register.h"
#include "register/RegisterJournal.h"

#include <string>
#include <vector>

struct Reservation {
    std::string RunId, Serial, Guid, Name, Model, Bench, Time;
};

struct RegisterDbAnswer {
    Odbc::Outcome Db;  // not Ok: the answer is not known
    RegisterAnswer Answer;
};

// Column sizes; longer values are cut to them before they go in.
constexpr std::size_t ShortColumn = 64, NameColumn = 255, RunColumn = 1000;

// The first `limit` characters of a UTF-8 text.
std::string Fit(const std::string& text, std::size_t limit);

// The register's schema version: 3 keeps the version of the tool that ran each run
// (RunVersionColumn of kmz700_runs). Version 2 keeps times as TIMESTAMP WITH TIME ZONE, its
// version in the table kmz700_schema, and indexes for the line's questions. Version 1 had
// neither (times as text).
constexpr int RegisterSchemaVersion = 3;
// The runs' column of the tool's version, and the schema version that brought it.
constexpr const char* RunVersionColumn = "tool_version";
constexpr int RunVersionSince = 3;
// The oldest schema the dashboard and report read (a version 2 register's runs without the
// tool's version).
constexpr int OldestReadableSchemaVersion = 2;
// EnsureRegisterSchema's State when the register's schema is newer than this tool's.
constexpr const char* SchemaTooNewState = "KZ001";
// A register older than this tool's schema (or without tables) where nothing may be changed.
constexpr const char* SchemaOlderState = "KZ002";

// Creates the register's tables where they are missing (another bench may make them at the
// same time), adds to tables made before the columns they lack that may be empty (the runs
// table's user_name), and migrates an older register in one transaction, where the account
// may alter them; where it may not, the diagnostic log names the statements and the tool
// writes into the older tables as they are. A schema newer than this tool's: not Ok,
// SchemaTooNewState.
Odbc::Outcome EnsureRegisterSchema(Odbc::Connection& connection);

// Whether this tool may write into the register: not Ok, SchemaTooNewState, when its schema is
// newer than this tool's (another version of the tool may use its tables otherwise).
Odbc::Outcome RegisterSchemaNotNewer(Odbc::Connection& connection);

// The columns the tool writes that the tables lack or hold narrower than it writes, each as
// the statement that mends it; empty when all are there (or the server can't tell).
std::vector<std::string> RegisterColumnProblems(Odbc::Connection& connection);

// One transaction: the serial becomes this run's unless another loudspeaker holds it.
RegisterDbAnswer ReserveInRegister(Odbc::Connection& connection, const Reservation& reservation);

// Who holds the serial, other than this loudspeaker.
RegisterDbAnswer QueryRegister(Odbc::Connection& connection, const std::string& serial, const std::string& guid);

Reservation ReservationOf(const JournalEntry& reserveEntry);

// A run's outcome: the reservation's state, committed, then the run's row; a row that is in
// already (its run id is) stays as it is. Conflict: who holds the serial when the run's
// reservation is not there (the serial went to another loudspeaker meanwhile).
struct DeliveredOutcome {
    Odbc::Outcome Db;
    std::string Conflict;
    bool InAlready = false;  // the run's row was in the register before: delivered before
};
DeliveredOutcome DeliverOutcome(Odbc::Connection& connection, const JournalEntry& outcomeEntry);

std::string HolderText(const RegisterHolder& holder);
