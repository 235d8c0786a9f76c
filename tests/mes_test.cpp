// Reporting runs to the MES: the [mes] settings, the CFX messages a run makes, the spool beside
// the record, and the delivery against an AMQP 1.0 peer on loopback that accepts, refuses, holds
// or is not there.
#include "AppState.h"
#include "SimFixture.h"
#include "CfxRows.h"
#include "GuiHarness.h"
#include "TestBroker.h"
#include "WaitUntil.h"

#include "mes/CfxMessages.h"
#include "mes/Mes.h"
#include "mes/MesSpool.h"
#include "rack/Rack.h"
#include "rack/SerialList.h"
#include "rack/SerialSource.h"
#include "settings/Settings.h"
#include "shell/App.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <set>

using namespace std::chrono_literals;

namespace {

// Reads in binary so the bytes arrive unchanged on every platform. A file that can't be opened
// gives an empty string, so a missing file shows up as a failed search in the test that called
// this.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Each case is written to the same ini path and read back through ReadStationSettings. A good case
// is judged by the settings it yields, a bad one by the text of its problem.
TEST(MesSettings, TheSectionIsReadOrItsFaultNamed) {
    const std::string folder = MakeTemporaryDirectory();
    const std::string path = folder + "/KMZ700PRG.ini";
    const std::string ca = folder + "/ca.crt";
    std::ofstream(ca) << "not checked here\n";
    const std::string pem = folder + "/ca.pem";
    // The header line alone is enough here: where PEM is taken the case must read as good, so
    // reading the settings does not parse the certificate itself.
    std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n";
#ifdef _WIN32
    const bool pemTaken = false;  // SChannel reads PKCS#12 only
#else
    const bool pemTaken = true;
#endif
    struct Case {
        std::string Text;
        bool Good;
        const char* Part;  // of the problem, or the handle when good
    } cases[] = {
        {"[mes]\namqp = amqp://broker\ntarget = /exchange/cfx\n", true, "KMZ700PRG.Bench-3"},
        {"[mes]\namqp = amqps://broker:5999\ntarget = /exchange/cfx\nhandle = line.b3\nca-file = " + ca + "\n", true,
         "line.b3"},
        {"[mes]\namqp = amqp://broker\ntarget = /exchange/cfx\nuser = u\npassword = p\ntls = off\n", true,
         "KMZ700PRG.Bench-3"},
        {"[mes]\namqp = amqp://broker\ntarget = /exchange/cfx\nuser = u\npassword = p\n", false,
         "would cross the network in clear"},
        {"[mes]\namqp = http://broker\ntarget = /exchange/cfx\n", false, "\"amqp\" must be amqp://HOST[:PORT]"},
        {"[mes]\namqp = amqp://broker:70000\ntarget = /exchange/cfx\n", false, "\"amqp\" must be"},
        {"[mes]\namqp = amqp://user:pw@broker\ntarget = /exchange/cfx\n", false, "\"amqp\" must be"},
        {"[mes]\namqp = amqp://broker\n", false, "\"target\""},
        {"[mes]\namqp = amqp://broker\ntarget = t\nspeed = 3\n", false, "line 6: [mes]: unknown key \"speed\""},
        {"[mes]\namqp = amqps://broker\ntarget = t\ntls = off\n", false, "does not go with amqps://"},
        {"[mes]\namqp = amqp://broker\ntarget = t\ntls = verify-full\n", false, "needs amqps://"},
        {"[mes]\namqp = amqps://broker\ntarget = t\ntls = maybe\n", false, "\"tls\" must be off, require or verify-full"},
        {"[mes]\namqp = amqps://broker\ntarget = t\nca-file = " + folder + "/none.crt\n", false, "does not exist"},
        {"[mes]\namqp = amqp://broker\ntarget = t\n[mes]\n", false, "[mes] is given twice"},
        {"[mes]\namqp = amqps://broker:5999\ntarget = /exchange/cfx\nca-file = " + pem + "\n", pemTaken,
         pemTaken ? "KMZ700PRG.Bench-3" : "is PEM; on Windows give the CA as PKCS#12"},
        {"[mes]\namqp = amqp://broker\ntarget = t\npassword = p\ntls = off\n", false, "a password needs its \"user\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "dsn = line\nbench = Bench 3\n" << c.Text;
        // Sets the mode to the owner's read and write, so it is the same for each case whatever
        // umask the tests run under.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        StationSettings settings;
        std::string problem;
        const SettingsResult read = ReadStationSettings(path, settings, problem);
        if (!c.Good) {
            EXPECT_EQ(read, SettingsResult::Bad);
            EXPECT_NE(problem.find(c.Part), std::string::npos) << problem;
            // The password in the cases is the single letter p, which ordinary words contain too.
            // Searching for "= p" finds an echoed settings line without tripping over the rest of
            // the problem's text.
            EXPECT_EQ(problem.find("= p"), std::string::npos) << "no password in a problem";
            continue;
        }
        ASSERT_EQ(read, SettingsResult::Read) << problem;
        EXPECT_TRUE(settings.Mes.On);
        // Without a handle key the handle is built from the bench name with its space turned into
        // a hyphen: "Bench 3" gives KMZ700PRG.Bench-3. A given handle, such as line.b3, is used as
        // it stands.
        EXPECT_EQ(MesHandle(settings.Mes, BenchName(settings)), c.Part);
        EXPECT_EQ(settings.Mes.Target, "/exchange/cfx");
        EXPECT_EQ(settings.Mes.Port, settings.Mes.Secure ? 5999 : 5672);
    }
    std::filesystem::remove_all(folder);
}

// Calls RunMessages directly, with no spool or broker, so a failure here lies in how the messages
// are built and not in how they are stored or sent.
TEST(CfxMessages, AVerifiedRunIsStartedPersonalizedAndCompleted) {
    const RecordRow row = VerifiedRow("SN-000123", "4");
    const auto messages = RunMessages(row, "2026-12-18T10:00:01+01:00", {"KMZ700PRG.bench-3", "bench 3"});
    ASSERT_EQ(messages.size(), 3u);
    const std::string transaction = GuidOfRunId(row.RunId);
    // A GUID as text is 32 hex digits and 4 hyphens.
    EXPECT_EQ(transaction.size(), 36u);
    std::set<std::string> ids;
    const char* names[] = {CfxWorkStarted, CfxUnitsPersonalized, CfxWorkCompleted};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // The spool keeps one message to a line, so a line break inside the JSON would split a
        // message in two when it is read back.
        EXPECT_EQ(messages[i].Json.find('\n'), std::string::npos) << "one line";
        Json::Value envelope = Parsed(messages[i].Json);
        EXPECT_EQ(envelope["MessageName"].asString(), names[i]);
        EXPECT_EQ(messages[i].Name, names[i]);
        EXPECT_EQ(envelope["UniqueID"].asString(), messages[i].UniqueId);
        EXPECT_EQ(envelope["Source"].asString(), "KMZ700PRG.bench-3");
        // JsonCpp gives null for a member that is absent as well as for one that is null, so this
        // passes in either case.
        EXPECT_TRUE(envelope["Target"].isNull());
        EXPECT_EQ(envelope["Version"].asString(), CfxVersion);
        // The shared TransactionID is what ties the three messages to one run. MesDelivery below
        // relies on it to pick a run's messages out of the spool.
        EXPECT_EQ(envelope["MessageBody"]["TransactionID"].asString(), transaction);
        ids.insert(messages[i].UniqueId);
    }
    EXPECT_EQ(ids.size(), 3u) << "each message its own UniqueID";

    Json::Value started = Parsed(messages[0].Json);
    EXPECT_EQ(started["TimeStamp"].asString(), "2026-12-18T10:00:01+01:00");
    // The start message names the unit by its GUID, while the personalized message below names it
    // by the serial number the run gave it.
    EXPECT_EQ(started["MessageBody"]["Units"][0]["UnitIdentifier"].asString(), row.Guid);
    EXPECT_EQ(started["MessageBody"]["Units"][0]["PositionNumber"].asInt(), 4);

    Json::Value unit = Parsed(messages[1].Json)["MessageBody"]["PersonalizedUnits"][0];
    EXPECT_EQ(unit["UnitIdentifier"].asString(), "SN-000123");
    EXPECT_EQ(unit["UnitPositionNumber"].asInt(), 4);
    // Collected into a map so the order of the characteristics does not matter. The whole map is
    // compared, so an added or dropped characteristic fails the test and has to be entered here.
    std::map<std::string, std::string> characteristics;
    for (const auto& pair : unit["Characteristics"]) characteristics[pair["Name"].asString()] = pair["Value"].asString();
    EXPECT_EQ(characteristics, (std::map<std::string, std::string>{{"Model", "KMZ700"},
                                                                   {"SerialNumber", "SN-000123"},
                                                                   {"Guid", row.Guid},
                                                                   {"Bench", "bench 3"},
                                                                   {"User", "tech"},
                                                                   {"Label", "printed"},
                                                                   {"RunId", row.RunId}}));

    Json::Value completed = Parsed(messages[2].Json);
    // The start time passed to RunMessages goes into the first message only as shown above; the
    // last one carries the time of the row.
    EXPECT_EQ(completed["TimeStamp"].asString(), row.Time);
    EXPECT_EQ(completed["MessageBody"]["Result"].asString(), "Completed");
}

// ResultNotReadBack stands in two cases and gives Failed under one outcome and Aborted under
// another, which shows that the result follows the outcome. The serial's own result decides only
// whether the middle message is made.
TEST(CfxMessages, OnlyAVerifiedSerialPersonalizesAndTheResultFollowsTheOutcome) {
    struct Case {
        const char* Outcome;
        const char* SerialResult;
        const char* Result;
        bool Personalized;
    } cases[] = {
        {OutcomeProgrammed, ResultVerified, "Completed", true},
        {OutcomeNothingToWrite, "", "Completed", false},
        {OutcomeFailedVerification, ResultFailedVerification, "Failed", false},
        {OutcomeFailedVerification, ResultNotReadBack, "Failed", false},
        {OutcomeRefused, ResultRefused, "Failed", false},
        {OutcomeStopped, ResultNotWritten, "Aborted", false},
        {OutcomeDidNotFinish, ResultNotReadBack, "Aborted", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Outcome) + " / " + c.SerialResult);
        // Starts from a complete verified row and changes just the two fields under test, so any
        // difference in the messages comes from them.
        RecordRow row = VerifiedRow("SN-1");
        row.Outcome = c.Outcome;
        row.SerialResult = c.SerialResult;
        const auto messages = RunMessages(row, "", {"h", "b"});
        // A run that personalized nothing has two messages, start and completion, even when it
        // counts as Completed because there was nothing to write.
        ASSERT_EQ(messages.size(), c.Personalized ? 3u : 2u);
        EXPECT_EQ(messages.front().Name, CfxWorkStarted);
        EXPECT_EQ(Parsed(messages.front().Json)["TimeStamp"].asString(), row.Time) << "no start time: the row's";
        EXPECT_EQ(Parsed(messages.back().Json)["MessageBody"]["Result"].asString(), c.Result);
        EXPECT_EQ(Parsed(messages.back().Json)["MessageBody"]["Units"][0]["PositionNumber"].asInt(), 1);
    }
}

