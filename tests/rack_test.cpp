/*
 * Exercises rack programming at three depths. Serial-list text is parsed against a table of cases;
 * a SerialSource is then driven by hand through draws and settles; finally whole racks run against
 * simulated loudspeakers. The rack tests hand RunRack a source, then compare what it returns with
 * the bytes each simulated unit received, the production record's rows and the serials the source
 * holds afterwards. These tests share the application's global state, so the fixture resets it
 * around each one and gives it a new record folder.
 */
#include "AppState.h"
#include "SimFixture.h"

#include "devicelink/CommandChannel.h"
#include "messagelog/LogWindow.h"
#include "programming/Programming.h"
#include "rack/Rack.h"
#include "rack/SerialList.h"
#include "rack/SerialSource.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// Found by the table test's comparisons, beside the record they compare.
bool operator==(const SerialListEntry& a, const SerialListEntry& b) { return a.Guid == b.Guid && a.Serial == b.Serial; }
// GoogleTest prints the entries of a failed comparison through this; without it the message would
// show raw bytes instead of guid and serial.
std::ostream& operator<<(std::ostream& out, const SerialListEntry& e) { return out << e.Guid << "," << e.Serial; }

namespace {

using SpeakerSim::Command;

// One row of the parser table. Entries and Error are both compared in each case, so a row with an
// error also states which entries come back with it: none.
struct ListCase {
    const char* Title;
    std::string Text;
    std::vector<SerialListEntry> Entries;
    std::string Error;  // empty: none
};

TEST(SerialList, ParsesLinesAndPairsAndNamesTheBadLine) {
    const std::vector<ListCase> cases = {
        {"one a line, LF", "SN-1\nSN-2\n", {{"", "SN-1"}, {"", "SN-2"}}, ""},
        {"CR LF, byte-order mark, no last line feed", "\xEF\xBB\xBFSN-1\r\nSN-2", {{"", "SN-1"}, {"", "SN-2"}}, ""},
        {"blank lines, comments and spaces", "# rack 4\n\n  SN-1  \n\t\n#SN-9\n", {{"", "SN-1"}}, ""},
        {"pairs pin serials", "G-1,SN-1\n G-2 , SN-2\nSN-3\n", {{"G-1", "SN-1"}, {"G-2", "SN-2"}, {"", "SN-3"}}, ""},
        {"empty file", "", {}, ""},
        {"serial twice", "SN-1\nG-2,SN-1\n", {}, "line 2: serial number SN-1 is listed twice"},
        {"guid twice", "G-1,SN-1\nG-1,SN-2\n", {}, "line 2: loudspeaker G-1 is given two serial numbers"},
        {"two commas", "G-1,SN-1,x\n", {}, "line 1: a line holds a serial number or guid,serial, not more"},
        {"no guid", ",SN-1\n", {}, "line 1: the guid before the comma is missing"},
        {"no serial", "G-1,\n", {}, "line 1: the serial number is missing"},
        {"too long", "SN\n" + std::string(64, 'x') + "\n", {}, "line 2: the serial number is longer than 63 bytes"},
        {"63 bytes", std::string(63, 'x'), {{"", std::string(63, 'x')}}, ""},
        {"control character", "SN\x01" "1\n", {}, "line 1: control characters are not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        SerialListResult parsed = ParseSerialList(c.Text);
        EXPECT_EQ(parsed.Error, c.Error);
        // Compared for failing texts too: in "SN-1\nG-2,SN-1\n" the first line is good, yet the
        // bad second line leaves no entries at all.
        EXPECT_EQ(parsed.Entries, c.Entries);
    }
}

// Each serial goes out once; one never sent comes back first, one used never again.
TEST(SerialSourceTest, HandsEachSerialOnceAndTakesBackOnlyWhatWasNotSent) {
    // One pinned serial and two loose ones, so the steps below can tell the two kinds apart.
    SerialSource source = ListSource("the list", {{"G-P", "SN-P"}, {"", "SN-1"}, {"", "SN-2"}});
    EXPECT_EQ(SerialsLeft(source), 3u);
    // G-P is covered by its pin; G-A, G-B and G-C compete for two loose serials, so 1 + 2 = 3 of
    // the four units.
    EXPECT_EQ(UnitsCovered(source, {"G-P", "G-A", "G-B", "G-C"}), 3u) << "the pinned one and two others";
    std::string serial;
    // SN-P stands first in the list but is held for G-P, so an unnamed unit draws the first loose
    // serial.
    ASSERT_TRUE(DrawSerial(source, "G-A", serial));
    EXPECT_EQ(serial, "SN-1");
    ASSERT_TRUE(DrawSerial(source, "G-P", serial));
    EXPECT_EQ(serial, "SN-P") << "a unit named in the list gets its own";
    // The last argument says whether the serial went out to a unit. With false it becomes
    // available again, SN-1 ahead of SN-2 and SN-P only for G-P.
    SettleSerial(source, "SN-1", false);
    SettleSerial(source, "SN-P", false);
    ASSERT_TRUE(DrawSerial(source, "G-B", serial));
    EXPECT_EQ(serial, "SN-1") << "a serial never sent is the next one out";
    SettleSerial(source, "SN-1", true);
    ASSERT_TRUE(DrawSerial(source, "G-C", serial));
    EXPECT_EQ(serial, "SN-2");
    SettleSerial(source, "SN-2", true);
    // SN-P is still unused at this point, but a pin does not serve another unit, so G-D's draw
    // fails although the source is not empty.
    EXPECT_FALSE(DrawSerial(source, "G-D", serial)) << "used serials never come back";
    ASSERT_TRUE(DrawSerial(source, "G-P", serial)) << "the pin returned to its unit";
    EXPECT_EQ(serial, "SN-P");

    SerialSource named = ListSource("pins", {{"G-1", "SN-1"}});
    EXPECT_TRUE(SourceServes(named, "G-1"));
    EXPECT_FALSE(SourceServes(named, "G-2")) << "a list of pins programs the units it names only";
    // The predicate marks serials already taken elsewhere. The return value counts those dropped,
    // and a pinned serial is dropped like a loose one.
    EXPECT_EQ(DropTakenSerials(named, [](const std::string& s) { return s == "SN-1"; }), 1u);
    EXPECT_EQ(SerialsLeft(named), 0u);
}

class Rack : public testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so no rack runs without a loaded
    // record.
    void SetUp() override {
        ResetApplicationState();
        ProductionRecord.Folder = MakeTemporaryDirectory();
        ASSERT_TRUE(LoadProductionRecord());
    }
    void TearDown() override { ResetApplicationState(); }
};

// Many units at once: each run is the single run, byte for byte, with its own serial, lines and
// row; the unit whose connection drops mid-run is stopped alone and its serial stays used.
TEST_F(Rack, ProgramsManyUnitsAtOnceEachAsASingleRunAndOneThatDropsStopsAlone) {
    const std::string model = "KMZ731TE";
    // Drops is an index into speakers: unit 5 is GUID-5 and ends up in slot "6".
    constexpr int Units = 12, Drops = 5;
    std::vector<SpeakerSim::SpeakerConfig> speakers;
    SerialSource source;
    std::vector<SerialListEntry> list;
    for (int i = 0; i < Units; ++i) {
        speakers.push_back(Speaker(TestAddress(20 + i), "GUID-" + std::to_string(i), "Rack " + std::to_string(i)));
        list.push_back({"", "SN-" + std::to_string(100 + i)});
    }
    // The connection closes on the serial write itself, so the unit has received the command but
    // its answer is lost. The serial may already be stored there, which is why it must count as
    // used.
    speakers[Drops].Faults.Answers[static_cast<std::size_t>(Command::WriteSerial)].Close = true;
    source = ListSource("the list", list);
    auto simulator = StartSpeakers(speakers);
    ASSERT_TRUE(simulator);

    auto units = RunRack(speakers, source, 8, model);

    ASSERT_EQ(units.size(), static_cast<std::size_t>(Units));
    auto rows = RecordRowsByGuid();
    std::set<std::string> serials;
    for (int i = 0; i < Units; ++i) {
        const RackUnit& unit = units[static_cast<std::size_t>(i)];
        SCOPED_TRACE(unit.Guid);
        ASSERT_EQ(unit.End, UnitEnd::Ran) << unit.Problem;
        // Done holds for the dropped unit too: End and Step tell that the run took place and
        // finished, while Row.Outcome tells whether it succeeded.
        EXPECT_EQ(unit.Step, RunStep::Done);
        // Which unit draws which serial is not assumed; the test requires them to be distinct and
        // then follows unit.Serial through wire, device and record.
        EXPECT_TRUE(serials.insert(unit.Serial).second) << "no two units get one serial";
        auto wire = ReceivedBytes(*simulator, static_cast<std::size_t>(i));
        // These four commands are common to all units, in this order: identity is read before
        // anything is written. For the dropped unit the list ends here, which proves nothing was
        // sent after the failure.
        std::vector<std::string> expected = {ReadModelCommand(), ReadSerialCommand(), WriteModelCommand(model),
                                             WriteSerialCommand(unit.Serial)};
        std::vector<std::string> lines = {"Device: " + unit.Name, "GUID: " + unit.Guid};
        if (i == Drops) {
            lines.push_back("**FAILURE**:COMMUNICATION ERROR");
            EXPECT_EQ(unit.Run.Row.Outcome, OutcomeStopped);
            EXPECT_EQ(rows[unit.Guid]["outcome"], OutcomeStopped);
            EXPECT_EQ(rows[unit.Guid]["failure line"], "**FAILURE**:COMMUNICATION ERROR");
        } else {
            // A complete run goes on to reset the unit and read model and serial again; the
            // verified result goes with that second reading.
            expected.insert(expected.end(), {ResetCommand(), ReadModelCommand(), ReadSerialCommand()});
            EXPECT_EQ(unit.Run.Row.Outcome, OutcomeProgrammed);
            EXPECT_EQ(rows[unit.Guid]["serial result"], ResultVerified);
            EXPECT_EQ(SpeakerSim::State(*simulator, static_cast<std::size_t>(i)).Serial, unit.Serial);
        }
        EXPECT_EQ(wire, expected);
        EXPECT_EQ(unit.Lines, lines);
        EXPECT_EQ(rows[unit.Guid]["serial sent"], unit.Serial);
        EXPECT_EQ(rows[unit.Guid]["slot"], std::to_string(i + 1)) << "slots follow the addresses' order";
        EXPECT_EQ(rows[unit.Guid]["run id"], unit.Run.Row.RunId);
    }
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(Units)) << "one row per unit";
    // Out must be empty once the rack ends: a serial left there would be drawn but never settled
    // as used or returned.
    EXPECT_TRUE(source.Out.empty());
    EXPECT_EQ(source.Used.size(), static_cast<std::size_t>(Units)) << "the dropped unit's serial went out: used";
    EXPECT_EQ(ReadWholeFile(JournalPath()), "") << "every write-ahead entry ended with its own row";
}

