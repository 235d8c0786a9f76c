#include "cli/Report.h"  // first: its Speaker record, before the fixture's Speaker() hides the name

#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"
#include "WaitUntil.h"

#include "devicelink/CommandChannel.h"
#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "messagelog/LogWindow.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "programming/Programming.h"
#include "rack/SerialSource.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "record/Recovery.h"
#include "shell/App.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using SpeakerSim::Command;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> fields;
    ForEachLine(text, [&](std::string_view line, bool) {
        EXPECT_TRUE(ParseCsvLine(line, fields)) << line;
        rows.push_back(fields);
    });
    return rows;
}

std::vector<std::vector<std::string>> RecordRows() { return CsvRows(ReadFile(RecordPath())); }

// A row as a map from the header's column names.
std::map<std::string, std::string> Named(const std::vector<std::string>& header, const std::vector<std::string>& row) {
    std::map<std::string, std::string> named;
    for (std::size_t i = 0; i < header.size() && i < row.size(); ++i) named[header[i]] = row[i];
    return named;
}

std::string GuidOf(const std::optional<KnownUnit>& unit) { return unit ? unit->Guid : "(none)"; }

void Enter(const std::string& model, const std::string& serial) {
    NewValues.Model = model;
    NewValues.SerialInput.fill(0);
    std::strncpy(NewValues.SerialInput.data(), serial.c_str(), NewValues.SerialInput.size() - 1);
    NewValues.Serial = serial;
}

struct CellCase {
    const char* Title;
    std::string Value;
    std::string Cell;  // as the line holds it
    std::string Back;  // as the record keeps it
};