// Follows one spool through a cut append, a repair by the next append, a saved offset, and the
// replacement of the file by a new spool.
TEST(MesSpoolFile, WholeLinesOnlyAndTheOffsetBelongsToItsSpool) {
    const std::string folder = MakeTemporaryDirectory();
    const std::string spool = folder + "/" + MesSpoolName, sent = folder + "/" + MesSentName;
    const auto first = RunMessages(VerifiedRow("SN-1"), "", {"h", "b"});
    int error = 0;
    ASSERT_TRUE(AppendSpool(spool, first, error));
    // A crash cut the next append in the middle of its line.
    const std::uint64_t whole = SpoolSize(spool);
    // The fragment has no line break at its end, as when the process dies partway through a write.
    std::ofstream(spool, std::ios::binary | std::ios::app) << "cfx\tabc\tCFX.Production.WorkStarted\t{\"Mess";
    auto read = ReadSpool(spool, 0, 100);
    ASSERT_EQ(read.size(), 3u) << "the cut line is not read";
    // End is the byte offset just past a message's line. The last whole line therefore ends at the
    // size the file had before the fragment was added.
    EXPECT_EQ(read.back().End, whole);
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].Message.UniqueId, first[i].UniqueId);
        EXPECT_EQ(read[i].Message.Json, first[i].Json);
    }
    const auto second = RunMessages(VerifiedRow("SN-2"), "", {"h", "b"});
    ASSERT_TRUE(AppendSpool(spool, second, error));
    // Starting at the end of the second message skips two of the first run's three. What is left
    // is its third message and the second run's three, four in all.
    read = ReadSpool(spool, read[1].End, 100);
    ASSERT_EQ(read.size(), 4u) << "the cut line is gone, the new run's lines whole";
    EXPECT_EQ(read[0].Message.UniqueId, first[2].UniqueId);
    EXPECT_EQ(read[1].Message.UniqueId, second[0].UniqueId);
    EXPECT_EQ(CountSpooled(spool, 0), 6u);

    // The offset lies just past the third message, so three of the six remain. It is saved
    // together with the UniqueID of the spool's first message, which marks the spool it belongs
    // to.
    ASSERT_TRUE(WriteSentOffset(sent, read[0].End, first[0].UniqueId));
    EXPECT_EQ(ReadSentOffset(sent, spool), read[0].End);
    EXPECT_EQ(CountSpooled(spool, ReadSentOffset(sent, spool)), 3u);
    // The spool went and a new one began: the old offset is not the new spool's.
    std::filesystem::remove(spool);
    // The new spool begins with another UniqueID, so the saved offset must read as 0. Carried
    // over, it would skip messages that were never sent.
    ASSERT_TRUE(AppendSpool(spool, second, error));
    EXPECT_EQ(ReadSentOffset(sent, spool), 0u);
    std::filesystem::remove_all(folder);
}