// A source too short for the units: those it can't serve get nothing written; units with a
// serial already, and those a list of pins does not name, are left alone.
TEST_F(Rack, UnitsBeyondTheSourceAndUnitsNotFreshGetNothingWritten) {
    std::vector<SpeakerSim::SpeakerConfig> speakers = {
        Speaker(TestAddress(40), "GUID-A", "A"), Speaker(TestAddress(41), "GUID-B", "B"),
        Speaker(TestAddress(42), "GUID-C", "C"), Speaker(TestAddress(43), "GUID-D", "D", "KMZ752W", "SN-OLD")};
    auto simulator = StartSpeakers(speakers);
    ASSERT_TRUE(simulator);
    // Three units are fresh and one holds SN-OLD, so two serials leave exactly one fresh unit
    // without.
    SerialSource source = ListSource("the list", {{"", "SN-1"}, {"", "SN-2"}});

    auto units = RunRack(speakers, source, 1);

    std::map<UnitEnd, int> ends;
    // Ends are counted rather than tied to units, so the test does not depend on which fresh unit
    // goes short.
    for (const auto& unit : units) ++ends[unit.End];
    EXPECT_EQ(ends[UnitEnd::Ran], 2);
    EXPECT_EQ(ends[UnitEnd::NoSerial], 1);
    EXPECT_EQ(ends[UnitEnd::NotFresh], 1);
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i].End == UnitEnd::Ran) continue;
        EXPECT_EQ(ReceivedBytes(*simulator, i), (std::vector<std::string>{ReadModelCommand(), ReadSerialCommand()}))
            << units[i].Guid << ": nothing but the reads of its identity";
    }
    EXPECT_EQ(RecordRowsByGuid().size(), 2u);

    // The second half starts over with an empty record and its own addresses, since the first
    // simulator lives until the test ends.
    ResetApplicationState();
    ProductionRecord.Folder = MakeTemporaryDirectory();
    ASSERT_TRUE(LoadProductionRecord());
    auto fresh = StartSpeakers({Speaker(TestAddress(44), "GUID-E", "E"), Speaker(TestAddress(45), "GUID-F", "F")});
    SerialSource pins = ListSource("pins", {{"GUID-F", "SN-F"}});
    auto pinned = RunRack({Speaker(TestAddress(44), "GUID-E", "E"), Speaker(TestAddress(45), "GUID-F", "F")}, pins, 2);
    // GUID-E has no serial in it, yet it ends as NotFresh: the same end covers units already
    // programmed and units a list of pins does not name.
    EXPECT_EQ(pinned[0].End, UnitEnd::NotFresh) << "not named in the list";
    EXPECT_EQ(pinned[1].End, UnitEnd::Ran);
    EXPECT_EQ(SpeakerSim::State(*fresh, 1).Serial, "SN-F");
    EXPECT_EQ(SpeakerSim::State(*fresh, 0).Serial, "");
}

