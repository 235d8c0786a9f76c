/*
 * Reads the [mes] section in two stages. ReadMesLine checks each line by itself and stores it in a
 * map; FinishMesSection then checks the lines against one another and fills MesSettings. The split
 * lets keys stand in any order, since what tls may say depends on the scheme in amqp. On is set
 * last, so settings that failed a check stay off. MesHandle is used afterwards, once the bench's
 * name is known.
 */
#include "settings/MesSection.h"

#include "settings/RegisterSection.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

// ReadMesLine accepts just these names, and its message repeats them as text, so a new key belongs
// in both.
const char* const MesKeys[] = {"amqp", "target", "handle", "user", "password", "password-file", "password-protected",
                               "tls", "ca-file"};

}  // namespace

bool ReadBrokerUrl(const std::string& url, MesSettings& settings) {
    settings.Url = url;
    std::string rest;
    if (url.rfind("amqp://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("amqps://", 0) == 0) {
        rest = url.substr(8);
        settings.Secure = true;
    } else {
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.find_first_of("/@?# ") != std::string::npos) return false;
    settings.Port = settings.Secure ? 5671 : 5672;
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']') == std::string::npos) {
        int port = 0;
        const char* first = rest.data() + colon + 1;
        const char* last = rest.data() + rest.size();
        auto [end, error] = std::from_chars(first, last, port);
        // The whole text after the colon must be the number: 5671 passes, while an empty port,
        // 5671x and 0 fail.
        if (error != std::errc() || end != last || first == last || port < 1 || port > 65535) return false;
        settings.Port = port;
        // Must follow the parsing, because first and last point into this string. mes-broker:5671
        // leaves mes-broker.
        rest.resize(colon);
    }
    settings.Host = rest;
    return !settings.Host.empty();
}

std::string ReadMesLine(const std::string& key, const std::string& value, std::map<std::string, std::string>& values) {
    bool known = false;
    for (const char* name : MesKeys) known = known || key == name;
    if (!known)
        return "unknown key \"" + key +
               "\" (known: amqp, target, handle, user, password, password-file, password-protected, tls, ca-file)";
    if (values.count(key)) return "\"" + key + "\" is given twice";
    // An empty password is let through here; the other keys need a value.
    if (value.empty() && key != "password") return "\"" + key + "\" has no value";
    if (key == "tls" && value != "off" && value != "require" && value != "verify-full")
        return "\"tls\" must be off, require or verify-full";
    values[key] = value;
    return {};
}

bool FinishMesSection(const std::string& path, std::map<std::string, std::string>& values, MesSettings& settings,
                      std::string& problem) {
    settings = MesSettings{};
    const std::string where = "The settings file " + path + ", [mes]: ";
    // Checked with count before the lookups below, because operator[] on the map would add an
    // empty entry for a key that was not given.
    if (!values.count("amqp") || !values.count("target")) {
        problem = where + "\"amqp\" (the broker) and \"target\" (its address for the messages) are both needed";
        return false;
    }
    if (!ReadBrokerUrl(values["amqp"], settings)) {
        problem = where + "\"amqp\" must be amqp://HOST[:PORT] or amqps://HOST[:PORT]";
        return false;
    }
    settings.Target = values["target"];
    settings.Handle = values.count("handle") ? values["handle"] : std::string();
    settings.User = values.count("user") ? values["user"] : std::string();
    const std::string tls = values.count("tls") ? values["tls"] : std::string();
    if (settings.Secure && tls == "off") {
        problem = where + "\"tls = off\" does not go with amqps://";
        return false;
    }
    if (!settings.Secure && (tls == "require" || tls == "verify-full")) {
        problem = where + "\"tls = " + tls + "\" needs amqps://";
        return false;
    }
    settings.Verify = tls != "require";
    if (values.count("ca-file")) {
        settings.CaFile = values["ca-file"];
        std::error_code error;
        // The error_code form makes a path that cannot be examined count as missing instead of
        // throwing.
        if (!std::filesystem::is_regular_file(std::filesystem::u8path(settings.CaFile), error)) {
            problem = where + "the \"ca-file\" " + settings.CaFile + " does not exist";
            return false;
        }
#ifdef _WIN32
        // SChannel reads a CA file as PKCS#12 only.
        std::ifstream file(std::filesystem::u8path(settings.CaFile), std::ios::binary);
        // Ten characters, the length of the marker compared below. A shorter file leaves zero
        // bytes at the end and does not match.
        std::string start(10, '\0');
        file.read(&start[0], static_cast<std::streamsize>(start.size()));
        if (start == "-----BEGIN") {
            problem = where + "the \"ca-file\" " + settings.CaFile +
                      " is PEM; on Windows give the CA as PKCS#12 (.p12 or .pfx), or leave \"ca-file\" out to "
                      "use the CAs Windows trusts";
            return false;
        }
#endif
    }
    bool given = false;
    if (!ReadSectionPassword(path, values, "the MES broker's", settings.Password, given, settings.ClearPasswordFile,
                             problem))
        return false;
    if (given && settings.User.empty()) {
        problem = where + "a password needs its \"user\"";
        return false;
    }
    // A password crosses an amqp:// link as it is: only when the file says it may.
    if (given && !settings.Secure) {
        if (tls != "off") {
            problem = where + "the password would cross the network in clear over amqp://: use amqps://, or write "
                              "\"tls = off\" to allow it";
            return false;
        }
        settings.PasswordInClear = true;
    }
    // The check is made here only when the clear password's file is this settings file itself.
    if (settings.ClearPasswordFile == path &&
        !SecretFileKeptPrivate(path, "The settings file " + path, "the MES broker's", problem))
        return false;
    settings.On = true;
    return true;
}

std::string MesHandle(const MesSettings& settings, const std::string& bench) {
    if (!settings.Handle.empty()) return settings.Handle;
    std::string handle = "KMZ700PRG.";
    // Blanks and dots in the bench's name become dashes, so the prefix's dot is the only one in a
    // built handle: Bench 3.1 gives KMZ700PRG.Bench-3-1. A handle from the settings is returned as
    // written.
    for (char c : bench) handle += (c == ' ' || c == '.') ? '-' : c;
    return handle;
}