// Every value comes back as the record keeps it; a formula never reaches a spreadsheet as one.
TEST(RecordCsv, CellsAreSafeToOpenAndReadBackAsTheirValue) {
    const std::vector<CellCase> cases = {
        {"plain", "SN-1", "SN-1", "SN-1"},
        {"comma", "Bench, left", "\"Bench, left\"", "Bench, left"},
        {"quotes", "say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
        {"empty", "", "", ""},
        {"UTF-8 kept", "Głośnik ü", "Głośnik ü", "Głośnik ü"},
        {"formula", "=1+1", "'=1+1", "=1+1"},
        {"plus", "+31 cmd", "'+31 cmd", "+31 cmd"},
        {"minus", "-5", "'-5", "-5"},
        {"at", "@SUM(A1)", "'@SUM(A1)", "@SUM(A1)"},
        {"formula with comma", "=A1,B1", "\"'=A1,B1\"", "=A1,B1"},
        {"leading quote kept", "'quoted", "''quoted", "'quoted"},
        {"line breaks as marks", "two\r\nlines", "two\xE2\x90\x8D\xE2\x90\x8Alines", "two\xE2\x90\x8D\xE2\x90\x8Alines"},
        {"tab leading", "\tx", "\xE2\x90\x89x", "\xE2\x90\x89x"},
        {"NUL and DEL", std::string("a\0b\x7F", 4), "a\xE2\x90\x80" "b\xE2\x90\xA1", "a\xE2\x90\x80" "b\xE2\x90\xA1"},
        {"invalid UTF-8", "A\xFF\xC3(", "A\xEF\xBF\xBD\xEF\xBF\xBD(", "A\xEF\xBF\xBD\xEF\xBF\xBD("},
        {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        std::string line = CsvLine({c.Value, "end"});
        EXPECT_EQ(line, c.Cell + ",end\r\n");
        std::vector<std::string> back;
        ASSERT_TRUE(ParseCsvLine(line.substr(0, line.size() - 2), back));
        EXPECT_EQ(back, (std::vector<std::string>{c.Back, "end"}));
        EXPECT_EQ(RecordText(c.Value), c.Back);
    }
}

TEST(RecordCsv, TimestampIsLocalWithTheZoneOffset) {
    EXPECT_TRUE(std::regex_match(LocalTimestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << LocalTimestamp();
}

#ifdef _WIN32
// The C runtime reads TZ its own way; an inherited value must not skew the record's times.
TEST(RecordCsv, TimestampFollowsTheSystemZoneWhateverTzSays) {
    auto systemOffsetMinutes = [] {
        SYSTEMTIME utc{}, local{};
        GetSystemTime(&utc);
        SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
        FILETIME u{}, l{};
        SystemTimeToFileTime(&utc, &u);
        SystemTimeToFileTime(&local, &l);
        auto ticks = [](FILETIME t) { return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
        return static_cast<int>((ticks(l) - ticks(u)) / 600000000LL);
    };
    int expected = systemOffsetMinutes();
    // A zone seven and a half hours away from the system's, as TZ would make the runtime believe.
    int skew = expected + 450;
    std::string tz = "TZ=XYZ" + std::string(skew > 0 ? "-" : "+") + std::to_string(std::abs(skew) / 60) + ":" +
                     std::to_string(std::abs(skew) % 60);
    _putenv(tz.c_str());
    _tzset();
    std::string stamp = LocalTimestamp();
    _putenv("TZ=");
    _tzset();
    int sign = stamp[19] == '-' ? -1 : 1;
    int minutes = sign * (std::stoi(stamp.substr(20, 2)) * 60 + std::stoi(stamp.substr(23, 2)));
    EXPECT_EQ(minutes, expected) << stamp << " with " << tz;
}
#endif

struct DamagedCase {
    const char* Title;
    std::string Text;
    std::vector<std::string> Known;  // serial numbers the guard knows afterwards
    int Skipped;
    std::string CutOff = {};  // the record's end moved out beside it
};

std::string Row(const std::string& guid, const std::string& serial, const std::string& name = "Bench") {
    RecordRow row;
    row.Time = "2026-12-01T08:00:00+01:00";
    row.Guid = guid;
    row.Name = name;
    row.SerialSent = row.SerialReadBack = serial;
    row.SerialResult = ResultVerified;
    row.Outcome = OutcomeProgrammed;
    return CsvLine(RecordRowFields(row));
}

const std::string HeaderLine = CsvLine(RecordColumnNames());

// A line cut to its first `columns` cells.
std::string Cells(const std::string& line, std::size_t columns) {
    std::vector<std::string> fields;
    EXPECT_TRUE(ParseCsvLine(std::string_view(line).substr(0, line.size() - 2), fields)) << line;
    fields.resize(columns);
    return CsvLine(fields);
}
// The tool's former layouts: before rows carried their run id, and before they named their user.
std::string FormerLayout(const std::string& line) { return Cells(line, 15); }
std::string RunIdLayout(const std::string& line) { return Cells(line, 16); }

std::string Lf(std::string text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

// Whatever the file holds, the tool starts: whole rows count, the rest is skipped and counted.
TEST(RecordLoad, AnyContentLoadsWhatIsWholeAndCountsTheRest) {
    const std::string a = Row("G-A", "SN-A"), b = Row("G-B", "SN-B", "Stage, left"), c = Row("G-C", "SN-C");
    const std::string cutInQuotes = b.substr(0, b.find("Stage,") + 3);
    const std::vector<DamagedCase> cases = {
        {"empty file", "", {}, 0},
        {"byte-order mark only", Utf8Bom, {}, 0},
        {"header only", Utf8Bom + HeaderLine, {}, 0},
        {"byte-order mark, CR LF", Utf8Bom + HeaderLine + a + b, {"SN-A", "SN-B"}, 0},
        {"no byte-order mark, LF", Lf(HeaderLine + a + b), {"SN-A", "SN-B"}, 0},
        {"no header", a + c, {"SN-A", "SN-C"}, 0},
        {"cut inside quotes at the end", HeaderLine + a + cutInQuotes, {"SN-A"}, 1, cutInQuotes},
        {"cut inside quotes, a row after it", HeaderLine + a + cutInQuotes + "\r\n" + c, {"SN-A", "SN-C"}, 1},
        {"cut row glued to the next", HeaderLine + a.substr(0, 30) + c + b, {"SN-B"}, 1},
        {"unclosed quote mid-file", HeaderLine + "x,\"open,\r\n" + c, {"SN-C"}, 1},
        {"text after a closing quote", HeaderLine + "\"a\"b" + a.substr(a.find(',')) + c, {"SN-C"}, 1},
        {"stray bytes", HeaderLine + std::string("\0\xFF\x01junk\r\n", 9) + a, {"SN-A"}, 1},
        {"too few columns", HeaderLine + "a,b,c\r\n" + a, {"SN-A"}, 1},
        {"lone quote", "\"", {}, 1, "\""},
        {"cut before its last cell", HeaderLine + a + c.substr(0, c.size() - 3), {"SN-A"}, 1, c.substr(0, c.size() - 3)},
        {"cut between CR and LF", HeaderLine + a + c.substr(0, c.size() - 1), {"SN-A"}, 1, c.substr(0, c.size() - 1)},
        {"ends in a line that leaves a quote open", HeaderLine + a + "x,\"open\r\n", {"SN-A"}, 1, "x,\"open\r\n"},
        {"header of another layout", CsvLine({"time", "guid"}) + "x,y\r\n", {}, 1},
        {"formula-safe serial", HeaderLine + Row("G-F", "-12"), {"-12"}, 0},
        {"15 columns", FormerLayout(HeaderLine) + FormerLayout(a) + FormerLayout(c), {"SN-A", "SN-C"}, 0},
        {"15 columns, no header", FormerLayout(a) + FormerLayout(c), {"SN-A", "SN-C"}, 0},
        {"15 columns, rows with run id after it", FormerLayout(HeaderLine) + FormerLayout(a) + RunIdLayout(c),
         {"SN-A", "SN-C"}, 0},
        {"15 columns, rows with run id and user after it", FormerLayout(HeaderLine) + FormerLayout(a) + RunIdLayout(b) + c,
         {"SN-A", "SN-B", "SN-C"}, 0},
        {"16 columns", RunIdLayout(HeaderLine) + RunIdLayout(a) + RunIdLayout(c), {"SN-A", "SN-C"}, 0},
        {"16 columns, no header", RunIdLayout(a) + RunIdLayout(c), {"SN-A", "SN-C"}, 0},
        {"16 columns, rows with user after it", RunIdLayout(HeaderLine) + RunIdLayout(a) + c, {"SN-A", "SN-C"}, 0},
        {"17 columns, rows of the former layouts in it", HeaderLine + FormerLayout(a) + RunIdLayout(b) + c,
         {"SN-A", "SN-B", "SN-C"}, 0},
        {"all three layouts, no header", FormerLayout(a) + RunIdLayout(b) + c, {"SN-A", "SN-B", "SN-C"}, 0},
        {"a row shorter than the first layout", HeaderLine + Cells(a, 14) + c, {"SN-C"}, 1},
        {"17 columns, rows with the slot after it", Cells(HeaderLine, 17) + Cells(a, 17) + c, {"SN-A", "SN-C"}, 0},
        {"18 columns, rows with the label after it", Cells(HeaderLine, 18) + Cells(a, 18) + c, {"SN-A", "SN-C"}, 0},
        {"a row longer than the current layout", HeaderLine + Cells(a, 20) + c, {"SN-C"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        ResetApplicationState();
        ProductionRecord.Folder = MakeTemporaryDirectory();
        std::ofstream(RecordPath(), std::ios::binary) << c.Text;
        EXPECT_TRUE(LoadProductionRecord());
        std::vector<std::string> known;
        for (const auto& [serial, units] : KnownSerials(ProductionRecord.Serials)) known.push_back(serial);
        std::sort(known.begin(), known.end());
        EXPECT_EQ(known, c.Known);
        EXPECT_EQ(ProductionRecord.SkippedRows, c.Skipped);
        std::vector<std::string> said;
        if (c.Skipped > 0)
            said.push_back("**WARNING**:" + std::to_string(c.Skipped) + " damaged rows of the production record were "
                                                                        "skipped: " + RecordPath());
        if (!c.CutOff.empty())
            said.push_back("**WARNING**:The production record ended in a row cut off while it was written: it was "
                           "moved to " + DamagedRecordPath() + ", and " + RecordPath() +
                           " ends with its last whole row again.");
        EXPECT_EQ(MessageLogLines(), said);
        EXPECT_EQ(ReadFile(RecordPath()), c.CutOff.empty() ? c.Text : c.Text.substr(0, c.Text.size() - c.CutOff.size()));
        EXPECT_EQ(ReadFile(DamagedRecordPath()), c.CutOff);
        std::filesystem::remove_all(ProductionRecord.Folder);
    }
    ResetApplicationState();
}

// A run's write-ahead entry or row as the journal or the record holds it.
std::string RunLine(const std::string& guid, const std::string& runId, const std::string& serial, bool finished,
                    const std::string& time = "2026-12-01T08:00:00+01:00") {
    RecordRow row{time, "PC", guid, "Unit " + guid};
    row.SerialSent = serial;
    row.RunId = runId;
    if (finished) {
        row.SerialReadBack = serial;
        row.SerialResult = ResultVerified;
        row.Outcome = OutcomeProgrammed;
    } else {
        row.SerialResult = ResultNotReadBack;
        row.Outcome = OutcomeDidNotFinish;
    }
    return CsvLine(RecordRowFields(row));
}

struct RecoveryCase {
    const char* Title;
    std::string Journal, Record;
    std::vector<std::string> Waiting;  // "guid run-id outcome" of the rows that go into the record
    std::vector<std::string> Guarded;  // "serial guid verified|possibly"
    int Unfinished;                    // warnings of runs that did not finish
};

std::string Summary(const std::vector<std::string>& fields) {
    return fields[2] + " " + fields[15] + " " + fields[13];
}

// A write-ahead entry goes only with its own run's row; a row whose run is in the record is not
// written again; files without run ids keep the loudspeaker and time as their key.
TEST(RecordRecovery, EachRunsEntryIsSupersededOnlyByItsOwnRow) {
    const std::string header = HeaderLine;
    const std::string e1 = RunLine("G", "r1", "SN-1", false), r1 = RunLine("G", "r1", "SN-1", true);
    const std::string e2 = RunLine("G", "r2", "SN-2", false), r2 = RunLine("G", "r2", "SN-2", true);
    const std::string oldEntry = FormerLayout(RunLine("G", "", "SN-1", false, "2026-12-01T08:00:00+01:00"));
    const std::string oldRow = FormerLayout(RunLine("G", "", "SN-1", true, "2026-12-01T08:05:00+01:00"));
    const std::string oldEarlierRow = FormerLayout(RunLine("G", "", "SN-0", true, "2026-11-30T08:05:00+01:00"));
    const std::vector<RecoveryCase> cases = {
        {"a write-ahead entry alone", e1, header, {"G r1 did not finish"}, {"SN-1 G possibly"}, 1},
        {"an entry and its own row", e1 + r1, header, {"G r1 programmed"}, {"SN-1 G verified"}, 0},
        {"an entry, then a later run of the same loudspeaker", e1 + e2 + r2, header,
         {"G r1 did not finish", "G r2 programmed"}, {"SN-1 G possibly", "SN-2 G verified"}, 1},
        {"the later run's row already in the record", e1 + e2, header + r2, {"G r1 did not finish"},
         {"SN-1 G possibly", "SN-2 G verified"}, 1},
        {"two unfinished entries of one loudspeaker", e1 + e2, header, {"G r1 did not finish", "G r2 did not finish"},
         {"SN-1 G possibly", "SN-2 G possibly"}, 2},
        {"an entry whose row is already in the record", e1, header + r1, {}, {"SN-1 G verified"}, 0},
        {"a waiting row already in the record", r1 + r2, header + r1, {"G r2 programmed"},
         {"SN-1 G verified", "SN-2 G verified"}, 0},
        {"a record without the run-id column, its row later than the entry", oldEntry, FormerLayout(header) + oldRow, {},
         {"SN-1 G verified"}, 0},
        {"a record without the run-id column, its row earlier than the entry", oldEntry,
         FormerLayout(header) + oldEarlierRow, {"G  did not finish"}, {"SN-0 G verified", "SN-1 G possibly"}, 1},
        {"an entry without run id, a later journal line of its loudspeaker", oldEntry + e2, header,
         {"G r2 did not finish"}, {"SN-2 G possibly"}, 1},
        {"a write-ahead entry without the user column", RunIdLayout(e1), header, {"G r1 did not finish"},
         {"SN-1 G possibly"}, 1},
        {"entries without the user column, their rows in a record without it", RunIdLayout(e1) + RunIdLayout(e2),
         RunIdLayout(header) + RunIdLayout(r1), {"G r2 did not finish"}, {"SN-1 G verified", "SN-2 G possibly"}, 1},
        {"a waiting row without the user column, its row with it in a record without it", RunIdLayout(r2),
         RunIdLayout(header) + r2, {}, {"SN-2 G verified"}, 0},
        {"a record without the run-id column, an entry's row with run id and user", e1, FormerLayout(header) + r1, {},
         {"SN-1 G verified"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        Recovered recovered = Recover(c.Journal, Utf8Bom + c.Record);
        std::vector<std::string> waiting;
        std::vector<std::string> fields;
        for (const auto& line : recovered.Waiting) {
            ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
            ASSERT_TRUE(ParseCsvLine(line.substr(0, line.size() - 2), fields));
            ASSERT_EQ(fields.size(), RecordColumnNames().size());
            waiting.push_back(Summary(fields));
        }
        EXPECT_EQ(waiting, c.Waiting);
        std::vector<std::string> guarded;
        for (const auto& [serial, units] : KnownSerials(recovered.Serials))
            for (const auto& unit : units) guarded.push_back(serial + " " + unit.Guid + (unit.Verified ? " verified" : " possibly"));
        std::sort(guarded.begin(), guarded.end());
        EXPECT_EQ(guarded, c.Guarded);
        EXPECT_EQ(static_cast<int>(recovered.Messages.size()), c.Unfinished);
        EXPECT_EQ(recovered.SkippedRows, 0);
        EXPECT_FALSE(recovered.DamagedTail);
    }
}

// A journal's last line cut off as it was written is never a row, even where it parses: a row
// cut inside its run id would otherwise stand beside its own write-ahead entry as a second run.
TEST(RecordRecovery, AJournalLineWithoutItsBreakCountsForNothing) {
    const std::string entry = RunLine("G", "run-0123456789", "SN-1", false);
    const std::string row = RunLine("G", "run-0123456789", "SN-1", true);
    const std::string cut = row.substr(0, row.find("run-0123456789") + 7);
    Recovered recovered = Recover(entry + cut, Utf8Bom + HeaderLine);
    ASSERT_EQ(recovered.Waiting.size(), 1u);
    std::vector<std::string> fields;
    ASSERT_TRUE(ParseCsvLine(recovered.Waiting[0].substr(0, recovered.Waiting[0].size() - 2), fields));
    EXPECT_EQ(Summary(fields), "G run-0123456789 did not finish");
    EXPECT_EQ(recovered.Messages.size(), 1u);
    EXPECT_EQ(recovered.SkippedRows, 1);
}

// Files read line by line drop a last line cut off by a crash before anything is appended, so
// it can't become whole; the record's files end it with a line break instead.
TEST(AppendSynced, ALineCutOffIsDroppedOrEndedAsTheFileNeeds) {
    struct Case {
        const char* Title;
        std::string Before;
        Platform::CutLine Cut;
        std::string After;
    };
    const std::vector<Case> cases = {
        {"whole lines stay", "a\r\nb\r\n", Platform::CutLine::Dropped, "a\r\nb\r\nnew\r\n"},
        {"a cut line is dropped", "next,B,124\r\nnext,B,12", Platform::CutLine::Dropped, "next,B,124\r\nnew\r\n"},
        {"a cut line after a long one", std::string(5000, 'x') + "\n" + std::string(5000, 'y'),
         Platform::CutLine::Dropped, std::string(5000, 'x') + "\nnew\r\n"},
        {"a file of one cut line starts again", "hea", Platform::CutLine::Dropped, "head\r\nnew\r\n"},
        {"a cut line is ended", "a\r\nb,c", Platform::CutLine::Ended, "a\r\nb,c\r\nnew\r\n"},
        {"a new file", "", Platform::CutLine::Dropped, "head\r\nnew\r\n"},
    };
    const std::string folder = MakeTemporaryDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        const std::string path = folder + "/appended";
        std::filesystem::remove(path);
        if (!c.Before.empty()) std::ofstream(path, std::ios::binary) << c.Before;
        ASSERT_TRUE(Platform::AppendSynced(path, "head\r\n", "new\r\n", c.Cut).Ok());
        EXPECT_EQ(ReadFile(path), c.After);
    }
    std::filesystem::remove_all(folder);
}

// What recovery made of a record, for comparing two readings of it.
std::vector<std::string> Outcome(const Recovered& recovered) {
    std::vector<std::string> said = recovered.Waiting;
    said.insert(said.end(), recovered.Messages.begin(), recovered.Messages.end());
    for (const auto& [serial, units] : KnownSerials(recovered.Serials))
        for (const auto& unit : units)
            said.push_back(serial + " " + unit.Guid + " " + unit.Name + " " + unit.Time + (unit.Verified ? " verified" : ""));
    std::sort(said.begin() + static_cast<std::ptrdiff_t>(recovered.Waiting.size() + recovered.Messages.size()), said.end());
    said.push_back("skipped " + std::to_string(recovered.SkippedRows) + (recovered.DamagedTail ? ", damaged tail" : ""));
    return said;
}

// The load reads the record a block at a time: rows and lines that straddle the blocks' borders,
// a byte-order mark and a damaged end read as they do from the whole text.
TEST(RecordRecovery, ARecordReadInPiecesRecoversAsTheWholeText) {
    const std::string a = Row("G-A", "SN-A", "Stage, \"left\""), b = Row("G-B", "SN-B"), c = Row("G-C", "SN-C");
    const std::string entry = RunLine("G-D", "r1", "SN-D", false);
    const std::vector<std::pair<std::string, std::string>> records = {
        {"", Utf8Bom + HeaderLine + a + b + c},
        {"", Lf(HeaderLine + a + b + c)},
        {"", HeaderLine + a + "x,\"open\r\n" + b + c.substr(0, 40)},
        {"", Utf8Bom + HeaderLine + a + b + "x,\"open\r\n"},
        {"", a + b + c + "\r\n\r"},
        {"", Utf8Bom},
        {"", std::string(Utf8Bom) + "\n" + Utf8Bom},
        {"", HeaderLine + a + Utf8Bom + b + c},
        {entry + b + c, HeaderLine + a + b + c},
        {entry, HeaderLine + a + RunLine("G-D", "r1", "SN-D", true)},
    };
    for (std::size_t r = 0; r < records.size(); ++r) {
        const std::string& journal = records[r].first;
        const std::string& record = records[r].second;  // a lambda below reads it: no structured binding
        const std::vector<std::string> whole = Outcome(Recover(journal, record));
        for (std::size_t piece : {1, 2, 3, 7, 100}) {
            SCOPED_TRACE("record " + std::to_string(r) + ", pieces of " + std::to_string(piece));
            std::size_t at = 0;
            Recovered pieces = Recover(journal, record.size(), [&](std::string& text) {
                if (at >= record.size()) return false;
                text.append(record, at, piece);
                at += piece;
                return true;
            });
            EXPECT_EQ(Outcome(pieces), whole);
        }
    }
}

struct OutcomeCase {
    const char* Title;
    std::string Address;  // each its own, so cases can run side by side
    std::string StoredModel, StoredSerial;
    std::string NewModel, NewSerial;
    std::vector<std::pair<Command, SpeakerSim::AnswerFaults>> Faults;
    std::map<std::string, std::string> Expected;  // columns checked, by header name
};

class RecordOfARun : public testing::TestWithParam<OutcomeCase> {
protected:
    void SetUp() override {
        ResetApplicationState();
        ProductionRecord.Folder = MakeTemporaryDirectory();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(ProductionRecord.Folder, ignored);
        ResetApplicationState();
    }
};

TEST_P(RecordOfARun, AppendsOneRowWithTheOutcome) {
    const OutcomeCase& c = GetParam();
    auto speaker = Speaker(c.Address, "GUID-REC", "Bench, \"left\"", c.StoredModel, c.StoredSerial);
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    SpeakerSim::Faults faults;  // from the run on
    for (const auto& [command, answer] : c.Faults) faults.Answers[static_cast<size_t>(command)] = answer;
    SpeakerSim::SetFaults(*simulator, 0, faults);
    Enter(c.NewModel, c.NewSerial);

    ProgramConnectedDevice();
    ASSERT_TRUE(FinishRecordWrite());

    auto rows = RecordRows();
    ASSERT_EQ(rows.size(), 2u) << "the header and one row";
    auto row = Named(rows[0], rows[1]);
    EXPECT_EQ(row["guid"], "GUID-REC");
    EXPECT_EQ(row["name"], "Bench, \"left\"");
    EXPECT_EQ(row["ip"], c.Address);
    EXPECT_EQ(row["host"], Platform::HostName());
    EXPECT_FALSE(row["user"].empty());
    EXPECT_EQ(row["user"], RecordText(Platform::UserName()));
    EXPECT_EQ(row["model read"], c.StoredModel);
    EXPECT_EQ(row["serial read"], c.StoredSerial);
    EXPECT_TRUE(std::regex_match(row["time"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
    for (const auto& [column, value] : c.Expected) EXPECT_EQ(row[column], value) << column;
    EXPECT_FALSE(std::filesystem::exists(JournalPath())) << "the write-ahead entry is superseded by the row";
    EXPECT_EQ(ReadFile(RecordPath()).rfind(Utf8Bom, 0), 0u) << "a new record starts with the byte-order mark";
}

const std::string M = "KMZ731TE";
const std::string S = "SN-6001";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RecordOfARun,
    testing::Values(
        OutcomeCase{"programmed", "127.0.6.11", "None", "", M, S, {},
                    {{"model sent", M}, {"serial sent", S}, {"model read back", M}, {"serial read back", S},
                     {"model result", "verified"}, {"serial result", "verified"}, {"outcome", "programmed"},
                     {"failure line", ""}}},
        OutcomeCase{"failed verification", "127.0.6.12", "None", "", "", S,
                    {{Command::ReadSerial, AnswerFault([](auto& f) { f.AlterLastCharacter = true; })}},
                    {{"model sent", ""}, {"serial sent", S}, {"serial read back", "SN-6000"},
                     {"model result", ""}, {"serial result", "failed verification"},
                     {"outcome", "failed verification"}}},
        OutcomeCase{"refused", "127.0.6.13", "None", "", M, "",
                    {{Command::WriteModel, AnswerFault([](auto& f) { f.Refuse = true; })}},
                    {{"model sent", M}, {"model read back", ""}, {"model result", "refused"}, {"outcome", "refused"}}},
        OutcomeCase{"stopped with the failure line", "127.0.6.14", "None", "", M, S,
                    {{Command::Reset, AnswerFault([](auto& f) { f.Silent = true; })}},
                    {{"model sent", M}, {"serial sent", S}, {"model read back", ""}, {"model result", "not read back"},
                     {"serial result", "not read back"}, {"outcome", "stopped"},
                     {"failure line", "**FAILURE**:COMMUNICATION ERROR"}}},
        OutcomeCase{"nothing to write", "127.0.6.15", "KMZ752W", "SN-OLD", M, S, {},
                    {{"model sent", ""}, {"serial sent", ""}, {"model result", "not written"},
                     {"serial result", "not written"}, {"outcome", "nothing to write"}}}),
    TitleName());

class Record : public RecordOfARun {};

TEST_F(Record, RowsAreAppendedAfterOneHeaderAndReadBackAtStart) {
    auto first = Speaker("127.0.6.3", "GUID-1", "One");
    auto second = Speaker("127.0.6.4", "GUID-2", "Two");
    auto simulator = StartSpeakers({first, second});
    for (const auto& [speaker, serial] : {std::pair{first, std::string("SN-A")}, std::pair{second, std::string("SN-B")}}) {
        DisconnectDevice();
        ClearDevices();  // only this one ticked
        TickSpeaker(speaker);
        ASSERT_TRUE(ConnectSelectedDevice());
        Enter("", serial);
        ProgramConnectedDevice();
    }
    ASSERT_TRUE(FinishRecordWrite());
    auto rows = RecordRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "time");
    EXPECT_EQ(Named(rows[0], rows[2])["guid"], "GUID-2");

    // A later start finds both units in the record.
    std::string folder = ProductionRecord.Folder;
    ResetProductionRecord();
    ProductionRecord.Folder = folder;
    ASSERT_TRUE(LoadProductionRecord());
    EXPECT_EQ(GuidOf(SerialUsedElsewhere("SN-A", "GUID-X")), "GUID-1");
    ASSERT_EQ(GuidOf(SerialUsedElsewhere("SN-B", "GUID-X")), "GUID-2") << ReadFile(RecordPath());
    EXPECT_EQ(SerialUsedElsewhere("SN-B", "GUID-X")->Name, "Two");
    EXPECT_FALSE(SerialUsedElsewhere("SN-A", "GUID-1")) << "its own loudspeaker is no duplicate";
    EXPECT_FALSE(SerialUsedElsewhere("SN-C", "GUID-X"));
}

// The index grows from empty through many tables: every serial keeps its units in order, and a
// serial sent with bytes RecordText replaces is found by what the record keeps.
TEST(SerialIndexTest, EveryUnitIsFoundThroughTheIndexsGrowth) {
    SerialIndex index;
    constexpr int Serials = 20000;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < Serials; ++i) {
            std::string n = std::to_string(i);
            // The middle unit sent its serial and did not read it back.
            RememberSerial(index, "SN-" + n, round == 1 ? "" : "SN-" + n, round == 1 ? ResultNotReadBack : ResultVerified,
                           "G" + std::to_string(round) + "-" + n, "Name " + n, "T" + std::to_string(round));
        }
    RememberSerial(index, "SN\n\xff", "", ResultNotReadBack, "G-ODD", "Odd", "T9");
    EXPECT_EQ(index.Serials, static_cast<std::size_t>(Serials) + 1);
    for (int i = 0; i < Serials; i += 7) {
        std::string n = std::to_string(i);
        SCOPED_TRACE(n);
        std::optional<KnownUnit> latest = LatestUnitElsewhere(index, "SN-" + n, "G-X");
        ASSERT_TRUE(latest);
        EXPECT_EQ(latest->Guid, "G2-" + n);
        EXPECT_EQ(latest->Name, "Name " + n);
        EXPECT_EQ(latest->Time, "T2");
        EXPECT_TRUE(latest->Verified);
        std::optional<KnownUnit> before = LatestUnitElsewhere(index, "SN-" + n, "G2-" + n);
        ASSERT_TRUE(before) << "its own unit is passed";
        EXPECT_EQ(before->Guid, "G1-" + n);
        EXPECT_FALSE(before->Verified);
    }
    EXPECT_FALSE(LatestUnitElsewhere(index, "SN-" + std::to_string(Serials), "G-X"));
    EXPECT_EQ(GuidOf(LatestUnitElsewhere(index, "SN\n\xff", "G-X")), "G-ODD");
    EXPECT_FALSE(LatestUnitElsewhere(index, "SN\n\xff", "G-ODD"));

    const auto known = KnownSerials(index);
    ASSERT_EQ(known.size(), static_cast<std::size_t>(Serials) + 1);
    EXPECT_EQ(known.count(RecordText("SN\n\xff")), 1u);
    const auto& units = known.at("SN-42");
    ASSERT_EQ(units.size(), 3u);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(units[round].Guid, "G" + std::to_string(round) + "-42");
}

// Where nothing can be stored, nothing is written to the loudspeaker: a unit programmed with
// no row anywhere is what the record is there to prevent.
TEST(RecordLoad, AFolderInTheJournalsPlaceIsAReadErrorNotACrash) {
    ResetApplicationState();
    TemporaryLogFile log;
    ProductionRecord.Folder = MakeTemporaryDirectory();
    std::ofstream(RecordPath(), std::ios::binary) << Utf8Bom + HeaderLine + Row("G-A", "SN-A");
    std::filesystem::create_directory(JournalPath());
    EXPECT_TRUE(LoadProductionRecord());
    EXPECT_EQ(KnownSerials(ProductionRecord.Serials).count("SN-A"), 1u);
    bool logged = false;
    for (const auto& line : log.Lines()) logged |= line.Level == "ERROR" && line.Message.find(JournalPath()) != std::string::npos;
    EXPECT_TRUE(logged) << log.Text();
    EXPECT_TRUE(std::filesystem::is_directory(JournalPath())) << "the folder stays, so no run can start";
    std::filesystem::remove_all(ProductionRecord.Folder);
    ResetApplicationState();
}

TEST_F(Record, NoRunStartsWhereNeitherTheRecordNorItsJournalCanBeWritten) {
    TemporaryLogFile log;
    // A file where the folder should be: nothing can be created inside it.
    std::string blocker = ProductionRecord.Folder + "/not-a-folder";
    std::ofstream(blocker) << "x";
    ProductionRecord.Folder = blocker;
    auto speaker = Speaker("127.0.6.5", "GUID-W", "Bench");
    auto simulator = StartSpeakers({speaker});
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    MessageLog->Clear();
    Enter(M, "SN-W");

    ProgramConnectedDevice();

    EXPECT_EQ(ReceivedBytes(*simulator).size(), 2u) << "only the two reads at connection";
    EXPECT_EQ(MessageLogLines(),
              std::vector<std::string>{"**FAILURE**:Nothing was written: the production record's journal could not be "
                                       "written: " + JournalPath()});
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].Level, "ERROR");
    EXPECT_NE(log.Lines()[0].Message.find(JournalPath()), std::string::npos);
    EXPECT_TRUE(DeviceLink.IsOpen);
    EXPECT_EQ(DeviceIdentity.Serial, "") << "nothing changed for the loudspeaker";
}

// Holds the record against writing the way a spreadsheet does (Windows: another handle that
// shares reading only), or, where the system has no such locks, puts a folder in its place.
struct HeldRecord {
    explicit HeldRecord(const std::string& path) : Path(path) {
#ifdef _WIN32
        Handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(Handle, INVALID_HANDLE_VALUE);
#else
        if (std::filesystem::exists(path)) std::filesystem::rename(path, path + ".aside");
        std::filesystem::create_directory(path);
#endif
    }
    void Release() {
#ifdef _WIN32
        if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
        Handle = INVALID_HANDLE_VALUE;
#else
        if (!std::filesystem::is_directory(Path)) return;
        std::filesystem::remove(Path);
        if (std::filesystem::exists(Path + ".aside")) std::filesystem::rename(Path + ".aside", Path);
#endif
    }
    ~HeldRecord() { Release(); }
    std::string Path;
#ifdef _WIN32
    HANDLE Handle = INVALID_HANDLE_VALUE;
    static constexpr const char* Reason = "the record is open in another program";
#else
    static constexpr const char* Reason = "the record cannot be written (error 21)";  // EISDIR
#endif
};

// Rows the record can't take wait in the journal, are known to the guard at once, are shown
// by a line that stays, and go into the record in order, once, when it can take them.
TEST_F(Record, RowsWaitInTheJournalWhileTheRecordIsHeldAndGoInOnceWhenReleased) {
    auto first = Speaker("127.0.6.21", "GUID-J1", "One");
    auto second = Speaker("127.0.6.22", "GUID-J2", "Two");
    auto simulator = StartSpeakers({first, second});
    AppendRecordRow(RecordRow{"2026-12-01T08:00:00+01:00", "PC", "GUID-0", "Zero"});
    ASSERT_TRUE(FinishRecordWrite());
    std::string before = ReadFile(RecordPath());
    HeldRecord held(RecordPath());
    int index = 0;
    for (const auto& speaker : {first, second}) {
        DisconnectDevice();
        ClearDevices();
        TickSpeaker(speaker);
        ASSERT_TRUE(ConnectSelectedDevice());
        Enter("", "SN-J" + std::to_string(++index));
        ProgramConnectedDevice();
        EXPECT_EQ(DeviceIdentity.SerialStatus, "Success") << "the run itself is unaffected";
    }
    EXPECT_TRUE(FinishRecordWrite());
    EXPECT_EQ(WaitingRowsNotice(), std::string("2 rows wait: ") + HeldRecord::Reason);
    EXPECT_EQ(GuidOf(SerialUsedElsewhere("SN-J1", "GUID-X")), "GUID-J1") << "the guard knows waiting rows";
    EXPECT_EQ(CsvRows(ReadFile(JournalPath())).size(), 4u) << "two write-ahead entries and two rows";

    RetryWaitingRows(true);  // still held: nothing moves, nothing is lost
    EXPECT_EQ(ProductionRecord.Waiting.size(), 2u);

    held.Release();
    EXPECT_EQ(ReadFile(RecordPath()), before) << "nothing went into the held record";
    RetryWaitingRows(true);
    EXPECT_EQ(WaitingRowsNotice(), "");
    EXPECT_FALSE(std::filesystem::exists(JournalPath()));
    auto rows = RecordRows();
    ASSERT_EQ(rows.size(), 4u) << ReadFile(RecordPath());
    EXPECT_EQ(Named(rows[0], rows[2])["guid"], "GUID-J1");
    EXPECT_EQ(Named(rows[0], rows[3])["guid"], "GUID-J2");
    EXPECT_EQ(Named(rows[0], rows[3])["serial read back"], "SN-J2");
    EXPECT_EQ(MessageLogLines().back(), "**INFO**:The 2 rows that waited are now in the production record.");
}

// A move into the record cut short by the tool's end, its rows of the former layout without
// run ids: the rows that made it are not written twice, the cut one goes out beside the record.
TEST_F(Record, WaitingRowsAlreadyInTheRecordAreNotWrittenAgain) {
    std::string a = FormerLayout(Row("G-A", "SN-A")), b = FormerLayout(Row("G-B", "SN-B")),
                c = FormerLayout(Row("G-C", "SN-C"));
    std::ofstream(RecordPath(), std::ios::binary) << Utf8Bom << FormerLayout(HeaderLine) << a << b.substr(0, 20);
    std::ofstream(JournalPath(), std::ios::binary) << a << b << c;
    ASSERT_TRUE(LoadProductionRecord());
    EXPECT_TRUE(ProductionRecord.Waiting.empty());
    EXPECT_EQ(ReadFile(RecordPath()), Utf8Bom + FormerLayout(HeaderLine) + a + Row("G-B", "SN-B") + Row("G-C", "SN-C"))
        << "the journal's rows go in, in the current layout";
    EXPECT_EQ(ReadFile(DamagedRecordPath()), b.substr(0, 20));
    EXPECT_FALSE(std::filesystem::exists(JournalPath()));
}

// A record of each layout, with a row waiting in its journal in that layout: the waiting row goes
// in, in the current layout, a new run's row is appended whole, and the next start reads all three.
TEST_F(Record, ARecordOfAnyLayoutTakesItsJournalsRowsAndNewOnes) {
    struct LayoutCase {
        const char* Title;
        std::size_t Columns;
        bool Header;
    };
    const std::string folder = ProductionRecord.Folder;
    for (const auto& c : {LayoutCase{"15 columns", 15, true}, LayoutCase{"15 columns, no header", 15, false},
                          LayoutCase{"16 columns", 16, true}, LayoutCase{"16 columns, no header", 16, false},
                          LayoutCase{"17 columns", 17, true}}) {
        SCOPED_TRACE(c.Title);
        ResetProductionRecord();
        ProductionRecord.Folder = folder + "/" + std::to_string(c.Columns) + (c.Header ? "h" : "");
        std::filesystem::create_directories(ProductionRecord.Folder);
        const std::string start = (c.Header ? Utf8Bom + Cells(HeaderLine, c.Columns) : "") +
                                  Cells(Row("G-A", "SN-A"), c.Columns);
        std::ofstream(RecordPath(), std::ios::binary) << start;
        std::ofstream(JournalPath(), std::ios::binary) << Cells(Row("G-B", "SN-B"), c.Columns);
        ASSERT_TRUE(LoadProductionRecord());
        RecordRow row{"2026-12-02T08:00:00+01:00", "PC", "G-C", "New"};
        row.SerialSent = row.SerialReadBack = "SN-C";
        row.SerialResult = ResultVerified;
        row.Outcome = OutcomeProgrammed;
        row.RunId = "run-C";
        row.User = "operator";
        AppendRecordRow(row);
        ASSERT_TRUE(FinishRecordWrite());
        EXPECT_EQ(ReadFile(RecordPath()), start + Row("G-B", "SN-B") + CsvLine(RecordRowFields(row)));
        EXPECT_FALSE(std::filesystem::exists(JournalPath()));

        ResetProductionRecord();
        ProductionRecord.Folder = folder + "/" + std::to_string(c.Columns) + (c.Header ? "h" : "");
        ASSERT_TRUE(LoadProductionRecord());
        EXPECT_EQ(ProductionRecord.SkippedRows, 0);
        for (const char* guid : {"G-A", "G-B", "G-C"}) {
            const std::string serial = std::string("SN-") + (guid + 2);
            EXPECT_EQ(GuidOf(SerialUsedElsewhere(serial, "G-X")), guid) << serial;
        }
        MessageLog->Clear();
    }
    ResetProductionRecord();
    ProductionRecord.Folder = folder;  // removed whole by the fixture
}

// A move of waiting rows cut off at any byte by a power loss, then a start: every row is in the
// record exactly once, and the record is whole CSV.
TEST_F(Record, AMoveCutAtAnyByteLeavesEveryRowOnceAfterTheNextStart) {
    auto row = [](const std::string& id, const std::string& name) {
        RecordRow r{"2026-12-01T08:00:00+01:00", "PC", "G-" + id, name};
        r.SerialSent = r.SerialReadBack = "SN-" + id;
        r.SerialResult = ResultVerified;
        r.Outcome = OutcomeProgrammed;
        r.RunId = "run-" + id;
        return CsvLine(RecordRowFields(r));
    };
    const std::string before = Utf8Bom + HeaderLine + row("0", "Zero");
    const std::vector<std::string> moved = {row("1", "Stage, \"left\""), row("2", "Two"), row("3", "=Three")};
    std::string block;
    for (const auto& line : moved) block += line;
    const std::string folder = ProductionRecord.Folder;
    for (std::size_t cut = 0; cut <= block.size(); ++cut) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut));
        ResetProductionRecord();
        ProductionRecord.Folder = folder;
        std::filesystem::remove(DamagedRecordPath());
        std::ofstream(RecordPath(), std::ios::binary | std::ios::trunc) << before + block.substr(0, cut);
        std::ofstream(JournalPath(), std::ios::binary | std::ios::trunc) << block;
        ASSERT_TRUE(LoadProductionRecord());
        ASSERT_EQ(ReadFile(RecordPath()), before + block);
        EXPECT_FALSE(std::filesystem::exists(JournalPath()));
        EXPECT_TRUE(ProductionRecord.Waiting.empty());
        std::string fragment = block.substr(0, cut);
        fragment.erase(0, fragment.rfind('\n') == std::string::npos ? 0 : fragment.rfind('\n') + 1);
        EXPECT_EQ(ReadFile(DamagedRecordPath()), fragment.find_first_not_of('\r') == std::string::npos ? "" : fragment);
        MessageLog->Clear();
    }
}

// A row appended after one that was cut off starts on a line of its own.
TEST_F(Record, AnAppendAfterACutRowStartsOnItsOwnLine) {
    std::string a = Row("G-A", "SN-A");
    std::ofstream(RecordPath(), std::ios::binary) << Utf8Bom << HeaderLine << a.substr(0, 40);
    RecordRow row{"2026-12-02T08:00:00+01:00", "PC", "G-N", "New"};
    row.SerialReadBack = "SN-N";
    row.SerialResult = ResultVerified;
    AppendRecordRow(row);
    ASSERT_TRUE(FinishRecordWrite());
    EXPECT_EQ(ReadFile(RecordPath()), Utf8Bom + HeaderLine + a.substr(0, 40) + "\r\n" + CsvLine({row.Time, row.Host,
              row.Guid, row.Name, "", "", "", "", "", "", "SN-N", "", "verified", "", "", "", "", "", ""}));
    std::string folder = ProductionRecord.Folder;
    ResetProductionRecord();
    ProductionRecord.Folder = folder;
    ASSERT_TRUE(LoadProductionRecord());
    EXPECT_EQ(GuidOf(SerialUsedElsewhere("SN-N", "G-X")), "G-N");
    EXPECT_EQ(ProductionRecord.SkippedRows, 1);
}

// A tool that ends between the set lines and the read-back leaves a write-ahead entry; the
// next start makes it the run's row, says so, and guards its serial as possibly written.
TEST_F(Record, AnUnfinishedRunLeavesItsRowAndItsSerialIsGuarded) {
    auto speaker = Speaker("127.0.6.23", "GUID-K", "Killed");
    auto simulator = StartSpeakers({speaker});
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    RecordRow started{"2026-12-03T09:00:00+01:00", "PC", "GUID-K", "Killed", "127.0.6.23", "None", ""};
    started.ModelSent = M;
    started.SerialSent = "SN-K";
    started.ModelResult = started.SerialResult = ResultNotReadBack;
    started.Outcome = OutcomeDidNotFinish;
    ASSERT_TRUE(BeginRecordedRun(started));
    // The tool ends here; a new one starts.
    std::string folder = ProductionRecord.Folder;
    ResetApplicationState();
    ProductionRecord.Folder = folder;
    ASSERT_TRUE(LoadProductionRecord());

    auto rows = RecordRows();
    ASSERT_EQ(rows.size(), 2u);
    auto row = Named(rows[0], rows[1]);
    EXPECT_EQ(row["outcome"], "did not finish");
    EXPECT_EQ(row["model sent"], M);
    EXPECT_EQ(row["serial sent"], "SN-K");
    EXPECT_FALSE(std::filesystem::exists(JournalPath()));
    const std::vector<std::string> said = {
        "**WARNING**:A programming run of Killed (GUID GUID-K) on 2026-12-03T09:00:00+01:00 did not finish: the "
        "values sent may be in the loudspeaker. Check it before programming it again.",
        "**INFO**:The 1 row that waited is now in the production record."};
    EXPECT_EQ(MessageLogLines(), said);
    const std::optional<KnownUnit> unit = SerialUsedElsewhere("SN-K", "GUID-OTHER");
    ASSERT_TRUE(unit);
    EXPECT_FALSE(unit->Verified);
    EXPECT_FALSE(SerialUsedElsewhere("SN-K", "GUID-K"));

    // Loaded once more: the row is in the record, not made again.
    ResetApplicationState();
    ProductionRecord.Folder = folder;
    ASSERT_TRUE(LoadProductionRecord());
    EXPECT_EQ(RecordRows().size(), 2u);
    EXPECT_TRUE(MessageLogLines().empty());
}

// The run's row reached the record but the journal was not emptied after it (the tool ended
// right then): the entry is superseded, not made a second row.
TEST_F(Record, AWriteAheadEntryWhoseRowIsInTheRecordIsDropped) {
    RecordRow started{"2026-12-03T09:00:00+01:00", "PC", "GUID-S", "Done"};
    started.SerialSent = "SN-S";
    started.Outcome = OutcomeDidNotFinish;
    std::string entry = CsvLine({started.Time, started.Host, started.Guid, started.Name, "", "", "", "", "SN-S", "",
                                 "", "", ResultNotReadBack, OutcomeDidNotFinish, ""});
    std::ofstream(RecordPath(), std::ios::binary) << Utf8Bom << HeaderLine << Row("GUID-S", "SN-S", "Done");
    std::ofstream(JournalPath(), std::ios::binary) << entry;
    // The row's time is earlier than the entry's in Row(): make it later, as a real run's is.
    std::string text = ReadFile(RecordPath());
    text.replace(text.find("2026-12-01T08"), 13, "2026-12-03T09");
    std::ofstream(RecordPath(), std::ios::binary) << text;
    ASSERT_TRUE(LoadProductionRecord());
    EXPECT_EQ(RecordRows().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(JournalPath()));
    EXPECT_TRUE(SerialUsedElsewhere("SN-S", "GUID-X")->Verified);
}

// The row names the loudspeaker the link is open to, even after a failed read cleared the selection.
TEST_F(Record, TheRowNamesTheLinkedLoudspeakerWhateverHappenedToTheSelection) {
    auto speaker = Speaker("127.0.6.24", "GUID-L", "@Stage");
    speaker.Faults.Answers[static_cast<size_t>(Command::ReadSerial)].Silent = true;
    auto simulator = StartSpeakers({speaker});
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    ASSERT_TRUE(DeviceLink.SelectedGuid.empty()) << "the failed read cleared the selection";
    Enter(M, "");
    ProgramConnectedDevice();
    FinishRecordWrite();
    auto rows = RecordRows();
    ASSERT_EQ(rows.size(), 2u);
    auto row = Named(rows[0], rows[1]);
    EXPECT_EQ(row["guid"], "GUID-L");
    EXPECT_EQ(row["name"], "@Stage") << "read back as it is";
    EXPECT_EQ(row["ip"], "127.0.6.24");
    EXPECT_NE(ReadFile(RecordPath()).find(",'@Stage,"), std::string::npos) << "written so a spreadsheet shows text";
}

// A run stopped after its serial went out may have left it in the unit: it is guarded too,
// and the Confirm dialog says it only may be there.
TEST_F(Record, ASerialSentByAStoppedRunIsGuardedAsPossiblyWritten) {
    auto speaker = Speaker("127.0.6.25", "GUID-P", "Stopped");
    speaker.Faults.Answers[static_cast<size_t>(Command::Reset)].Silent = true;
    auto other = Speaker("127.0.6.26", "GUID-Q", "Next");
    auto simulator = StartSpeakers({speaker, other});
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    Enter("", "SN-P");
    ProgramConnectedDevice();
    FinishRecordWrite();
    ASSERT_EQ(Named(RecordRows()[0], RecordRows()[1])["outcome"], "stopped");

    DisconnectDevice();
    ClearDevices();
    TickSpeaker(other);
    ASSERT_TRUE(ConnectSelectedDevice());
    Enter("", "SN-P");
    std::string time = Named(RecordRows()[0], RecordRows()[1])["time"];
    EXPECT_EQ(ComposeDuplicateSerialWarning(), "WARNING: SERIAL NUMBER SN-P MAY ALREADY BE IN Stopped (GUID GUID-P): "
                                               "A RUN ON " + time + " SENT IT AND DID NOT READ IT BACK");
}

// A read-back that says nothing (no value, an answer cut in two) disproves nothing: the serial
// may be in the unit, so the run failed verification with its serial "not read back", and no
// other unit gets that serial, from the window or from a rack.
TEST_F(Record, AReadBackThatSaysNothingLeavesTheSerialHeld) {
    struct Case {
        const char* Title;
        void (*Fault)(SpeakerSim::AnswerFaults&);
    };
    const Case cases[] = {
        {"null", [](SpeakerSim::AnswerFaults& f) { f.NullValue = true; }},
        {"cut in two", [](SpeakerSim::AnswerFaults& f) { f.SplitPauseMs = 400; }},
    };
    int host = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Title);
        const std::string serial = std::string("SN-UNSAID-") + c.Title;
        auto speaker = Speaker("127.0.6." + std::to_string(host), "GUID-U-" + std::to_string(host), "Unsaid");
        auto next = Speaker("127.0.6." + std::to_string(host + 1), "GUID-N-" + std::to_string(host), "Next");
        host += 2;
        auto simulator = StartSpeakers({speaker, next});
        DisconnectDevice();
        ClearDevices();
        TickSpeaker(speaker);
        ASSERT_TRUE(ConnectSelectedDevice());
        SpeakerSim::Faults faults;  // from the read-back on, not the connection's own read
        c.Fault(faults.Answers[static_cast<size_t>(Command::ReadSerial)]);
        SpeakerSim::SetFaults(*simulator, 0, faults);
        Enter("", serial);
        ProgrammingRun run = ProgramConnectedDevice();
        EXPECT_EQ(SpeakerSim::State(*simulator, 0).Serial, serial) << "the unit stored it";
        EXPECT_EQ(run.Row.SerialResult, ResultNotReadBack);
        EXPECT_EQ(run.Row.SerialReadBack, "");
        EXPECT_EQ(run.Row.Outcome, OutcomeFailedVerification);
        EXPECT_EQ(ExitCodeForRun(run), ExitCode::VerificationFailed);
        EXPECT_EQ(DeviceIdentity.SerialStatus, "Fail") << "the field still shows the run did not verify";
        ASSERT_TRUE(FinishRecordWrite());

        DisconnectDevice();
        ClearDevices();
        TickSpeaker(next);
        ASSERT_TRUE(ConnectSelectedDevice());
        Enter("", serial);
        EXPECT_EQ(ComposeDuplicateSerialWarning().rfind("WARNING: SERIAL NUMBER " + serial + " MAY ALREADY BE IN Unsaid", 0),
                  0u) << ComposeDuplicateSerialWarning();
        DisconnectDevice();

        SerialSource source = ListSource("the list", {{"", serial}});
        auto units = RunRack({next}, source, 1);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].End, UnitEnd::SerialUsed);
        for (const std::string& line : ReceivedBytes(*simulator, 1))
            EXPECT_EQ(line.find(serial), std::string::npos) << "the rack wrote into the next unit: " << line;
    }
}