// A serial the record shows in another loudspeaker passes the single run's guard: the unit
// that drew it gets nothing, and the serial is never handed out again.
TEST_F(Rack, ASerialTheRecordHoldsIsRefusedAsInASingleRun) {
    RecordRow earlier;
    earlier.Time = "2026-12-01T08:00:00+01:00";
    earlier.Guid = "GUID-OTHER";
    earlier.Name = "Other";
    // Sent and read back agree and the result is verified, so the row shows SN-1 as really held by
    // GUID-OTHER.
    earlier.SerialSent = earlier.SerialReadBack = "SN-1";
    earlier.SerialResult = ResultVerified;
    earlier.Outcome = OutcomeProgrammed;
    AppendRecordRow(earlier);
    ASSERT_TRUE(FinishRecordWrite());
    auto simulator = StartSpeakers({Speaker(TestAddress(46), "GUID-G", "G")});
    SerialSource source = ListSource("the list", {{"", "SN-1"}, {"", "SN-2"}});

    auto units = RunRack({Speaker(TestAddress(46), "GUID-G", "G")}, source, 1);

    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].End, UnitEnd::SerialUsed);
    EXPECT_NE(units[0].Problem.find("SN-1 was programmed into Other (GUID GUID-OTHER)"), std::string::npos)
        << units[0].Problem;
    EXPECT_EQ(ReceivedBytes(*simulator).size(), 2u) << "nothing written";
    // The refused serial moves to Used although it was not sent; back among the loose ones it
    // would be drawn and refused again. SN-2 stays loose because the unit ends without trying
    // another serial.
    EXPECT_EQ(source.Used, std::vector<std::string>{"SN-1"});
    EXPECT_EQ(source.Loose.front(), "SN-2");
}

}  // namespace