// Gives each test a folder of its own and time limits well below the waits in the tests, so that
// several failed or unanswered attempts fit into one wait.
class MesDelivery : public testing::Test {
protected:
    void SetUp() override {
        ResetApplicationState();
        // The reset comes before the fields are set, so that it cannot undo them.
        ResetMes();
        Folder = MakeTemporaryDirectory();
        Mes.Folder = Folder;
        Mes.MaxBackoff = 300ms;
        Mes.ConnectTimeout = 3s;
        Mes.SettleTimeout = 2s;
        Mes.StopWait = 3s;
    }
    void TearDown() override {
        // The reset goes first, because a delivery still at work could use the spool while its
        // folder is being removed.
        ResetMes();
        std::filesystem::remove_all(Folder);
    }
    // Fills in by hand what would otherwise come from the ini file. Url and Port both carry the
    // port and must agree.
    MesSettings To(int port) {
        MesSettings settings;
        settings.On = true;
        settings.Url = "amqp://127.0.0.1:" + std::to_string(port);
        settings.Host = "127.0.0.1";
        settings.Port = port;
        settings.Target = "cfx";
        return settings;
    }
    // Runs reported, each with its messages' UniqueIDs in order.
    std::vector<std::string> Report(int runs, int from = 1) {
        std::vector<std::string> ids;
        for (int i = from; i < from + runs; ++i) {
            RecordRow row = VerifiedRow("SN-" + std::to_string(i));
            // EXPECT is used because this method returns a value, and GoogleTest's ASSERT macros
            // work only in functions returning void. The spool is then read from its start, and
            // the lines whose TransactionID belongs to this run are kept in file order.
            EXPECT_TRUE(ReportRunToMes(row, ""));
            for (const auto& line : ReadSpool(Spool(), 0, 1000000))
                if (Parsed(line.Message.Json)["MessageBody"]["TransactionID"].asString() == GuidOfRunId(row.RunId))
                    ids.push_back(line.Message.UniqueId);
        }
        return ids;
    }
    static std::vector<std::string> Ids(const std::vector<TestBroker::Received>& messages) {
        std::vector<std::string> ids;
        for (const auto& message : messages) ids.push_back(message.Id);
        return ids;
    }
    std::string Spool() const { return Folder + "/" + MesSpoolName; }
    std::string Folder;
};

