#pragma once
// The register's lines of the settings file KMZ700PRG.ini (settings/Settings.h): the lines
// before any section, or in [register], that switch the line's serial register on.
#include <map>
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
    bool On = false;    // a register is named; false without a file, or one with only other sections or keys
};

// The settings file's word for a TLS mode ("off", "prefer", "require", "verify-full").
const char* TlsWord(RegisterTls tls);

// One of the register's lines (reserve-timeout, offline, tls, ca-file checked as they are read,
// the others kept for FinishRegisterSection); empty when good, else what is wrong.
std::string ReadRegisterLine(const std::string& key, const std::string& value, RegisterSettings& settings);
// After the last line of a file that names a register: its connection made from the lines
// (`values`, key -> value), the password read from wherever it is given. False with `problem`
// naming the file when they can't be used.
bool FinishRegisterSection(const std::string& path, std::map<std::string, std::string>& values,
                           RegisterSettings& settings, std::string& problem);

// The password from whichever of a section's keys gives it (password, password-file or
// password-protected, only one); `given` false when none is. `clearFile` names the file holding
// it in clear (the settings file or the password file), which only the account running the
// tool may read on Linux; `whose` says whose password it is in a problem ("the register's").
bool ReadSectionPassword(const std::string& path, std::map<std::string, std::string>& values, const std::string& whose,
                         std::string& password, bool& given, std::string& clearFile, std::string& problem);
// False, with `problem` saying so, when others than the account running the tool may read `file`.
bool SecretFileKeptPrivate(const std::string& file, const std::string& what, const std::string& whose,
                           std::string& problem);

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
