/*
 * Recognises a request for help and builds its text, with program names chosen at compile time for
 * Windows or for other platforms. The entry point asks before it claims the window, so help also
 * works while the tool is running.
 */
#include "shell/WindowHelp.h"

#include "shell/App.h"

#include <algorithm>

namespace {

// As the technician starts them: the Debian package's commands, the zip's files.
#ifdef _WIN32
constexpr const char* WindowProgram = "KMZ700PRG.exe";
constexpr const char* CommandLineProgram = "KMZ700PRG-cli.exe";
#else
constexpr const char* WindowProgram = "kmz700prg";
constexpr const char* CommandLineProgram = "kmz700prg-cli";
#endif

}  // namespace

bool AsksForHelp(const std::vector<std::string>& arguments) {
    // Compares whole arguments at any position: "x --help" counts, "-h" and "--help=x" do not.
    return std::find(arguments.begin(), arguments.end(), "--help") != arguments.end();
}

std::string WindowHelpText() {
    const std::string window = WindowProgram, commandLine = CommandLineProgram;
    return ApplicationTitle() + "\n\n" +
           "Usage: " + window + " [--help]\n\n" +
           window + " opens the tool's window; it needs no arguments.\n" +
           "For scripts and test stations use the command line, " + commandLine + ":\n" +
           "  " + commandLine + " --help   lists its jobs and exit codes: list, read and program a\n" +
           "  loudspeaker, program-all for a rack or a station, label to print a label again,\n" +
           "  set-password, dashboard and report for the line.\n";
}
