#pragma once
// How a run ends, as a number: the exit codes a test station's script acts on, shared by the
// command line, a rack and the Rack view.
#include "programming/Programming.h"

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

// Short stable name of a code, as the JSON "outcome" member carries it.
const char* ExitCodeName(ExitCode code);

// The code a programming run that was started ends with.
ExitCode ExitCodeForRun(const ProgrammingRun& run);
