#pragma once
// The command line of KMZ700PRG-cli: one job per run, chosen by its first word, with the
// exit codes a test station's script acts on. No drawing and no network here.
#include <string>
#include <vector>

// Every code a run ends with; the numbers are part of the tool's interface (README, --help).
enum class ExitCode : int {
    Success = 0,             // list/read done; program: every value asked for written and read back equal
    SetupFailed = 1,         // the tool could not set itself up (sockets)
    Usage = 2,               // wrong option or job
    WindowRunning = 3,       // the window, or another command-line run, is at work
    NotFound = 4,            // the loudspeaker did not answer discovery in time
    ConnectionFailed = 5,    // no connection, or it did not answer the reads of its identity
    NothingToWrite = 6,      // a value asked for is already set (or unknown): nothing was written
    SerialUsed = 7,          // the serial number went into another loudspeaker; nothing was written
    Refused = 8,             // the loudspeaker did not acknowledge a write
    VerificationFailed = 9,  // a value read back differs from the value written, or its read-back told nothing
    CommunicationLost = 10,  // the run stopped: a line could not be sent or was not answered
    RecordFailed = 11,       // the production record could not take the run's entry or row
    RegisterSettings = 12,   // the register's settings file can't be used: nothing was written
    SerialConflict = 13,     // written, but the register gives the serial to another loudspeaker
    RegisterTimeout = 14,    // the register gave no reservation (not in time, or none allowed): nothing was written
    SerialsShort = 15,       // program-all: the serial source can't cover the fresh loudspeakers (or a unit): nothing was written
    LabelFailed = 16,        // label: the label could not be printed (the reason says why)
};

// The worse of two codes by the order a run's failures take: communication lost, then a
// failed verification, then a refused write, then the record; the others by their number.
ExitCode WorseExitCode(ExitCode a, ExitCode b);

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