// A rack drawing from a pool kept beside the record: each fresh unit gets the next number, a
// unit already programmed takes none, and the pool goes on after the last number used when it
// is opened again; a pool that can't cover the units says how many are left.
TEST_F(Rack, UnitsDrawFromAPoolKeptBesideTheRecord) {
    std::vector<SpeakerSim::SpeakerConfig> speakers = {
        Speaker(TestAddress(50), "GUID-A", "A"), Speaker(TestAddress(51), "GUID-B", "B", "KMZ752W", "SN-OLD"),
        Speaker(TestAddress(52), "GUID-C", "C")};
    auto simulator = StartSpeakers(speakers);
    ASSERT_TRUE(simulator);
    PoolSettings settings;
    settings.Name = "line-a";
    // The four zeros set the width of the number, so First = 1 gives SN-0001 and Last = 3 gives
    // SN-0003: three serials in all.
    settings.Pattern = "SN-{0000}";
    settings.First = 1;
    settings.Last = 3;
    settings.LowWater = 2;
    std::string problem;
    {
        // The block ends the first pool's life before the same settings are opened again, so the
        // second pool can only continue from what was kept on disk.
        SerialPoolRecord pool;
        ASSERT_TRUE(OpenSerialPool(pool, settings, nullptr, std::string(), problem)) << problem;
        SerialSource source = PoolSource(pool);
        EXPECT_EQ(SerialsLeft(source), 3u);
        EXPECT_EQ(UnitsCovered(source, {"GUID-A", "GUID-C", "GUID-X", "GUID-Y"}), 3u);

        auto units = RunRack(speakers, source, 3);

        EXPECT_EQ(units[0].End, UnitEnd::Ran);
        EXPECT_EQ(units[1].End, UnitEnd::NotFresh);
        EXPECT_EQ(units[2].End, UnitEnd::Ran);
        // Compared as a set because either fresh unit may draw first; together they must hold the
        // two lowest numbers, with none spent on the programmed unit.
        std::set<std::string> written = {SpeakerSim::State(*simulator, 0).Serial, SpeakerSim::State(*simulator, 2).Serial};
        EXPECT_EQ(written, (std::set<std::string>{"SN-0001", "SN-0002"})) << "each its own number, none skipped";
        auto rows = RecordRowsByGuid();
        EXPECT_EQ(rows["GUID-A"]["serial read back"], SpeakerSim::State(*simulator, 0).Serial);
        EXPECT_EQ(rows["GUID-C"]["serial read back"], SpeakerSim::State(*simulator, 2).Serial);
        EXPECT_EQ(SerialsLeft(source), 1u);
        // Three numbers less two used leaves 1, below the LowWater of 2, so the warning has text.
        EXPECT_NE(PoolLowWarning(pool).find("1 left"), std::string::npos) << PoolLowWarning(pool);
    }
    SerialPoolRecord again;
    ASSERT_TRUE(OpenSerialPool(again, settings, nullptr, std::string(), problem)) << problem;
    SerialSource source = PoolSource(again);
    EXPECT_EQ(UnitsCovered(source, {"GUID-X", "GUID-Y"}), 1u) << "only SN-0003 is left after a restart";
    std::string serial;
    ASSERT_TRUE(DrawSerial(source, "GUID-X", serial));
    EXPECT_EQ(serial, "SN-0003");
    // SN-0003 was the last number and is still drawn, so this fails; unlike a mere false, Problem
    // gives the operator a reason.
    EXPECT_FALSE(DrawSerial(source, "GUID-Y", serial));
    EXPECT_FALSE(source.Problem.empty()) << "the pool says why it has none";
}