TEST_F(MesDelivery, ARunsMessagesArriveInOrderAndLeaveTheSpool) {
    TestBroker broker;
    ASSERT_NE(broker.ListeningPort(), 0);
    StartMesReporting(To(broker.ListeningPort()), "bench 3");
    const auto ids = Report(2);
    ASSERT_EQ(ids.size(), 6u);
    ASSERT_TRUE(MesDelivered(20s)) << MesWaitingCount() << " wait";
    // Comparing whole vectors checks order, loss and duplicates at once.
    EXPECT_EQ(Ids(broker.Accepted()), ids);
    const auto received = broker.Accepted();
    EXPECT_EQ(received[0].Subject, CfxWorkStarted);
    EXPECT_EQ(Parsed(received[1].Body)["MessageName"].asString(), CfxUnitsPersonalized);
    EXPECT_EQ(Parsed(received[1].Body)["Source"].asString(), "KMZ700PRG.bench-3");
    // Polled, since the file may be removed a moment after the last message counts as delivered.
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Spool()); }, 10s)) << "a delivered spool goes";
    EXPECT_TRUE(MesNotice().empty());
}

TEST_F(MesDelivery, ABrokerAwayForTwentyRunsGetsEachMessageOnceInOrder) {
    int port = 0;
    {
        TestBroker probe;  // a port that was free a moment ago, for the broker that comes later
        port = probe.ListeningPort();
    }
    // The probe has been destroyed at this point, so nothing of this test listens on the port
    // until the broker is made further down.
    ASSERT_NE(port, 0);
    StartMesReporting(To(port), "bench 3");
    const auto ids = Report(20);
    ASSERT_EQ(ids.size(), 60u);
    ASSERT_TRUE(WaitUntil([] { return !MesNotice().empty(); }, 20s));
    // Twenty verified runs of three messages give the 60. They are all in the spool before the
    // notice is awaited.
    EXPECT_NE(MesNotice().find("60 MES messages wait: the broker 127.0.0.1:" + std::to_string(port) + " can't be reached"),
              std::string::npos)
        << MesNotice();
    {
        GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
        gui.Frames(2);
        EXPECT_TRUE(gui.Has("WARNING: " + MesNotice(), "##MainMenuBar")) << "the lasting line in the menu bar";
    }
    int told = 0;
    // The backoff is at most 300 ms, so several attempts may have failed by now. Counting the
    // lines catches a log entry written for each attempt.
    for (const auto& line : MessageLogLines()) told += line.find("can't be reached") != std::string::npos;
    EXPECT_EQ(told, 1) << "the message log says so once";

    TestBroker broker(port);
    // Another process could have taken the port in the meantime; this stops the test before it
    // waits on a broker that isn't listening there.
    ASSERT_EQ(broker.ListeningPort(), port);
    ASSERT_TRUE(MesDelivered(30s)) << MesWaitingCount() << " wait";
    EXPECT_EQ(Ids(broker.Accepted()), ids);
    EXPECT_TRUE(WaitUntil([] { return MesNotice().empty(); }, 5s));
}

