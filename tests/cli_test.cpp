/*
 * Checks the command-line tool from its arguments to its output: a line is parsed into a request
 * or a one-line error, a finished run or rack unit is turned into an exit code, and results are
 * written as JSON documents or plain text. The tests call these functions directly with
 * hand-filled values, and none of them starts a simulator. Larger sets of cases are tables run as
 * parameterized tests, and single rules have a test of their own. The exit codes tie the parts
 * together, since the usage text, the code names and the documents must all agree with the same
 * enum.
 */
#include "AppState.h"

#include "cli/CommandLine.h"
#include "cli/Jobs.h"
#include "messagelog/LogWindow.h"
#include "platform/Process.h"
#include "rack/Rack.h"
#include "record/RecordCsv.h"
#include "cli/Report.h"
#include "shared/Version.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

namespace {

// Splits on whitespace, so an empty line gives no arguments at all. A table row therefore can't
// hold an argument with a space, tab or line feed in it; tests that need one pass the vector
// themselves.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

struct ParseCase {
    const char* Title;
    const char* Arguments;
    Job Expected;       // Job::None: a usage error
    // Looked at only where Job::None is expected. It must not be empty there, because an empty
    // text is found in any error and the row would prove nothing.
    const char* Error;  // part of the one-line error
};

// GoogleTest puts the table's prefix before this name, so its rows run as
// Lines/CommandLineParsing, apart from the plain CommandLineParsing tests further down.
class CommandLineParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineParsing, TakesGoodLinesAndNamesTheFaultOfBadOnes) {
    const ParseCase& row = GetParam();
    ParseResult result = ParseCommandLine(Words(row.Arguments));
    if (row.Expected == Job::None) {
        EXPECT_NE(result.Error.find(row.Error), std::string::npos) << result.Error;
        EXPECT_EQ(result.Error.find('\n'), std::string::npos) << "one line";
    } else {
        // A good line must leave the error empty. Of the request only the job is compared here;
        // KeepsTheValuesAsGiven looks at the values.
        EXPECT_EQ(result.Error, "");
        EXPECT_EQ(result.Request.Which, row.Expected);
    }
}

