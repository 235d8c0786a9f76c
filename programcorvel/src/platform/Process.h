#pragma once
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace Platform {

#ifdef _WIN32
constexpr char PathSeparator = '\\';
#else
constexpr char PathSeparator = '/';
#endif

// Full path of the running executable (truncated by the system where it is too long).
std::string ExecutablePath();

// Hands the file to the user's default viewer without waiting for the viewer.
// False, with the opener's error value, when it could not be handed over.
bool OpenWithDefaultViewer(const std::string& path, int& error);

// An opener started earlier that has since ended unsuccessfully.
struct FailedViewer {
    std::string Path;  // the file it was given
    int Error = 0;
};
std::vector<FailedViewer> CollectFailedViewers();

// A program run to its end with RunProgram.
struct ProgramRun {
    bool Started = false;   // false: Refused or Error says why it could not be started
    bool TimedOut = false;  // it was still running at the limit and has been killed
    int ExitCode = -1;      // when it ended by itself; POSIX: 128 + signal for a signal
    int Error = 0;          // errno / GetLastError when it did not start or could not be waited for
    std::string Refused;    // not started, as its arguments would not arrive as they are: why
};

// Runs arguments[0] (looked up in PATH when it holds no separator) with the rest as its
// arguments, passed as they are, never through a shell; no input, its output discarded. Waits
// at most timeoutMs, then kills it.
// Windows starts a batch file (.bat, .cmd) through cmd.exe, which acts on & | < > ^ % ! " and
// line breaks wherever they are: a batch file or cmd.exe itself is refused, not started, when
// any argument holds one of them.
ProgramRun RunProgram(const std::vector<std::string>& arguments, int timeoutMs);

// The computer's name, or empty when the system gives none.
std::string HostName();

// The operating-system account this program runs as, in UTF-8. POSIX: the effective user's
// name, else $USER or $LOGNAME, else the user id as text; Windows: the logged-on name
// (GetUserNameW), empty only when the system gives none.
std::string UserName();

// The user's own folder for application state that outlives a run (Linux: $XDG_STATE_HOME,
// else ~/.local/state; Windows: %LOCALAPPDATA%), or empty when there is none.
std::string UserStateDirectory();

// The user's own folder for settings (Linux: $XDG_CONFIG_HOME, else ~/.config; Windows:
// %APPDATA%), or empty when there is none.
std::string UserConfigDirectory();

// The computer's folder for settings every account reads (Linux: /etc; Windows: %ProgramData%),
// or empty when there is none.
std::string MachineConfigDirectory();

// Path of the application font file, or empty when none is to be had.
std::string FindApplicationFont();

}  // namespace Platform