// The spool is filled before reporting starts, so the UniqueIDs are known and the broker can be
// told which one to refuse before anything is sent.
TEST_F(MesDelivery, ARefusedMessageIsSetAsideAndTheOthersGoOn) {
    TestBroker broker;
    // Three runs spooled at an earlier start; the broker will refuse the second's personalization.
    std::vector<std::string> ids;
    for (int run = 1; run <= 3; ++run) {
        const auto messages = RunMessages(VerifiedRow("SN-" + std::to_string(run)), "", {"h", "b"});
        int error = 0;
        ASSERT_TRUE(AppendSpool(Spool(), messages, error));
        for (const auto& message : messages) ids.push_back(message.UniqueId);
    }
    // With three messages to a run, index 4 is the second message of the second run: indexes 0 to
    // 2 belong to run 1, and 3 to 5 to run 2.
    broker.Refuse(ids[4]);
    StartMesReporting(To(broker.ListeningPort()), "bench 3");
    // A refused message no longer counts as waiting, so delivery can finish although the broker
    // accepted eight of the nine.
    ASSERT_TRUE(MesDelivered(30s)) << MesWaitingCount() << " wait";
    std::vector<std::string> others = ids;
    others.erase(others.begin() + 4);
    EXPECT_EQ(Ids(broker.Accepted()), others);
    const std::string setAside = FileText(Folder + "/" + MesSetAsideName);
    EXPECT_NE(setAside.find(ids[4]), std::string::npos);
    // The message just before the refused one was accepted and must not be set aside with it.
    EXPECT_EQ(setAside.find(ids[3]), std::string::npos);
    EXPECT_NE(MesRejectedNotice().find("1 MES messages were refused by the broker"), std::string::npos);
    // No harness draws frames in this test, so MesFrame is called by hand before the message log
    // is searched.
    MesFrame();
    bool told = false;
    for (const auto& line : MessageLogLines()) told = told || line.find("**ERROR**:The MES broker refused") == 0;
    EXPECT_TRUE(told);
}