// The rows come in near pairs that mark a border. --help after a job's options wins over the job,
// but as the first word it allows nothing behind it. --time takes 0.5 and refuses 0.01 as well as
// 2s, so the whole word must be a number. The long serial has 64 digits, one more than the 63
// bytes allowed. program-all needs exactly one source of serials: neither and both are errors.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineParsing,
    testing::Values(
        ParseCase{"Nothing", "", Job::None, "no job"}, ParseCase{"Help", "--help", Job::Help, ""},
        ParseCase{"HelpAfterAJob", "program --guid G --help", Job::Help, ""},
        ParseCase{"HelpWithMore", "--help list", Job::None, "--help takes nothing more"},
        ParseCase{"Version", "--version", Job::Version, ""},
        ParseCase{"VersionJson", "--version --json", Job::Version, ""},
        ParseCase{"VersionWithMore", "--version list", Job::None, "--version takes only --json"},
        ParseCase{"VersionJsonTwice", "--version --json --json", Job::None, "--version takes only --json"},
        ParseCase{"List", "list", Job::List, ""}, ParseCase{"ListJsonTime", "list --json --time 0.5", Job::List, ""},
        ParseCase{"UnknownJob", "erase --guid G", Job::None, "unknown job 'erase'"},
        ParseCase{"ListTakesNoGuid", "list --guid G", Job::None, "list takes only"},
        ParseCase{"TimeTooShort", "list --time 0.01", Job::None, "--time needs"},
        ParseCase{"TimeNotANumber", "list --time 2s", Job::None, "--time needs"},
        ParseCase{"TimeMissing", "list --time", Job::None, "--time needs"},
        ParseCase{"TimeTwice", "list --time 1 --time 2", Job::None, "--time given twice"},
        ParseCase{"ReadByGuid", "read --guid G-1", Job::Read, ""},
        ParseCase{"ReadByIp", "read --ip 10.0.0.7 --json", Job::Read, ""},
        ParseCase{"ReadNamesNoSpeaker", "read --json", Job::None, "--guid or --ip"},
        ParseCase{"ReadTakesNoModel", "read --guid G --model KMZ731TE", Job::None, "read takes"},
        ParseCase{"IpNotDotted", "read --ip 10.0.7", Job::None, "--ip needs"},
        ParseCase{"IpHostName", "read --ip speaker.local", Job::None, "--ip needs"},
        ParseCase{"GuidTwice", "read --guid A --guid B", Job::None, "--guid given twice"},
        ParseCase{"ProgramBoth", "program --guid G --model KMZ758W --serial SN-1", Job::Program, ""},
        ParseCase{"ProgramByIpAndGuid", "program --ip 10.0.0.7 --guid G --serial SN-1", Job::Program, ""},
        ParseCase{"ProgramNothing", "program --guid G", Job::None, "needs --model, --serial or both"},
        ParseCase{"ModelNotListed", "program --guid G --model KMZ999", Job::None, "--model needs one of KMZ731TE"},
        ParseCase{"ModelLowerCase", "program --guid G --model kmz731te", Job::None, "--model needs"},
        ParseCase{"SerialMissing", "program --guid G --serial", Job::None, "--serial needs"},
        ParseCase{"SerialTooLong",
                  "program --guid G --serial 0123456789012345678901234567890123456789012345678901234567890123",
                  Job::None, "at most 63 bytes"},
        ParseCase{"SerialTwice", "program --guid G --serial A --serial B", Job::None, "--serial given twice"},
        ParseCase{"UnknownOption", "program --guid G --serial A --force", Job::None, "unknown option '--force'"},
        ParseCase{"ProgramAll", "program-all --model KMZ731TE --serials list.txt --max 32 --time 3 --json",
                  Job::ProgramAll, ""},
        ParseCase{"ProgramAllWatch", "program-all --serials list.txt --watch", Job::ProgramAll, ""},
        ParseCase{"ProgramAllNoSource", "program-all --model KMZ731TE", Job::None, "--serials FILE or --pool NAME"},
        ParseCase{"ProgramAllBothSources", "program-all --serials a --pool b", Job::None, "(one of them)"},
        ParseCase{"ProgramAllPool", "program-all --pool line --max 4", Job::ProgramAll, ""},
        ParseCase{"ProgramAllMaxZero", "program-all --serials a --max 0", Job::None, "--max needs a number from 1"},
        ParseCase{"ProgramAllMaxNotANumber", "program-all --serials a --max x4", Job::None, "--max needs"},
        ParseCase{"ProgramAllTakesNoGuid", "program-all --serials a --guid G", Job::None, "program-all takes"},
        ParseCase{"ProgramAllTakesNoSerial", "program-all --serials a --serial S", Job::None, "program-all takes"},
        ParseCase{"Label", "label --serial SN-1 --json", Job::Label, ""},
        ParseCase{"LabelNeedsSerial", "label --json", Job::None, "label needs --serial"},
        ParseCase{"LabelSerialMissing", "label --serial", Job::None, "--serial needs"},
        ParseCase{"LabelTakesNoGuid", "label --serial S --guid G", Job::None, "label takes only --serial and --json"},
        ParseCase{"LabelTakesNoTime", "label --serial S --time 2", Job::None, "label takes only --serial and --json"},
        ParseCase{"LabelSerialTwice", "label --serial A --serial B", Job::None, "--serial given twice"}),
    TitleName());

TEST(CommandLineParsing, KeepsTheValuesAsGiven) {
    // Given as a vector because the serial holds a space and quotes, which Words would split; they
    // must come through unchanged.
    ParseResult result = ParseCommandLine(
        {"program", "--ip", "10.1.2.3", "--model", "KMZ735TE", "--serial", "SN \"7\"", "--allow-used-serial", "--time",
         "3.5", "--json"});
    // Stops here on a parse error, so that the checks below don't report the values of a refused
    // line.
    ASSERT_EQ(result.Error, "");
    EXPECT_EQ(result.Request.Ip, "10.1.2.3");
    EXPECT_EQ(result.Request.Model, "KMZ735TE");
    EXPECT_EQ(result.Request.Serial, "SN \"7\"");
    EXPECT_TRUE(result.Request.AllowUsedSerial);
    // --time is in seconds and the request in milliseconds: 3.5 becomes 3500. Without the option
    // it is 2000, as the list line below shows.
    EXPECT_EQ(result.Request.DiscoveryMs, 3500);
    EXPECT_TRUE(result.Request.Json);
    EXPECT_EQ(ParseCommandLine({"list"}).Request.DiscoveryMs, 2000);
    CommandLineRequest all =
        ParseCommandLine({"program-all", "--serials", "rack 4.txt", "--max", "32", "--watch"}).Request;
    EXPECT_EQ(all.SerialsFile, "rack 4.txt");
    EXPECT_EQ(all.MaxAtOnce, 32);
    EXPECT_TRUE(all.Watch);
    // Without --max the limit is 16.
    EXPECT_EQ(ParseCommandLine({"program-all", "--serials", "a"}).Request.MaxAtOnce, 16);
}

