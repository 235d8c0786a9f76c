/*
 * Turns the settings file into what the register code works with: a finished ODBC connection
 * string, the bench's name, a wait limit and the TLS choice. ReadRegisterSettings collects the
 * lines in a map, checks TLS and the data source as a whole once all lines are in, then assembles
 * the string through Attribute and TlsAttributes. The password is also kept on its own, which lets
 * WithoutPassword strike it from a text. The result must be looked at before the settings are
 * used, since a Bad file can leave them partly filled.
 */
#include "register/RegisterSettings.h"

#include "platform/Paths.h"
#include "platform/Process.h"
#include "record/RecordCsv.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace {

const char* const SettingsName = "KMZ700PRG.ini";

std::string Trim(std::string_view text) {
    // Only spaces and tabs count as blanks. Text made of nothing else gives an empty string, and
    // the early return keeps npos out of the arithmetic below.
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// A connection-string value braced when it holds characters that would end or open one.
std::string Attribute(const std::string& key, const std::string& value) {
    // A single } would end a braced value, so it is doubled: the key PWD with a}b becomes
    // PWD={a}}b}; while a value without these characters goes in as it is.
    if (value.find_first_of(";{}= ") == std::string::npos) return key + "=" + value + ";";
    std::string braced;
    for (char c : value) braced += c == '}' ? std::string("}}") : std::string(1, c);
    return key + "={" + braced + "};";
}

// The PWD (or PASSWORD) attribute of a connection string, braced or plain.
std::string PasswordIn(const std::string& string) {
    std::size_t at = 0;
    // Takes one key=value pair a turn and returns the first password met. With
    // Driver={A;B};PWD={x}}y} the first turn steps over the ; inside the braces, and the second
    // turns the doubled } back into one and returns x}y. Cutting at each ; would break such values
    // apart.
    while (at < string.size()) {
        auto equals = string.find('=', at);
        if (equals == std::string::npos) break;
        std::string key = Trim(std::string_view(string).substr(at, equals - at));
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string value;
        std::size_t end = equals + 1;
        if (end < string.size() && string[end] == '{') {
            for (++end; end < string.size(); ++end) {
                if (string[end] == '}' && end + 1 < string.size() && string[end + 1] == '}') {
                    value += '}';
                    ++end;
                } else if (string[end] == '}') {
                    ++end;
                    break;
                } else {
                    value += string[end];
                }
            }
            // Text between the closing brace and the next ; is skipped. An unclosed brace has
            // already run to the end of the string, so this gives npos and no further pair is
            // looked for.
            end = string.find(';', end);
        } else {
            end = string.find(';', end);
            value = string.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
        }
        if (key == "PWD" || key == "PASSWORD") return value;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// The "tls" and "ca-file" lines; empty when the value is good, else what is wrong.
std::string ReadTlsLine(const std::string& key, const std::string& value, RegisterSettings& settings) {
    if (key == "ca-file") {
        // Stored without a look at the file: TlsProblem does that once all lines are read, so
        // "tls" and "ca-file" may come in either order.
        settings.CaFile = value;
        return {};
    }
    for (RegisterTls tls : {RegisterTls::Off, RegisterTls::Prefer, RegisterTls::Require, RegisterTls::VerifyFull})
        if (value == TlsWord(tls)) {
            settings.Tls = tls;
            return {};
        }
    return "\"tls\" must be off, prefer, require or verify-full";
}

// What the TLS settings lack as a whole; empty when they can be used.
std::string TlsProblem(const RegisterSettings& settings) {
    if (settings.Tls == RegisterTls::VerifyFull && settings.CaFile.empty())
        return "\"tls = verify-full\" needs \"ca-file\", the CA the server's certificate must come from";
    // With an error_code the check doesn't throw; a path that can't be examined counts as missing.
    std::error_code error;
    if (!settings.CaFile.empty() && !std::filesystem::is_regular_file(settings.CaFile, error))
        return "the \"ca-file\" " + settings.CaFile + " does not exist";
    return {};
}

// psqlODBC's attributes for the TLS settings: its SSLmode, and the CA as libpq's sslrootcert
// through pqopt. Without a "tls" line the driver's (or the data source's) own mode holds.
std::string TlsAttributes(const RegisterSettings& settings, bool tlsGiven) {
    // Indexed by the enumerator's value, so the order must follow RegisterTls: Off is 0 and gives
    // "disable", VerifyFull is 3.
    static const char* const modes[] = {"disable", "prefer", "require", "verify-full"};
    std::string attributes;
    if (tlsGiven) attributes += Attribute("SSLmode", modes[static_cast<int>(settings.Tls)]);
    if (!settings.CaFile.empty()) {
        std::string quoted = "'";  // a libpq value: quoted, with \ and ' escaped
        for (char c : settings.CaFile) {
            // The path is escaped for libpq here and then braced for ODBC by Attribute, because
            // the text holds a = sign. The path /a'b ends up as pqopt={sslrootcert='/a\'b'};
            if (c == '\\' || c == '\'') quoted += '\\';
            quoted += c;
        }
        attributes += Attribute("pqopt", "sslrootcert=" + quoted + "'");
    }
    return attributes;
}

}  // namespace

const char* TlsWord(RegisterTls tls) {
    switch (tls) {
    case RegisterTls::Off: return "off";
    case RegisterTls::Prefer: return "prefer";
    case RegisterTls::Require: return "require";
    case RegisterTls::VerifyFull: return "verify-full";
    }
    // Reached only by a value that is none of the four enumerators.
    return "prefer";
}

std::vector<std::string> SettingsCandidates() {
    std::vector<std::string> candidates = {BesideExecutable(SettingsName)};
    std::string config = Platform::UserConfigDirectory();
    // Without a configuration folder this candidate is left out, as its path would otherwise begin
    // with the bare separator.
    if (!config.empty())
        candidates.push_back(config + Platform::PathSeparator + "KMZ700PRG" + Platform::PathSeparator + SettingsName);
#ifndef _WIN32
    candidates.push_back(std::string("/etc/kmz700prg/") + SettingsName);
#endif
    return candidates;
}

SettingsResult ReadRegisterSettings(const std::string& path, RegisterSettings& settings, std::string& problem) {
    // Clears what an earlier read left, so an Absent file still yields the defaults together with
    // its path.
    settings = RegisterSettings{};
    settings.Path = path;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return SettingsResult::Absent;
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The buffer iterators don't set the stream's flags. What shows here is a failed open, which
    // sets failbit but not eofbit.
    if (!file && !file.eof()) {
        problem = "The settings file " + path + " could not be read";
        return SettingsResult::Bad;
    }
    std::map<std::string, std::string> values;
    int number = 0;
    bool bad = false;
    ForEachLine(text, [&](std::string_view raw, bool) {
        // A bad line doesn't end the walk; the lines after it are counted and passed over, so the
        // problem text keeps the first error and its line number.
        ++number;
        if (bad) return;
        std::string line = Trim(raw);
        auto fail = [&](const std::string& what) {
            problem = "The settings file " + path + ", line " + std::to_string(number) + ": " + what;
            bad = true;
        };
        if (line.empty() || line[0] == '#' || line[0] == ';') return;
        if (line.front() == '[') {
            if (line != "[register]") fail("unknown section " + RecordText(line) + " (only [register] is known)");
            return;
        }
        // Split at the first = only, since a connection holds more of them: "connection =
        // Server=db;Port=5432" gives the value "Server=db;Port=5432".
        auto equals = line.find('=');
        if (equals == std::string::npos) return fail("not a \"key = value\" line");
        std::string key = Trim(std::string_view(line).substr(0, equals));
        std::string value = Trim(std::string_view(line).substr(equals + 1));
        static const char* const known[] = {"dsn",   "connection",      "user",    "password", "bench",
                                            "reserve-timeout", "offline", "tls", "ca-file"};
        bool isKnown = false;
        for (const char* name : known) isKnown = isKnown || key == name;
        if (!isKnown)
            return fail("unknown key \"" + RecordText(key) +
                        "\" (known: dsn, connection, user, password, bench, reserve-timeout, offline, tls, ca-file)");
        if (values.count(key)) return fail("\"" + key + "\" is given twice");
        // An empty password is a valid one and goes into the string as PWD=; while the other keys
        // need a value.
        if (value.empty() && key != "password") return fail("\"" + key + "\" has no value");
        if (key == "reserve-timeout") {
            int seconds = 0;
            // from_chars stops at the first character that is no digit, so comparing the end is
            // what rejects "10s"; a number too large for int comes back as an error.
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (error != std::errc() || end != value.data() + value.size() || seconds < 1 || seconds > 600)
                return fail("\"reserve-timeout\" must be a number of seconds from 1 to 600");
            settings.ReserveTimeoutSeconds = seconds;
        }
        if (key == "offline") {
            if (value != "journal" && value != "refuse") return fail("\"offline\" must be journal or refuse");
            settings.OfflineJournal = value == "journal";
        }
        if (key == "tls" || key == "ca-file") {
            std::string wrong = ReadTlsLine(key, value, settings);
            if (!wrong.empty()) return fail(wrong);
        }
        values[key] = value;
    });
    if (bad) return SettingsResult::Bad;
    std::string tlsProblem = TlsProblem(settings);
    if (!tlsProblem.empty()) {
        problem = "The settings file " + path + ": " + tlsProblem;
        return SettingsResult::Bad;
    }
    bool dsn = values.count("dsn") > 0, connection = values.count("connection") > 0;
    // Equal means that both or neither were given; exactly one of them must name the data source.
    if (dsn == connection) {
        problem = "The settings file " + path + ": give either \"dsn\" or \"connection\", " +
                  (dsn ? "not both" : "one of them is missing");
        return SettingsResult::Bad;
    }
    std::string string = dsn ? Attribute("DSN", values["dsn"]) : values["connection"];
    // A connection written by hand may lack its last ; and the attributes added below would then
    // run into its last value.
    if (!string.empty() && string.back() != ';') string += ';';
    if (values.count("user")) string += Attribute("UID", values["user"]);
    if (values.count("password")) string += Attribute("PWD", values["password"]);
    string += TlsAttributes(settings, values.count("tls") > 0);
    settings.ConnectionString = string;
    // A password written inside the connection is taken out of it here, so WithoutPassword can
    // mask that one as well.
    settings.Password = values.count("password") ? values["password"] : PasswordIn(string);
    settings.Bench = values.count("bench") ? values["bench"] : Platform::HostName();
    if (settings.Bench.empty()) settings.Bench = "bench";
    return SettingsResult::Read;
}

std::string WithoutPassword(std::string text, const RegisterSettings& settings) {
    // An empty search text is found at every position, so the loop below would insert stars
    // without end.
    if (settings.Password.empty()) return text;
    // The search goes on behind the three stars just written; a password that is itself made of
    // stars would otherwise be found again in its own replacement.
    for (auto at = text.find(settings.Password); at != std::string::npos; at = text.find(settings.Password, at + 3))
        text.replace(at, settings.Password.size(), "***");
    return text;
}
