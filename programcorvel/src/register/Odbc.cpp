/*
 * Runs parameterised SQL through ODBC and returns rows as UTF-8 text and failures as an Outcome
 * with its SQLSTATE. Connect comes first and turns autocommit off, so what Execute does stays in a
 * transaction until Commit or Rollback, and Disconnect drops what was not committed. Text becomes
 * UTF-16 on the way to the driver and UTF-8 again on the way back. Execute publishes its statement
 * handle in the connection's Running, through which Cancel can stop it from another thread.
 */
#include "register/Odbc.h"

#include "shared/Text.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cstdint>

namespace Odbc {

namespace {

static_assert(sizeof(SQLWCHAR) == 2, "ODBC's wide characters are UTF-16 units");

// UTF-8 to UTF-16, never failing: a byte that can't lead, or a sequence cut off by the end of the
// text, costs one byte and gives U+FFFD; a sequence with a bad continuation byte is skipped at its
// full length for one U+FFFD.
std::u16string Wide(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char lead = byte(i);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        char32_t point = 0xFFFD;
        if (length == 1) {
            point = lead;
        } else if (length > 1 && i + length <= text.size()) {
            // The shift leaves the lead byte's payload bits. For C3 A9 the mask is 0x1F, so 3 is
            // kept, and (3 << 6) | 0x29 gives U+00E9.
            point = lead & (0x7F >> length);
            for (std::size_t k = 1; k < length && point != 0xFFFD; ++k)
                point = (byte(i + k) & 0xC0) == 0x80 ? (point << 6) | (byte(i + k) & 0x3F) : 0xFFFD;
        } else {
            length = 1;
        }
        i += length;
        // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into D83D
        // and DE00.
        if (point >= 0x10000 && point <= 0x10FFFF) {
            point -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (point >> 10));
            out += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
        } else {
            out += static_cast<char16_t>(point > 0xFFFF ? 0xFFFD : point);
        }
    }
    return out;
}

std::string Narrow(const SQLWCHAR* text, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        char32_t point = text[i];
        // A high surrogate counts only with a low one right behind it, which is then consumed too;
        // an unpaired one becomes U+FFFD.
        if (point >= 0xD800 && point < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            point = 0x10000 + ((point - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (point >= 0xD800 && point < 0xE000)
            point = 0xFFFD;
        AppendCodePoint(out, static_cast<unsigned>(point));
    }
    return out;
}

// The cast relies on both types being 16 bits wide, as asserted above. The pointer lasts only
// while the string is neither changed nor moved.
SQLWCHAR* Units(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(&text[0]); }

// Reads the handle's first diagnostic record, so it has to run before the handle is freed or used
// for another call. Without a record, the state is the general HY000 and the message is the
// fallback.
Outcome Diagnose(SQLSMALLINT type, SQLHANDLE handle, const char* fallback) {
    Outcome outcome;
    outcome.Ok = false;
    SQLWCHAR state[6] = {};
    SQLWCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (handle && SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, 1, state, &native, message,
                                               static_cast<SQLSMALLINT>(sizeof message / sizeof *message), &length))) {
        outcome.State = Narrow(state, 5);
        // The driver reports the message's full length even when it cut the text, so a longer
        // message is read as the 1023 units that fit before the terminator.
        std::size_t shown = static_cast<std::size_t>(length) < sizeof message / sizeof *message
                                ? static_cast<std::size_t>(length)
                                : sizeof message / sizeof *message - 1;
        outcome.Message = Narrow(message, shown);
        while (!outcome.Message.empty() && (outcome.Message.back() == '\n' || outcome.Message.back() == '\r'))
            outcome.Message.pop_back();
    } else {
        outcome.State = "HY000";
        outcome.Message = fallback;
    }
    return outcome;
}

// ODBC passes integer attributes in a pointer argument; the result is never an address to follow.
SQLPOINTER Number(SQLULEN value) { return reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(value)); }

// A statement handle, known to Cancel while it lives, freed on every way out.
struct Statement {
    SQLHSTMT Handle = SQL_NULL_HSTMT;
    std::shared_ptr<Running> Active;
    // Withdraws the handle under the lock before freeing it, so Cancel can't reach a freed
    // statement. Active must be set before Handle is, as it is used here whenever Handle is not
    // null.
    ~Statement() {
        if (!Handle) return;
        {
            std::lock_guard<std::mutex> lock(Active->Mutex);
            Active->Statement = nullptr;
        }
        SQLFreeHandle(SQL_HANDLE_STMT, Handle);
    }
};

