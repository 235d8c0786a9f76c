/*
 * Turns the register's key and value lines into an ODBC connection string, and swaps the password
 * line in the text of a settings file. ReadRegisterLine checks lines one by one into
 * RegisterSettings; FinishRegisterSection must come after the last of them, since it judges the CA
 * and the TLS mode together, then fetches the password and joins the attributes. One parser of
 * connection strings serves both finding a password in them and cutting it out. Problems travel
 * back as text, and the register is switched on as the last step.
 */
#include "settings/RegisterSection.h"

#include "platform/Process.h"
#include "platform/Secret.h"
#include "shared/Text.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace {

// A connection-string value braced when it holds characters that would end or open one.
std::string Attribute(const std::string& key, const std::string& value) {
    // Without these characters the value goes in as it stands, so an empty password gives PWD=;
    // and a plain one PWD=abc;.
    if (value.find_first_of(";{}= ") == std::string::npos) return key + "=" + value + ";";
    std::string braced;
    // Inside braces a closing brace is written twice, the form AttributesOf reads back: a}b
    // becomes {a}}b}.
    for (char c : value) braced += c == '}' ? std::string("}}") : std::string(1, c);
    return key + "={" + braced + "};";
}

// One attribute of a connection string: its key in capitals, its value (braces taken off), and
// the text it takes up, from after the previous ';' to its own.
struct ConnectionAttribute {
    std::string Key, Value;
    std::size_t Begin = 0, End = 0;
};

// Walks from one '=' to the ';' that ends its value. Driver={A;B};PWD=x gives DRIVER with the
// value A;B over 0 to 13, and PWD with the value x over 13 to 18; the ';' inside the braces does
// not split it. The ranges are half open, so a caller can erase an attribute whole.
std::vector<ConnectionAttribute> AttributesOf(const std::string& string) {
    std::vector<ConnectionAttribute> attributes;
    std::size_t at = 0;
    while (at < string.size()) {
        auto equals = string.find('=', at);
        if (equals == std::string::npos) break;
        ConnectionAttribute attribute;
        attribute.Begin = at;
        attribute.Key = TrimBlanks(std::string_view(string).substr(at, equals - at));
        // The cast matters for bytes above 127: toupper is undefined for a negative char.
        for (char& c : attribute.Key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::size_t end = equals + 1;
        if (end < string.size() && string[end] == '{') {
            for (++end; end < string.size(); ++end) {
                // The doubled brace has to be tested first: it stands for one '}' in the value,
                // while a single one closes the braces.
                if (string[end] == '}' && end + 1 < string.size() && string[end + 1] == '}') {
                    attribute.Value += '}';
                    ++end;
                } else if (string[end] == '}') {
                    ++end;
                    break;
                } else {
                    attribute.Value += string[end];
                }
            }
            // Searched from behind the closing brace, so a ';' inside the value is not taken for
            // its end.
            end = string.find(';', end);
        } else {
            end = string.find(';', end);
            // A plain value keeps its blanks; the key alone is trimmed.
            attribute.Value =
                string.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
        }
        // One past the ';', or the end of the string for a last attribute without one. It lies
        // beyond the '=' just found, so the loop moves forward and ends.
        attribute.End = end == std::string::npos ? string.size() : end + 1;
        attributes.push_back(attribute);
        at = attribute.End;
    }
    return attributes;
}

// The keys were put in capitals by AttributesOf, so "pwd" and "Password" match as well.
bool IsPasswordAttribute(const ConnectionAttribute& attribute) {
    return attribute.Key == "PWD" || attribute.Key == "PASSWORD";
}

// The PWD (or PASSWORD) attribute of a connection string, braced or plain.
std::string PasswordIn(const std::string& string) {
    for (const ConnectionAttribute& attribute : AttributesOf(string))
        if (IsPasswordAttribute(attribute)) return attribute.Value;
    return {};
}

// The connection string without its PWD (and PASSWORD) attributes, the rest as it is.
std::string WithoutPasswordAttributes(std::string string) {
    const auto attributes = AttributesOf(string);
    // Goes from the back because an erase shifts what follows it and would spoil the offsets of
    // later attributes. UID=a;PWD=b;DSN=c becomes UID=a;DSN=c, since the range takes its ';'
    // along.
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it)
        if (IsPasswordAttribute(*it)) string.erase(it->Begin, it->End - it->Begin);
    return string;
}

