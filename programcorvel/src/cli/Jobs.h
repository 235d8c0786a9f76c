#pragma once
// The command line's jobs over the window's own functions: the listing, the read and the
// programming run with its write-ahead entry and record row. GUI-free; one thread.
#include "cli/CommandLine.h"
#include "cli/Report.h"

// Runs list, read or program once; the diagnostic log, the message log (echoed to standard
// error) and the instance guard are set up by the caller.
JobReport RunJob(const CommandLineRequest& request);
