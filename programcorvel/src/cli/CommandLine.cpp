/*
 * Turns the words after the program name into one request, or into an error text for the user,
 * without doing any of the job itself. ParseCommandLine picks the job from the first argument and
 * walks the rest left to right; dashboard and report go on to ParseLineJob, which fills the same
 * result. The walk stops at the first argument that doesn't fit, and rules that tie options
 * together are checked after it, since options may come in any order. UsageText is the matching
 * help, written by hand, so an option or limit changed in the parsers must be changed there too.
 */
#include "cli/CommandLine.h"

#include "devicelink/NewValues.h"
#include "platform/Net.h"
#include "shared/Timestamps.h"

#include <cmath>
#include <cstdlib>

namespace {

// The serial number field of the window takes at most 63 bytes of typed text.
constexpr std::size_t MaxSerialBytes = 63;

// The match is exact, case included: "kmz731te" is not taken for "KMZ731TE".
bool KnownModel(const std::string& model) {
    for (const char* listed : ModelList)
        if (model == listed) return true;
    return false;
}

// Bytes are read as unsigned char because plain char may be signed: a UTF-8 byte such as 0xC3
// would then be negative, fall below 0x20 and count as a control character.
bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Milliseconds is written only on success, so a refused text leaves the caller's value as it was.
// Accepted values lie between 100 and 600000, both included.
bool ParseSeconds(const std::string& text, int& milliseconds) {
    if (text.empty()) return false;
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    // The end pointer must reach the last character, or "2s" would pass as 2. The isfinite test is
    // needed for "nan", which strtod accepts and which neither range comparison would catch.
    if (end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0.1 || seconds > 600) return false;
    // Rounds to the nearest millisecond instead of cutting off: 1.2346 seconds becomes 1235. The
    // upper limit of 600 keeps the result well inside an int.
    milliseconds = static_cast<int>(std::lround(seconds * 1000));
    return true;
}

// Built from ModelList, the same list KnownModel checks, so error messages and help name just the
// models that are accepted. Text is still empty only before the first model, which is why no comma
// leads the list.
std::string ModelChoices() {
    std::string text;
    for (const char* model : ModelList) text += (text.empty() ? "" : ", ") + std::string(model);
    return text;
}

bool IsHelp(const std::string& argument) { return argument == "--help" || argument == "-h"; }

// dashboard [--listen ADDRESS:PORT]; report --from T --to T [--by bench|shift|day] [--csv|--json]
ParseResult ParseLineJob(const std::vector<std::string>& arguments, ParseResult& result) {
    // An alias into the caller's result, so what is stored here and what is returned stay the same
    // request.
    CommandLineRequest& request = result.Request;
    // The caller must pass a first argument that is "dashboard" or "report"; whatever isn't
    // "dashboard" is treated as report here.
    const bool dashboard = arguments[0] == "dashboard";
    request.Which = dashboard ? Job::Dashboard : Job::Report;
    // Returns a copy of the result with the error set. The request keeps what was parsed before
    // the failure, so it is not fit for use when there is an error.
    auto fail = [&result](const std::string& error) {
        result.Error = error;
        return result;
    };
    bool sawListen = false, sawFrom = false, sawTo = false, sawBy = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Help drops the options read so far: "report --csv --help" yields a plain help request
        // with no CSV flag. An error further left has already returned, and a word standing where
        // an option's value belongs is never tested for help.
        if (IsHelp(option)) {
            request = CommandLineRequest{};
            request.Which = Job::Help;
            return result;
        }
        // Must be tested before arguments[i + 1] is read, which would lie past the end when the
        // option is the last word.
        const bool more = i + 1 < arguments.size();
        if (dashboard) {
            std::string address;
            int port = 0;
            if (option != "--listen") return fail("dashboard takes only --listen, not '" + option + "'");
            if (sawListen) return fail("--listen given twice");
            // The parsed address and port are only a check and are dropped; the request carries
            // the text as typed.
            if (!more || !ParseListen(arguments[i + 1], address, port))
                return fail("--listen needs ADDRESS:PORT such as 127.0.0.1:8700");
            request.Listen = arguments[++i];
            sawListen = true;
        } else if (option == "--from" || option == "--to") {
            // One branch serves both ends of the period; the reference picks the flag that belongs
            // to the option, so --from and --to are each accepted once.
            bool& saw = option == "--from" ? sawFrom : sawTo;
            if (saw) return fail(option + " given twice");
            if (!more || !ParseTimestamp(arguments[i + 1], option == "--from" ? request.From : request.To))
                return fail(option + " needs a time such as 2026-12-17, 2026-12-17T06:00 or 2026-12-17T06:00:00+01:00");
            // Steps over the time just parsed, or the loop would take it for an option and refuse
            // it.
            ++i;
            saw = true;
        } else if (option == "--by") {
            if (sawBy) return fail("--by given twice");
            if (!more || (arguments[i + 1] != "bench" && arguments[i + 1] != "shift" && arguments[i + 1] != "day"))
                return fail("--by needs bench, shift or day");
            request.By = arguments[++i];
            sawBy = true;
        } else if (option == "--csv" || option == "--json") {
            // Covers a repeated flag as well as the mixed pair: after "--csv", both a second
            // "--csv" and a "--json" are refused.
            if (request.Csv || request.Json) return fail("give one of --csv and --json");
            (option == "--csv" ? request.Csv : request.Json) = true;
        } else {
            return fail("report takes --from, --to, --by, --csv and --json, not '" + option + "'");
        }
    }
    if (!dashboard && (!sawFrom || !sawTo)) return fail("report needs --from and --to");
    // Equal times are refused too, as they leave no period between them.
    if (!dashboard && request.From >= request.To) return fail("--from must be earlier than --to");
    return result;
}

}  // namespace