// The "tls" and "ca-file" lines; empty when the value is good, else what is wrong.
std::string ReadTlsLine(const std::string& key, const std::string& value, RegisterSettings& settings) {
    // Stored unchecked: TlsProblem judges the file and its fit with the mode later, when "tls" may
    // have been read too.
    if (key == "ca-file") {
        settings.CaFile = value;
        return {};
    }
    // The words come from TlsWord, so reading and printing a mode can't drift apart. The
    // comparison is exact: "Require" is refused.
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
    // With an error code the check does not throw; a path that can't be examined counts as a
    // missing file.
    std::error_code error;
    if (!settings.CaFile.empty() && !std::filesystem::is_regular_file(settings.CaFile, error))
        return "the \"ca-file\" " + settings.CaFile + " does not exist";
    return {};
}

// psqlODBC's attributes for the TLS settings: its SSLmode, and the CA as libpq's sslrootcert
// through pqopt. Without a mode the driver's (or the data source's) own holds.
std::string TlsAttributes(const RegisterSettings& settings, bool modeGiven) {
    // Indexed by the enum's value, so the order must follow RegisterTls: Require is 2 and picks
    // "require". Off is spelled "disable" here, unlike in the settings file.
    static const char* const modes[] = {"disable", "prefer", "require", "verify-full"};
    std::string attributes;
    if (modeGiven) attributes += Attribute("SSLmode", modes[static_cast<int>(settings.Tls)]);
    if (!settings.CaFile.empty()) {
        std::string quoted = "'";  // a libpq value: quoted, with \ and ' escaped
        for (char c : settings.CaFile) {
            if (c == '\\' || c == '\'') quoted += '\\';
            quoted += c;
        }
        // Two layers of quoting meet here. The libpq quotes are already in place, and Attribute
        // adds braces because the text holds a '=': /etc/ca.crt ends up as
        // pqopt={sslrootcert='/etc/ca.crt'};.
        attributes += Attribute("pqopt", "sslrootcert=" + quoted + "'");
    }
    return attributes;
}

}  // namespace

namespace {
// Shared by ReadSectionPassword, which counts these keys, and WithPasswordLine, which replaces
// their lines. A further key needs its own branch in ReadSectionPassword as well.
const char* const PasswordKeys[] = {"password", "password-file", "password-protected"};
}  // namespace


// An empty exposure text means there is nothing to object to, and `problem` is then left as it
// was. The owner flag filled by the same call decides whether the advice includes chown, which has
// to precede chmod.
bool SecretFileKeptPrivate(const std::string& file, const std::string& what, const std::string& whose,
                           std::string& problem) {
    bool otherOwner = false;
    std::string exposure = Platform::SecretFileExposure(file, otherOwner);
    if (exposure.empty()) return true;
    problem = what + " holds " + whose + " password but " + exposure + ": " +
              (otherOwner ? "make this account its owner (chown) and run " : "run ") + "chmod 600 " + file;
    return false;
}

// Success without a password key is possible: `given` is then false and `password` is untouched.
// `clearFile` is set just for the forms kept in clear, so the caller should pass it in empty.
bool ReadSectionPassword(const std::string& path, std::map<std::string, std::string>& values, const std::string& whose,
                         std::string& password, bool& given, std::string& clearFile, std::string& problem) {
    const std::string where = "The settings file " + path;
    int keys = 0;
    // A map holds a key at most once, so the sum is the number of different password keys given.
    for (const char* key : PasswordKeys) keys += static_cast<int>(values.count(key));
    if (keys > 1) {
        problem = where + ": give only one of \"password\", \"password-file\" and \"password-protected\"";
        return false;
    }
    given = keys == 1;
    if (values.count("password")) {
        password = values["password"];
        // An empty password is still a given one, but there is no secret to guard, so the settings
        // file isn't marked as holding one.
        if (!password.empty()) clearFile = path;
    } else if (values.count("password-file")) {
        std::filesystem::path file = std::filesystem::u8path(values["password-file"]);
        // A relative path starts from the settings file's folder, not the working directory:
        // "pw.txt" named in /etc/kmz700prg/KMZ700PRG.ini is /etc/kmz700prg/pw.txt.
        if (file.is_relative()) file = std::filesystem::u8path(path).parent_path() / file;
        const std::string name = file.u8string();
        if (!SecretFileKeptPrivate(name, where + ": the password file " + name, whose, problem)) return false;
        std::ifstream in(file, std::ios::binary);
        // Just the first line counts. An empty file fails here, while a file with a bare line
        // break gives an empty password.
        if (!in || !std::getline(in, password)) {
            problem = where + ": the password file " + name + " can't be read";
            return false;
        }
        // Binary mode leaves the '\r' of a Windows line ending in place, and it would become part
        // of the password.
        if (!password.empty() && password.back() == '\r') password.pop_back();
        clearFile = name;
    } else if (values.count("password-protected")) {
        const std::string unusable = where + ": the protected password (\"password-protected\") is unusable: ";
        std::string blob, error;
        // Asked before decoding, so that a system without protection is named as the reason rather
        // than a fault in the text.
        if (!Platform::SecretProtectionAvailable()) {
            problem = where + ": \"password-protected\" is for Windows; on Linux use \"password\" or \"password-file\"";
            return false;
        }
        if (!Platform::Base64Decode(values["password-protected"], blob) || blob.empty()) {
            problem = unusable + "it is not base64; set it again with KMZ700PRG-cli set-password";
            return false;
        }
        if (!Platform::UnprotectSecret(blob, password, error)) {
            problem = unusable + error + "; set it again with KMZ700PRG-cli set-password";
            return false;
        }
    }
    return true;
}

