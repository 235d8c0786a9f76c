#include "AppState.h"
#include "SimFixture.h"

#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "messagelog/LogWindow.h"
#include "platform/Process.h"
#include "programming/Programming.h"
#include "record/ProductionRecord.h"
#include "register/Odbc.h"
#include "register/Register.h"
#include "register/RegisterDb.h"
#include "register/RegisterSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

std::string WriteSettings(const std::string& folder, const std::string& text) {
    std::string path = folder + "/KMZ700PRG.ini";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct SettingsCase {
    const char* Title;
    std::string Text;
    SettingsResult Result;
    std::string Connection;  // when read
    std::string Bench;       // when read; empty: the host name
    std::string Problem;     // part of the message when bad
};

TEST(RegisterSettings, ReadsKeyValueLinesAndNamesTheLineOfAFault) {
    const std::vector<SettingsCase> cases = {
        {"dsn with user and password", "# line register\n[register]\ndsn = line\nuser = bench\npassword = s;e{c}\n",
         SettingsResult::Read, "DSN=line;UID=bench;PWD={s;e{c}}};", "", ""},
        {"connection string, bench named, CR LF",
         "connection = Driver={PostgreSQL Unicode};Server=db\r\nbench = Bench 3\r\n", SettingsResult::Read,
         "Driver={PostgreSQL Unicode};Server=db;", "Bench 3", ""},
        {"comments and blanks", "\n; note\n  dsn=line  \n", SettingsResult::Read, "DSN=line;", "", ""},
        {"unknown key", "dsn = line\n\nserver = db\n", SettingsResult::Bad, "", "", "line 3: unknown key \"server\""},
        {"no equals sign", "dsn line\n", SettingsResult::Bad, "", "", "line 1: not a \"key = value\" line"},
        {"twice", "dsn = a\ndsn = b\n", SettingsResult::Bad, "", "", "line 2: \"dsn\" is given twice"},
        {"empty value", "dsn =\n", SettingsResult::Bad, "", "", "line 1: \"dsn\" has no value"},
        {"other section", "[other]\ndsn = a\n", SettingsResult::Bad, "", "", "line 1: unknown section [other]"},
        {"both", "dsn = a\nconnection = DSN=b\n", SettingsResult::Bad, "", "", "not both"},
        {"neither", "bench = 3\n", SettingsResult::Bad, "", "", "one of them is missing"},
    };
    std::string folder = MakeTemporaryDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        std::string path = WriteSettings(folder, c.Text);
        RegisterSettings settings;
        std::string problem;
        ASSERT_EQ(ReadRegisterSettings(path, settings, problem), c.Result) << problem;
        if (c.Result == SettingsResult::Read) {
            EXPECT_EQ(settings.ConnectionString, c.Connection);
            EXPECT_EQ(settings.Bench, c.Bench.empty() ? Platform::HostName() : c.Bench);
        } else {
            EXPECT_NE(problem.find(path), std::string::npos) << problem;
            EXPECT_NE(problem.find(c.Problem), std::string::npos) << problem;
        }
    }
    RegisterSettings settings;
    std::string problem;
    EXPECT_EQ(ReadRegisterSettings(folder + "/none.ini", settings, problem), SettingsResult::Absent);
    std::filesystem::remove_all(folder);
}

TEST(RegisterSettings, APasswordNeverShowsWhereverItWasGiven) {
    std::string folder = MakeTemporaryDirectory();
    for (const char* text : {"dsn = line\npassword = Hunter2!\n", "connection = DSN=line;PWD={Hunter2!};UID=x\n",
                             "connection = DSN=line;pwd=Hunter2!\n"}) {
        SCOPED_TRACE(text);
        RegisterSettings settings;
        std::string problem;
        ASSERT_EQ(ReadRegisterSettings(WriteSettings(folder, text), settings, problem), SettingsResult::Read);
        EXPECT_EQ(WithoutPassword("login for x with Hunter2! failed", settings), "login for x with *** failed");
    }
    std::filesystem::remove_all(folder);
}

// The register's own test server, started by scripts/test; without it these tests are skipped.
std::string TestRegister() {
    const char* connection = std::getenv("CORVEL_TEST_REGISTER");
    return connection ? connection : "";
}