// A rack's code: a failure of a run itself wins (10, 9, 8, then the record), then the highest.
TEST(CommandLineParsing, TheWorstOfARacksCodesByTheRunsOrder) {
    using E = ExitCode;
    // Each entry holds two codes and the one that must win. RecordFailed beats SerialsShort
    // because a run's own failure ranks first; SerialUsed and SerialsShort are both outside that
    // group, so the higher number decides.
    const std::vector<std::tuple<E, E, E>> cases = {
        {E::Success, E::Success, E::Success},           {E::Success, E::ConnectionFailed, E::ConnectionFailed},
        {E::RecordFailed, E::SerialsShort, E::RecordFailed}, {E::Refused, E::RecordFailed, E::Refused},
        {E::VerificationFailed, E::Refused, E::VerificationFailed},
        {E::CommunicationLost, E::VerificationFailed, E::CommunicationLost},
        {E::SerialUsed, E::SerialsShort, E::SerialsShort}};
    for (const auto& [a, b, worse] : cases) {
        // Tried in both orders, because a rack's units can end in any order and its code must not
        // depend on it.
        EXPECT_EQ(WorseExitCode(a, b), worse) << static_cast<int>(a) << " " << static_cast<int>(b);
        EXPECT_EQ(WorseExitCode(b, a), worse) << static_cast<int>(b) << " " << static_cast<int>(a);
    }
}

TEST(CommandLineParsing, RefusesControlCharactersInTheSerial) {
    // The line feed and the tab are refused although the vector delivers each serial as a single
    // argument.
    EXPECT_NE(ParseCommandLine({"program", "--guid", "G", "--serial", "A\nB"}).Error, "");
    EXPECT_NE(ParseCommandLine({"program", "--guid", "G", "--serial", "A\tB"}).Error, "");
    // Bytes above 0x7f are letters in UTF-8, not control characters. Where char is signed they are
    // negative, so a bare comparison with 0x20 would wrongly refuse them.
    EXPECT_EQ(ParseCommandLine({"program", "--guid", "G", "--serial", "63-byte-\xc5\x81\xc3\xb3"}).Error, "");
}

TEST(CommandLineParsing, UsageNamesEveryExitCode) {
    std::string usage = UsageText();
    // Counts from 0 to LabelFailed, so the enum must have no gaps and LabelFailed must stay its
    // last code; a code added behind it would not be looked at here or in EveryCodeHasItsOwnName.
    for (int code = 0; code <= static_cast<int>(ExitCode::LabelFailed); ++code) {
        // The codes stand right-aligned in the usage text: three spaces before 7, two before 10,
        // and two after either. The spaces on both sides keep 1 from being found inside 10 or 11.
        std::string line = (code < 10 ? "   " : "  ") + std::to_string(code) + "  ";
        EXPECT_NE(usage.find(line), std::string::npos) << "exit code " << code;
    }
}

struct RunCase {
    const char* Title;
    // Whether the entry made ahead of the writing was stored; RowStored below is the same question
    // for the row with the results. The two are separate because either can fail alone.
    bool WriteAheadStored;
    const char* ModelResult;
    const char* SerialResult;
    const char* Outcome;
    bool RowStored;
    ExitCode Expected;
};

class RunExitCode : public testing::TestWithParam<RunCase> {};

// Copies the table row into a fresh run and leaves everything else at its default, the register's
// reply included, so the code follows from these six values alone.
TEST_P(RunExitCode, FollowsTheRunsRow) {
    const RunCase& row = GetParam();
    ProgrammingRun run;
    run.WriteAheadStored = row.WriteAheadStored;
    run.Row.ModelResult = row.ModelResult;
    run.Row.SerialResult = row.SerialResult;
    run.Row.Outcome = row.Outcome;
    run.RowStored = row.RowStored;
    EXPECT_EQ(ExitCodeForRun(run), row.Expected);
}

