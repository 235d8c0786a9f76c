#pragma once
// The tool's one settings file, KMZ700PRG.ini: plain "key = value" lines that switch the
// serial register on, the rack's serial pools and slots (rack/RackSettings.h: sections
// [pool NAME] and [slots]) and where labels go ([label], label/LabelSettings.h). Without the
// file the tool keeps only its local record; a file with only those sections leaves the
// register off.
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
//   [label]                      where a label goes after a verified run (label/LabelSettings.h:
//                                printer, image-printer or command; template; verify-scan)
// A file with only the dashboard's keys (shifts, dashboard-token, dashboard-host), the rack's sections or the
// [label] section leaves the register off.
#include "label/LabelSettings.h"
#include "rack/RackSettings.h"

#include <string>
#include <vector>

// How the link to the register is encrypted. Prefer: encrypted when the server offers it.
// Require: encrypted or no link. VerifyFull: encrypted, and the server's certificate comes from
// the CA file and names the host the link was made to.
enum class RegisterTls { Off, Prefer, Require, VerifyFull };

struct RegisterSettings {
    std::string Path;              // the file read
    std::string ConnectionString;  // what the driver manager gets, password included
    std::string Password;          // kept apart so no text shown or logged holds it
    std::string ClearPasswordFile; // the file holding the password in clear; empty when protected or none
    std::string Bench;
    int ReserveTimeoutSeconds = 10;
    bool OfflineJournal = true;  // false: no run while the register can't be reached
    RegisterTls Tls = RegisterTls::Prefer;
    std::string CaFile;
    bool On = true;     // a register is named; false for a file with only rack or label sections or dashboard keys
    RackSettings Rack;  // the serial pools and slots
    Label::LabelSettings Label;  // the [label] section; off when absent
    std::vector<int> Shifts = {6 * 60, 14 * 60, 22 * 60};  // minutes after local midnight, ascending
    std::string DashboardToken;
    std::vector<std::string> DashboardHosts;  // lower case
};

constexpr std::size_t MinDashboardToken = 16;
// Why `token` can't be the dashboard's token; empty when it can.
std::string DashboardTokenProblem(const std::string& token);

// The settings file's word for a TLS mode ("off", "prefer", "require", "verify-full").
const char* TlsWord(RegisterTls tls);

// The files looked at, in order; the first that exists is the one read: beside the
// executable, the user's configuration folder, and the computer's (MachineSettingsPath).
std::vector<std::string> SettingsCandidates();

// The settings file for every account of the computer: %ProgramData%\KMZ700PRG\KMZ700PRG.ini
// on Windows, /etc/kmz700prg/KMZ700PRG.ini on Linux; empty when the system names no such folder.
std::string MachineSettingsPath();

enum class SettingsResult { Absent, Read, Bad };

// Reads the file at `path`. Bad: `problem` names the file and the line and what is wrong.
// Absent also for a file that holds only the dashboard's keys (they are read).
SettingsResult ReadRegisterSettings(const std::string& path, RegisterSettings& settings, std::string& problem);

// What a "ca-file" does not hold off under a weaker "tls" written beside it; empty when the
// server must prove itself by the CA, or no CA is named.
std::string WeakTlsNotice(const RegisterSettings& settings);

// Windows: "the register's password is stored in clear in FILE" while it is; empty otherwise.
std::string ClearPasswordNotice(const RegisterSettings& settings);

// The settings text with the register's password line (password, password-file or
// password-protected) replaced by `line`, or `line` put among the register's lines (after the
// last of them, else before the first section), and any PWD taken out of its "connection";
// every other line kept as it is.
std::string WithPasswordLine(const std::string& text, const std::string& line);

// A text with the password replaced, for anything shown or logged.
std::string WithoutPassword(std::string text, const RegisterSettings& settings);