#define NEEDS_REGISTER()                                                                                    \
    if (TestRegister().empty())                                                                             \
    GTEST_SKIP() << "no test register: CORVEL_TEST_REGISTER is not set (scripts/test starts a PostgreSQL " \
                    "server for it)"

// unixODBC's connect fills a buffer of its own shared by the whole process, so connects from
// threads of one process race inside it. Benches are processes of their own; the test's
// benches, threads of one, take turns connecting and race only where benches do: in the register.
std::mutex OtherBenchConnecting;

// A connection of the test's own, as another bench of the line would have.
struct OtherBench {
    Odbc::Connection Connection;
    OtherBench() {
        std::unique_lock<std::mutex> connecting(OtherBenchConnecting);
        auto outcome = Odbc::Connect(Connection, TestRegister(), 5);
        connecting.unlock();
        EXPECT_TRUE(outcome.Ok) << outcome.State << " " << outcome.Message;
        if (outcome.Ok) EXPECT_TRUE(EnsureRegisterSchema(Connection).Ok);
    }
    ~OtherBench() { Odbc::Disconnect(Connection); }
    Odbc::Rows Select(const std::string& sql, const std::vector<std::string>& parameters) {
        Odbc::Rows rows;
        auto outcome = Odbc::Execute(Connection, sql, parameters, &rows);
        EXPECT_TRUE(outcome.Ok) << outcome.State << " " << outcome.Message;
        Odbc::Rollback(Connection);
        return rows;
    }
};

void Enter(const std::string& model, const std::string& serial) {
    NewValues.Model = model;
    NewValues.SerialInput.fill(0);
    std::strncpy(NewValues.SerialInput.data(), serial.c_str(), NewValues.SerialInput.size() - 1);
    NewValues.Serial = serial;
}

class SerialRegisterTest : public testing::Test {
protected:
    void SetUp() override {
        ResetApplicationState();
        ResetSerialRegister();
        Folder = MakeTemporaryDirectory();
        ProductionRecord.Folder = Folder;
        SerialRegister.JournalFolder = Folder;
        Unique = NewRunId().substr(0, 10);
    }
    void TearDown() override {
        ResetSerialRegister();
        ResetApplicationState();
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }
    bool Start(const std::string& settings) {
        SerialRegister.SettingsPath = WriteSettings(Folder, settings);
        return StartSerialRegister();
    }
    void Connect(const SpeakerSim::SpeakerConfig& speaker) {
        DisconnectDevice();
        ClearDevices();
        TickSpeaker(speaker);
        ASSERT_TRUE(ConnectSelectedDevice());
    }
    std::string JournalFile() const { return Folder + "/KMZ700PRG-register.journal"; }
    std::string Folder, Unique;
};

// A serial goes to one loudspeaker: another one is told who holds it and gets nothing; the
// holder may have it again; a serial that did not go in is free again.
TEST_F(SerialRegisterTest, ReservesASerialForOneLoudspeakerOfTheLine) {
    NEEDS_REGISTER();
    ASSERT_TRUE(Start("connection = " + TestRegister() + "\nbench = Bench A\n"));
    const std::string serial = "SN-" + Unique;
    EXPECT_EQ(QuerySerial(serial, "GUID-1").Reply, RegisterReply::Free);
    EXPECT_EQ(ReserveSerial("run-1" + Unique, serial, "GUID-1", "One", "KMZ731TE").Reply, RegisterReply::Free);

    RegisterAnswer other = QuerySerial(serial, "GUID-2");
    ASSERT_EQ(other.Reply, RegisterReply::Held);
    EXPECT_EQ(other.Holder.Guid, "GUID-1");
    EXPECT_EQ(other.Holder.Name, "One");
    EXPECT_EQ(other.Holder.Bench, "Bench A");
    EXPECT_EQ(other.Holder.State, SerialReserved);
    EXPECT_EQ(ReserveSerial("run-2" + Unique, serial, "GUID-2", "Two", "KMZ731TE").Reply, RegisterReply::Held);
    EXPECT_EQ(QuerySerial(serial, "GUID-1").Reply, RegisterReply::Free) << "its own serial";
    EXPECT_EQ(ReserveSerial("run-3" + Unique, serial, "GUID-1", "One", "KMZ731TE").Reply, RegisterReply::Free);

    // Run 3 ends without the serial in the loudspeaker: GUID-2 may have it now.
    RecordRow notWritten;
    notWritten.Guid = "GUID-1";
    notWritten.SerialResult = ResultNotWritten;
    notWritten.Outcome = OutcomeStopped;
    CompleteReservation("run-3" + Unique, serial, notWritten);
    ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(10)));
    EXPECT_EQ(ReserveSerial("run-4" + Unique, serial, "GUID-2", "Two", "KMZ731TE").Reply, RegisterReply::Free);
    EXPECT_EQ(SerialRegisterNotice(), "");
}

