#pragma once
// The command line's jobs over the window's own functions: the listing, the read and the
// programming run with its write-ahead entry and record row. GUI-free; one thread.
#include "cli/CommandLine.h"
#include "cli/Report.h"

// Runs list, read or program once; the diagnostic log, the message log (echoed to standard
// error) and the instance guard are set up by the caller.
JobReport RunJob(const CommandLineRequest& request);

// Ends the line's register within a few seconds whatever its server does, its waiting
// entries given a last chance. A program or program-all document gets every conflict found
// meanwhile ("registerConflicts", each with its run's id, guid and serial); one of the job's
// own runs (report.RunIds) ends it SerialConflict by the runs' order of codes, and marks its unit.
void EndSerialRegister(const CommandLineRequest& request, JobReport& report);