// The rows fix which failure wins when several meet. A lost row turns a verified run into
// RecordFailed, but a run that stopped stays CommunicationLost even if its row is lost too. The
// outcome text alone is not enough: with the model verified and the serial refused it still says
// programmed, and the code must be Refused. An empty result means that this value was not asked
// for, as in SerialOnlyVerified.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunExitCode,
    testing::Values(
        RunCase{"BothVerified", true, "verified", "verified", "programmed", true, ExitCode::Success},
        RunCase{"SerialOnlyVerified", true, "", "verified", "programmed", true, ExitCode::Success},
        RunCase{"VerifiedButRowLost", true, "verified", "verified", "programmed", false, ExitCode::RecordFailed},
        RunCase{"NoWriteAheadEntry", false, "", "", "", false, ExitCode::RecordFailed},
        RunCase{"ModelDiffers", true, "failed verification", "verified", "failed verification", true,
                ExitCode::VerificationFailed},
        RunCase{"BothRefused", true, "refused", "refused", "refused", true, ExitCode::Refused},
        RunCase{"SerialRefusedModelVerified", true, "verified", "refused", "programmed", true, ExitCode::Refused},
        RunCase{"StoppedAfterWrites", true, "not read back", "not read back", "stopped", true,
                ExitCode::CommunicationLost},
        RunCase{"StoppedAndRowLost", true, "not read back", "", "stopped", false, ExitCode::CommunicationLost},
        RunCase{"SerialReadBackSaidNothing", true, "", "not read back", "failed verification", true,
                ExitCode::VerificationFailed},
        RunCase{"NothingWritten", true, "not written", "", "nothing to write", true, ExitCode::NothingToWrite},
        RunCase{"NothingAsked", true, "", "", "nothing to write", true, ExitCode::NothingToWrite}),
    TitleName());

TEST(RunExitCode, EveryCodeHasItsOwnName) {
    std::set<std::string> names;
    for (int code = 0; code <= static_cast<int>(ExitCode::LabelFailed); ++code)
        names.insert(ExitCodeName(static_cast<ExitCode>(code)));
    // A set drops duplicates, so two codes sharing a name make it smaller than the number of
    // codes, which is LabelFailed plus one for code 0.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(ExitCode::LabelFailed) + 1);
    // The name "unknown" on one single code would pass the size check, so it is ruled out
    // separately.
    EXPECT_EQ(names.count("unknown"), 0u);
}

// A reservation the register did not give (late, none allowed, refused): nothing was
// written, whatever else the run says.
TEST(RunExitCode, NoReservationFromTheRegisterIsItsOwnCode) {
    // Only the reservation is set and the rest of the run keeps its defaults, so the register's
    // reply by itself must decide the code.
    for (RegisterReply reply : {RegisterReply::Late, RegisterReply::Offline, RegisterReply::Rejected}) {
        ProgrammingRun run;
        run.Reservation = reply;
        EXPECT_EQ(ExitCodeForRun(run), ExitCode::RegisterTimeout) << static_cast<int>(reply);
    }
    ProgrammingRun journalled;
    // Unreachable is the one reply here that does not end the run: programming went on, so the
    // code is judged by the row like that of any other run, and a verified serial with its row
    // stored is Success.
    journalled.Reservation = RegisterReply::Unreachable;
    journalled.Row.SerialResult = "verified";
    journalled.Row.Outcome = "programmed";
    journalled.RowStored = true;
    EXPECT_EQ(ExitCodeForRun(journalled), ExitCode::Success) << "its reservation waits in the journal";
}

// A rack's unit that got no serial says why: a source too short, a register that gave no lease,
// a pools file that could not be written; and the others as program-all counts them.
TEST(RunExitCode, ARackUnitsCodeNamesWhyItGotNoSerial) {
    // NoLease and PoolNotKept share their codes with single runs, RegisterTimeout and
    // RecordFailed, so a caller sees the same number for the same kind of trouble whether one unit
    // or a rack was programmed.
    const std::vector<std::pair<UnitEnd, ExitCode>> cases = {
        {UnitEnd::NoSerial, ExitCode::SerialsShort},
        {UnitEnd::NoLease, ExitCode::RegisterTimeout},
        {UnitEnd::PoolNotKept, ExitCode::RecordFailed},
        {UnitEnd::SerialUsed, ExitCode::SerialUsed},
        {UnitEnd::ConnectionFailed, ExitCode::ConnectionFailed},
        {UnitEnd::NothingToWrite, ExitCode::NothingToWrite},
    };
    for (const auto& [end, code] : cases) {
        RackUnit unit;
        // Only End is set: for these ends the code must not need anything from the unit's run.
        unit.End = end;
        EXPECT_EQ(ExitCodeForUnit(unit), code) << static_cast<int>(end);
    }
}