// Benches that reserve one serial at the same moment: the unique serial lets one through.
TEST_F(SerialRegisterTest, OfBenchesRacingForOneSerialExactlyOneGetsIt) {
    NEEDS_REGISTER();
    const std::string serial = "SN-RACE-" + Unique;
    constexpr int Benches = 8;
    std::vector<RegisterDbAnswer> answers(Benches);
    std::vector<std::thread> benches;
    for (int i = 0; i < Benches; ++i)
        benches.emplace_back([&, i] {
            OtherBench bench;
            std::string n = std::to_string(i);
            answers[i] = ReserveInRegister(bench.Connection,
                                           {"race-" + n + Unique, serial, "GUID-" + n, "Unit " + n, "KMZ731TE",
                                            "Bench " + n, LocalTimestamp()});
        });
    for (auto& bench : benches) bench.join();
    int winners = 0;
    std::string winner;
    for (int i = 0; i < Benches; ++i) {
        ASSERT_TRUE(answers[i].Db.Ok) << answers[i].Db.State << " " << answers[i].Db.Message;
        if (answers[i].Answer.Reply == RegisterReply::Free) {
            ++winners;
            winner = "GUID-" + std::to_string(i);
        }
    }
    ASSERT_EQ(winners, 1);
    for (const auto& answer : answers)
        if (answer.Answer.Reply == RegisterReply::Held) EXPECT_EQ(answer.Answer.Holder.Guid, winner);
}

// Through the programming flow: the run's reservation and row reach the register; another
// loudspeaker is warned in the Confirm dialog and, confirmed anyway, gets nothing written.
TEST_F(SerialRegisterTest, AProgrammingRunReservesFirstAndAnotherUnitGetsNothing) {
    NEEDS_REGISTER();
    ASSERT_TRUE(Start("connection = " + TestRegister() + "\nbench = Bench A\n"));
    const std::string serial = "SN-RUN-" + Unique;
    auto first = Speaker(TestAddress(1), "GUID-F-" + Unique, "First");
    auto second = Speaker(TestAddress(2), "GUID-S-" + Unique, "Second");
    auto simulator = StartSpeakers({first, second});
    ASSERT_TRUE(simulator);

    Connect(first);
    Enter("KMZ731TE", serial);
    EXPECT_EQ(ComposeDuplicateSerialWarning(), "");
    ProgramConnectedDevice();
    ASSERT_EQ(DeviceIdentity.SerialStatus, "Success");
    ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(10)));
    OtherBench line;
    auto held = line.Select("SELECT guid, name, bench, state, model FROM kmz700_serials WHERE serial = ?", {serial});
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], (std::vector<std::string>{first.Guid, "First", "Bench A", "verified", "KMZ731TE"}));
    auto runs = line.Select("SELECT bench, guid, serial_sent, serial_result, outcome, host, conflict FROM kmz700_runs "
                            "WHERE guid = ?",
                            {first.Guid});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"Bench A", first.Guid, serial, "verified", "programmed",
                                                 Platform::HostName(), ""}));

    Connect(second);
    Enter("KMZ731TE", serial);
    const std::string recordTime = SerialUsedElsewhere(serial, second.Guid)->Time;
    const std::string registerTime = line.Select("SELECT updated_at FROM kmz700_serials WHERE serial = ?", {serial})[0][0];
    EXPECT_EQ(ComposeDuplicateSerialWarning(),
              "WARNING: SERIAL NUMBER " + serial + " WAS ALREADY PROGRAMMED INTO First (GUID " + first.Guid + ") ON " +
                  recordTime + "\nWARNING: THE SERIAL REGISTER SAYS SERIAL NUMBER " + serial +
                  " WAS PROGRAMMED INTO First (GUID " + first.Guid + ") ON BENCH Bench A ON " + registerTime);
    MessageLog->Clear();
    std::size_t linesBefore = ReceivedBytes(*simulator, 1).size();
    ProgramConnectedDevice();
    EXPECT_EQ(ReceivedBytes(*simulator, 1).size(), linesBefore) << "nothing went to the loudspeaker";
    ASSERT_FALSE(MessageLog->Entries.empty());
    EXPECT_EQ(MessageLog->Entries.back().Message.rfind("**FAILURE**:Nothing was written: serial number " + serial +
                                                           " is held in the serial register by bench Bench A for "
                                                           "First (GUID " + first.Guid + ")",
                                                       0),
              0u)
        << MessageLog->Entries.back().Message;
}