// The Confirm dialog over the real screen: clicks and typing.
class DuplicateGuard : public RecordOfARun {
protected:
    void Connect(const SpeakerSim::SpeakerConfig& speaker) {
        RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
        gui.Frame();
        gui.Click(speaker.Name, "##discoDevPane");
        ASSERT_TRUE(DeviceLink.IsOpen);
    }
    // Opens the dialog for the serial number and gives its content height.
    float ConfirmHeight(const std::string& serial) {
        gui.Click("Serial Number", "##connectDevPane");
        gui.Type(serial);
        gui.Click("Program", "##connectDevPane");
        gui.Frames(2);
        ImGuiWindow* dialog = gui.Window("Confirm");
        EXPECT_TRUE(gui.Has("Yes", "Confirm") && dialog);
        return dialog ? dialog->ContentSize.y : 0.0f;
    }
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
};

TEST_F(DuplicateGuard, WarnsOfASerialVerifiedIntoAnotherLoudspeakerOnly) {
    RecordRow earlier;
    earlier.Time = "2026-12-01T08:00:00+01:00";
    earlier.Guid = "GUID-A";
    earlier.Name = "Stage left";
    earlier.SerialReadBack = "SN-DUP";
    earlier.SerialResult = ResultVerified;
    earlier.Outcome = OutcomeProgrammed;
    AppendRecordRow(earlier);
    ASSERT_TRUE(FinishRecordWrite());
    ProductionRecord.Serials = {};
    ASSERT_TRUE(LoadProductionRecord());

    // The same loudspeaker, its serial number since erased: no warning.
    auto same = Speaker("127.0.6.6", "GUID-A", "Stage left");
    auto other = Speaker("127.0.6.7", "GUID-B", "Stage right");
    auto simulator = StartSpeakers({same, other});
    Connect(same);
    float plain = ConfirmHeight("SN-DUP");
    EXPECT_EQ(ComposeDuplicateSerialWarning(), "");
    gui.Click("No", "Confirm");

    gui.Click("Stage left", "##discoDevPane");  // untick
    Connect(other);
    float warned = ConfirmHeight("SN-DUP");
    EXPECT_EQ(ComposeDuplicateSerialWarning(),
              "WARNING: SERIAL NUMBER SN-DUP WAS ALREADY PROGRAMMED INTO Stage left (GUID GUID-A) ON "
              "2026-12-01T08:00:00+01:00");
    EXPECT_NEAR(warned - plain, ImGui::GetTextLineHeightWithSpacing(), 1.0f) << "one more line in the dialog";
    EXPECT_EQ(ComposeConfirmText().rfind("MODEL: \nSERIAL NUMBER: SN-DUP", 0), 0u) << "the dialog's own text unchanged";

    // The technician may still confirm; the new unit is then what the record names.
    gui.Click("Yes", "Confirm");
    gui.Frame();
    EXPECT_EQ(DeviceIdentity.SerialStatus, "Success");
    EXPECT_EQ(GuidOf(SerialUsedElsewhere("SN-DUP", "GUID-A")), "GUID-B");
    EXPECT_EQ(GuidOf(SerialUsedElsewhere("SN-DUP", "GUID-B")), "GUID-A");
}