// libpq's keep-alives and TCP user time-out through psqlODBC's pqopt: a dead host or a cut
// link ends a read within about `seconds`, where the query time-out (the server's own
// statement_timeout) can't help. Other drivers ignore the attribute. A braced pqopt of the
// string's own (the register's CA) gets them in front, so its own options still win; an
// unbraced one is left as it is.
std::string WithKeepalives(std::string connectionString, int seconds) {
    // Half the time passes idle, the rest in probes one second apart: 10 seconds give 5 idle, 5
    // probes and a 10000 ms user time-out.
    int idle = seconds > 1 ? seconds / 2 : 1;
    const std::string options = "keepalives=1 keepalives_idle=" + std::to_string(idle) +
                                " keepalives_interval=1 keepalives_count=" +
                                std::to_string(seconds > 2 ? seconds - idle : 2) +
                                " tcp_user_timeout=" + std::to_string(seconds * 1000);
    std::string lower;
    // Lowered one byte for one byte, so a position found in the copy holds in the original.
    for (char c : connectionString) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("pqopt");
    if (at != std::string::npos) {
        auto open = lower.find_first_not_of(" =", at + 5);
        if (open != std::string::npos && connectionString[open] == '{')
            connectionString.insert(open + 1, options + " ");
        return connectionString;
    }
    if (!connectionString.empty() && connectionString.back() != ';') connectionString += ';';
    return connectionString + "pqopt={" + options + "};";
}

// unixODBC's handles of environments and connections share buffers of the whole process: the
// register's worker and a serial pool's connection make and end theirs in turn.
std::mutex& Connecting() {
    static std::mutex connecting;
    return connecting;
}

Outcome EndTransaction(Connection& connection, SQLSMALLINT how) {
    // A state of class 08, so Lost() is true for a connection that was never made as well.
    if (!connection.Handle) return {false, "08003", "not connected"};
    SQLRETURN result = SQLEndTran(SQL_HANDLE_DBC, connection.Handle, how);
    if (!SQL_SUCCEEDED(result)) return Diagnose(SQL_HANDLE_DBC, connection.Handle, "the transaction could not end");
    return {};
}

}  // namespace

bool Outcome::Lost() const {
    return !Ok && (State.rfind("08", 0) == 0 || State == "HYT01" || State == "57P01");
}

// Covers a query time-out and a cancelled statement alike, so a statement stopped through Cancel
// can end up here.
bool Outcome::Late() const { return !Ok && (State == "HYT00" || State == "HY008" || State == "57014"); }

bool Outcome::Passing() const {
    return Lost() || Late() || (!Ok && (State.rfind("40", 0) == 0 || State.rfind("53", 0) == 0 || State == "55P03"));
}

Outcome Connect(Connection& connection, const std::string& connectionString, int timeoutSeconds) {
    // Must come before the lock: Disconnect takes the same mutex, which is not recursive.
    Disconnect(connection);
    std::lock_guard<std::mutex> turn(Connecting());
    connection.TimeoutSeconds = timeoutSeconds;
    SQLHENV environment = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)))
        return {false, "HY001", "no ODBC environment (is an ODBC driver manager installed?)"};
    // The version has to be set before a connection handle can be allocated from the environment.
    SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, Number(SQL_OV_ODBC3), 0);
    SQLHDBC handle = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment, &handle))) {
        Outcome failed = Diagnose(SQL_HANDLE_ENV, environment, "no ODBC connection handle");
        SQLFreeHandle(SQL_HANDLE_ENV, environment);
        return failed;
    }
    SQLSetConnectAttrW(handle, SQL_ATTR_LOGIN_TIMEOUT, Number(static_cast<SQLULEN>(timeoutSeconds)), 0);
    SQLSetConnectAttrW(handle, SQL_ATTR_CONNECTION_TIMEOUT, Number(static_cast<SQLULEN>(timeoutSeconds)), 0);
    std::u16string text = Wide(WithKeepalives(connectionString, timeoutSeconds));
    SQLRETURN result = SQLDriverConnectW(handle, nullptr, Units(text), static_cast<SQLSMALLINT>(text.size()), nullptr,
                                         0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(result)) {
        // The diagnostics live in the handle, so they are read before it is freed.
        Outcome failed = Diagnose(SQL_HANDLE_DBC, handle, "the connection failed");
        SQLFreeHandle(SQL_HANDLE_DBC, handle);
        SQLFreeHandle(SQL_HANDLE_ENV, environment);
        return failed;
    }
    SQLSetConnectAttrW(handle, SQL_ATTR_AUTOCOMMIT, Number(SQL_AUTOCOMMIT_OFF), 0);
    // Stored only after success, so a non-null Handle means that a login went through.
    connection.Environment = environment;
    connection.Handle = handle;
    return {};
}

void Disconnect(Connection& connection) {
    if (connection.Handle) {
        // ODBC refuses to disconnect while a transaction is open, hence the rollback first.
        SQLEndTran(SQL_HANDLE_DBC, connection.Handle, SQL_ROLLBACK);
        SQLDisconnect(connection.Handle);
    }
    std::lock_guard<std::mutex> turn(Connecting());  // not across the calls above, which may wait on the server
    // The connection goes before the environment it was allocated from.
    if (connection.Handle) SQLFreeHandle(SQL_HANDLE_DBC, connection.Handle);
    if (connection.Environment) SQLFreeHandle(SQL_HANDLE_ENV, connection.Environment);
    connection.Handle = nullptr;
    connection.Environment = nullptr;
}

