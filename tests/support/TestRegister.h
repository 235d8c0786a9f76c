#pragma once
// The register's own test server, started by scripts/test; without it the tests that need it
// are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The connection string of the test server; empty when there is none.
inline std::string TestRegister() {
    const char* connection = std::getenv("CORVEL_TEST_REGISTER");
    return connection ? connection : "";
}

#define NEEDS_REGISTER()                                                                                    \
    if (TestRegister().empty())                                                                             \
    GTEST_SKIP() << "no test register: CORVEL_TEST_REGISTER is not set (scripts/test starts a PostgreSQL " \
                    "server for it)"
