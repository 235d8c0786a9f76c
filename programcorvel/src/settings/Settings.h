#pragma once
// The station's one settings file, KMZ700PRG.ini, read once at start (by the window, or by
// each command-line job) into one value, StationSettings, whose sections are handed to the
// parts that use them; nothing else opens the file. A file changed while the tool runs takes
// effect at its next start. Plain "key = value" lines switch the serial register on
// (settings/RegisterSection.h) and set the dashboard's keys; sections give the rack's serial
// pools and slots ([pool NAME] and [slots], settings/RackSection.h) and where labels go
// ([label], settings/LabelSection.h). Without the file the tool keeps only its local record; a
// file with only those sections or keys leaves the register off.
//
//   # comments start with # or ;
//   [register]                   (optional: the lines before any section are the register's)
//   dsn = line-register          an ODBC data source name, or
//   connection = Driver={PostgreSQL Unicode};Server=db;Port=5432;Database=line
//   user = bench                 optional, added as UID
//   password = ...               optional, added as PWD; never logged or shown
//   password-file = PATH         or: the password is the first line of this file
//   password-protected = BASE64  or (Windows): the password encrypted for the account (DPAPI),
//                                as KMZ700PRG-cli set-password writes it
//
// On Linux a file holding the password (this one with "password" or a PWD, or the password
// file) is refused unless only the account running the tool can read it.
//   bench = Bench 3              optional, this bench's name; the host name by default
//   reserve-timeout = 10         optional, seconds a run waits for its reservation (1 to 600)
//   offline = journal            optional: journal (runs go on while the register can't be
//                                reached, their reservations wait) or refuse (no run without it)
//   tls = verify-full            optional: off, prefer, require or verify-full; left out, the
//                                driver's own (psqlODBC: prefer), or verify-full with a ca-file
//   ca-file = /etc/ssl/line-ca.crt   the CA the server's certificate must come from; required
//                                with verify-full
//   shifts = 06:00, 14:00, 22:00 optional, the local start times of the line's shifts
//                                (KMZ700PRG-cli dashboard and report); these by default
//   dashboard-token = ...        the token a request to the dashboard from another computer
//                                must carry, at least 16 printable characters; required to
//                                listen beyond loopback
//   dashboard-host = line-screen, 10.0.0.5   optional, further names browsers reach the
//                                dashboard by (its listen address and localhost always)
//   [label]                      where a label goes after a verified run (settings/LabelSection.h:
//                                printer, image-printer or command; template; verify-scan)
//   [pool NAME], [slots]         the rack's serial pools and slots (settings/RackSection.h)
//   [mes]                        the plant's MES broker every run is reported to
//                                (settings/MesSection.h)
#include "settings/LabelSection.h"
#include "settings/MesSection.h"
#include "settings/RackSection.h"
#include "settings/RegisterSection.h"

#include <string>
#include <vector>

struct DashboardSettings {
    std::vector<int> Shifts = {6 * 60, 14 * 60, 22 * 60};  // minutes after local midnight, ascending
    std::string Token;
    std::vector<std::string> Hosts;  // lower case
};

// The file's sections, each plain data for the part that uses it.
struct StationSettings {
    std::string Path;     // the file read; empty when none was found
    std::string Problem;  // why the file can't be used (file and line, never the password); its sections are then as without a file
    RegisterSettings Register;
    RackSettings Rack;
    Label::LabelSettings Label;  // off when there is no [label] section
    DashboardSettings Dashboard;
    MesSettings Mes;  // off when there is no [mes] section
};

struct SettingsFileState {
    std::string Path;  // empty: the first of SettingsCandidates that exists; tests set their own
};
extern SettingsFileState SettingsFile;

// The files looked at, in order; the first that exists is the one read: beside the
// executable, the user's configuration folder, and the computer's (MachineSettingsPath).
std::vector<std::string> SettingsCandidates();

// The settings file for every account of the computer: %ProgramData%\KMZ700PRG\KMZ700PRG.ini
// on Windows, /etc/kmz700prg/KMZ700PRG.ini on Linux; empty when the system names no such folder.
std::string MachineSettingsPath();

// The settings file in use, the one place that knows it: SettingsFile.Path when set,
// otherwise the first of SettingsCandidates that exists; empty when there is none.
std::string SettingsFileInUse();

enum class SettingsResult { Absent, Read, Bad };

// Reads the file at `path`. Bad: `problem` names the file and the line and what is wrong.
// Absent: no such file (Read for one with no register named: Register.On is false then).
SettingsResult ReadStationSettings(const std::string& path, StationSettings& settings, std::string& problem);

// The file in use read, as the window and each command-line job do once at start: a bad
// file's Problem kept (its password masked) and every section as without a file.
StationSettings ReadSettingsInUse();

// The bench's name: the register's "bench", else the computer's name.
std::string BenchName(const StationSettings& settings);

// The file's text as it is, and the file given a new text in one step (its permissions
// kept), for a job that changes it (set-password); false when it can't be read or written.
bool ReadSettingsText(const std::string& path, std::string& text);
bool ReplaceSettingsText(const std::string& path, const std::string& text, std::string& error);

constexpr std::size_t MinDashboardToken = 16;
// Why `token` can't be the dashboard's token; empty when it can.
std::string DashboardTokenProblem(const std::string& token);
