#pragma once
// The command line of KMZ700PRG-cli: one job per run, chosen by its first word, with the
// exit codes a test station's script acts on. No drawing and no network here.
#include "programming/RunOutcome.h"

#include <string>
#include <vector>

enum class Job { None, Help, Version, List, Read, Program, ProgramAll, SetPassword, Dashboard, Report, Label };

struct CommandLineRequest {
    Job Which = Job::None;
    bool Json = false;
    int DiscoveryMs = 2000;  // list: how long; finding one loudspeaker: at most this long
    std::string Guid, Ip;    // program/read: exactly one of them, or both (the IP found, the guid checked)
    std::string Model, Serial;
    bool AllowUsedSerial = false;
    bool Machine = false;  // set-password: for any account of this computer, not only the current user
    std::string Listen = "127.0.0.1:8700";  // dashboard
    long long From = 0, To = 0;             // report: the period, UTC seconds
    std::string By = "bench";               // report: bench, shift or day
    bool Csv = false;                       // report
    // program-all: where its serials come from (exactly one), how many run at once, and whether
    // it keeps discovering until it is stopped.
    std::string SerialsFile, Pool;
    int MaxAtOnce = 16;
    bool Watch = false;
};

struct ParseResult {
    CommandLineRequest Request;
    std::string Error;  // one line; empty when the command line is good
};

// The arguments after the program name.
ParseResult ParseCommandLine(const std::vector<std::string>& arguments);

// "ADDRESS:PORT" with a dotted IPv4 address; false when it is not one.
bool ParseListen(const std::string& text, std::string& address, int& port);

// Whether --json is among the arguments, for a usage error to answer in the form asked for.
bool AsksForJson(const std::vector<std::string>& arguments);

// The --help text, exit codes included.
std::string UsageText();
