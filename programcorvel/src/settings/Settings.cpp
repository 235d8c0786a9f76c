/*
 * Finds the station's settings file and reads it in one pass into a StationSettings value. The
 * current section decides which reader gets a line; register and dashboard keys share one map, and
 * checks that need the whole file run after the last line. The first problem makes the whole file
 * bad, and ReadSettingsInUse then hands out defaults with the reason. SettingsFile is the shared
 * state that overrides the search for the file.
 */
#include "settings/Settings.h"

#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Secret.h"
#include "shared/Text.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

// Starts with an empty path, which sends SettingsFileInUse through the candidates. It is consulted
// at each call, so a path set later takes effect at the next one.
SettingsFileState SettingsFile;

namespace {

const char* const SettingsName = "KMZ700PRG.ini";

// "06:00, 14:00, 22:00": distinct times of day, ascending.
bool ReadShifts(const std::string& value, std::vector<int>& shifts) {
    // The default shifts go before the new ones are read. A failure leaves the list partly filled;
    // the caller then reports the file as bad.
    shifts.clear();
    std::size_t at = 0;
    // The `<=` gives a trailing comma one more turn with an empty item, so "06:00," is refused.
    while (at <= value.size()) {
        std::size_t comma = value.find(',', at);
        std::string item = TrimBlanks(std::string_view(value).substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        int hours = 0, minutes = 0;
        auto colon = item.find(':');
        // One or two characters before the colon and exactly two after it: "6:00" has its colon at
        // 1 and a length of 4, so it passes, while "6:0" does not.
        if (colon == std::string::npos || colon == 0 || colon > 2 || item.size() != colon + 3) return false;
        auto [h, he] = std::from_chars(item.data(), item.data() + colon, hours);
        auto [m, me] = std::from_chars(item.data() + colon + 1, item.data() + item.size(), minutes);
        // Both numbers must use up their whole piece, so "0x:00" fails although its 0 parses.
        if (he != std::errc() || h != item.data() + colon || me != std::errc() || m != item.data() + item.size() ||
            hours > 23 || minutes > 59)
            return false;
        const int start = hours * 60 + minutes;
        // Compared in minutes with the one before: "22:00, 06:00" fails because 360 is not above
        // 1320, and a repeated time fails as equal.
        if (!shifts.empty() && start <= shifts.back()) return false;
        shifts.push_back(start);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return !shifts.empty();
}

// "line-screen, 10.0.0.5": the names a browser may use for the dashboard, lower case.
bool ReadHostNames(const std::string& value, std::vector<std::string>& names) {
    std::size_t at = 0;
    while (at <= value.size()) {
        std::size_t comma = value.find(',', at);
        // Stands in for a comma after the last name, so that `at` ends up past the size and the
        // loop stops.
        if (comma == std::string::npos) comma = value.size();
        std::string name = TrimBlanks(std::string_view(value).substr(at, comma - at));
        // A colon is not among the characters, so a name with a port, such as screen:8080, is
        // refused. So is the empty name between two commas.
        if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
                                std::string::npos)
            return false;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(name);
        at = comma + 1;
    }
    return true;
}

}  // namespace

// A guessable token opens the line's figures to the plant network; a control character can't
// travel in the printed link.
std::string DashboardTokenProblem(const std::string& token) {
    if (token.size() < MinDashboardToken)
        return "\"dashboard-token\" must be at least " + std::to_string(MinDashboardToken) +
               " characters (for example: openssl rand -base64 24)";
    // Read as unsigned, so bytes of UTF-8 letters lie above 0x7f and pass; as signed chars they
    // would be negative and look like control characters.
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7f) return "\"dashboard-token\" must be printable characters";
    return {};
}

std::vector<std::string> SettingsCandidates() {
    std::vector<std::string> candidates = {BesideExecutable(SettingsName)};
    std::string config = Platform::UserConfigDirectory();
    // Joining an empty folder would give a path starting at the root, so the candidate is left out
    // instead.
    if (!config.empty())
        candidates.push_back(config + Platform::PathSeparator + "KMZ700PRG" + Platform::PathSeparator + SettingsName);
    std::string machine = MachineSettingsPath();
    if (!machine.empty()) candidates.push_back(machine);
    return candidates;
}

