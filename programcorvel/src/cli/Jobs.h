#pragma once
// The command line's jobs over the window's own functions: the listing, the read and the
// programming run with its write-ahead entry and record row. GUI-free; one thread.
#include "cli/CommandLine.h"
#include "cli/Report.h"

// Runs list, read or program once; the diagnostic log, the message log (echoed to standard
// error) and the instance guard are set up by the caller.
JobReport RunJob(const CommandLineRequest& request);

// Ends the line's register within a few seconds whatever its server does, its waiting
// entries given a last chance. A program run's document gets the conflicts found meanwhile
// ("registerConflicts"); a success with one ends SerialConflict.
void EndSerialRegister(const CommandLineRequest& request, JobReport& report);
