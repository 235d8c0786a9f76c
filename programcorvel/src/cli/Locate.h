#pragma once
// Finding the loudspeaker a command-line job names, by broadcast discovery or by asking one
// address, and connecting to it as the window does. GUI-free; one thread.
#include "cli/CommandLine.h"
#include "cli/Report.h"

#include <functional>
#include <string>
#include <vector>

// Every loudspeaker discovery has listed so far.
std::vector<Speaker> ListedSpeakers();

// Discovery cycles on every adapter for about `milliseconds`, or until `enough` says so.
void Discover(int milliseconds, const std::function<bool()>& enough);

// Finds the loudspeaker the request names; false with the report filled when it can't.
bool Locate(const CommandLineRequest& request, Speaker& speaker, JobReport& report);

// Connects as a tick in the Discovered Devices pane does; false with the report filled when
// the link could not be opened or the identity not read.
bool Connect(const Speaker& speaker, JobReport& report);

// The message log's newest line, or nothing.
std::string LastMessageLogLine();