TEST_F(MesDelivery, AMessageTheBrokerDoesNotSettleGoesAgainWithItsUniqueId) {
    TestBroker broker;
    broker.SetAnswer(TestBroker::Answer::Hold);
    StartMesReporting(To(broker.ListeningPort()), "bench 3");
    const auto ids = Report(1);
    // One run makes three messages, so six arrivals mean that some were sent more than once. The
    // settle timeout of 2 s leaves room for this within the wait.
    ASSERT_TRUE(WaitUntil([&] { return broker.Messages().size() >= 6; }, 30s)) << "sent again on a new link";
    EXPECT_GE(broker.Links(), 2u);
    broker.SetAnswer(TestBroker::Answer::Accept);
    ASSERT_TRUE(MesDelivered(30s));
    // Repeats are allowed here, as the broker took the messages without settling them. What must
    // hold is that a message sent again keeps its UniqueID, by which a receiver can recognize it.
    for (const auto& message : broker.Messages())
        EXPECT_NE(std::find(ids.begin(), ids.end(), message.Id), ids.end()) << "only the run's own UniqueIDs";
}

TEST_F(MesDelivery, WhatWaitsAtTheEndGoesAtTheNextStart) {
    TestBroker broker;
    broker.SetAnswer(TestBroker::Answer::Hold);
    StartMesReporting(To(broker.ListeningPort()), "bench 3");
    const auto ids = Report(2);
    ASSERT_TRUE(WaitUntil([&] { return broker.Messages().size() >= 6; }, 20s));
    StopMesReporting();  // sent, never accepted: as if the tool were killed here
    EXPECT_EQ(MesWaitingCount(), 6u);
    // Counted from offset 0, so this looks at the file itself: the unsettled messages are still in
    // it, whatever offset was saved.
    EXPECT_EQ(CountSpooled(Spool(), 0), 6u);

    broker.SetAnswer(TestBroker::Answer::Accept);
    StartMesReporting(To(broker.ListeningPort()), "bench 3");
    EXPECT_EQ(MesWaitingCount(), 6u);
    ASSERT_TRUE(MesDelivered(20s));
    // Accepted leaves out the deliveries that were held, so the list must equal the six ids once
    // each and in order, though the broker has seen them before.
    EXPECT_EQ(Ids(broker.Accepted()), ids) << "again, with the same UniqueIDs";
}

