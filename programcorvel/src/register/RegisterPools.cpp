/*
 * Keeps serial number pools as rows of a shared table and hands out blocks of them. The table is
 * ensured first, then the pool's row, and leases then move that row's next number forward. Each
 * function ends its own transaction by commit or rollback, so the connection should carry no other
 * uncommitted work when one is called. The row read back is the authority: the caller's pattern
 * and numbers count just when the row is first inserted.
 */
#include "register/RegisterPools.h"

#include "messagelog/DiagnosticLog.h"

#include <charconv>

namespace {

const char* const CreatePools =
    "CREATE TABLE kmz700_pools (name VARCHAR(64) PRIMARY KEY, pattern VARCHAR(64) NOT NULL, "
    "next_number BIGINT NOT NULL, last_number BIGINT NOT NULL)";

// RowOf reads the columns by position in this order, and the lease adds its row lock to the end of
// this text.
const char* const SelectPool =
    "SELECT pattern, next_number, last_number FROM kmz700_pools WHERE name = ?";

// The whole text must be digits: an empty text, a sign, a trailing blank or a number too large for
// 64 bits fails.
bool Number(const std::string& text, std::uint64_t& number) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

Odbc::Outcome RowOf(const Odbc::Rows& rows, RegisterPool& pool) {
    if (!Number(rows[0][1], pool.Next) || !Number(rows[0][2], pool.Last))
        return {false, "22003", "the pool's row holds no numbers it can use (next " + rows[0][1] + ", last " +
                                    rows[0][2] + ")"};
    pool.Pattern = rows[0][0];
    return {};
}

}  // namespace

Odbc::Outcome EnsurePoolsTable(Odbc::Connection& connection) {
    // Returns no rows but still fails when the table can't be read, which is taken as a missing
    // table unless the connection was lost or the answer late.
    const char* const probe = "SELECT 1 FROM kmz700_pools WHERE 1 = 0";
    Odbc::Outcome found = Odbc::Execute(connection, probe, {});
    Odbc::Rollback(connection);
    if (found.Ok || found.Lost() || found.Late()) return found;
    Odbc::Outcome made = Odbc::Execute(connection, CreatePools, {});
    if (made.Ok) made = Odbc::Commit(connection);
    if (made.Ok) {
        LOG_INFO("Serial register: table kmz700_pools created");
        return made;
    }
    Odbc::Rollback(connection);
    // Another bench may have made it meanwhile.
    found = Odbc::Execute(connection, probe, {});
    Odbc::Rollback(connection);
    if (found.Ok) return found;
    LOG_ERROR("Serial register: table kmz700_pools could not be made ({}: {}); have it made with: {}", made.State,
              made.Message, CreatePools);
    // Other failures count as Ok here, so the caller goes on without the table.
    return made.Lost() || made.Late() ? made : Odbc::Outcome{};
}

Odbc::Outcome ReadRegisterPool(Odbc::Connection& connection, const std::string& name, RegisterPool& pool, bool& found) {
    Odbc::Rows rows;
    Odbc::Outcome read = Odbc::Execute(connection, SelectPool, {name}, &rows);
    Odbc::Rollback(connection);
    found = read.Ok && !rows.empty();
    if (!found) return read;
    return RowOf(rows, pool);
}

Odbc::Outcome EnsurePoolInRegister(Odbc::Connection& connection, const std::string& name, const std::string& pattern,
                                   std::uint64_t first, std::uint64_t last, RegisterPool& pool) {
    bool found = false;
    Odbc::Outcome read = ReadRegisterPool(connection, name, pool, found);
    // A row whose numbers can't be used comes back as found but not Ok, so it is reported and no
    // insert is tried.
    if (!read.Ok || found) return read;
    // Parameters go as text; the casts make them numbers for any server.
    Odbc::Outcome made = Odbc::Execute(
        connection,
        "INSERT INTO kmz700_pools (name, pattern, next_number, last_number) VALUES (?, ?, CAST(? AS BIGINT), "
        "CAST(? AS BIGINT))",
        {name, pattern, std::to_string(first), std::to_string(last)});
    if (made.Ok) made = Odbc::Commit(connection);
    if (made.Ok) {
        LOG_INFO("Serial register: pool {} made ({}, {} to {})", name, pattern, first, last);
    } else {
        Odbc::Rollback(connection);
        // SQLSTATE class 23 is a constraint violation, here the primary key on name when the row
        // exists already. The read below then fetches that row.
        if (made.State.rfind("23", 0) != 0) return made;  // else another bench made it first
    }
    read = ReadRegisterPool(connection, name, pool, found);
    if (read.Ok && !found) return {false, "02000", "the pool's row could not be made"};
    return read;
}

Odbc::Outcome LeaseFromRegister(Odbc::Connection& connection, const std::string& name, std::uint64_t count,
                                std::uint64_t& from, std::uint64_t& to, RegisterPool& pool) {
    from = to = 0;
    Odbc::Rows rows;
    Odbc::Outcome outcome = Odbc::Execute(connection, std::string(SelectPool) + " FOR UPDATE", {name}, &rows);
    if (outcome.Ok && rows.empty()) outcome = {false, "02000", "the register has no pool of that name"};
    if (outcome.Ok) outcome = RowOf(rows, pool);
    if (!outcome.Ok) {
        Odbc::Rollback(connection);
        return outcome;
    }
    from = to = pool.Next;
    // Ends the transaction and so frees the locked row; from and to both stay at the next number,
    // with an Ok outcome.
    if (pool.Next > pool.Last) return Odbc::Rollback(connection);
    // Last is itself a usable number, while to is one past the block. With Next 95 and Last 100,
    // six are left: a count of 10 gives to = 101, a count of 4 gives 99. Comparing what is left
    // with count avoids adding a huge count to Next, which could wrap. A count of 0 gives from ==
    // to, like a used-up pool.
    to = pool.Last - pool.Next + 1 < count ? pool.Last + 1 : pool.Next + count;
    outcome = Odbc::Execute(connection, "UPDATE kmz700_pools SET next_number = CAST(? AS BIGINT) WHERE name = ?",
                            {std::to_string(to), name});
    if (outcome.Ok) outcome = Odbc::Commit(connection);
    if (!outcome.Ok) {
        Odbc::Rollback(connection);
        // Without a confirmed commit the block isn't this bench's, so the range is emptied.
        from = to = 0;
        return outcome;
    }
    pool.Next = to;
    return outcome;
}
