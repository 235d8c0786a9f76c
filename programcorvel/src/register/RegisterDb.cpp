#include "register/RegisterDb.h"

#include "messagelog/DiagnosticLog.h"
#include "record/ProductionRecord.h"

#include <map>
#include <utility>

namespace {

using Fields = std::vector<std::string>;

bool IntegrityViolation(const Odbc::Outcome& outcome) { return !outcome.Ok && outcome.State.rfind("23", 0) == 0; }

struct Column {
    std::string Name;
    std::size_t Size;
    bool Required;
    std::size_t Field;  // runs table: its place in the record's row
};

struct Table {
    const char* Name;
    const char* Key;
    std::vector<Column> Columns;
};

// The two tables as the tool writes them; CREATE TABLE and the column check both follow this.
const std::vector<Table>& Tables() {
    static const std::vector<Table> tables = [] {
        Table serials{"kmz700_serials", "serial", {}};
        for (const auto& [name, size] : std::vector<std::pair<const char*, std::size_t>>{
                 {"serial", ShortColumn}, {"guid", NameColumn}, {"name", NameColumn}, {"model", ShortColumn},
                 {"bench", NameColumn}, {"state", 16}, {"run_id", ShortColumn}, {"reserved_at", ShortColumn},
                 {"updated_at", ShortColumn}})
            serials.Columns.push_back({name, size, true, 0});
        // The record's columns; the run id is the table's key already. TIME and USER are keywords.
        Table runs{"kmz700_runs", "run_id", {{"run_id", ShortColumn, true, 0}, {"bench", NameColumn, true, 0},
                                             {"conflict", RunColumn, false, 0}}};
        const auto& names = RecordColumnNames();
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::string name = names[i];
            for (char& c : name)
                if (c == ' ') c = '_';
            if (name == "run_id") continue;
            if (name == "user")
                runs.Columns.push_back({"user_name", NameColumn, false, i});
            else if (name == "slot")
                runs.Columns.push_back({"slot", ShortColumn, false, i});
            else
                runs.Columns.push_back({name == "time" ? "run_time" : name, RunColumn, false, i});
        }
        return std::vector<Table>{serials, runs};
    }();
    return tables;
}

const Table& RunsTable() { return Tables()[1]; }

std::string Definition(const Column& column) {
    return column.Name + " VARCHAR(" + std::to_string(column.Size) + ")" + (column.Required ? " NOT NULL" : "");
}

std::string CreateStatement(const Table& table) {
    std::string sql = std::string("CREATE TABLE ") + table.Name + " (";
    for (const auto& column : table.Columns)
        sql += Definition(column) + (column.Name == table.Key ? " PRIMARY KEY" : "") + ", ";
    sql.resize(sql.size() - 2);
    return sql + ")";
}

// The table's columns on the server with their lengths (empty for one without); empty when the
// server has no standard catalogue views or the table is not there.
std::map<std::string, std::string> ColumnsOnServer(Odbc::Connection& connection, const Table& table) {
    Odbc::Rows rows;
    Odbc::Outcome read = Odbc::Execute(connection,
                                       "SELECT column_name, character_maximum_length FROM "
                                       "information_schema.columns WHERE table_name = ? AND table_schema = current_schema",
                                       {table.Name}, &rows);
    Odbc::Rollback(connection);
    std::map<std::string, std::string> present;
    if (read.Ok)
        for (const auto& row : rows) present[row[0]] = row[1];
    return present;
}

std::string AddColumnStatement(const Table& table, const Column& column) {
    return std::string("ALTER TABLE ") + table.Name + " ADD COLUMN " + Definition(column);
}

// A table made by an earlier tool lacks the columns that came later (the user). Those that may
// be empty are added where the account may alter the table; the rows in it keep. Only a lost
// connection counts: a column that could not be added is named by the column check.
Odbc::Outcome AddLaterColumns(Odbc::Connection& connection, const Table& table) {
    auto present = ColumnsOnServer(connection, table);
    if (present.empty()) return {};
    for (const auto& column : table.Columns) {
        if (column.Required || present.count(column.Name)) continue;
        const std::string alter = AddColumnStatement(table, column);
        Odbc::Outcome added = Odbc::Execute(connection, alter, {});
        if (added.Ok) added = Odbc::Commit(connection);
        if (added.Ok) {
            LOG_INFO("Serial register: column {} added to table {}", column.Name, table.Name);
            continue;
        }
        Odbc::Rollback(connection);
        if (added.Lost()) return added;
        if (added.State == "42701") continue;  // another bench added it meanwhile
        LOG_ERROR("Serial register: column {} could not be added to table {} ({}: {})", column.Name, table.Name,
                  added.State, added.Message);
    }
    return {};
}

RegisterHolder Holder(const Fields& row) { return {row[0], row[1], row[2], row[3], row[4]}; }

bool Holds(const std::string& state) { return state != SerialFailed; }

const char* const HolderQuery =
    "SELECT guid, name, bench, state, updated_at, run_id FROM kmz700_serials WHERE serial = ?";

}  // namespace

std::string Fit(const std::string& text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == limit) return text.substr(0, i);
    return text;
}

Odbc::Outcome EnsureRegisterSchema(Odbc::Connection& connection) {
    for (const auto& table : Tables()) {
        const std::string create = CreateStatement(table);
        std::string probe = std::string("SELECT 1 FROM ") + table.Name + " WHERE 1 = 0";
        Odbc::Outcome found = Odbc::Execute(connection, probe, {});
        Odbc::Rollback(connection);
        if (found.Ok) {
            Odbc::Outcome added = AddLaterColumns(connection, table);
            if (!added.Ok) return added;
            continue;
        }
        if (found.Lost() || found.Late()) return found;
        Odbc::Outcome made = Odbc::Execute(connection, create, {});
        if (made.Ok) made = Odbc::Commit(connection);
        if (made.Ok) {
            LOG_INFO("Serial register: table {} created", table.Name);
            continue;
        }
        Odbc::Rollback(connection);
        // Another bench may have made it meanwhile.
        found = Odbc::Execute(connection, probe, {});
        Odbc::Rollback(connection);
        if (!found.Ok) {
            LOG_ERROR("Serial register: table {} could not be made ({}: {}); have it made with: {}", table.Name,
                      made.State, made.Message, create);
            return made;
        }
    }
    return {};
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
            if (!at->second.empty() && std::stoul(at->second) < column.Size)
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
                                      "run_id = ?, reserved_at = ?, updated_at = ? WHERE serial = ? AND run_id = ?",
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
                                      "reserved_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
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
            Odbc::Execute(connection, "UPDATE kmz700_serials SET state = ?, updated_at = ? WHERE serial = ? AND run_id = ?",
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
        marks += ", ?";
        values.push_back(Fit(entry[OutcomeHead + column.Field], column.Size));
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
