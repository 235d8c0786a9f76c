/*
 * Describes the register's tables once, as data, and derives the SQL and the comparison with the
 * server from that description. Tables builds the column lists, the runs table mostly from the
 * record's own column names; Definition turns a column into SQL for both CREATE TABLE and ALTER
 * TABLE. AddLaterColumns asks ColumnsOnServer what is there and adds the optional columns that
 * lack, each in a transaction of its own.
 */
#include "register/RegisterTables.h"

#include "messagelog/DiagnosticLog.h"
#include "record/ProductionRecord.h"

#include <utility>

namespace RegisterTables {

// The two tables as the tool writes them; CREATE TABLE and the column check both follow this.
const std::vector<Table>& Tables() {
    // Built on the first call and shared from then on, so the references handed out stay valid;
    // the language makes this first build thread-safe.
    static const std::vector<Table> tables = [] {
        Table serials{"kmz700_serials", "serial", {}};
        for (const auto& [name, size] : std::vector<std::pair<const char*, std::size_t>>{
                 {"serial", ShortColumn}, {"guid", NameColumn}, {"name", NameColumn}, {"model", ShortColumn},
                 {"bench", NameColumn}, {"state", 16}, {"run_id", ShortColumn}, {"reserved_at", 0},
                 {"updated_at", 0}})
            serials.Columns.push_back({name, size, true, 0});
        // The record's columns; the run id is the table's key already. TIME and USER are keywords.
        Table runs{"kmz700_runs", "run_id", {{"run_id", ShortColumn, true, 0}, {"bench", NameColumn, true, 0},
                                             {"conflict", RunColumn, false, 0}}};
        const auto& names = RecordColumnNames();
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::string name = names[i];
            for (char& c : name)
                if (c == ' ') c = '_';
            // The index i counts on past the skipped column, so Field stays the place in the
            // record's row and not the place in this table.
            if (name == "run_id") continue;
            if (name == "user")
                runs.Columns.push_back({"user_name", NameColumn, false, i});
            else if (name == "slot")
                runs.Columns.push_back({"slot", ShortColumn, false, i});
            else
                runs.Columns.push_back({name == "time" ? "run_time" : name, name == "time" ? 0 : RunColumn, false, i});
        }
        // The version of the tool that ran it (schema version 3), kept after the record's row.
        runs.Columns.push_back({RunVersionColumn, ShortColumn, false, names.size(), RunVersionSince});
        return std::vector<Table>{serials, runs};
    }();
    return tables;
}

// Relies on the order in which Tables returns the two: serials at 0, runs at 1.
const Table& RunsTable() { return Tables()[1]; }

std::string Definition(const Column& column) {
    // Size alone decides the type: 0 gives the time type, while the required "state" of size 16
    // gives "state VARCHAR(16) NOT NULL".
    return column.Name + (IsTime(column) ? " " + std::string(TimeType) : " VARCHAR(" + std::to_string(column.Size) + ")") +
           (column.Required ? " NOT NULL" : "");
}

std::string CreateStatement(const Table& table) {
    std::string sql = std::string("CREATE TABLE ") + table.Name + " (";
    for (const auto& column : table.Columns)
        sql += Definition(column) + (column.Name == table.Key ? " PRIMARY KEY" : "") + ", ";
    // Drops the ", " after the last column, so the table must have at least one.
    sql.resize(sql.size() - 2);
    return sql + ")";
}

std::map<std::string, ServerColumn> ColumnsOnServer(Odbc::Connection& connection, const Table& table) {
    Odbc::Rows rows;
    Odbc::Outcome read = Odbc::Execute(connection,
                                       "SELECT column_name, character_maximum_length, data_type FROM "
                                       "information_schema.columns WHERE table_name = ? AND table_schema = current_schema",
                                       {table.Name}, &rows);
    // Ends the transaction the question opened. After a failed statement PostgreSQL refuses
    // further ones until this is done.
    Odbc::Rollback(connection);
    std::map<std::string, ServerColumn> present;
    // Rows hold name, length and type in the order of the SELECT. A failed read leaves the map
    // empty, just like a table that isn't there.
    if (read.Ok)
        for (const auto& row : rows) present[row[0]] = {row[1], row[2]};
    return present;
}

std::string AddColumnStatement(const Table& table, const Column& column) {
    return std::string("ALTER TABLE ") + table.Name + " ADD COLUMN " + Definition(column);
}

Odbc::Outcome AddLaterColumns(Odbc::Connection& connection, const Table& table, int version) {
    auto present = ColumnsOnServer(connection, table);
    // Nothing is known of the table, so there is nothing to compare; altering it blindly would try
    // each optional column.
    if (present.empty()) return {};
    for (const auto& column : table.Columns) {
        // A NOT NULL column without a default can't be added to a table that has rows, so required
        // ones are left alone. At version 2 a column with Since 3 is skipped too.
        if (column.Required || column.Since > version || present.count(column.Name)) continue;
        const std::string alter = AddColumnStatement(table, column);
        Odbc::Outcome added = Odbc::Execute(connection, alter, {});
        // Committed column by column, so a later failure doesn't undo the ones already added.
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

}  // namespace RegisterTables
