#pragma once
// The register's serial pools: the kmz700_pools table (name, pattern, next_number,
// last_number), one row per pool, and the one transaction that leases a block of it.
#include "register/Odbc.h"

#include <cstdint>
#include <string>

// Creates the pools table where it is missing (another bench may make it at the same time).
// Only a lost connection or a late answer fails: a table the account may not make is logged
// with the statement that makes it, and a pool's first statement names the fault.
Odbc::Outcome EnsurePoolsTable(Odbc::Connection& connection);

struct RegisterPool {
    std::string Pattern;
    std::uint64_t Next = 0, Last = 0;  // Next > Last: used up
};

// The pool's row, made from the settings' pattern and numbers when the register has none
// (a bench making it at the same moment wins, and its row is read). `pool` is what the
// register keeps.
Odbc::Outcome EnsurePoolInRegister(Odbc::Connection& connection, const std::string& name, const std::string& pattern,
                                   std::uint64_t first, std::uint64_t last, RegisterPool& pool);

// Leases up to `count` numbers in one transaction: [from, to) become this bench's, and the
// register's next number moves past them. The row is locked while it moves, so benches
// leasing at once each get numbers of their own. from == to: the pool is used up. `pool`
// is the row after the lease.
Odbc::Outcome LeaseFromRegister(Odbc::Connection& connection, const std::string& name, std::uint64_t count,
                                std::uint64_t& from, std::uint64_t& to, RegisterPool& pool);

// The pool's row as it is; Ok with `found` false when there is none.
Odbc::Outcome ReadRegisterPool(Odbc::Connection& connection, const std::string& name, RegisterPool& pool, bool& found);