// A rack's real runs: each unit's row, as the record got it, told in its own three messages
// with its slot, in the order the runs ended.
TEST_F(MesDelivery, EachUnitOfARackIsReportedWithItsRowAndSlot) {
    // The production record and the spool share the test's folder, and the record is loaded before
    // the rack runs.
    ProductionRecord.Folder = Folder;
    ASSERT_TRUE(LoadProductionRecord());
    TestBroker broker;
    StartMesReporting(To(broker.ListeningPort()), "bench 3");
    std::vector<SpeakerSim::SpeakerConfig> speakers = {Speaker(TestAddress(61), "GUID-M1", "Unit one"),
                                                      Speaker(TestAddress(62), "GUID-M2", "Unit two")};
    auto simulator = StartSpeakers(speakers);
    ASSERT_TRUE(simulator);
    SerialSource source = ListSource("the list", {{"", "SN-M-1"}, {"", "SN-M-2"}});
    const auto units = RunRack(speakers, source, 2);
    ASSERT_EQ(units.size(), 2u);
    ASSERT_TRUE(MesDelivered(20s)) << MesWaitingCount() << " wait";
    const auto received = broker.Accepted();
    ASSERT_EQ(received.size(), 6u);
    // Messages of the two units may arrive interleaved, so they are grouped by run. Appending
    // keeps the order of arrival within each run.
    std::map<std::string, std::vector<Json::Value>> byRun;
    for (const auto& message : received) {
        Json::Value envelope = Parsed(message.Body);
        byRun[envelope["MessageBody"]["TransactionID"].asString()].push_back(envelope);
    }
    for (const auto& unit : units) {
        SCOPED_TRACE(unit.Guid);
        ASSERT_EQ(unit.End, UnitEnd::Ran) << unit.Problem;
        // A run with no messages gets an empty entry here, and the size check below then fails
        // before anything is indexed.
        const auto& messages = byRun[GuidOfRunId(unit.Run.Row.RunId)];
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0]["MessageName"].asString(), CfxWorkStarted);
        EXPECT_EQ(messages[0]["MessageBody"]["PrimaryIdentifier"].asString(), unit.Guid);
        // The times are compared as text, which gives their order when both have the same layout
        // and UTC offset. Equal times pass, for a run that starts and ends within the clock's
        // resolution.
        EXPECT_LE(messages[0]["TimeStamp"].asString(), messages[2]["TimeStamp"].asString()) << "started before it ended";
        const Json::Value personalized = messages[1]["MessageBody"]["PersonalizedUnits"][0];
        // Compared with the serial the unit reports having, so the test does not assume which unit
        // took which entry of the list.
        EXPECT_EQ(personalized["UnitIdentifier"].asString(), unit.Serial);
        // The slot is text in the unit and a number in the message, so the number is turned into
        // text for the comparison.
        EXPECT_EQ(std::to_string(personalized["UnitPositionNumber"].asInt()), unit.Slot);
        EXPECT_EQ(messages[2]["TimeStamp"].asString(), unit.Run.Row.Time) << "the row's own end";
        EXPECT_EQ(messages[2]["MessageBody"]["Result"].asString(), "Completed");
    }
}
