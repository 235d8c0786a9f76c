#pragma once
// A console program's arguments and output in UTF-8 on every system, so text typed in any
// language means the same on the command line as in the window.
#include <string>
#include <vector>

namespace Platform {

// The arguments after the program's name, in UTF-8. Windows: read as UTF-16 from the
// process's command line, not through the ANSI code page argv was made with.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Makes a console show the UTF-8 the program writes (Windows: the console's output code page,
// given back at exit). Output to a pipe or file is UTF-8 bytes as written.
void UseUtf8Console();

// From now on SIGINT and SIGTERM (Windows: Ctrl-C, Ctrl-Break and the console's closing) only
// set StopRequested, so a station can end its runs under way first.
void CatchStopRequests();
bool StopRequested();

}  // namespace Platform
