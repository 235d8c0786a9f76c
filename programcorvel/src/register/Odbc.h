#pragma once
// The one place the tool speaks ODBC: a connection, statements with text parameters, rows as
// text, and the SQLSTATE of a failure. Wide-character API on both platforms (the system's
// odbc32 on Windows, unixODBC on Linux), so any text reaches the server as it was typed.
#include <string>
#include <vector>

namespace Odbc {

struct Outcome {
    bool Ok = true;
    std::string State;    // SQLSTATE of the first diagnostic ("23505", "08001", ...)
    std::string Message;  // the driver's text
    // Class 08 (connection), HYT00/HYT01 (time-outs): the connection can't be used any more.
    bool Lost() const;
};

// Environment and connection handles; empty when not connected.
struct Connection {
    void* Environment = nullptr;
    void* Handle = nullptr;
    int TimeoutSeconds = 2;
};

using Rows = std::vector<std::vector<std::string>>;  // NULL comes as empty text

// Connects with login, connection and query time-outs of `timeoutSeconds`; transactions are
// explicit (autocommit off). A failed attempt leaves `connection` empty.
Outcome Connect(Connection& connection, const std::string& connectionString, int timeoutSeconds);
void Disconnect(Connection& connection);

// One statement with `?` parameters bound as text. `rows` receives a result set; `affected`
// the row count of an INSERT, UPDATE or DELETE.
Outcome Execute(Connection& connection, const std::string& sql, const std::vector<std::string>& parameters,
                Rows* rows = nullptr, long* affected = nullptr);

Outcome Commit(Connection& connection);
Outcome Rollback(Connection& connection);

}  // namespace Odbc
