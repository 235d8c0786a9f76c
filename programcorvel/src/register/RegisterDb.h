#pragma once
// The register's statements on one connection, apart from the worker that normally runs
// them, so tests and the benchmark can drive many connections at once.
#include "register/Odbc.h"
#include "register/Register.h"

#include <string>

struct Reservation {
    std::string RunId, Serial, Guid, Name, Model, Bench, Time;
};

struct RegisterDbAnswer {
    Odbc::Outcome Db;  // not Ok: the answer is not known
    RegisterAnswer Answer;
};

// Creates the register's tables where they are missing (another bench may make them at the
// same time).
Odbc::Outcome EnsureRegisterSchema(Odbc::Connection& connection);

// One transaction: the serial becomes this run's unless another loudspeaker holds it.
RegisterDbAnswer ReserveInRegister(Odbc::Connection& connection, const Reservation& reservation);

// Who holds the serial, other than this loudspeaker.
RegisterDbAnswer QueryRegister(Odbc::Connection& connection, const std::string& serial, const std::string& guid);