// Values the loudspeaker did not give: the texts say so and how to read them again.
TEST_F(DuplicateGuard, AnUnreadValueIsNeverCalledProgrammed) {
    auto speaker = Speaker("127.0.6.8", "GUID-U", "Unread");
    // No answer at all: nothing of it can turn up later in place of another answer.
    speaker.Faults.Answers[static_cast<size_t>(Command::ReadSerial)].Silent = true;
    auto simulator = StartSpeakers({speaker});
    RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
    gui.Frame();
    gui.Click(speaker.Name, "##discoDevPane");
    ASSERT_TRUE(DeviceLink.IsOpen);
    ASSERT_TRUE(DeviceIdentity.SerialUnknown);
    const std::string again = "Untick and tick the loudspeaker to read it again.";
    EXPECT_EQ(MessageLogLines().back(), "**INFO**:Serial number could not be read. " + again);

    gui.Click("Select Model", "##connectDevPane");
    gui.Click(M, "##Combo_00");
    gui.Frame();
    NewValues.Serial = "SN-X";  // as the field would hold it, though the serial is not open
    std::strcpy(NewValues.SerialInput.data(), "SN-X");
    EXPECT_EQ(ComposeConfirmText().substr(0, ComposeConfirmText().find("\n\n")),
              "MODEL: " + M + "\nSERIAL NUMBER: COULD NOT BE READ. UNTICK AND TICK THE LOUDSPEAKER TO READ IT AGAIN");
    MessageLog->Clear();
    ProgramConnectedDevice();
    EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**INFO**:Serial number could not be read, so it is "
                                                          "not written. " + again});
    EXPECT_EQ(DeviceIdentity.ModelStatus, "Success");
    for (const auto& line : MessageLogLines()) EXPECT_EQ(line.find("already"), std::string::npos) << line;
}

