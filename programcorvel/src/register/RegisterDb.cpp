#include "register/RegisterDb.h"

#include "messagelog/DiagnosticLog.h"
#include "record/ProductionRecord.h"
#include "register/RegisterPools.h"
#include "register/RegisterTables.h"
#include "shared/Timestamps.h"

#include <cstdlib>
#include <map>
#include <utility>

namespace {

using namespace RegisterTables;
using Fields = std::vector<std::string>;

bool IntegrityViolation(const Odbc::Outcome& outcome) { return !outcome.Ok && outcome.State.rfind("23", 0) == 0; }

RegisterHolder Holder(const Fields& row) { return {row[0], row[1], row[2], row[3], ShownTimestamp(row[4])}; }

bool Holds(const std::string& state) { return state != SerialFailed; }

// A time goes in as the text the tool keeps (ISO 8601 with its offset); none as NULL.
const std::string TimeMark = "CAST(NULLIF(?, '') AS TIMESTAMP WITH TIME ZONE)";

const char* const HolderQuery =
    "SELECT guid, name, bench, state, updated_at, run_id FROM kmz700_serials WHERE serial = ?";

}  // namespace

std::string Fit(const std::string& text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == limit) return text.substr(0, i);
    return text;
}

namespace {

const char* const SchemaTable = "kmz700_schema";

// The indexes the line's questions use: runs by time, by bench and time, a unit's history by
// guid or serial, serials by their last change.
const std::vector<std::string>& IndexStatements() {
    static const std::vector<std::string> statements = {
        "CREATE INDEX kmz700_runs_time ON kmz700_runs (run_time)",
        "CREATE INDEX kmz700_runs_bench_time ON kmz700_runs (bench, run_time)",
        "CREATE INDEX kmz700_runs_guid ON kmz700_runs (guid)",
        "CREATE INDEX kmz700_runs_serial ON kmz700_runs (serial_sent)",
        "CREATE INDEX kmz700_serials_updated ON kmz700_serials (updated_at)"};
    return statements;
}

std::string SchemaRow() {
    return std::string("INSERT INTO ") + SchemaTable + " (version) VALUES (" + std::to_string(RegisterSchemaVersion) + ")";
}

// A versioned register's migration begins by moving its version: a bench that migrates it at
// the same time waits for that row, then changes nothing and finds the migration done.
std::string VersionClaim(int from) {
    return std::string("UPDATE ") + SchemaTable + " SET version = " + std::to_string(RegisterSchemaVersion) +
           " WHERE version = " + std::to_string(from);
}

// The schema's version as the register keeps it: 0 where the version table is not there.
Odbc::Outcome ReadVersion(Odbc::Connection& connection, int& version) {
    Odbc::Rows rows;
    Odbc::Outcome read = Odbc::Execute(connection, std::string("SELECT MAX(version) FROM ") + SchemaTable, {}, &rows);
    Odbc::Rollback(connection);
    version = 0;
    if (read.Ok && !rows.empty() && !rows[0][0].empty()) version = std::atoi(rows[0][0].c_str());
    if (!read.Ok && !read.Lost() && !read.Late()) return {};
    return read;
}

bool TablePresent(Odbc::Connection& connection, const Table& table, Odbc::Outcome& probe) {
    probe = Odbc::Execute(connection, std::string("SELECT 1 FROM ") + table.Name + " WHERE 1 = 0", {});
    Odbc::Rollback(connection);
    return probe.Ok;
}

// The statements that bring the register from `version` (0: no version table) to this one, in
// order: the version's claim (a versioned register), tables that are missing, columns that came
// later (version 3's tool version), times of version 1 (text) turned into times, the version
// table, the indexes and its row.
std::vector<std::string> UpgradeStatements(Odbc::Connection& connection, const std::vector<bool>& present,
                                           int version) {
    std::vector<std::string> statements;
    if (version > 0) statements.push_back(VersionClaim(version));
    for (std::size_t i = 0; i < Tables().size(); ++i) {
        const Table& table = Tables()[i];
        if (!present[i]) {
            statements.push_back(CreateStatement(table));
            continue;
        }
        auto columns = ColumnsOnServer(connection, table);
        for (const auto& column : table.Columns) {
            auto at = columns.find(column.Name);
            if (at == columns.end()) {
                if (!column.Required && !columns.empty()) statements.push_back(AddColumnStatement(table, column));
                continue;
            }
            if (!IsTime(column) || at->second.Type == "timestamp with time zone") continue;
            statements.push_back(std::string("ALTER TABLE ") + table.Name + " ALTER COLUMN " + column.Name +
                                 " SET DATA TYPE " + TimeType + " USING CAST(NULLIF(" + column.Name + ", '') AS " +
                                 TimeType + ")");
        }
    }
    if (version == 0) {
        statements.push_back(std::string("CREATE TABLE ") + SchemaTable + " (version INTEGER NOT NULL)");
        for (const auto& index : IndexStatements()) statements.push_back(index);
        statements.push_back(SchemaRow());
    }
    return statements;
}

std::string Joined(const std::vector<std::string>& statements) {
    std::string text;
    for (const auto& statement : statements) text += statement + "; ";
    if (!text.empty()) text.pop_back();
    return text;
}

Odbc::Outcome TooNew(int version) {
    return {false, SchemaTooNewState,
            "the serial register's tables are of schema version " + std::to_string(version) +
                ", newer than this tool's (" + std::to_string(RegisterSchemaVersion) +
                "): this bench must not write into them; install the line's current version of the tool"};
}

// The runs' and serials' tables at this tool's schema version.
Odbc::Outcome EnsureRunTables(Odbc::Connection& connection) {
    int version = 0;
    Odbc::Outcome read = ReadVersion(connection, version);
    if (!read.Ok) return read;
    if (version > RegisterSchemaVersion) return TooNew(version);
    std::vector<bool> present;
    bool any = false;
    for (const auto& table : Tables()) {
        Odbc::Outcome probe;
        present.push_back(TablePresent(connection, table, probe));
        if (probe.Lost() || probe.Late()) return probe;
        any = any || present.back();
    }
    // Columns that came later (version 1's user) first, each on its own, as before.
    for (std::size_t i = 0; i < Tables().size(); ++i)
        if (present[i]) {
            Odbc::Outcome added = AddLaterColumns(connection, Tables()[i], version);
            if (!added.Ok) return added;
        }
    if (version == RegisterSchemaVersion) return {};

    // A new register, or an older one: all of it in one transaction, so another bench sees either
    // the version before or the whole of this one.
    const std::vector<std::string> statements = UpgradeStatements(connection, present, version);
    Odbc::Outcome done;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        long changed = 1;
        done = Odbc::Execute(connection, statements[i], {}, nullptr, &changed);
        if (!done.Ok) break;
        if (i == 0 && version > 0 && changed == 0) {  // another bench migrated it meanwhile
            Odbc::Rollback(connection);
            return EnsureRunTables(connection);
        }
    }
    if (done.Ok) done = Odbc::Commit(connection);
    if (done.Ok) {
        if (any)
            LOG_INFO("Serial register: tables migrated to schema version {}", RegisterSchemaVersion);
        else
            LOG_INFO("Serial register: tables created (schema version {})", RegisterSchemaVersion);
        return {};
    }
    Odbc::Rollback(connection);
    if (done.Lost()) return done;
    // Another bench may have done it meanwhile.
    read = ReadVersion(connection, version);
    if (!read.Ok) return read;
    if (version >= RegisterSchemaVersion) return EnsureRunTables(connection);
    bool complete = true;
    for (std::size_t i = 0; i < Tables().size(); ++i) {
        Odbc::Outcome probe;
        complete = complete && TablePresent(connection, Tables()[i], probe);
    }
    if (any && complete) {
        // The older tables still take the reservations (version 1: its times as text); runs'
        // rows a column they lack refuses are set aside until the migration is done.
        LOG_ERROR("Serial register: the tables could not be migrated to schema version {} ({}: {}); have it done "
                  "with: {}",
                  RegisterSchemaVersion, done.State, done.Message, Joined(statements));
        return {};
    }
    LOG_ERROR("Serial register: the tables could not be made ({}: {}); have them made with: {}", done.State,
              done.Message, Joined(statements));
    return done;
}

}  // namespace