// Runs one statement with the parameters bound as text to its markers in order. It neither commits
// nor rolls back, on failure either; that is left to the caller. `rows` is cleared only once the
// statement has run, and keeps the rows read so far if a later fetch fails.
Outcome Execute(Connection& connection, const std::string& sql, const std::vector<std::string>& parameters,
                Rows* rows, long* affected) {
    if (!connection.Handle) return {false, "08003", "not connected"};
    Statement statement;
    statement.Active = connection.Active;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection.Handle, &statement.Handle)))
        return Diagnose(SQL_HANDLE_DBC, connection.Handle, "no statement handle");
    {
        std::lock_guard<std::mutex> lock(connection.Active->Mutex);
        connection.Active->Statement = statement.Handle;
    }
    SQLSetStmtAttrW(statement.Handle, SQL_ATTR_QUERY_TIMEOUT, Number(static_cast<SQLULEN>(connection.TimeoutSeconds)),
                    0);
    // The bound buffers stay where they are until the statement has run.
    std::vector<std::u16string> values;
    // Without this, growth would move the strings, and short ones keep their text inside the
    // object, so pointers already bound would dangle.
    values.reserve(parameters.size());
    std::vector<SQLLEN> lengths(parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        values.push_back(Wide(parameters[i]));
        lengths[i] = static_cast<SQLLEN>(values[i].size() * sizeof(SQLWCHAR));
        // Size counts characters and lengths[i] bytes: \"abc\" has 3 and 6. Empty text is declared
        // with size 1 but still sent with length 0.
        SQLULEN size = values[i].empty() ? 1 : values[i].size();
        SQLRETURN bound = SQLBindParameter(statement.Handle, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                           SQL_C_WCHAR, SQL_WVARCHAR, size, 0, Units(values[i]), lengths[i], &lengths[i]);
        if (!SQL_SUCCEEDED(bound)) return Diagnose(SQL_HANDLE_STMT, statement.Handle, "a parameter could not be bound");
    }
    std::u16string text = Wide(sql);
    SQLRETURN result = SQLExecDirectW(statement.Handle, Units(text), static_cast<SQLINTEGER>(text.size()));
    // SQL_NO_DATA is an update or delete that matched no row, not a failure.
    if (!SQL_SUCCEEDED(result) && result != SQL_NO_DATA)
        return Diagnose(SQL_HANDLE_STMT, statement.Handle, "the statement failed");
    if (affected) {
        SQLLEN count = 0;
        SQLRowCount(statement.Handle, &count);
        *affected = static_cast<long>(count);
    }
    if (!rows) return {};
    rows->clear();
    SQLSMALLINT columns = 0;
    SQLNumResultCols(statement.Handle, &columns);
    while (true) {
        result = SQLFetch(statement.Handle);
        if (result == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(result)) return Diagnose(SQL_HANDLE_STMT, statement.Handle, "a row could not be read");
        std::vector<std::string> row;
        for (SQLUSMALLINT column = 1; column <= columns; ++column) {
            std::u16string value;
            SQLWCHAR chunk[512];
            while (true) {
                SQLLEN length = 0;
                result = SQLGetData(statement.Handle, column, SQL_C_WCHAR, chunk, sizeof chunk, &length);
                // A NULL leaves the value empty, so callers can't tell it from an empty string.
                if (result == SQL_NO_DATA || length == SQL_NULL_DATA) break;
                if (!SQL_SUCCEEDED(result)) return Diagnose(SQL_HANDLE_STMT, statement.Handle, "a value could not be read");
                // `length` is what remained before this call, in bytes, without the terminator. A
                // value of 1200 units reports 2400 and yields 511, then 511 again, then 178 from
                // the last 356 bytes.
                std::size_t units = length == SQL_NO_TOTAL || static_cast<std::size_t>(length) >= sizeof chunk
                                        ? sizeof chunk / sizeof *chunk - 1
                                        : static_cast<std::size_t>(length) / sizeof(SQLWCHAR);
                value.append(reinterpret_cast<const char16_t*>(chunk), units);
                if (result == SQL_SUCCESS) break;  // else truncated: the rest follows
            }
            // Converted only once whole, since a surrogate pair may be split between two chunks.
            row.push_back(Narrow(reinterpret_cast<const SQLWCHAR*>(value.data()), value.size()));
        }
        rows->push_back(std::move(row));
    }
    return {};
}

// Holds the lock during SQLCancel, so the statement can't be freed meanwhile. With none running it
// does nothing, and the next statement is not affected.
void Cancel(Running& running) {
    std::lock_guard<std::mutex> lock(running.Mutex);
    if (running.Statement) SQLCancel(static_cast<SQLHSTMT>(running.Statement));
}

Outcome Commit(Connection& connection) { return EndTransaction(connection, SQL_COMMIT); }
Outcome Rollback(Connection& connection) { return EndTransaction(connection, SQL_ROLLBACK); }

}  // namespace Odbc