// The register unreachable: the run goes on, its reservation and row wait in the journal and
// go in once when the register is back; the serial given to another unit meanwhile is a
// conflict, shown until acknowledged and kept with the run's row.
TEST_F(SerialRegisterTest, RunsWhileTheRegisterIsDownGoInOnceAndAConflictIsShown) {
    NEEDS_REGISTER();
    const std::string down =
        "connection = Driver={PostgreSQL Unicode};Servername=127.0.0.1;Port=1;Database=postgres;UID=corvel\n"
        "bench = Bench D\n";
    ASSERT_TRUE(Start(down));
    const std::string kept = "SN-KEPT-" + Unique, taken = "SN-TAKEN-" + Unique;
    auto one = Speaker(TestAddress(3), "GUID-1-" + Unique, "One");
    auto two = Speaker(TestAddress(4), "GUID-2-" + Unique, "Two");
    auto simulator = StartSpeakers({one, two});
    ASSERT_TRUE(simulator);

    Connect(one);
    Enter("", kept);
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(ComposeDuplicateSerialWarning(),
              "WARNING: THE SERIAL REGISTER CAN'T BE REACHED: ONLY THIS BENCH'S RECORD WAS CHECKED");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
    ProgramConnectedDevice();
    EXPECT_EQ(DeviceIdentity.SerialStatus, "Success");
    Connect(two);
    Enter("", taken);
    ProgramConnectedDevice();
    EXPECT_EQ(DeviceIdentity.SerialStatus, "Success");
    EXPECT_NE(SerialRegisterNotice().find("entries wait in the journal"), std::string::npos) << SerialRegisterNotice();
    EXPECT_FALSE(SerialRegisterDelivered(std::chrono::milliseconds(100)));

    // Meanwhile another bench got one of the two serials.
    OtherBench line;
    auto other = ReserveInRegister(line.Connection, {"other-" + Unique, taken, "GUID-X-" + Unique, "Elsewhere",
                                                     "KMZ731TE", "Bench X", LocalTimestamp()});
    ASSERT_EQ(other.Answer.Reply, RegisterReply::Free);
    Odbc::Commit(line.Connection);

    // The tool ends with the journal kept and starts again with the register reachable.
    StopSerialRegister();
    ASSERT_TRUE(std::filesystem::exists(JournalFile()));
    std::string journal = ReadFile(JournalFile());
    EXPECT_EQ(journal.find("Hunter"), std::string::npos);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first delivery" : "started again");
        ASSERT_TRUE(Start("connection = " + TestRegister() + "\nbench = Bench D\n"));
        ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(10)));
        EXPECT_FALSE(std::filesystem::exists(JournalFile()));
        auto rows = line.Select("SELECT serial_sent, conflict FROM kmz700_runs WHERE bench = ? AND guid IN (?, ?) "
                                "ORDER BY serial_sent",
                                {"Bench D", one.Guid, two.Guid});
        ASSERT_EQ(rows.size(), 2u) << "each run's row once";
        EXPECT_EQ(rows[0][0], kept);
        EXPECT_EQ(rows[0][1], "");
        EXPECT_EQ(rows[1][0], taken);
        EXPECT_NE(rows[1][1].find("bench Bench X holds it for Elsewhere"), std::string::npos) << rows[1][1];
        auto states = line.Select("SELECT serial, guid, state FROM kmz700_serials WHERE serial IN (?, ?) ORDER BY serial",
                                  {kept, taken});
        ASSERT_EQ(states.size(), 2u);
        EXPECT_EQ(states[0], (std::vector<std::string>{kept, one.Guid, "verified"}));
        EXPECT_EQ(states[1], (std::vector<std::string>{taken, "GUID-X-" + Unique, "reserved"}));
        if (start == 0) {
            auto conflicts = SerialRegisterConflicts();
            ASSERT_EQ(conflicts.size(), 1u);
            EXPECT_NE(conflicts[0].find(taken), std::string::npos);
            EXPECT_NE(conflicts[0].find("Bench X"), std::string::npos);
            AcknowledgeRegisterConflicts();
            EXPECT_TRUE(SerialRegisterConflicts().empty());
            // As if the tool ended before it could mark the entries delivered.
            StopSerialRegister();
            std::ofstream(JournalFile(), std::ios::binary) << journal;
        }
        SerialRegisterFrame();
        EXPECT_EQ(SerialRegisterNotice(), "");
    }
    EXPECT_TRUE(SerialRegisterConflicts().empty()) << "delivered twice, counted once";
}