Odbc::Outcome RegisterSchemaNotNewer(Odbc::Connection& connection) {
    int version = 0;
    Odbc::Outcome read = ReadVersion(connection, version);
    if (!read.Ok) return read;
    return version > RegisterSchemaVersion ? TooNew(version) : Odbc::Outcome{};
}

Odbc::Outcome EnsureRegisterSchema(Odbc::Connection& connection) {
    Odbc::Outcome made = EnsureRunTables(connection);
    if (!made.Ok) return made;
    return EnsurePoolsTable(connection);
}

std::vector<std::string> RegisterColumnProblems(Odbc::Connection& connection) {
    std::vector<std::string> problems;
    for (const auto& table : Tables()) {
        auto present = ColumnsOnServer(connection, table);
        if (present.empty()) continue;  // a server without the standard's catalogue views
        for (const auto& column : table.Columns) {
            auto at = present.find(column.Name);
            if (at == present.end()) {
                problems.push_back(AddColumnStatement(table, column));
                continue;
            }
            if (!IsTime(column) && !at->second.Length.empty() && std::stoul(at->second.Length) < column.Size)
                problems.push_back(std::string("ALTER TABLE ") + table.Name + " ALTER COLUMN " + column.Name +
                                   " SET DATA TYPE VARCHAR(" + std::to_string(column.Size) + ")");
        }
    }
    return problems;
}

RegisterDbAnswer QueryRegister(Odbc::Connection& connection, const std::string& serial, const std::string& guid) {
    Odbc::Rows rows;
    RegisterDbAnswer result;
    result.Db = Odbc::Execute(connection, HolderQuery, {serial}, &rows);
    Odbc::Rollback(connection);
    if (result.Db.Ok && !rows.empty() && rows[0][0] != guid && Holds(rows[0][3]))
        result.Answer = {RegisterReply::Held, Holder(rows[0]), {}};
    return result;
}