// The Record button beside Help.
class RecordButton : public RecordOfARun {
protected:
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
};

TEST_F(RecordButton, WithNoRecordYetSaysSoWithThePath) {
    TemporaryLogFile log;
    gui.Frame();
    gui.Click("Record", "##MainMenuBar");
    EXPECT_EQ(MessageLogLines(),
              std::vector<std::string>{"**FAILURE**:Opening the production record failed: " + RecordPath()});
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].Level, "ERROR");
}

#ifndef _WIN32
// The viewer gets a fresh read-only copy with the waiting rows, never the record itself; one
// that fails after it started is told apart from the help page's.
TEST_F(RecordButton, HandsAReadOnlyCopyToTheViewerAndReportsItsLateFailureAsTheRecords) {
    TemporaryLogFile log;
    std::string bin = MakeTemporaryDirectory();
    std::string oldPath = std::getenv("PATH");
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << bin << "/opened.tmp'\nmv '" << bin
                                     << "/opened.tmp' '" << bin << "/opened'\nexit 4\n";
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    AppendRecordRow(RecordRow{"2026-12-01T08:00:00+01:00", "PC", "GUID-V", "Viewed"});
    ASSERT_TRUE(FinishRecordWrite());
    ProductionRecord.Waiting.push_back({Row("GUID-W", "SN-W"), true});
    ProductionRecord.NextTry = std::chrono::steady_clock::now() + std::chrono::hours(1);  // it keeps waiting

    gui.Frame();
    gui.Click("Record", "##MainMenuBar");
    WaitUntil([&] { gui.Frame(); return !MessageLogLines().empty(); }, std::chrono::seconds(20),
              std::chrono::milliseconds(10));
    setenv("PATH", oldPath.c_str(), 1);
    std::string opened = ReadFile(bin + "/opened");
    EXPECT_NE(opened, RecordPath());
    EXPECT_EQ(ReadFile(opened), ReadFile(RecordPath()) + Row("GUID-W", "SN-W"));
    auto perms = std::filesystem::status(opened).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none) << "read-only";
    EXPECT_EQ(MessageLogLines(),
              std::vector<std::string>{"**FAILURE**:Opening the production record failed: " + RecordPath()});
    std::filesystem::remove_all(bin);
}
#endif

