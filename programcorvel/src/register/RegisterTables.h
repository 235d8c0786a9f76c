#pragma once
// The register's two tables as this tool writes them (serials, and every run's row): their
// columns, the statements that make them, and what the server has of them. CREATE TABLE, the
// migration, the column check and the runs' INSERT all follow these.
#include "register/Odbc.h"
#include "register/RegisterDb.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace RegisterTables {

struct Column {
    std::string Name;
    std::size_t Size;  // 0: a time
    bool Required;
    std::size_t Field;  // runs table: its place in the record's row
    int Since = 0;      // the schema version whose migration adds it; 0: added on its own
};

inline bool IsTime(const Column& column) { return column.Size == 0; }

struct Table {
    const char* Name;
    const char* Key;
    std::vector<Column> Columns;
};

constexpr const char* TimeType = "TIMESTAMP WITH TIME ZONE";

// The serials table, then the runs table.
const std::vector<Table>& Tables();
const Table& RunsTable();

std::string Definition(const Column& column);
std::string CreateStatement(const Table& table);
std::string AddColumnStatement(const Table& table, const Column& column);

struct ServerColumn {
    std::string Length;  // empty for a column without one
    std::string Type;    // the standard's data_type: "character varying", "timestamp with time zone", ...
};

// The table's columns on the server; empty when the server has no standard catalogue views or
// the table is not there.
std::map<std::string, ServerColumn> ColumnsOnServer(Odbc::Connection& connection, const Table& table);

// A table made by an earlier tool lacks the columns that came later (the user, the label).
// Those that may be empty are added where the account may alter the table; the rows in it keep.
// Only a lost connection counts: a column that could not be added is named by the column check.
// A column of a schema version newer than the register's comes with its migration instead.
Odbc::Outcome AddLaterColumns(Odbc::Connection& connection, const Table& table, int version);

}  // namespace RegisterTables