// The unique serial decides between benches that try at once: the loser's insert fails and
// it reads the winner's row on the next round.
RegisterDbAnswer ReserveInRegister(Odbc::Connection& connection, const Reservation& r) {
    const std::string &runId = r.RunId, &serial = r.Serial, &guid = r.Guid, &name = r.Name, &model = r.Model,
                      &bench = r.Bench, &time = r.Time;
    RegisterDbAnswer result;
    for (int round = 0; round < 4; ++round) {
        Odbc::Rows rows;
        result.Db = Odbc::Execute(connection, HolderQuery, {serial}, &rows);
        if (!result.Db.Ok) break;
        if (!rows.empty()) {
            const Fields& held = rows[0];
            if (held[5] == runId) {  // delivered before: this reservation is in already
                result.Db = Odbc::Commit(connection);
                return result;
            }
            if (held[0] != guid && Holds(held[3])) {
                Odbc::Rollback(connection);
                result.Answer = {RegisterReply::Held, Holder(held), {}};
                return result;
            }
            long changed = 0;
            result.Db = Odbc::Execute(connection,
                                      "UPDATE kmz700_serials SET guid = ?, name = ?, model = ?, bench = ?, state = ?, "
                                      "run_id = ?, reserved_at = " + TimeMark + ", updated_at = " + TimeMark +
                                          " WHERE serial = ? AND run_id = ?",
                                      {guid, name, model, bench, SerialReserved, runId, time, time, serial, held[5]},
                                      nullptr, &changed);
            if (!result.Db.Ok) break;
            if (changed != 1) {
                Odbc::Rollback(connection);
                continue;
            }
        } else {
            result.Db = Odbc::Execute(connection,
                                      "INSERT INTO kmz700_serials (serial, guid, name, model, bench, state, run_id, "
                                      "reserved_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, " + TimeMark + ", " +
                                          TimeMark + ")",
                                      {serial, guid, name, model, bench, SerialReserved, runId, time, time});
            if (IntegrityViolation(result.Db)) {
                Odbc::Rollback(connection);
                continue;
            }
            if (!result.Db.Ok) break;
        }
        result.Db = Odbc::Commit(connection);
        if (IntegrityViolation(result.Db)) continue;
        return result;
    }
    Odbc::Rollback(connection);
    if (result.Db.Ok) result.Db = {false, "40001", "the serial number's row kept changing"};
    return result;
}

Reservation ReservationOf(const JournalEntry& e) { return {e[1], e[2], e[3], e[4], e[5], e[6], e[7]}; }

std::string HolderText(const RegisterHolder& holder) {
    return "bench " + holder.Bench + " holds it for " + holder.Name + " (GUID " + holder.Guid + ", " + holder.State +
           ", since " + holder.Time + ")";
}

DeliveredOutcome DeliverOutcome(Odbc::Connection& connection, const JournalEntry& entry) {
    const std::string &runId = entry[1], &serial = entry[2], &state = entry[3], &bench = entry[5];
    DeliveredOutcome result;
    auto failed = [&](const Odbc::Outcome& outcome) {
        Odbc::Rollback(connection);
        result.Db = outcome;
        return result;
    };
    // The reservation's state first, in a transaction of its own: a row the runs table
    // rejects must not keep the serial's state from the register.
    if (!serial.empty()) {
        long changed = 0;
        Odbc::Outcome updated =
            Odbc::Execute(connection, "UPDATE kmz700_serials SET state = ?, updated_at = " + TimeMark +
                                              " WHERE serial = ? AND run_id = ?",
                          {state, entry[4], serial, runId}, nullptr, &changed);
        if (updated.Ok && changed == 0) {
            Odbc::Rows rows;
            updated = Odbc::Execute(connection, HolderQuery, {serial}, &rows);
            if (updated.Ok)
                result.Conflict = rows.empty() ? "the register has no reservation of it" : HolderText(Holder(rows[0]));
        }
        if (updated.Ok) updated = Odbc::Commit(connection);
        if (!updated.Ok) return failed(updated);
    }
    std::string sql = "INSERT INTO kmz700_runs (run_id, bench, conflict";
    std::string marks = "?, ?, ?";
    Fields values = {runId, Fit(bench, NameColumn), Fit(result.Conflict, RunColumn)};
    for (const auto& column : RunsTable().Columns) {
        if (column.Name == "run_id" || column.Name == "bench" || column.Name == "conflict") continue;
        sql += ", " + column.Name;
        marks += IsTime(column) ? ", " + TimeMark : std::string(", ?");
        const std::string& value = entry[OutcomeHead + column.Field];
        values.push_back(IsTime(column) ? value : Fit(value, column.Size));
    }
    sql += ") VALUES (" + marks + ")";
    Odbc::Outcome inserted = Odbc::Execute(connection, sql, values);
    if (!inserted.Ok && inserted.State == "23505") {
        Odbc::Rollback(connection);
        result.InAlready = true;
        return result;
    }
    if (inserted.Ok) inserted = Odbc::Commit(connection);
    if (!inserted.Ok) return failed(inserted);
    return result;
}