const char* TlsWord(RegisterTls tls) {
    switch (tls) {
    case RegisterTls::Off: return "off";
    case RegisterTls::Prefer: return "prefer";
    case RegisterTls::Require: return "require";
    case RegisterTls::VerifyFull: return "verify-full";
    }
    // Reached by a value outside the four enumerators, such as one cast from a number.
    return "prefer";
}

// Keys without a check of their own, such as "dsn" or "user", pass with an empty result; their
// values reach FinishRegisterSection through the map the caller fills.
std::string ReadRegisterLine(const std::string& key, const std::string& value, RegisterSettings& settings) {
    if (key == "reserve-timeout") {
        int seconds = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // The end pointer must reach the end of the text, so "10s" is refused though its digits
        // parse; from_chars takes no leading '+' either.
        if (error != std::errc() || end != value.data() + value.size() || seconds < 1 || seconds > 600)
            return "\"reserve-timeout\" must be a number of seconds from 1 to 600";
        settings.ReserveTimeoutSeconds = seconds;
    }
    if (key == "offline") {
        if (value != "journal" && value != "refuse") return "\"offline\" must be journal or refuse";
        settings.OfflineJournal = value == "journal";
    }
    if (key == "tls" || key == "ca-file") return ReadTlsLine(key, value, settings);
    return {};
}

bool FinishRegisterSection(const std::string& path, std::map<std::string, std::string>& values,
                           RegisterSettings& settings, std::string& problem) {
    // A named CA alone means the server must prove itself by it: the driver's own "prefer" would
    // let a server, or anyone between, decline TLS under settings that read as verified.
    const bool tlsWritten = values.count("tls") > 0;
    if (!tlsWritten && !settings.CaFile.empty()) settings.Tls = RegisterTls::VerifyFull;
    std::string tlsProblem = TlsProblem(settings);
    if (!tlsProblem.empty()) {
        problem = "The settings file " + path + ": " + tlsProblem;
        return false;
    }
    bool dsn = values.count("dsn") > 0, connection = values.count("connection") > 0;
    // Equal flags mean both keys or neither; just one of them may name the database.
    if (dsn == connection) {
        problem = "The settings file " + path + ": give either \"dsn\" or \"connection\", " +
                  (dsn ? "not both" : "one of them is missing");
        return false;
    }
    std::string password;
    bool given = false;
    if (!ReadSectionPassword(path, values, "the register's", password, given, settings.ClearPasswordFile, problem))
        return false;
    // A data source name is quoted like other values, but "connection" is already a whole string
    // and must not be quoted again.
    std::string string = dsn ? Attribute("DSN", values["dsn"]) : values["connection"];
    // Without the closing ';' the attributes added below would run into the last value, as in
    // Server=dbUID=bench.
    if (!string.empty() && string.back() != ';') string += ';';
    // A PWD in the connection string is a password in clear, whatever other key gives one too.
    if (!PasswordIn(string).empty()) settings.ClearPasswordFile = path;
    // A separate password file was already checked in ReadSectionPassword; this covers the
    // settings file itself, whether through "password" or a PWD.
    if (settings.ClearPasswordFile == path &&
        !SecretFileKeptPrivate(path, "The settings file " + path, "the register's", problem))
        return false;
    if (values.count("user")) string += Attribute("UID", values["user"]);
    // Added after the search for a PWD above, which therefore sees what "connection" itself
    // brought. An empty but given password adds PWD=; too.
    if (given) string += Attribute("PWD", password);
    string += TlsAttributes(settings, tlsWritten || !settings.CaFile.empty());
    settings.ConnectionString = string;
    // The copy WithoutPassword masks by. The password key wins over a PWD inside the connection
    // string.
    settings.Password = given ? password : PasswordIn(string);
    settings.Bench = values.count("bench") ? values["bench"] : Platform::HostName();
    if (settings.Bench.empty()) settings.Bench = "bench";
    // Set last, so a return on a problem above leaves the register off.
    settings.On = true;
    return true;
}