// While rows wait, a line in the menu bar says so, whatever happens to the message log; a
// click on it moves them at once when the record can take them again.
TEST_F(RecordOfARun, TheWaitingRowsLineStaysInTheMenuBar) {
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
    const std::string line = std::string("WARNING: 3 rows wait: ") + HeldRecord::Reason;
    gui.Frame();
    HeldRecord held(RecordPath());
    for (const char* guid : {"GUID-1", "GUID-2", "GUID-3"})
        AppendRecordRow(RecordRow{"2026-12-01T08:00:00+01:00", "PC", guid, "One"});
    ASSERT_TRUE(FinishRecordWrite());
    MessageLog->Clear();
    gui.Frames(2);
    EXPECT_TRUE(gui.Has(line, "##MainMenuBar"));
    gui.Click(line, "##MainMenuBar");  // still held: nothing moves
    FinishRecordWrite();
    gui.Frame();
    EXPECT_TRUE(gui.Has(line, "##MainMenuBar"));
    held.Release();
    ProductionRecord.NextTry = std::chrono::steady_clock::now() + std::chrono::hours(1);  // only the click tries
    gui.Click(line, "##MainMenuBar");
    EXPECT_TRUE(WaitUntil([&] { gui.Frame(); return !gui.Has(line, "##MainMenuBar"); }, std::chrono::seconds(20)));
    EXPECT_EQ(RecordRows().size(), 4u);
}