bool ParseListen(const std::string& text, std::string& address, int& port) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    address = text.substr(0, colon);
    std::uint32_t parsed = 0;
    if (!Net::ParseAddress(address, parsed)) return false;
    const std::string digits = text.substr(colon + 1);
    // Digits only, so signs and blanks are refused, and at most five of them, so stoi sees no more
    // than 99999 and can't throw. The range test below then drops 0 and whatever exceeds 65535.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(digits);
    return port >= 1 && port <= 65535;
}

// Scans the raw words without parsing them, so it gives an answer even for a command line
// ParseCommandLine refuses. Position doesn't matter: a "--json" standing as another option's value
// counts as well.
bool AsksForJson(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments)
        if (argument == "--json") return true;
    return false;
}

// Only the first mistake is reported, since each failure returns at once. Jobs with few options of
// their own are dealt with first and return; list, read, program, program-all and label share the
// loop further down.
ParseResult ParseCommandLine(const std::vector<std::string>& arguments) {
    ParseResult result;
    CommandLineRequest& request = result.Request;
    auto fail = [&result](const std::string& error) {
        result.Error = error;
        return result;
    };
    // Has to come first: the next step reads arguments[0].
    if (arguments.empty()) return fail("no job given: list, read, program or program-all (--help lists the options)");

    const std::string& job = arguments[0];
    if (job == "--help" || job == "-h" || job == "help") {
        if (arguments.size() > 1) return fail("--help takes nothing more");
        request.Which = Job::Help;
        return result;
    }
    if (job == "--version") {
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            // The Json flag doubles as the "already given" mark, so "--version --json --json" is
            // refused with the same message.
            if (arguments[i] != "--json" || request.Json) return fail("--version takes only --json");
            request.Json = true;
        }
        request.Which = Job::Version;
        return result;
    }
    if (job == "set-password") {
        request.Which = Job::SetPassword;
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            if (arguments[i] == "--help" || arguments[i] == "-h") {
                request = CommandLineRequest{};
                request.Which = Job::Help;
                return result;
            }
            // A second --machine falls through to the error, because the flag is already set.
            if (arguments[i] == "--machine" && !request.Machine)
                request.Machine = true;
            else
                return fail("set-password takes only --machine, not '" + arguments[i] + "'");
        }
        return result;
    }
    // The result is passed by reference and still untouched here, so ParseLineJob starts from a
    // fresh request.
    if (job == "dashboard" || job == "report") return ParseLineJob(arguments, result);
    if (job == "list")
        request.Which = Job::List;
    else if (job == "read")
        request.Which = Job::Read;
    else if (job == "program")
        request.Which = Job::Program;
    else if (job == "program-all")
        request.Which = Job::ProgramAll;
    else if (job == "label")
        request.Which = Job::Label;
    else
        return fail("unknown job '" + job + "': list, read, program or program-all (--help lists the options)");

    // Model, serial and time have flags of their own. Guid, ip, serials file and pool use their
    // text being non-empty as the mark of having been given, and the first, third and fourth of
    // these refuse an empty value to keep that mark reliable.
    bool sawModel = false, sawSerial = false, sawTime = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Takes the next word as the option's value, whatever it looks like, and moves i so the
        // loop skips it. With no word left it returns false and leaves the target alone. The
        // option reference was bound before i moved, so error messages still name the option and
        // not its value.
        auto value = [&](std::string& target) {
            if (i + 1 >= arguments.size()) return false;
            target = arguments[++i];
            return true;
        };
        if (option == "--help" || option == "-h") {
            request = CommandLineRequest{};
            request.Which = Job::Help;
            return result;
        }
        // --json and --time are taken before the job is looked at, so the branches below never see
        // them and need not allow for them.
        if (option == "--json") {
            request.Json = true;
            continue;
        }
        if (option == "--time") {
            std::string text;
            if (sawTime) return fail("--time given twice");
            // The value goes through a local string because the request holds milliseconds:
            // "--time 1.5" stores 1500 in DiscoveryMs.
            if (!value(text) || !ParseSeconds(text, request.DiscoveryMs))
                return fail("--time needs a number of seconds from 0.1 to 600");
            sawTime = true;
            continue;
        }
        // --time and --json have already been consumed, so whatever gets here is foreign to list.
        if (request.Which == Job::List) return fail("list takes only --time and --json, not '" + option + "'");
        if (request.Which == Job::Label) {
            if (option != "--serial") return fail("label takes only --serial and --json, not '" + option + "'");
            if (sawSerial) return fail("--serial given twice");
            if (!value(request.Serial) || request.Serial.empty()) return fail("--serial needs a serial number");
            sawSerial = true;
            continue;
        }
        // Each job's block ends in continue or an error, so program-all's options never reach the
        // read and program branches below, and --guid, --ip and --serial are refused here.
        if (request.Which == Job::ProgramAll) {
            if (option == "--model") {
                if (sawModel) return fail("--model given twice");
                if (!value(request.Model) || !KnownModel(request.Model))
                    return fail("--model needs one of " + ModelChoices());
                sawModel = true;
            } else if (option == "--serials") {
                if (!request.SerialsFile.empty()) return fail("--serials given twice");
                if (!value(request.SerialsFile) || request.SerialsFile.empty())
                    return fail("--serials needs the path of a list file");
            } else if (option == "--pool") {
                if (!request.Pool.empty()) return fail("--pool given twice");
                if (!value(request.Pool) || request.Pool.empty()) return fail("--pool needs the name of a pool");
            } else if (option == "--max") {
                std::string text;
                char* end = nullptr;
                if (!value(text) || text.empty()) return fail("--max needs a number from 1 to 128");
                long count = std::strtol(text.c_str(), &end, 10);
                // Trailing characters as in "16x" leave the end pointer short. A number too large
                // for long comes back from strtol as its limit, LONG_MAX or LONG_MIN, and so fails
                // the range test without a look at errno.
                if (end != text.c_str() + text.size() || count < 1 || count > 128)
                    return fail("--max needs a number from 1 to 128");
                request.MaxAtOnce = static_cast<int>(count);
            } else if (option == "--watch") {
                request.Watch = true;
            } else {
                return fail("program-all takes --model, --serials, --pool, --max, --time, --watch and --json, not '" +
                            option + "'");
            }
            continue;
        }
        // From here on the job is read or program. Both may name the loudspeaker by guid, address
        // or the two together.
        if (option == "--guid") {
            if (!request.Guid.empty()) return fail("--guid given twice");
            if (!value(request.Guid) || request.Guid.empty()) return fail("--guid needs the loudspeaker's guid");
        } else if (option == "--ip") {
            std::uint32_t address = 0;
            if (!request.Ip.empty()) return fail("--ip given twice");
            // Only the check matters; the numeric address is dropped and the typed text stays in
            // the request.
            if (!value(request.Ip) || !Net::ParseAddress(request.Ip, address))
                return fail("--ip needs a dotted IPv4 address such as 192.168.1.20");
        } else if (request.Which == Job::Read) {
            // The order of branches matters: this one stops read before the options that write, so
            // those below are reached by program alone.
            return fail("read takes --guid, --ip, --time and --json, not '" + option + "'");
        } else if (option == "--model") {
            if (sawModel) return fail("--model given twice");
            if (!value(request.Model) || !KnownModel(request.Model))
                return fail("--model needs one of " + ModelChoices());
            sawModel = true;
        } else if (option == "--serial") {
            if (sawSerial) return fail("--serial given twice");
            if (!value(request.Serial) || request.Serial.empty()) return fail("--serial needs a serial number");
            // Counts bytes, not characters: 63 ASCII letters fit, but 32 two-byte UTF-8 letters
            // make 64 and are refused.
            if (request.Serial.size() > MaxSerialBytes)
                return fail("--serial takes at most " + std::to_string(MaxSerialBytes) + " bytes");
            if (HasControlCharacter(request.Serial)) return fail("--serial must not hold control characters");
            sawSerial = true;
        } else if (option == "--allow-used-serial") {
            request.AllowUsedSerial = true;
        } else {
            return fail("unknown option '" + option + "' (--help lists the options)");
        }
    }
    if (request.Which == Job::Label) {
        // The shared loop accepts --time for whichever job it handles, so label has to turn it
        // down afterwards.
        if (sawTime) return fail("label takes only --serial and --json, not '--time'");
        if (!sawSerial) return fail("label needs --serial: the serial number whose label is printed again");
        return result;
    }
    if (request.Which == Job::ProgramAll) {
        // The two are equal when neither or both were given, so one comparison catches both
        // mistakes; just one source passes.
        if (request.SerialsFile.empty() == request.Pool.empty())
            return fail("program-all takes its serial numbers from --serials FILE or --pool NAME (one of them)");
        return result;
    }
    // The jobs left are list, read and program, and list has no single loudspeaker to name.
    if (request.Which != Job::List && request.Guid.empty() && request.Ip.empty())
        return fail("name the loudspeaker with --guid or --ip");
    // Either value alone is enough: a run may write just the model or just the serial number.
    if (request.Which == Job::Program && !sawModel && !sawSerial)
        return fail("program needs --model, --serial or both");
    return result;
}