std::string MachineSettingsPath() {
    std::string folder = Platform::MachineConfigDirectory();
    if (folder.empty()) return {};
#ifdef _WIN32
    const char* ours = "KMZ700PRG";
#else
    const char* ours = "kmz700prg";
#endif
    return folder + Platform::PathSeparator + ours + Platform::PathSeparator + SettingsName;
}

std::string SettingsFileInUse() {
    // Returned without looking whether it exists; ReadStationSettings answers Absent if it does
    // not, and the candidates are not tried.
    if (!SettingsFile.Path.empty()) return SettingsFile.Path;
    for (const auto& candidate : SettingsCandidates()) {
        // Keeps exists from throwing: a candidate that can't be examined counts as not there, and
        // the search goes on.
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    return {};
}

bool ReadSettingsText(const std::string& path, std::string& text) {
    // Binary mode keeps "\r\n" as it is, which WithPasswordLine needs to see to choose its line
    // ending.
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A file that didn't open has failed without reaching its end, so both tests are false; an
    // empty file that opened is a success.
    return file || file.eof();
}

bool ReplaceSettingsText(const std::string& path, const std::string& text, std::string& error) {
    return Platform::ReplaceFileContents(path, text, error);
}

SettingsResult ReadStationSettings(const std::string& path, StationSettings& settings, std::string& problem) {
    // Starts from the defaults, so nothing of an earlier read survives and sections not in the
    // file keep their default values.
    settings = StationSettings{};
    settings.Path = path;
    settings.Register.Path = path;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return SettingsResult::Absent;
    std::string text;
    if (!ReadSettingsText(path, text)) {
        problem = "The settings file " + path + " could not be read";
        return SettingsResult::Bad;
    }
    std::map<std::string, std::string> values;
    RackReading rack;
    bool inLabel = false, labelSeen = false, inMes = false, mesSeen = false;
    std::map<std::string, std::string> mesValues;
    int number = 0;
    bool bad = false;
    ForEachLine(text, [&](std::string_view raw, bool) {
        ++number;
        // Lines after the first problem are passed over, so the message names the first one.
        if (bad) return;
        std::string line = TrimBlanks(raw);
        auto fail = [&](const std::string& what) {
            problem = "The settings file " + path + ", line " + std::to_string(number) + ": " + what;
            bad = true;
        };
        if (line.empty() || line[0] == '#' || line[0] == ';') return;
        if (line.front() == '[') {
            std::string wrong;
            // Both flags are set anew at a header, so a following section ends [label] or [mes].
            // The two "seen" flags stay on and catch a second header.
            inLabel = line == "[label]";
            inMes = line == "[mes]";
            if (inLabel && labelSeen) return fail("[label] is given twice");
            if (inMes && mesSeen) return fail("[mes] is given twice");
            labelSeen = labelSeen || inLabel;
            mesSeen = mesSeen || inMes;
            // Ends a pool or slots section, or the lines that follow would still go to the rack's
            // reader.
            if (line == "[register]" || inLabel || inMes)
                EndRackSection(rack);
            else if (!StartRackSection(rack, settings.Rack, line, number, wrong))
                fail("unknown section " + RecordText(line) +
                     " (known: [register], [pool NAME], [slots], [label], [mes])");
            // A rack header can be recognised and still be faulty; its reason is then here.
            if (!wrong.empty()) fail(wrong);
            return;
        }
        // The first '=' splits the line, so "connection = Server=db;Port=5432" keeps the later
        // ones in its value.
        auto equals = line.find('=');
        if (equals == std::string::npos) return fail("not a \"key = value\" line");
        std::string key = TrimBlanks(std::string_view(line).substr(0, equals));
        std::string value = TrimBlanks(std::string_view(line).substr(equals + 1));
        if (inLabel) {
            std::string wrong;
            if (!Label::ReadLabelSetting(settings.Label, key, value, wrong)) fail("[label]: " + wrong);
            return;
        }
        if (inMes) {
            std::string wrong = ReadMesLine(key, value, mesValues);
            if (!wrong.empty()) fail("[mes]: " + RecordText(wrong));
            return;
        }
        if (InRackSection(rack)) {
            std::string wrong = ReadRackLine(rack, settings.Rack, key, value);
            if (!wrong.empty()) fail(wrong);
            return;
        }
        static const char* const known[] = {"dsn",      "connection",    "user",
                                            "password", "password-file", "password-protected",
                                            "bench",    "reserve-timeout", "offline",
                                            "tls",      "ca-file",       "shifts",
                                            "dashboard-token", "dashboard-host"};
        bool isKnown = false;
        for (const char* name : known) isKnown = isKnown || key == name;
        if (!isKnown)
            return fail("unknown key \"" + RecordText(key) +
                        "\" (known: dsn, connection, user, password, password-file, password-protected, bench, "
                        "reserve-timeout, offline, tls, ca-file, shifts, dashboard-token, dashboard-host)");
        // The lines before any section and repeated [register] sections share one map, so a key
        // given in two of these places counts as given twice.
        if (values.count(key)) return fail("\"" + key + "\" is given twice");
        // An empty password is a valid one, the single exception.
        if (value.empty() && key != "password") return fail("\"" + key + "\" has no value");
        if (key == "shifts" && !ReadShifts(value, settings.Dashboard.Shifts))
            return fail("\"shifts\" must be start times of day such as 06:00, 14:00, 22:00, ascending");
        if (key == "dashboard-token") {
            std::string wrong = DashboardTokenProblem(value);
            if (!wrong.empty()) return fail(wrong);
            settings.Dashboard.Token = value;
        }
        if (key == "dashboard-host" && !ReadHostNames(value, settings.Dashboard.Hosts))
            return fail("\"dashboard-host\" must be host names or addresses, separated by commas");
        // The dashboard's keys come through here too and pass, as ReadRegisterLine has no rule for
        // them.
        std::string wrong = ReadRegisterLine(key, value, settings.Register);
        if (!wrong.empty()) return fail(wrong);
        values[key] = value;
    });
    if (bad) return SettingsResult::Bad;
    std::string rackProblem = RackSettingsProblem(rack, settings.Rack);
    if (!rackProblem.empty()) {
        problem = "The settings file " + path + ", " + rackProblem;
        return SettingsResult::Bad;
    }
    // An [mes] header alone is enough for this check, even with no lines under it.
    if (mesSeen && !FinishMesSection(path, mesValues, settings.Mes, problem)) return SettingsResult::Bad;
    // A file with only the rack's, label's or MES's sections or the dashboard's keys names no register.
    bool registerNamed = false;
    // Any other key counts as naming a register: a file with just "bench" goes on to
    // FinishRegisterSection and is refused for lacking "dsn" and "connection".
    for (const auto& [key, value] : values)
        registerNamed = registerNamed || (key != "shifts" && key != "dashboard-token" && key != "dashboard-host");
    // A file with nothing but comments also goes on to that check and comes out as Bad, not as
    // Read.
    if (!registerNamed && (rack.Any || labelSeen || mesSeen || !values.empty())) return SettingsResult::Read;
    return FinishRegisterSection(path, values, settings.Register, problem) ? SettingsResult::Read : SettingsResult::Bad;
}

StationSettings ReadSettingsInUse() {
    const std::string path = SettingsFileInUse();
    StationSettings settings;
    std::string problem;
    // No file at all is not a problem: the defaults go out with an empty Path and Problem.
    if (path.empty()) return settings;
    if (ReadStationSettings(path, settings, problem) != SettingsResult::Bad) return settings;
    problem = WithoutPassword(problem, settings.Register);
    // Values read before the problem are dropped, so the tool doesn't run on half a file; the path
    // is put back to tell which file was meant.
    settings = StationSettings{};
    settings.Path = path;
    settings.Register.Path = path;
    settings.Problem = problem;
    return settings;
}

std::string BenchName(const StationSettings& settings) {
    // FinishRegisterSection leaves a name here once it succeeds, so the computer's name is used
    // when no register was set up.
    return settings.Register.Bench.empty() ? Platform::HostName() : settings.Register.Bench;
}