// The run's row is synced off the GUI thread. A gate in front of the writer's append stands
// for a slow disk: it opens when the test says, or after a deadline, so a write made on the
// GUI thread fails the test instead of hanging it.
class ProgrammingRowWrite : public RecordOfARun {
protected:
    // One condition each way: with one shared, winpthreads has lost the writer's notice when
    // the writer went on to wait on it at once.
    struct Gate {
        std::mutex Mutex;
        std::condition_variable Arrived, Opened;
        bool Open = false;
        int Writes = 0;  // rows that reached the gate
        bool TimedOut = false;
        std::thread::id Thread;
        std::vector<std::string> Journals;  // the journal as each write found it
    };
    void SetUp() override {
        RecordOfARun::SetUp();
        ProductionRecord.BeforeRowWrite = [gate = gate, journal = JournalPath()] {
            std::unique_lock<std::mutex> lock(gate->Mutex);
            gate->Thread = std::this_thread::get_id();
            gate->Journals.push_back(ReadFile(journal));
            ++gate->Writes;
            gate->Arrived.notify_all();
            if (!gate->Opened.wait_for(lock, std::chrono::seconds(20), [&] { return gate->Open; }))
                gate->TimedOut = true;
        };
    }
    void Open() {
        std::lock_guard<std::mutex> lock(gate->Mutex);
        gate->Open = true;
        gate->Opened.notify_all();
    }
    bool WaitForWrites(int count) {
        std::unique_lock<std::mutex> lock(gate->Mutex);
        return gate->Arrived.wait_for(lock, std::chrono::seconds(20), [&] { return gate->Writes >= count; });
    }
    void Program(const SpeakerSim::SpeakerConfig& speaker, const std::string& serial) {
        DisconnectDevice();
        ClearDevices();
        TickSpeaker(speaker);
        ASSERT_TRUE(ConnectSelectedDevice());
        Enter(M, serial);
        ProgramConnectedDevice();
        EXPECT_EQ(DeviceIdentity.SerialStatus, "Success");
    }
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

// The frames go on while the row syncs, the duplicate check knows the row at once, the
// write-ahead entry stays until the row is on disk, and closing the tool waits for the row:
// the next start finds it in the record once and nothing unfinished.
TEST_F(ProgrammingRowWrite, FramesGoOnWhileTheRowSyncsAndTheCloseWaitsForIt) {
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
    auto speaker = Speaker("127.0.6.31", "GUID-Y", "Synced");
    auto simulator = StartSpeakers({speaker});
    Program(speaker, "SN-Y");
    ASSERT_TRUE(WaitForWrites(1));
    gui.Frames(3);
    {
        std::lock_guard<std::mutex> lock(gate->Mutex);
        EXPECT_FALSE(gate->Open || gate->TimedOut) << "the run and the frames did not wait for the sync";
        EXPECT_NE(gate->Thread, std::this_thread::get_id());
    }
    EXPECT_EQ(GuidOf(SerialUsedElsewhere("SN-Y", "GUID-X")), "GUID-Y") << "known while its sync is pending";
    EXPECT_FALSE(std::filesystem::exists(RecordPath())) << "nothing in the record yet";
    EXPECT_NE(ReadFile(JournalPath()).find(OutcomeDidNotFinish), std::string::npos) << "the write-ahead entry stays";
    EXPECT_EQ(WaitingRowsNotice(), "");

    // The window closes with the row still on its way; the gate opens once the close has begun.
    std::atomic<bool> closing{false};
    std::thread opener([&] {
        while (!closing) std::this_thread::yield();
        Open();
    });
    closing = true;
    MoveWaitingRowsAtExit();
    opener.join();
    EXPECT_FALSE(gate->TimedOut);
    auto rows = RecordRows();
    ASSERT_EQ(rows.size(), 2u) << "the close waited for the row";
    EXPECT_EQ(Named(rows[0], rows[1])["guid"], "GUID-Y");
    EXPECT_EQ(Named(rows[0], rows[1])["outcome"], "programmed");
    EXPECT_FALSE(std::filesystem::exists(JournalPath())) << "the write-ahead entry went after the row";

    std::string folder = ProductionRecord.Folder;
    ResetApplicationState();
    ProductionRecord.Folder = folder;
    ASSERT_TRUE(LoadProductionRecord());
    EXPECT_EQ(RecordRows().size(), 2u) << "the row once";
    EXPECT_TRUE(MessageLogLines().empty()) << "no run left unfinished";
    EXPECT_EQ(gate->Writes, 1);
}

// The next run starts while the row before it still syncs: its write-ahead entry goes in at
// once, the earlier row's write leaves it in the journal, and the rows keep their order.
TEST_F(ProgrammingRowWrite, TheNextRunDoesNotWaitForTheRowBeforeItAndTheRowsKeepTheirOrder) {
    auto first = Speaker("127.0.6.32", "GUID-O1", "First");
    auto second = Speaker("127.0.6.33", "GUID-O2", "Second");
    auto simulator = StartSpeakers({first, second});
    Program(first, "SN-O1");
    ASSERT_TRUE(WaitForWrites(1));
    Program(second, "SN-O2");
    {
        std::lock_guard<std::mutex> lock(gate->Mutex);
        EXPECT_FALSE(gate->Open || gate->TimedOut) << "the second run did not wait for the row before it";
    }
    EXPECT_NE(ReadFile(JournalPath()).find("GUID-O2"), std::string::npos) << "its write-ahead entry is in";
    Open();
    ASSERT_TRUE(FinishRecordWrite());
    EXPECT_FALSE(gate->TimedOut);

    auto rows = RecordRows();
    ASSERT_EQ(rows.size(), 3u) << ReadFile(RecordPath());
    EXPECT_EQ(Named(rows[0], rows[1])["guid"], "GUID-O1");
    EXPECT_EQ(Named(rows[0], rows[2])["guid"], "GUID-O2");
    EXPECT_FALSE(std::filesystem::exists(JournalPath())) << "it goes once no entry is open";
    ASSERT_EQ(gate->Journals.size(), 2u);
    EXPECT_NE(gate->Journals[1].find("GUID-O2"), std::string::npos)
        << "the second run's write-ahead entry was there when its row was written";
}

// A move of waiting rows stalled on the disk (a share whose server does not answer): the frames,
// the waiting line and the duplicate check go on at once, and the rows go in once it answers.
TEST_F(ProgrammingRowWrite, FramesDoNotWaitForAStalledMove) {
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
    Open();
    {
        HeldRecord held(RecordPath());
        for (const char* guid : {"GUID-S1", "GUID-S2"}) {
            RecordRow row{"2026-12-01T08:00:00+01:00", "PC", guid, "Stalled"};
            row.SerialReadBack = std::string("SN-") + guid;
            row.SerialResult = ResultVerified;
            AppendRecordRow(row);
        }
        ASSERT_TRUE(FinishRecordWrite());
    }
    const std::string waiting = std::string("2 rows wait: ") + HeldRecord::Reason;
    ASSERT_EQ(WaitingRowsNotice(), waiting);
    int writes = gate->Writes;
    {
        std::lock_guard<std::mutex> lock(gate->Mutex);
        gate->Open = false;
    }
    ProductionRecord.NextTry = {};
    RetryWaitingRows();  // the retry is due: it goes to the writer, which stalls
    ASSERT_TRUE(WaitForWrites(writes + 1));

    gui.Frames(3);
    RetryWaitingRows();
    TryWaitingRowsNow();
    EXPECT_EQ(WaitingRowsNotice(), waiting);
    EXPECT_EQ(GuidOf(SerialUsedElsewhere("SN-GUID-S1", "GUID-X")), "GUID-S1");
    EXPECT_TRUE(gui.Has("WARNING: " + waiting, "##MainMenuBar"));
    {
        std::lock_guard<std::mutex> lock(gate->Mutex);
        EXPECT_FALSE(gate->Open || gate->TimedOut) << "nothing waited for the stalled move";
    }
    Open();
    EXPECT_TRUE(WaitUntil([&] { gui.Frame(); return WaitingRowsNotice().empty(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(gate->TimedOut);
    auto rows = RecordRows();
    ASSERT_EQ(rows.size(), 3u) << ReadFile(RecordPath());
    EXPECT_EQ(Named(rows[0], rows[2])["guid"], "GUID-S2");
    EXPECT_EQ(MessageLogLines().back(), "**INFO**:The 2 rows that waited are now in the production record.");
    EXPECT_FALSE(std::filesystem::exists(JournalPath()));
}

#ifndef _WIN32
// A record cut inside a quoted cell by a power loss: at the next start the fragment goes out
// beside it, so after the next run a reader that follows RFC 4180 reads every row whole.
TEST_F(Record, ARecordCutInsideQuotesStaysValidCsvForOtherReaders) {
    const std::string a = Row("G-A", "SN-A"), b = Row("G-B", "SN-B", "Stage, left");
    const std::string fragment = b.substr(0, b.find("Stage,") + 3);
    std::ofstream(RecordPath(), std::ios::binary) << Utf8Bom << HeaderLine << a << fragment;
    ASSERT_TRUE(LoadProductionRecord());
    EXPECT_EQ(ReadFile(DamagedRecordPath()), fragment);
    bool named = false;
    for (const auto& line : MessageLogLines())
        named |= line.rfind("**WARNING**:", 0) == 0 && line.find(DamagedRecordPath()) != std::string::npos &&
                 line.find(RecordPath()) != std::string::npos;
    EXPECT_TRUE(named) << "a warning names the record and the side file";

    auto speaker = Speaker("127.0.6.41", "GUID-CSV", "After, \"cut\"");
    auto simulator = StartSpeakers({speaker});
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    Enter(M, "SN-CSV");
    ProgramConnectedDevice();
    ASSERT_TRUE(FinishRecordWrite());

    std::string command = "python3 -c 'import csv, sys\n"
                          "rows = list(csv.reader(open(sys.argv[1], newline=\"\", encoding=\"utf-8-sig\")))\n"
                          "print(len(rows), sorted({len(r) for r in rows}), rows[-1][2], rows[-1][3])' '" +
                          RecordPath() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ASSERT_EQ(pclose(pipe), 0) << out;
    EXPECT_EQ(out, "3 [" + std::to_string(RecordColumnNames().size()) + "] GUID-CSV After, \"cut\"\n")
        << ReadFile(RecordPath());
}
#endif

}  // namespace