// Shared by EchoInto and the test. It lives outside both because the callback is a plain function
// that can't capture a local vector, so a test has to clear it before use.
std::vector<std::string> Echoed;
void EchoInto(const std::string& message) { Echoed.push_back(message); }

TEST(MessageLogEcho, GivesEveryLineAsItIsAdded) {
    ResetApplicationState();
    Echoed.clear();
    // Added before the callback is set: it stays in the log but is never echoed, which is why the
    // log ends with three lines and Echoed with two.
    MessageLog->AddLog("before", "");
    MessageLog->Echo = EchoInto;
    MessageLog->AddLog("**FAILURE**:COMMUNICATION ERROR", "");
    MessageLog->AddLog("Device: Sim1", "");
    EXPECT_EQ(Echoed, (std::vector<std::string>{"**FAILURE**:COMMUNICATION ERROR", "Device: Sim1"}));
    EXPECT_EQ(MessageLogLines().size(), 3u);
}

// Every document standard output gets, one per run or one per line, says which version wrote
// it, also one that ended before its job began; --version answers in both forms.
TEST(OutputVersion, EveryDocumentAndTheVersionJobCarryIt) {
    const std::string version = ToolVersion();
    // regex_match must cover the whole string, so only two or three numbers with dots between them
    // pass, and a suffix would fail. It is an ASSERT because the later checks compare against this
    // version.
    ASSERT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+(\\.[0-9]+)?"))) << version;
    EXPECT_EQ(VersionText(), "KMZ700PRG-cli " + version + "\n");
    Json::Value program = FailureDocument("program", ExitCode::Usage, "wrong option");
    // The same failure document goes through both writers, indented and one line, and the version
    // document joins them, so each form is parsed back and checked by the same code.
    for (const auto& [what, text] : {std::pair{"indented", DocumentText(program)},
                                     std::pair{"one line", DocumentLine(program)},
                                     std::pair{"--version --json", DocumentText(VersionDocument())}}) {
        Json::Value parsed;
        ASSERT_TRUE(Json::Reader().parse(text, parsed)) << what << ": " << text;
        EXPECT_EQ(parsed["version"].asString(), version) << what;
        EXPECT_TRUE(parsed.isMember("exitCode")) << what;
    }
    // The first line feed must be the last character, so there is exactly one and it ends the
    // document. A line feed inside would break the document in two for a reader that takes one
    // line at a time.
    EXPECT_EQ(DocumentLine(program).find('\n'), DocumentLine(program).size() - 1) << "JSON Lines: one line each";
    Json::Value versionDocument;
    ASSERT_TRUE(Json::Reader().parse(DocumentText(VersionDocument()), versionDocument));
    EXPECT_EQ(versionDocument["job"].asString(), "version");
    EXPECT_EQ(versionDocument["exitCode"].asInt(), 0);
}

// A name as the network may bring it, what the JSON document carries and what a plain line shows.
struct TextCase {
    const char* Title;
    // The raw bytes, which may be no valid UTF-8. InDocument is the string after the JSON has been
    // parsed back, so a tab is still a tab there; InLine is what a plain line shows, where control
    // characters have become visible signs.
    std::string Value;
    std::string InDocument;
    std::string InLine;
};

class OutputText : public testing::TestWithParam<TextCase> {};

TEST_P(OutputText, DocumentIsValidUtf8AndLineFieldsStayOnTheirLine) {
    const TextCase& row = GetParam();
    Json::Value document(Json::objectValue);
    Json::Value speaker(Json::objectValue);
    speaker["name"] = row.Value;
    document["loudspeakers"].append(speaker);
    // The name is put into a nested object and into the middle of a longer message, so the repair
    // has to reach every string of the document at any depth.
    document["message"] = "no loudspeaker " + row.Value + " answered";
    std::string text = DocumentText(document);
    // ValidUtf8 changes only what is invalid, so a text that comes back unchanged had nothing left
    // to repair.
    EXPECT_EQ(ValidUtf8(text), text) << "the document's bytes";

    Json::CharReaderBuilder builder;
    // The strict mode of JsonCpp turns off leniencies such as comments and duplicate keys, so the
    // text has to be proper JSON and not just something this library would accept.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) << errors;
    EXPECT_EQ(parsed["loudspeakers"][0]["name"].asString(), row.InDocument);
    EXPECT_EQ(parsed["message"].asString(), "no loudspeaker " + row.InDocument + " answered");

    std::string field = LineField(row.Value);
    EXPECT_EQ(field, row.InLine);
    // Holds for every row, whatever its expected text says: a tab would shift the columns of a
    // plain line, and a line feed or return would break it.
    EXPECT_EQ(field.find_first_of("\t\n\r"), std::string::npos);
}