std::string WithoutPassword(std::string text, const RegisterSettings& settings) {
    // An empty search text is found at every position, and the loop below would fill the text with
    // stars.
    if (settings.Password.empty()) return text;
    // The search resumes behind the three stars just written. With "*" as the password it would
    // otherwise find its own replacement forever.
    for (auto at = text.find(settings.Password); at != std::string::npos; at = text.find(settings.Password, at + 3))
        text.replace(at, settings.Password.size(), "***");
    return text;
}

std::string WeakTlsNotice(const RegisterSettings& settings) {
    // A CA without a "tls" line was raised to VerifyFull by FinishRegisterSection, so a weaker
    // mode beside a CA here was written in the file.
    if (settings.CaFile.empty() || settings.Tls == RegisterTls::VerifyFull) return {};
    std::string what = settings.Tls == RegisterTls::Off       ? "the link is not encrypted and the CA is not used"
                       : settings.Tls == RegisterTls::Require ? "the server's certificate must come from the CA, "
                                                                "but need not name the host the link is made to"
                                                              : "a server, or anyone between, that declines TLS "
                                                                "gets an unencrypted link";
    return "The settings file " + settings.Path + " names a \"ca-file\" but says \"tls = " + TlsWord(settings.Tls) +
           "\": " + what + " (\"tls = verify-full\", or no \"tls\" line, makes the server prove itself)";
}

std::string ClearPasswordNotice(const RegisterSettings& settings) {
    // Linux keeps it to files only their owner reads; Windows has the protected form for it.
    if (!Platform::SecretProtectionAvailable() || settings.ClearPasswordFile.empty()) return {};
    return "the register's password is stored in clear in " + settings.ClearPasswordFile;
}

// Copies the text line by line into `result`, replacing the first password line and dropping later
// ones. With none found, the new line is inserted afterwards at a position noted on the way.
std::string WithPasswordLine(const std::string& text, const std::string& line) {
    const std::string ending = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string_view mark = "\xEF\xBB\xBF";
    std::string result;
    std::size_t at = 0;
    // A byte order mark is copied ahead and skipped, or the first line would not match as a
    // section or key.
    if (std::string_view(text).substr(0, mark.size()) == mark) {
        result += mark;
        at = mark.size();
    }
    const std::size_t start = at;
    // As the reader sees it: the lines before any section, and [register] sections, are the
    // register's; anything else there is another section's key.
    bool inRegister = true, placed = false;
    std::size_t afterRegisterKey = std::string::npos, firstSection = std::string::npos;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view raw(text.data() + at, end - at);
        at = end;
        std::string_view content = raw;
        if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        const std::string trimmed = TrimBlanks(content);
        if (!trimmed.empty() && trimmed.front() == '[') {
            inRegister = trimmed == "[register]";
            // Positions are taken in `result`, not in `text`: the two differ once a line has been
            // replaced, shortened or dropped.
            if (firstSection == std::string::npos) firstSection = result.size();
            result += raw;
            continue;
        }
        const auto equals = raw.find('=');
        const bool isKey = inRegister && equals != std::string_view::npos && !trimmed.empty() &&
                           trimmed.front() != '#' && trimmed.front() != ';';
        // The key stays empty for comments, headers and other sections' lines, so those match no
        // name below and are copied unchanged.
        const std::string key = isKey ? TrimBlanks(raw.substr(0, equals)) : std::string();
        bool isPassword = false;
        for (const char* name : PasswordKeys) isPassword = isPassword || key == name;
        if (isPassword) {
            if (placed) continue;
            result += line + ending;
            placed = true;
        } else if (key == "connection") {
            // Its PWD goes too: the protected line is to be the only password.
            const std::size_t valueStart = raw.find_first_not_of(" \t", equals + 1);
            // One past the last character that isn't blank or a line break; what follows, the
            // line's own ending included, is copied back as it was.
            const std::size_t valueEnd = raw.find_last_not_of(" \t\r\n") + 1;
            if (valueStart == std::string_view::npos || valueStart >= valueEnd) {
                result += raw;
            } else {
                result += raw.substr(0, valueStart);
                result += WithoutPasswordAttributes(std::string(raw.substr(valueStart, valueEnd - valueStart)));
                result += raw.substr(valueEnd);
            }
        } else {
            result += raw;
        }
        if (isKey) afterRegisterKey = result.size();
    }
    if (placed) return result;
    // Among the register's lines, after the last of them; else before the first section.
    std::size_t where = afterRegisterKey != std::string::npos ? afterRegisterKey
                        : firstSection != std::string::npos  ? firstSection
                                                             : result.size();
    std::string inserted = line + ending;
    // The test against `start` keeps an empty text, or one with just a byte order mark, from
    // gaining a blank first line, and keeps the index from going below zero.
    if (where > start && result[where - 1] != '\n') inserted = ending + inserted;  // after a last line unended
    return result.insert(where, inserted);
}