// A wrong password: a clear message without the password; the bench goes on with its record.
TEST_F(SerialRegisterTest, AWrongPasswordIsReportedAndTheLocalRecordStillWorks) {
    NEEDS_REGISTER();
    std::string connection = TestRegister();
    connection = connection.substr(0, connection.find("PWD=")) + "PWD=Hunter2-wrong;";
    ASSERT_TRUE(Start("connection = " + connection + "\n"));
    auto speaker = Speaker(TestAddress(5), "GUID-W-" + Unique, "Wrong");
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    Connect(speaker);
    Enter("", "SN-W-" + Unique);
    ProgramConnectedDevice();
    EXPECT_EQ(DeviceIdentity.SerialStatus, "Success");
    SerialRegisterFrame();
    std::string all;
    for (const auto& entry : MessageLog->Entries) all += entry.Message + "\n";
    EXPECT_NE(all.find("**WARNING**:The serial register can't be used: "), std::string::npos) << all;
    EXPECT_NE(all.find("password authentication failed"), std::string::npos) << all;
    EXPECT_NE(all.find(SerialRegister.SettingsPath), std::string::npos) << "names the settings file";
    EXPECT_EQ(all.find("Hunter2"), std::string::npos);
    EXPECT_EQ(SerialRegisterNotice().find("Hunter2"), std::string::npos);
    EXPECT_NE(SerialRegisterNotice().find("password authentication failed"), std::string::npos)
        << SerialRegisterNotice();
    FinishRecordWrite();
    EXPECT_NE(ReadFile(RecordPath()).find("SN-W-" + Unique), std::string::npos) << "the local record has the row";
}

// A bad settings file: named with its line on screen; the register stays off, the tool runs.
TEST_F(SerialRegisterTest, ABadSettingsFileIsNamedAndTheRegisterStaysOff) {
    EXPECT_FALSE(Start("dsn = line\npasword = x\n"));
    EXPECT_FALSE(SerialRegisterOn());
    ASSERT_EQ(MessageLog->Entries.size(), 1u);
    EXPECT_EQ(MessageLog->Entries[0].Message,
              "**WARNING**:The settings file " + SerialRegister.SettingsPath +
                  ", line 2: unknown key \"pasword\" (known: dsn, connection, user, password, bench, reserve-timeout, "
                  "offline). The serial "
                  "register is not used; only this bench's record is checked.");
    EXPECT_EQ(QuerySerial("SN-1", "GUID-1").Reply, RegisterReply::Free);
    EXPECT_EQ(SerialRegisterNotice(), "");
}

}  // namespace