// Limits, defaults and exit codes are plain text here, not taken from the constants or checks they
// describe: the 63 bytes, for example, stand apart from MaxSerialBytes. Only the model list is
// computed.
std::string UsageText() {
    // Neighbouring literals join into one before the plus signs apply, so the std::string from
    // ModelChoices is an operand of the first addition; two bare literals could not be added. The
    // text holds percent signs, as in %ProgramData%, so it must be printed as data and not as a
    // printf format.
    return "Usage:\n"
           "  KMZ700PRG-cli list [--time SECONDS] [--json]\n"
           "  KMZ700PRG-cli read (--guid GUID | --ip ADDRESS) [--time SECONDS] [--json]\n"
           "  KMZ700PRG-cli program (--guid GUID | --ip ADDRESS) [--model MODEL] [--serial SERIAL]\n"
           "                        [--allow-used-serial] [--time SECONDS] [--json]\n"
           "  KMZ700PRG-cli program-all [--model MODEL] (--serials FILE | --pool NAME) [--max N]\n"
           "                            [--time SECONDS] [--watch] [--json]\n"
           "  KMZ700PRG-cli label --serial SERIAL [--json]\n"
           "  KMZ700PRG-cli set-password [--machine]\n"
           "  KMZ700PRG-cli dashboard [--listen ADDRESS:PORT]\n"
           "  KMZ700PRG-cli report --from TIME --to TIME [--by bench|shift|day] [--csv | --json]\n"
           "  KMZ700PRG-cli --version [--json]\n"
           "  KMZ700PRG-cli --help\n"
           "\n"
           "Jobs:\n"
           "  list     discover on every adapter and print each loudspeaker: guid, name and IP\n"
           "  read     connect to one loudspeaker and print its model and serial number\n"
           "  program  connect to one loudspeaker, write the values given, reset it and read them back\n"
           "  program-all  program every fresh loudspeaker found (no serial number yet), many at once,\n"
           "           each with the next serial number of the list (or the one it pins to its guid);\n"
           "           --watch: go on, programming each fresh one as it appears, until Ctrl-C\n"
           "  label    print again the label of the production record's verified run for --serial\n"
           "  set-password  (Windows) ask for the serial register's password and keep it encrypted\n"
           "           for this account in the KMZ700PRG.ini in use (--machine: for any account of this\n"
           "           computer, in the computer's %ProgramData%\\KMZ700PRG\\KMZ700PRG.ini)\n"
           "  dashboard  serve the line's live page and its figures over HTTP (default 127.0.0.1:8700);\n"
           "           beyond loopback requests need the settings' dashboard-token (?token=TOKEN)\n"
           "  report   print the line's figures for a period, per bench, shift or day: runs, units,\n"
           "           failures, first-pass yield, conflicts (TIME: 2026-12-17, 2026-12-17T06:00, ...)\n"
           "\n"
           "Options:\n"
           "  --guid GUID          the loudspeaker, found by discovery on every adapter\n"
           "  --ip ADDRESS         the loudspeaker at this address, asked directly (no broadcast);\n"
           "                       with --guid too, its guid must match\n"
           "  --model MODEL        model number to write: " +
           ModelChoices() +
           "\n"
           "  --serial SERIAL      serial number to write (at most 63 bytes)\n"
           "                       label: the serial number whose label is printed again\n"
           "  --allow-used-serial  write a serial number the production record shows in another loudspeaker\n"
           "  --time SECONDS       list, program-all: how long to discover (default 2); read, program: the\n"
           "                       longest wait for the loudspeaker to answer discovery (default 2)\n"
           "  --serials FILE       program-all: serial numbers, one a line, or guid,serial for one loudspeaker\n"
           "  --pool NAME          program-all: serial numbers from the named pool\n"
           "  --max N              program-all: at most N loudspeakers at once (1-128, default 16)\n"
           "  --watch              program-all: keep discovering; one JSON line per unit with --json\n"
           "  --json               one JSON document on standard output; messages stay on standard error\n"
           "\n"
           "A value already set in the loudspeaker is never written again. Rows go into the same\n"
           "production record as the window's. The diagnostic log is KMZ700PRG-cli.log.\n"
           "\n"
           "Exit codes:\n"
           "   0  done: every value asked for was written and read back equal\n"
           "   1  the tool could not set itself up (network sockets)\n"
           "   2  usage error\n"
           "   3  the window (or another command-line run) is at work: nothing was done\n"
           "   4  loudspeaker not found\n"
           "   5  connection failed, or the loudspeaker did not answer the reads of its identity\n"
           "   6  nothing to write: a value asked for is already set; nothing was written\n"
           "   7  serial number already used in another loudspeaker; nothing was written\n"
           "   8  refused by the loudspeaker\n"
           "   9  verification failed: a value read back differs\n"
           "  10  communication lost during the run\n"
           "  11  the production record could not take the run\n"
           "  12  the serial register's settings file can't be used; nothing was written\n"
           "  13  written, but the serial register gives the serial number to another loudspeaker\n"
           "  14  the serial register gave no reservation in time (or allows no run without it);\n"
           "      nothing was written\n"
           "  15  program-all: the serial numbers left can't cover the fresh loudspeakers; nothing was written\n"
           "  16  label: the label could not be printed\n"
           "\n"
           "program-all ends with 0 when every loudspeaker it programmed was verified, else with the\n"
           "worst of their codes (10, then 9, 8, 11, then the highest); --watch ends with 0 once stopped.\n";
}