// Each byte that is not part of a valid sequence becomes one replacement character, ef bf bd: the
// cut sequence of two bytes gives two, the surrogate of three bytes gives three. Control
// characters change only in the line form, and InvalidByteBeforeTab shows both steps on one name.
// "\xc4" "1" is written as two literals because a hex escape takes every hex digit that follows
// and would swallow the 1.
INSTANTIATE_TEST_SUITE_P(
    Names, OutputText,
    testing::Values(TextCase{"Ascii", "Sim-1", "Sim-1", "Sim-1"},
                    TextCase{"Utf8KeptWhole", "S\xc5\x81\xc3\xb3 \xe2\x82\xac \xf0\x9f\x94\x8a",
                             "S\xc5\x81\xc3\xb3 \xe2\x82\xac \xf0\x9f\x94\x8a",
                             "S\xc5\x81\xc3\xb3 \xe2\x82\xac \xf0\x9f\x94\x8a"},
                    TextCase{"Latin1Byte", "Lautsprecher-\xc4" "1", "Lautsprecher-\xef\xbf\xbd" "1",
                             "Lautsprecher-\xef\xbf\xbd" "1"},
                    TextCase{"CutSequenceAtTheEnd", "A\xe2\x82", "A\xef\xbf\xbd\xef\xbf\xbd",
                             "A\xef\xbf\xbd\xef\xbf\xbd"},
                    TextCase{"Overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
                    TextCase{"Surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
                             "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
                    TextCase{"Tab", "Left\tRight", "Left\tRight", "Left\xe2\x90\x89Right"},
                    TextCase{"LineFeedAndReturn", "Two\r\nLines", "Two\r\nLines",
                             "Two\xe2\x90\x8d\xe2\x90\x8aLines"},
                    TextCase{"Delete", "Del\x7f", "Del\x7f", "Del\xe2\x90\xa1"},
                    TextCase{"InvalidByteBeforeTab", "X\xff\tY", "X\xef\xbf\xbd\tY",
                             "X\xef\xbf\xbd\xe2\x90\x89Y"}),
    TitleName());

TEST(SerialUsedMessage, OffersTheFlagOnlyWhereItWritesTheSerial) {
    // The second argument says whether the register holds the serial. With false the message
    // offers the flag; with true it must say that the flag does not help.
    std::string record = SerialUsedMessage("WARNING: SERIAL NUMBER SN-1 WAS ALREADY PROGRAMMED INTO Sim2", false);
    EXPECT_NE(record.find("(--allow-used-serial writes it anyway)"), std::string::npos) << record;

    std::string held = SerialUsedMessage("WARNING: THE SERIAL REGISTER GIVES SN-1 TO Sim3", true);
    EXPECT_EQ(held.find("writes it anyway"), std::string::npos) << held;
    EXPECT_NE(held.find("the serial register holds it"), std::string::npos) << held;
    EXPECT_NE(held.find("--allow-used-serial does not apply to the register"), std::string::npos) << held;
}

TEST(FailureDocument, NamesJobCodeAndMessage) {
    Json::Value document = FailureDocument("program", ExitCode::WindowRunning, "the window is running");
    EXPECT_EQ(document["job"].asString(), "program");
    // Number and name are written out, so renumbering the enum or renaming the code fails here
    // even if the code stays consistent with itself.
    EXPECT_EQ(document["exitCode"].asInt(), 3);
    EXPECT_EQ(document["outcome"].asString(), "tool-running");
    EXPECT_EQ(document["message"].asString(), "the window is running");
}

// Every program document names the account that ran it, as the record's row does; other jobs' do not.
TEST(FailureDocument, AProgramDocumentNamesTheUser) {
    Json::Value program = FailureDocument("program", ExitCode::Usage, "no loudspeaker named");
    EXPECT_FALSE(program["user"].asString().empty());
    // Compared through RecordText, the form the record uses, so that a document and its row can be
    // matched by user even if the account name holds characters that RecordText changes.
    EXPECT_EQ(program["user"].asString(), RecordText(Platform::UserName()));
    // The empty job name is a line that failed before a job was known; it gets no user either.
    for (const char* job : {"list", "read", ""}) EXPECT_FALSE(FailureDocument(job, ExitCode::Usage, "x").isMember("user")) << job;
}

}  // namespace
