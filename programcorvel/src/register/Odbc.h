#pragma once
// The one place the tool speaks ODBC: a connection, statements with text parameters, rows as
// text, and the SQLSTATE of a failure. Wide-character API on both platforms (the system's
// odbc32 on Windows, unixODBC on Linux), so any text reaches the server as it was typed.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Odbc {

struct Outcome {
    bool Ok = true;
    std::string State;    // SQLSTATE of the first diagnostic ("23505", "08001", ...)
    std::string Message;  // the driver's text
    // Class 08 (connection), HYT01 (connection time-out), 57P01 (server shut down): the
    // connection can't be used any more.
    bool Lost() const;
    // The statement ran out of time or was cancelled (HYT00, HY008, 57014); the connection stays.
    bool Late() const;
    // Worth trying again as it is: Lost, Late, or the server's passing conditions (class 40
    // rollbacks, class 53 resources, 55P03 lock not available).
    bool Passing() const;
};

// The statement a connection is running, for a cancel from another thread.
struct Running {
    std::mutex Mutex;
    void* Statement = nullptr;
};

// Environment and connection handles; empty when not connected.
struct Connection {
    void* Environment = nullptr;
    void* Handle = nullptr;
    int TimeoutSeconds = 2;  // every statement's query time-out; may be changed between statements
    std::shared_ptr<Running> Active = std::make_shared<Running>();
};

using Rows = std::vector<std::vector<std::string>>;  // NULL comes as empty text

// Connects with login, connection and query time-outs of `timeoutSeconds`; transactions are
// explicit (autocommit off). For psqlODBC the connection string gains TCP keep-alives and a
// TCP user time-out, so a read on a connection whose host died ends within a few seconds.
// A failed attempt leaves `connection` empty.
Outcome Connect(Connection& connection, const std::string& connectionString, int timeoutSeconds);
void Disconnect(Connection& connection);

// One statement with `?` parameters bound as text. `rows` receives a result set; `affected`
// the row count of an INSERT, UPDATE or DELETE.
Outcome Execute(Connection& connection, const std::string& sql, const std::vector<std::string>& parameters,
                Rows* rows = nullptr, long* affected = nullptr);

// Cancels the statement running on the connection (SQLCancel), from any thread; nothing when
// none runs. May itself wait on a silent server, so callers that must not wait run it apart.
void Cancel(Running& running);

Outcome Commit(Connection& connection);
Outcome Rollback(Connection& connection);

}  // namespace Odbc
