#include "TestRegister.h"
#include "cli/Jobs.h"  // first: its Speaker record, before the fixture's Speaker() hides the name

#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"
#include "SilentRelay.h"
#include "WaitUntil.h"

#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "messagelog/LogWindow.h"
#include "platform/SlicedWait.h"
#include "platform/Process.h"
#include "programming/Programming.h"
#include "rack/Rack.h"
#include "rack/SerialPool.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "register/Odbc.h"
#include "shell/App.h"
#include "register/Register.h"
#include "register/RegisterDb.h"
#include "register/RegisterJournal.h"
#include "settings/Settings.h"
#include "shared/Timestamps.h"
#include "shared/Version.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

int LooksAtEvents = 0;

std::string WriteSettings(const std::string& folder, const std::string& text) {
    std::string path = folder + "/KMZ700PRG.ini";
    std::ofstream(path, std::ios::binary) << text;
    // It may hold a password: readable by this account only, as the tool asks.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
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
        {"no time-out", "dsn = a\nreserve-timeout = 0\n", SettingsResult::Bad, "", "",
         "line 2: \"reserve-timeout\" must be a number of seconds from 1 to 600"},
        {"time-out with a unit", "dsn = a\nreserve-timeout = 5s\n", SettingsResult::Bad, "", "",
         "line 2: \"reserve-timeout\" must be a number of seconds from 1 to 600"},
        {"unknown offline way", "offline = never\ndsn = a\n", SettingsResult::Bad, "", "",
         "line 1: \"offline\" must be journal or refuse"},
    };
    std::string folder = MakeTemporaryDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        std::string path = WriteSettings(folder, c.Text);
        StationSettings settings;
        std::string problem;
        ASSERT_EQ(ReadStationSettings(path, settings, problem), c.Result) << problem;
        if (c.Result == SettingsResult::Read) {
            EXPECT_EQ(settings.Register.ConnectionString, c.Connection);
            EXPECT_EQ(settings.Register.Bench, c.Bench.empty() ? Platform::HostName() : c.Bench);
        } else {
            EXPECT_NE(problem.find(path), std::string::npos) << problem;
            EXPECT_NE(problem.find(c.Problem), std::string::npos) << problem;
        }
    }
    StationSettings settings;
    std::string problem;
    EXPECT_EQ(ReadStationSettings(folder + "/none.ini", settings, problem), SettingsResult::Absent);
    ASSERT_EQ(ReadStationSettings(WriteSettings(folder, "dsn = a\n"), settings, problem), SettingsResult::Read);
    EXPECT_EQ(settings.Register.ReserveTimeoutSeconds, 10);
    EXPECT_TRUE(settings.Register.OfflineJournal);
    ASSERT_EQ(ReadStationSettings(WriteSettings(folder, "dsn = a\nreserve-timeout = 3\noffline = refuse\n"), settings,
                                   problem),
              SettingsResult::Read);
    EXPECT_EQ(settings.Register.ReserveTimeoutSeconds, 3);
    EXPECT_FALSE(settings.Register.OfflineJournal);
    std::filesystem::remove_all(folder);
}

TEST(RegisterSettings, APasswordNeverShowsWhereverItWasGiven) {
    std::string folder = MakeTemporaryDirectory();
    for (const char* text : {"dsn = line\npassword = Hunter2!\n", "connection = DSN=line;PWD={Hunter2!};UID=x\n",
                             "connection = DSN=line;pwd=Hunter2!\n"}) {
        SCOPED_TRACE(text);
        StationSettings settings;
        std::string problem;
        ASSERT_EQ(ReadStationSettings(WriteSettings(folder, text), settings, problem), SettingsResult::Read);
        EXPECT_EQ(WithoutPassword("login for x with Hunter2! failed", settings.Register), "login for x with *** failed");
    }
    std::filesystem::remove_all(folder);
}

// Outcome entries an earlier tool left in the journal (rows of 15 columns, then with the run id,
// the user, the slot, the label, all without the tool's version) still go in, the cells they lack
// empty; lines of no layout are skipped.
TEST(RegisterJournal, OutcomesOfEarlierLayoutsStillLoad) {
    const std::string folder = MakeTemporaryDirectory();
    const std::string path = folder + "/" + JournalName;
    RecordRow row;
    row.Guid = "GUID-1";
    row.SerialSent = "SN-1";
    row.RunId = "run-in-row";
    row.User = "operator";
    row.Slot = "7";
    row.Label = "printed";
    auto outcome = [&](std::size_t cells) {
        JournalEntry entry = {KindOutcome, "run-" + std::to_string(cells), "SN-1", SerialVerified,
                              "2026-12-01T08:00:00+01:00", "Bench"};
        for (const auto& cell : RecordRowFields(row)) entry.push_back(cell);
        entry.push_back("9.8.7");  // the tool's version, after the row
        entry.resize(OutcomeHead + cells);
        return entry;
    };
    ASSERT_EQ(RecordColumnNames().size(), 19u) << "the layouts below";
    for (std::size_t cells = 14; cells <= 21; ++cells) ASSERT_TRUE(AppendJournal(path, outcome(cells)));
    auto waiting = LoadJournal(path);
    ASSERT_EQ(waiting.size(), 6u);
    const std::size_t full = OutcomeVersionField() + 1;
    // run id's entry, user, slot, label, version
    const std::vector<std::array<std::string, 5>> expected = {{"run-15", "", "", "", ""},
                                                              {"run-16", "", "", "", ""},
                                                              {"run-17", "operator", "", "", ""},
                                                              {"run-18", "operator", "7", "", ""},
                                                              {"run-19", "operator", "7", "printed", ""},
                                                              {"run-20", "operator", "7", "printed", "9.8.7"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i][0]);
        EXPECT_EQ(waiting[i][1], expected[i][0]);
        ASSERT_EQ(waiting[i].size(), full);
        EXPECT_EQ(waiting[i][OutcomeHead + 2], "GUID-1");
        EXPECT_EQ(waiting[i][OutcomeHead + 16], expected[i][1]);
        EXPECT_EQ(waiting[i][OutcomeHead + 17], expected[i][2]);
        EXPECT_EQ(waiting[i][OutcomeHead + 18], expected[i][3]);
        EXPECT_EQ(waiting[i][OutcomeVersionField()], expected[i][4]);
    }
    EXPECT_EQ(waiting[0][OutcomeHead + 15], "") << "no run id in the row of the first layout";
    EXPECT_EQ(waiting[1][OutcomeHead + 15], "run-in-row");
    std::filesystem::remove_all(folder);
}

// A journal's last line cut off by a crash is never loaded, and the next entry appended after it
// does not make it whole.
TEST(RegisterJournal, ALineWithoutItsBreakIsNeverAnEntry) {
    const std::string folder = MakeTemporaryDirectory();
    const std::string path = folder + "/" + JournalName;
    const JournalEntry whole = {KindReserve, "run-1", "SN-1", "GUID-1", "Unit", "KMZ731TE", "Bench",
                                "2026-12-01T08:00:00+01:00"};
    JournalEntry cut = whole;
    cut[1] = "run-2";
    cut[2] = "SN-22";
    const std::string line = CsvLine(cut);
    ASSERT_TRUE(AppendJournal(path, whole));
    // Cut inside its last cell: it still has every cell of a reservation.
    std::ofstream(path, std::ios::binary | std::ios::app) << line.substr(0, line.find("+01:00"));
    EXPECT_EQ(LoadJournal(path).size(), 1u) << "the cut line is no reservation of SN-22";
    JournalEntry next = whole;
    next[1] = "run-3";
    ASSERT_TRUE(AppendJournal(path, next));
    auto waiting = LoadJournal(path);
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0][1], "run-1");
    EXPECT_EQ(waiting[1][1], "run-3");
    std::filesystem::remove_all(folder);
}

// unixODBC's connect fills a buffer of its own shared by the whole process, so connects from
// threads of one process race inside it. Benches are processes of their own; the test's
// benches, threads of one, take turns connecting and race only where benches do: in the register.
std::mutex OtherBenchConnecting;

// A connection of the test's own, as another bench of the line would have.
struct OtherBench {
    Odbc::Connection Connection;
    explicit OtherBench(const std::string& connection = TestRegister()) {
        std::unique_lock<std::mutex> connecting(OtherBenchConnecting);
        auto outcome = Odbc::Connect(Connection, connection, 5);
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
    void Run(const std::string& sql) {
        auto outcome = Odbc::Execute(Connection, sql, {});
        if (outcome.Ok) outcome = Odbc::Commit(Connection);
        EXPECT_TRUE(outcome.Ok) << sql << ": " << outcome.State << " " << outcome.Message;
    }
};

// A schema of the test's own in the test register, first in the search path of its
// connection string, so a test may lock or change the register's tables on its own.
struct OwnSchema {
    std::string Name, Connection;
    explicit OwnSchema(const std::string& unique) : Name("t_" + unique) {
        OtherBench().Run("CREATE SCHEMA " + Name);
        Connection = TestRegister() + ";ConnSettings={SET search_path TO " + Name + "}";
        OtherBench made(Connection);  // the tables, as a bench makes them
    }
    ~OwnSchema() { OtherBench().Run("DROP SCHEMA " + Name + " CASCADE"); }
};

// Waits until `count` statements of other sessions wait for a lock on the schema's serials table.
bool WaitersOnSerials(OtherBench& watch, const std::string& schema, int count) {
    return WaitUntil(
        [&] {
            auto rows = watch.Select("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation JOIN "
                                     "pg_namespace n ON n.oid = c.relnamespace WHERE NOT l.granted AND c.relname = "
                                     "'kmz700_serials' AND n.nspname = ?",
                                     {schema});
            return !rows.empty() && std::stoi(rows[0][0]) >= count;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
}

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
    // The settings file read as at the tool's start (for what the register makes of the file).
    bool Start(const std::string& settings) {
        SettingsFile.Path = WriteSettings(Folder, settings);
        const StationSettings read = ReadSettingsInUse();
        return StartSerialRegister(read.Register, read.Problem);
    }
    // The register's section as a settings file with these lines gives it.
    RegisterSettings Section(const std::string& connection, const std::string& bench, int reserveTimeout = 10,
                             bool offlineJournal = true) {
        RegisterSettings settings;
        settings.On = true;
        settings.Path = Folder + "/KMZ700PRG.ini";
        settings.ConnectionString = connection + ";";
        const auto pwd = connection.find("PWD=");
        if (pwd != std::string::npos) settings.Password = connection.substr(pwd + 4, connection.find(';', pwd) - pwd - 4);
        settings.Bench = bench;
        settings.ReserveTimeoutSeconds = reserveTimeout;
        settings.OfflineJournal = offlineJournal;
        return settings;
    }
    bool Start(const RegisterSettings& settings) { return StartSerialRegister(settings); }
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
    ASSERT_TRUE(Start(Section(TestRegister(), "Bench A")));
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
    ASSERT_TRUE(Start(Section(TestRegister(), "Bench A")));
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
    auto runs = line.Select("SELECT bench, guid, serial_sent, serial_result, outcome, host, conflict, user_name, "
                            "tool_version FROM kmz700_runs WHERE guid = ?",
                            {first.Guid});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"Bench A", first.Guid, serial, "verified", "programmed",
                                                 Platform::HostName(), "", RecordText(Platform::UserName()),
                                                 ToolVersion()}));
    EXPECT_FALSE(runs[0][7].empty());

    Connect(second);
    Enter("KMZ731TE", serial);
    const std::string recordTime = SerialUsedElsewhere(serial, second.Guid)->Time;
    // The register keeps a time (its server's form); the warning shows it in the tool's.
    const std::string registerTime =
        ShownTimestamp(line.Select("SELECT updated_at FROM kmz700_serials WHERE serial = ?", {serial})[0][0]);
    EXPECT_EQ(registerTime.size(), recordTime.size());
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
    const RegisterSettings down =
        Section("Driver={PostgreSQL Unicode};Servername=127.0.0.1;Port=1;Database=postgres;UID=corvel", "Bench D");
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
        ASSERT_TRUE(Start(Section(TestRegister(), "Bench D")));
        ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(10)));
        EXPECT_FALSE(std::filesystem::exists(JournalFile()));
        auto rows = line.Select("SELECT serial_sent, conflict, tool_version FROM kmz700_runs WHERE bench = ? AND guid "
                                "IN (?, ?) ORDER BY serial_sent",
                                {"Bench D", one.Guid, two.Guid});
        ASSERT_EQ(rows.size(), 2u) << "each run's row once";
        EXPECT_EQ(rows[0][0], kept);
        EXPECT_EQ(rows[0][1], "");
        EXPECT_EQ(rows[0][2], ToolVersion()) << "the journal keeps the tool's version";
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
            EXPECT_NE(conflicts[0].Text.find(taken), std::string::npos);
            EXPECT_NE(conflicts[0].Text.find("Bench X"), std::string::npos);
            EXPECT_EQ(conflicts[0].Serial, taken);
            EXPECT_EQ(conflicts[0].Guid, two.Guid);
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
    ASSERT_TRUE(Start(Section(connection, Platform::HostName())));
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
    EXPECT_NE(all.find(SettingsFile.Path), std::string::npos) << "names the settings file";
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
              "**WARNING**:The settings file " + SettingsFile.Path +
                  ", line 2: unknown key \"pasword\" (known: dsn, connection, user, password, password-file, "
                  "password-protected, bench, reserve-timeout, offline, tls, ca-file, shifts, dashboard-token, dashboard-host). The serial "
                  "register is not used; only this bench's record is checked.");
    EXPECT_EQ(QuerySerial("SN-1", "GUID-1").Reply, RegisterReply::Free);
    EXPECT_EQ(SerialRegisterNotice(), "");
}

// A bad settings file keeps a red line in the menu bar, through Refresh (which empties the
// message log), until the register starts again; a click brings the whole text back.
TEST_F(SerialRegisterTest, ABadSettingsFileKeepsItsLineInTheMenuBar) {
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
    EXPECT_FALSE(Start("dsn = line\npasword = x\n"));
    const std::string problem = SerialRegisterSettingsProblem();
    EXPECT_EQ(problem, "The settings file " + SettingsFile.Path +
                           ", line 2: unknown key \"pasword\" (known: dsn, connection, user, password, password-file, "
                           "password-protected, bench, reserve-timeout, offline, tls, ca-file, shifts, dashboard-token, dashboard-host)");
    const std::string line = "ERROR: " + problem + ". The serial register is not used.";
    gui.Frames(2);
    EXPECT_TRUE(gui.Has(line, "##MainMenuBar"));
    gui.Click("Refresh", "##discoDevPane");
    gui.Frames(2);
    EXPECT_TRUE(MessageLog->Entries.empty());
    EXPECT_TRUE(gui.Has(line, "##MainMenuBar"));
    gui.Click(line, "##MainMenuBar");
    ASSERT_EQ(MessageLog->Entries.size(), 1u);
    EXPECT_EQ(MessageLog->Entries[0].Message, "**WARNING**:" + problem +
                                                  ". The serial register is not used; only this bench's record is "
                                                  "checked.");
    // Mended, the register starts and the line goes.
    EXPECT_FALSE(Start("# no register\n"));
    EXPECT_EQ(SerialRegisterSettingsProblem(), "The settings file " + SettingsFile.Path +
                                                   ": give either \"dsn\" or \"connection\", one of them is missing");
    ASSERT_TRUE(Start("dsn = line\n"));
    gui.Frames(2);
    EXPECT_EQ(SerialRegisterSettingsProblem(), "");
    EXPECT_FALSE(gui.Has(line, "##MainMenuBar"));
}

// A password in clear: on Windows, which can keep it encrypted, a lasting yellow line and a
// warning in the messages, neither holding the password; Linux keeps it by the file rule.
TEST_F(SerialRegisterTest, APasswordInClearIsWarnedOfOnWindows) {
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
    ASSERT_TRUE(Start("dsn = line\npassword = Hunter2!\n"));
    gui.Frames(2);
    const std::string line = "WARNING: the register's password is stored in clear in " + SettingsFile.Path;
#ifdef _WIN32
    EXPECT_EQ(SerialRegisterPasswordNotice(), line.substr(9));
    EXPECT_TRUE(gui.Has(line, "##MainMenuBar"));
    ASSERT_FALSE(MessageLog->Entries.empty());
    EXPECT_EQ(MessageLog->Entries[0].Message, "**WARNING**:The register's password is stored in clear in " +
                                                  SettingsFile.Path +
                                                  ": protect it with KMZ700PRG-cli set-password.");
#else
    EXPECT_EQ(SerialRegisterPasswordNotice(), "");
    EXPECT_FALSE(gui.Has(line, "##MainMenuBar"));
#endif
    for (const auto& entry : MessageLog->Entries) EXPECT_EQ(entry.Message.find("Hunter2"), std::string::npos);
    // Without a password in the file the line goes.
    ASSERT_TRUE(Start("dsn = line\n"));
    gui.Frames(2);
    EXPECT_EQ(SerialRegisterPasswordNotice(), "");
    EXPECT_FALSE(gui.Has(line, "##MainMenuBar"));
}

// A line whose settings allow no run without the register: while it can't be reached, a run
// writes nothing and nothing waits in the journal.
TEST_F(SerialRegisterTest, OfflineRefuseWritesNothingWhileTheRegisterCantBeReached) {
    NEEDS_REGISTER();
    ASSERT_TRUE(Start(Section("Driver={PostgreSQL Unicode};Servername=127.0.0.1;Port=1;Database=postgres",
                              Platform::HostName(), 10, false)));
    auto speaker = Speaker(TestAddress(9), "GUID-R-" + Unique, "Refusing");
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    Connect(speaker);
    Enter("", "SN-REFUSE-" + Unique);
    std::size_t linesBefore = ReceivedBytes(*simulator, 0).size();
    ProgrammingRun run = ProgramConnectedDevice();
    EXPECT_EQ(run.Reservation, RegisterReply::Offline);
    EXPECT_EQ(ReceivedBytes(*simulator, 0).size(), linesBefore) << "nothing went to the loudspeaker";
    ASSERT_FALSE(MessageLog->Entries.empty());
    EXPECT_EQ(MessageLog->Entries.back().Message,
              "**FAILURE**:Nothing was written: the serial register can't be reached and this line's settings allow "
              "no run without it");
    EXPECT_FALSE(std::filesystem::exists(JournalFile()));
}

// The command line with a settings file it can't use: nothing is done, code 12, and the
// document says why.
TEST_F(SerialRegisterTest, TheCommandLineStopsOnABadSettingsFile) {
    SettingsFile.Path = WriteSettings(Folder, "dsn = line\npasword = x\n");
    CommandLineRequest request;
    request.Which = Job::Program;
    request.Guid = "GUID-NONE";
    request.Serial = "SN-1";
    JobReport report = RunJob(request);
    EXPECT_EQ(report.Code, ExitCode::RegisterSettings);
    EXPECT_EQ(report.Document["outcome"].asString(), "register-settings");
    EXPECT_EQ(report.Document["register"].asString(), "unusable");
    EXPECT_NE(report.Message.find("line 2: unknown key \"pasword\""), std::string::npos) << report.Message;
    EXPECT_NE(report.Message.find("nothing was written"), std::string::npos) << report.Message;
}

// Entries the register rejects for a reason of its own (no right to insert, a missing column,
// a narrower column) are set aside and named; the others go in, the live reservation is
// served, and the register is not called unreachable.
TEST_F(SerialRegisterTest, RejectedEntriesAreSetAsideAndTheLiveReservationIsStillServed) {
    NEEDS_REGISTER();
    struct Case {
        const char* Title;
        std::string State;      // the server's SQLSTATE for the run's row
        std::string Mended;     // the statement the column check names; empty: none
        std::string RunsGrant;  // the bench's account on the runs table, not the owner's; empty: the owner's
        std::string Change;     // made to the table before the start
    };
    // An account that does not own the tables can't add a missing column itself.
    const std::vector<Case> cases = {
        {"no right to insert runs", "42501", "", "SELECT", ""},
        {"a missing column", "42703", "ALTER TABLE kmz700_runs ADD COLUMN user_name VARCHAR(255)", "SELECT, INSERT",
         "ALTER TABLE kmz700_runs DROP COLUMN user_name"},
        {"a missing label column", "42703", "ALTER TABLE kmz700_runs ADD COLUMN label VARCHAR(1000)", "SELECT, INSERT",
         "ALTER TABLE kmz700_runs DROP COLUMN label"},
        {"a narrower column", "22001", "ALTER TABLE kmz700_runs ALTER COLUMN name SET DATA TYPE VARCHAR(1000)", "",
         "ALTER TABLE kmz700_runs ALTER COLUMN name TYPE VARCHAR(3)"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Title);
        const std::string unique = Unique + std::to_string(i);
        OwnSchema schema(unique);
        OtherBench owner(schema.Connection);
        std::string connection = schema.Connection;
        if (!c.RunsGrant.empty()) {
            const std::string role = "r_" + unique;
            owner.Run("CREATE ROLE " + role + " LOGIN PASSWORD 'pw-" + unique + "'");
            owner.Run("GRANT USAGE ON SCHEMA " + schema.Name + " TO " + role);
            owner.Run("GRANT SELECT, INSERT, UPDATE ON kmz700_serials TO " + role);
            owner.Run("GRANT " + c.RunsGrant + " ON kmz700_runs TO " + role);
            connection = "DSN=corvel-register;UID=" + role + ";PWD=pw-" + unique + ";ConnSettings={SET search_path TO " +
                         schema.Name + "}";
        }
        if (!c.Change.empty()) owner.Run(c.Change);
        SerialRegister.JournalFolder = Folder + "/" + unique;
        std::filesystem::create_directories(SerialRegister.JournalFolder);

        // A run while the register is down leaves its reservation and its row in the journal.
        ASSERT_TRUE(Start(Section("Driver={PostgreSQL Unicode};Servername=127.0.0.1;Port=1;Database=postgres",
                                  Platform::HostName())));
        const std::string offline = "SN-OFF-" + unique, live = "SN-LIVE-" + unique, runId = "run-" + unique;
        ASSERT_EQ(ReserveSerial(runId, offline, "GUID-1", "Loudspeaker", "KMZ731TE").Reply, RegisterReply::Unreachable);
        RecordRow row;
        row.RunId = runId;
        row.Guid = "GUID-1";
        row.Name = "Loudspeaker";
        row.SerialSent = offline;
        row.SerialReadBack = offline;
        row.SerialResult = ResultVerified;
        row.Outcome = OutcomeProgrammed;
        CompleteReservation(runId, offline, row);
        StopSerialRegister();

        ASSERT_TRUE(Start(Section(connection, "Bench R")));
        EXPECT_EQ(ReserveSerial("live-" + unique, live, "GUID-2", "Other", "KMZ731TE").Reply, RegisterReply::Free);
        ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(20)));
        EXPECT_EQ(SerialRegisterRejectedNotice().rfind("1 register entry was rejected: " + c.State + ": ", 0), 0u)
            << SerialRegisterRejectedNotice();
        EXPECT_EQ(SerialRegisterNotice(), "") << "the register is there";
        std::string setAside = ReadFile(SerialRegister.JournalFolder + "/KMZ700PRG-register.rejected");
        EXPECT_NE(setAside.find(c.State), std::string::npos) << setAside;
        EXPECT_NE(setAside.find(runId), std::string::npos) << setAside;
        EXPECT_FALSE(std::filesystem::exists(SerialRegister.JournalFolder + "/KMZ700PRG-register.journal"));
        auto states = owner.Select("SELECT serial, run_id, state FROM kmz700_serials ORDER BY serial", {});
        EXPECT_EQ(states, (Odbc::Rows{{live, "live-" + unique, "reserved"}, {offline, runId, "verified"}}));
        SerialRegisterFrame();
        std::string all;
        for (const auto& entry : MessageLog->Entries) all += entry.Message + "\n";
        if (!c.Mended.empty()) EXPECT_NE(all.find(c.Mended), std::string::npos) << all;
        EXPECT_EQ(all.find("can't be used"), std::string::npos) << all;

        EXPECT_NE(SerialRegisterRejectedNotice().find("(serial number " + offline + ";"), std::string::npos)
            << SerialRegisterRejectedNotice();

        // Started again, the set-aside entry is tried again: rejected again, it is set aside once
        // more and still named; once the cause is mended it goes in, and nothing is left aside.
        ASSERT_TRUE(Start(Section(connection, "Bench R")));
        ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(20)));
        EXPECT_EQ(SerialRegisterRejectedNotice().rfind("1 register entry was rejected: " + c.State, 0), 0u)
            << SerialRegisterRejectedNotice();
        StopSerialRegister();
        owner.Run(c.Mended.empty() ? "GRANT INSERT ON kmz700_runs TO r_" + unique : c.Mended);
        ASSERT_TRUE(Start(Section(connection, "Bench R")));
        ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(20)));
        EXPECT_EQ(SerialRegisterRejectedNotice(), "");
        EXPECT_FALSE(std::filesystem::exists(SerialRegister.JournalFolder + "/KMZ700PRG-register.rejected"));
        EXPECT_EQ(owner.Select("SELECT serial_sent FROM kmz700_runs WHERE run_id = ?", {runId}),
                  (Odbc::Rows{{offline}}));
        StopSerialRegister();
        if (!c.RunsGrant.empty()) {
            owner.Run("DROP OWNED BY r_" + unique);
            owner.Run("DROP ROLE r_" + unique);
        }
        MessageLog->Clear();
    }
}

// A register made before runs named their user and their label: the tool adds the columns on its
// own (its account owns the tables), the rows already there keep, and the run's row goes in with
// its user and label.
TEST_F(SerialRegisterTest, AnOlderRunsTableGetsTheUserColumn) {
    NEEDS_REGISTER();
    OwnSchema schema(Unique);
    OtherBench owner(schema.Connection);
    owner.Run("ALTER TABLE kmz700_runs DROP COLUMN user_name");
    owner.Run("ALTER TABLE kmz700_runs DROP COLUMN label");
    owner.Run("INSERT INTO kmz700_runs (run_id, bench, guid) VALUES ('before-" + Unique + "', 'Bench O', 'GUID-O')");

    ASSERT_TRUE(Start(Section(schema.Connection, "Bench U")));
    const std::string serial = "SN-U-" + Unique, runId = "run-" + Unique;
    ASSERT_EQ(ReserveSerial(runId, serial, "GUID-U", "Loudspeaker", "KMZ731TE").Reply, RegisterReply::Free);
    RecordRow row;
    row.RunId = runId;
    row.Guid = "GUID-U";
    row.Name = "Loudspeaker";
    row.SerialSent = row.SerialReadBack = serial;
    row.SerialResult = ResultVerified;
    row.Outcome = OutcomeProgrammed;
    row.User = "operator\xc3\xa9";
    row.Label = "failed: the printer at 10.0.0.9:9100 reports paper out";
    CompleteReservation(runId, serial, row);
    ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(20)));
    EXPECT_EQ(owner.Select("SELECT run_id, bench, user_name, label FROM kmz700_runs ORDER BY bench", {}),
              (Odbc::Rows{{"before-" + Unique, "Bench O", "", ""},
                          {runId, "Bench U", "operator\xc3\xa9", "failed: the printer at 10.0.0.9:9100 reports paper out"}}));
    EXPECT_EQ(owner.Select("SELECT character_maximum_length FROM information_schema.columns WHERE table_name = "
                           "'kmz700_runs' AND column_name = 'user_name' AND table_schema = ?",
                           {schema.Name}),
              (Odbc::Rows{{"255"}}));
    EXPECT_EQ(SerialRegisterRejectedNotice(), "");
    SerialRegisterFrame();
    for (const auto& entry : MessageLog->Entries)
        EXPECT_EQ(entry.Message.find("ALTER TABLE"), std::string::npos) << entry.Message;
    StopSerialRegister();
}

// Holds the schema's serials table locked, as another session's long transaction does, until
// `waiters` statements wait behind the lock, and `hold` longer; then lets them all go.
class SerialsLock {
public:
    SerialsLock(const OwnSchema& schema, int waiters, std::chrono::milliseconds hold) {
        std::promise<void> locked;
        auto taken = locked.get_future();
        holder_ = std::thread([this, &schema, waiters, hold, &locked] {
            OtherBench bench(schema.Connection);
            auto outcome = Odbc::Execute(bench.Connection, "LOCK TABLE kmz700_serials IN ACCESS EXCLUSIVE MODE", {});
            EXPECT_TRUE(outcome.Ok) << outcome.State << " " << outcome.Message;
            locked.set_value();
            OtherBench watch;
            Queued = WaitersOnSerials(watch, schema.Name, waiters);
            std::this_thread::sleep_for(hold);  // the lock's own length, as the line saw it
            Odbc::Commit(bench.Connection);
        });
        taken.wait();
    }
    ~SerialsLock() { holder_.join(); }
    std::atomic<bool> Queued{false};

private:
    std::thread holder_;
};

// A reservation behind a lock of 2.5 s waits for it, the window answering meanwhile, and
// the run writes a reserved serial.
TEST_F(SerialRegisterTest, AReservationWaitsBehindALockAndTheRunWritesItReserved) {
    NEEDS_REGISTER();
    OwnSchema schema(Unique);
    ASSERT_TRUE(Start(Section(schema.Connection, "Bench L")));
    const std::string serial = "SN-LOCK-" + Unique;
    auto speaker = Speaker(TestAddress(6), "GUID-L-" + Unique, "Locked");
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    Connect(speaker);
    Enter("", serial);
    ASSERT_EQ(QuerySerial(serial, speaker.Guid).Reply, RegisterReply::Free) << "connected before the lock";
    int looks = 0;
    WaitHook.LookAtEvents = [] { ++LooksAtEvents; };
    LooksAtEvents = 0;
    ProgrammingRun run;
    {
        SerialsLock lock(schema, 1, std::chrono::milliseconds(2500));
        run = ProgramConnectedDevice();
        EXPECT_TRUE(lock.Queued);
    }
    looks = LooksAtEvents;
    ResetWaitHook();
    EXPECT_EQ(run.Reservation, RegisterReply::Free);
    EXPECT_EQ(DeviceIdentity.SerialStatus, "Success");
    EXPECT_GT(looks, 10) << "the window kept answering while the reservation waited";
    std::string all;
    for (const auto& entry : MessageLog->Entries) all += entry.Message + "\n";
    EXPECT_NE(all.find("**INFO**:Waiting for the serial register to reserve serial number " + serial + " (up to 10 s)."),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("can't be reached"), std::string::npos) << all;
    ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(20)));
    OtherBench line(schema.Connection);
    EXPECT_EQ(line.Select("SELECT guid, state FROM kmz700_serials WHERE serial = ?", {serial}),
              (Odbc::Rows{{speaker.Guid, "verified"}}));
}

// Two benches whose reservations of one serial queue behind a lock and go on together: one
// loudspeaker gets it; a bench that loses writes nothing.
TEST_F(SerialRegisterTest, TwoBenchesQueuedBehindALockGetTheSerialOnce) {
    NEEDS_REGISTER();
    OwnSchema schema(Unique);
    ASSERT_TRUE(Start(Section(schema.Connection, "Bench A")));
    const std::string serial = "SN-QUEUE-" + Unique;
    auto speaker = Speaker(TestAddress(7), "GUID-A-" + Unique, "Here");
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    Connect(speaker);
    Enter("", serial);
    ASSERT_EQ(QuerySerial(serial, speaker.Guid).Reply, RegisterReply::Free) << "connected before the lock";
    std::size_t linesBefore = ReceivedBytes(*simulator, 0).size();
    ProgrammingRun run;
    RegisterDbAnswer other;
    {
        SerialsLock lock(schema, 2, std::chrono::milliseconds(0));
        std::thread otherBench([&] {
            OtherBench bench(schema.Connection);
            bench.Connection.TimeoutSeconds = 30;
            other = ReserveInRegister(bench.Connection, {"other-" + Unique, serial, "GUID-B-" + Unique, "There",
                                                         "KMZ731TE", "Bench B", LocalTimestamp()});
        });
        run = ProgramConnectedDevice();
        otherBench.join();
        EXPECT_TRUE(lock.Queued);
    }
    ASSERT_TRUE(other.Db.Ok) << other.Db.State << " " << other.Db.Message;
    ASSERT_TRUE(run.Reservation == RegisterReply::Free || run.Reservation == RegisterReply::Held)
        << static_cast<int>(run.Reservation);
    EXPECT_NE(run.Reservation == RegisterReply::Free, other.Answer.Reply == RegisterReply::Free) << "exactly one";
    OtherBench line(schema.Connection);
    auto held = line.Select("SELECT guid FROM kmz700_serials WHERE serial = ?", {serial});
    ASSERT_EQ(held.size(), 1u);
    if (run.Reservation == RegisterReply::Free) {
        EXPECT_EQ(DeviceIdentity.SerialStatus, "Success");
        EXPECT_EQ(held[0][0], speaker.Guid);
        EXPECT_EQ(other.Answer.Holder.Guid, speaker.Guid);
    } else {
        EXPECT_EQ(ReceivedBytes(*simulator, 0).size(), linesBefore) << "nothing went to the loudspeaker";
        EXPECT_EQ(held[0][0], "GUID-B-" + Unique);
    }
}

// The one rule for a serial possibly in a loudspeaker: the local guard and the register hold
// the same serials, for every way a run can end.
TEST_F(SerialRegisterTest, TheRegisterAndTheLocalGuardHoldTheSameSerials) {
    NEEDS_REGISTER();
    ASSERT_TRUE(LoadProductionRecord());
    ASSERT_TRUE(Start(Section(TestRegister(), "Bench O")));
    struct Case {
        const char* Title;
        bool Sent;
        const char* Result;
        const char* Outcome;
        const char* State;  // in the register
        bool Held;
    };
    const std::vector<Case> cases = {
        {"verified", true, ResultVerified, OutcomeProgrammed, SerialVerified, true},
        {"failed verification", true, ResultFailedVerification, OutcomeFailedVerification, SerialFailed, false},
        {"refused", true, ResultRefused, OutcomeRefused, SerialStopped, true},
        {"stopped before its read-back", true, ResultNotReadBack, OutcomeStopped, SerialStopped, true},
        {"did not finish", true, ResultNotReadBack, OutcomeDidNotFinish, SerialStopped, true},
        {"not sent", false, ResultNotWritten, OutcomeStopped, SerialFailed, false},
    };
    const std::string mine = "GUID-O-" + Unique, other = "GUID-P-" + Unique;
    auto serialOf = [&](std::size_t i) { return "SN-OUT-" + std::to_string(i) + "-" + Unique; };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string runId = NewRunId(), serial = serialOf(i);
        ASSERT_EQ(ReserveSerial(runId, serial, mine, "Mine", "KMZ731TE").Reply, RegisterReply::Free);
        RecordRow row;
        row.RunId = runId;
        row.Time = LocalTimestamp();
        row.Guid = mine;
        row.Name = "Mine";
        if (cases[i].Sent) row.SerialSent = serial;
        if (std::string(cases[i].Result) == ResultVerified) row.SerialReadBack = serial;
        row.SerialResult = cases[i].Result;
        row.Outcome = cases[i].Outcome;
        AppendRecordRow(row);
        FinishRecordWrite();
        CompleteReservation(runId, serial, row);
    }
    ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(20)));
    WindowSession.Guid = other;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Title);
        const std::string serial = serialOf(i);
        const std::optional<KnownUnit> local = SerialUsedElsewhere(serial, other);
        RegisterAnswer line = QuerySerial(serial, other);
        EXPECT_EQ(local.has_value(), c.Held);
        EXPECT_EQ(line.Reply == RegisterReply::Held, c.Held);
        if (c.Held && local && line.Reply == RegisterReply::Held) {
            EXPECT_EQ(line.Holder.State, c.State);
            EXPECT_EQ(local->Verified, std::string(c.State) == SerialVerified);
        }
        // The Confirm dialog's lines say the same of both.
        Enter("", serial);
        ForgetSerialCheck();
        std::string warning = ComposeDuplicateSerialWarning();
        if (!c.Held) {
            EXPECT_EQ(warning, "");
        } else if (std::string(c.State) == SerialVerified) {
            EXPECT_NE(warning.find("WAS ALREADY PROGRAMMED INTO Mine"), std::string::npos) << warning;
            EXPECT_NE(warning.find("THE SERIAL REGISTER SAYS SERIAL NUMBER " + serial + " WAS PROGRAMMED INTO Mine"),
                      std::string::npos)
                << warning;
        } else {
            EXPECT_NE(warning.find("MAY ALREADY BE IN Mine (GUID " + mine + "): A RUN ON "), std::string::npos)
                << warning;
            EXPECT_NE(warning.find("MAY ALREADY BE IN Mine (GUID " + mine + "): A RUN ON BENCH Bench O"),
                      std::string::npos)
                << warning;
        }
        EXPECT_EQ(ReserveSerial(NewRunId(), serial, other, "Other", "KMZ731TE").Reply,
                  c.Held ? RegisterReply::Held : RegisterReply::Free);
    }
}

#ifndef _WIN32
// The register's server falls silent in the middle of a shift: the run ends within its
// reserve-timeout with nothing written, and the stop does not wait for the server.
TEST_F(SerialRegisterTest, ASilentServerEndsTheRunWithNothingWrittenAndTheStopIsBounded) {
    NEEDS_REGISTER();
    const char* port = std::getenv("CORVEL_TEST_REGISTER_PORT");
    ASSERT_NE(port, nullptr);
    SilentRelay relay(std::atoi(port));
    ASSERT_TRUE(Start(Section(TestRegister() + ";Port=" + std::to_string(relay.Port()), "Bench S", 2)));
    const std::string serial = "SN-SILENT-" + Unique;
    auto speaker = Speaker(TestAddress(8), "GUID-S-" + Unique, "Silent");
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    Connect(speaker);
    Enter("", serial);
    ASSERT_EQ(QuerySerial(serial, speaker.Guid).Reply, RegisterReply::Free) << "through the relay";

    relay.Silence();
    MessageLog->Clear();
    std::size_t linesBefore = ReceivedBytes(*simulator, 0).size();
    auto started = std::chrono::steady_clock::now();
    ProgrammingRun run = ProgramConnectedDevice();
    // Bounded by the 2 s reserve-timeout; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
    EXPECT_EQ(run.Reservation, RegisterReply::Late);
    EXPECT_EQ(ReceivedBytes(*simulator, 0).size(), linesBefore) << "nothing went to the loudspeaker";
    ASSERT_FALSE(MessageLog->Entries.empty());
    EXPECT_EQ(MessageLog->Entries.back().Message,
              "**FAILURE**:Nothing was written: the serial register did not answer within 2 s");
    EXPECT_EQ(SerialRegisterNotice(), "") << "a late answer is not an unreachable register";

    // The Confirm dialog's question is bounded too.
    ForgetSerialCheck();
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(ComposeDuplicateSerialWarning(),
              "WARNING: THE SERIAL REGISTER DID NOT ANSWER IN TIME: ONLY THIS BENCH'S RECORD WAS CHECKED");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    // The command line ends the register before it prints its result: within its bound.
    CommandLineRequest request;
    request.Which = Job::Program;
    JobReport report;
    report.Code = ExitCodeForRun(run);
    started = std::chrono::steady_clock::now();
    EndSerialRegister(request, report);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(SerialRegisterOn());
    EXPECT_EQ(report.Code, ExitCode::RegisterTimeout);

    // The window's close: a worker whose login the silent server does not answer for 5 s is
    // left within the window's bound (0.9 s; the rest is room for a loaded machine).
    SerialRegister.TimeoutSeconds = 5;
    ASSERT_TRUE(Start(Section(TestRegister() + ";Port=" + std::to_string(relay.Port()), "Bench S")));
    started = std::chrono::steady_clock::now();
    StopSerialRegister();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_FALSE(SerialRegisterOn());
}

// A rack's units pass the register as single runs do: each reserves its serial first, a serial
// the register holds for another loudspeaker writes nothing (and is never handed out again), and
// every run's row reaches the runs table with its slot.
TEST_F(SerialRegisterTest, ARacksUnitsReserveAsSingleRunsAndTheirRowsCarryTheSlot) {
    NEEDS_REGISTER();
    ASSERT_TRUE(Start(Section(TestRegister(), "Bench A")));
    ASSERT_TRUE(LoadProductionRecord());
    const std::string held = "SN-HELD-" + Unique;
    ASSERT_EQ(ReserveSerial("run-h" + Unique, held, "GUID-ELSEWHERE-" + Unique, "Elsewhere", "").Reply,
              RegisterReply::Free);
    std::vector<SpeakerSim::SpeakerConfig> speakers;
    for (int i = 0; i < 4; ++i) {
        speakers.push_back(Speaker(TestAddress(30 + i), "GUID-K" + std::to_string(i) + "-" + Unique, "Rack"));
    }
    auto simulator = StartSpeakers(speakers);
    ASSERT_TRUE(simulator);
    std::vector<SerialListEntry> list = {{"", held}};
    for (int i = 0; i < 4; ++i) list.push_back({"", "SN-K" + std::to_string(i) + "-" + Unique});
    SerialSource source = ListSource("the list", list);
    const std::vector<RackUnit> units = RunRack(speakers, source, 4);
    ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(10)));

    int heldUnits = 0;
    OtherBench line;
    for (const auto& unit : units) {
        SCOPED_TRACE(unit.Guid);
        ASSERT_EQ(unit.End, UnitEnd::Ran);
        if (unit.Serial == held) {
            ++heldUnits;
            EXPECT_TRUE(unit.Run.HeldInRegister);
            EXPECT_EQ(unit.Run.Row.SerialSent, "") << "nothing written";
            continue;
        }
        EXPECT_EQ(unit.Run.Row.SerialResult, ResultVerified);
        EXPECT_EQ(line.Select("SELECT guid, state FROM kmz700_serials WHERE serial = ?", {unit.Serial}),
                  (Odbc::Rows{{unit.Guid, "verified"}}));
        EXPECT_EQ(line.Select("SELECT slot, label FROM kmz700_runs WHERE guid = ?", {unit.Guid}),
                  (Odbc::Rows{{unit.Slot, "off"}}))
            << "labels are off";
    }
    EXPECT_EQ(heldUnits, 1);
    EXPECT_EQ(std::count(source.Used.begin(), source.Used.end(), held), 1) << "the held serial is not handed out again";
    EXPECT_EQ(line.Select("SELECT guid FROM kmz700_serials WHERE serial = ?", {held}),
              (Odbc::Rows{{"GUID-ELSEWHERE-" + Unique}}));
}

#ifndef _WIN32
// The server takes a rack unit's reservation but its answer comes after the reserve-timeout:
// the register may hold the serial for that unit, so the rack never hands it to the next unit.
TEST_F(SerialRegisterTest, ARacksLateReservationKeepsItsSerialFromTheNextUnit) {
    NEEDS_REGISTER();
    const char* port = std::getenv("CORVEL_TEST_REGISTER_PORT");
    ASSERT_NE(port, nullptr);
    SilentRelay relay(std::atoi(port));
    ASSERT_TRUE(Start(Section(TestRegister() + ";Port=" + std::to_string(relay.Port()), "Bench L", 2)));
    ASSERT_TRUE(LoadProductionRecord());
    const std::string serial = "SN-LATE-" + Unique;
    ASSERT_EQ(QuerySerial(serial, "GUID-L-" + Unique).Reply, RegisterReply::Free) << "through the relay";
    std::vector<SpeakerSim::SpeakerConfig> speakers;
    for (int i = 0; i < 2; ++i)
        speakers.push_back(Speaker(TestAddress(40 + i), "GUID-L" + std::to_string(i) + "-" + Unique, "Late"));
    auto simulator = StartSpeakers(speakers);
    ASSERT_TRUE(simulator);
    SerialSource source = ListSource("the list", {{"", serial}});
    relay.HoldAnswers(true);
    const std::vector<RackUnit> units = RunRack(speakers, source, 1);
    relay.HoldAnswers(false);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].End, UnitEnd::Ran);
    EXPECT_EQ(units[0].Serial, serial);
    EXPECT_EQ(units[0].Run.Reservation, RegisterReply::Late);
    EXPECT_EQ(units[0].Run.Row.SerialSent, "") << "nothing written without the register's word";
    EXPECT_EQ(units[1].End, UnitEnd::NoSerial) << "the late unit's serial is not handed out again";
    EXPECT_EQ(units[1].Serial, "");
    for (std::size_t i = 0; i < 2; ++i)
        for (const std::string& line : ReceivedBytes(*simulator, i))
            EXPECT_EQ(line.find(serial), std::string::npos) << "the serial went to loudspeaker " << i << ": " << line;
}
#endif

// A register whose schema a newer tool made gives this bench's pools no number: nothing is
// leased, and the pool says why.
TEST_F(SerialRegisterTest, APoolOfARegisterWithANewerSchemaGivesNoNumber) {
    NEEDS_REGISTER();
    OwnSchema schema(Unique);
    OtherBench owner(schema.Connection);
    owner.Run("INSERT INTO kmz700_schema (version) VALUES (" + std::to_string(RegisterSchemaVersion + 1) + ")");
    RegisterSettings settings;
    settings.On = true;
    settings.ConnectionString = schema.Connection;
    settings.ReserveTimeoutSeconds = 5;
    PoolSettings pool;
    pool.Name = "newer";
    pool.Pattern = "SN-{000}";
    pool.First = 1;
    pool.Last = 100;
    SerialPoolRecord opened;
    std::string problem;
    EXPECT_FALSE(OpenSerialPool(opened, pool, &settings, Folder, problem));
    EXPECT_EQ(opened.Fault, PoolFault::Register);
    EXPECT_NE(problem.find("newer than this tool's"), std::string::npos) << problem;
    EXPECT_EQ(owner.Select("SELECT count(*) FROM kmz700_pools WHERE name = ?", {pool.Name}), (Odbc::Rows{{"0"}}))
        << "nothing made in it";
}

// A run cut off by a crash: at the next start its reservation is completed (possibly written)
// and its row goes into the runs table under its own run id, once, however often the tool starts.
TEST_F(SerialRegisterTest, ARunCutOffByACrashReachesTheRegisterOnce) {
    NEEDS_REGISTER();
    const RegisterSettings settings = Section(TestRegister(), "Bench R");
    ASSERT_TRUE(Start(settings));
    const std::string serial = "SN-CUT-" + Unique, runId = NewRunId(), guid = "GUID-CUT-" + Unique;
    ASSERT_EQ(ReserveSerial(runId, serial, guid, "Cut", "").Reply, RegisterReply::Free);
    StopSerialRegister();
    // All the run left: its write-ahead entry in the record's journal.
    RecordRow started;
    started.Time = LocalTimestamp();
    started.Guid = guid;
    started.Name = "Cut";
    started.SerialSent = serial;
    started.SerialResult = ResultNotReadBack;
    started.Outcome = OutcomeDidNotFinish;
    started.RunId = runId;
    std::ofstream(JournalPath(), std::ios::binary) << CsvLine(RecordRowFields(started));
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the start after the crash" : "a later start");
        ASSERT_TRUE(LoadProductionRecord());
        ASSERT_TRUE(Start(settings));
        CompleteRecoveredRuns();
        ASSERT_TRUE(SerialRegisterDelivered(std::chrono::seconds(10)));
        StopSerialRegister();
    }
    OtherBench line;
    EXPECT_EQ(line.Select("SELECT guid, state, run_id FROM kmz700_serials WHERE serial = ?", {serial}),
              (Odbc::Rows{{guid, SerialStopped, runId}}));
    EXPECT_EQ(line.Select("SELECT outcome FROM kmz700_runs WHERE run_id = ?", {runId}),
              (Odbc::Rows{{OutcomeDidNotFinish}}));
}

// A command-line run that wrote a serial while the register could not be reached, and the
// register back before the run ends: a conflict found then ends it SerialConflict, never 0.
TEST_F(SerialRegisterTest, AConflictFoundBeforeTheCommandLineEndsIsItsExitCode) {
    NEEDS_REGISTER();
    const char* port = std::getenv("CORVEL_TEST_REGISTER_PORT");
    ASSERT_NE(port, nullptr);
    SilentRelay relay(std::atoi(port));
    relay.Refuse(true);
    ASSERT_TRUE(Start(Section(TestRegister() + ";Port=" + std::to_string(relay.Port()), "Bench C")));
    const std::string serial = "SN-CONFLICT-" + Unique, runId = NewRunId();
    ASSERT_EQ(ReserveSerial(runId, serial, "GUID-C-" + Unique, "Written", "KMZ731TE").Reply,
              RegisterReply::Unreachable);
    RecordRow row;
    row.RunId = runId;
    row.Time = LocalTimestamp();
    row.Guid = "GUID-C-" + Unique;
    row.Name = "Written";
    row.SerialSent = row.SerialReadBack = serial;
    row.SerialResult = ResultVerified;
    row.Outcome = OutcomeProgrammed;
    CompleteReservation(runId, serial, row);
    OtherBench line;
    ASSERT_EQ(ReserveInRegister(line.Connection, {"x-" + Unique, serial, "GUID-X-" + Unique, "Elsewhere", "KMZ731TE",
                                                  "Bench X", LocalTimestamp()})
                  .Answer.Reply,
              RegisterReply::Free);
    relay.Refuse(false);

    // The job's own run, or an earlier one whose journal entry this job delivered: only the
    // first is the job's exit code; both are named with the run's id, guid and serial.
    for (bool ours : {false, true}) {
        SCOPED_TRACE(ours ? "the job's own run" : "an earlier run");
        CommandLineRequest request;
        request.Which = Job::Program;
        JobReport report;  // a success so far
        report.RunIds = {ours ? runId : NewRunId()};
        EndSerialRegister(request, report);
        EXPECT_EQ(report.Code, ours ? ExitCode::SerialConflict : ExitCode::Success);
        ASSERT_EQ(report.Document["registerConflicts"].size(), 1u);
        const Json::Value& conflict = report.Document["registerConflicts"][0];
        EXPECT_NE(conflict["message"].asString().find("bench Bench X holds it for Elsewhere"), std::string::npos);
        EXPECT_EQ(conflict["runId"].asString(), runId);
        EXPECT_EQ(conflict["guid"].asString(), "GUID-C-" + Unique);
        EXPECT_EQ(conflict["serial"].asString(), serial);
        EXPECT_EQ(conflict["thisJob"].asBool(), ours);
        if (ours) {
            EXPECT_EQ(report.Document["exitCode"].asInt(), 13);
            EXPECT_EQ(report.Document["outcome"].asString(), "serial-conflict");
        } else {
            EXPECT_FALSE(report.Document.isMember("exitCode")) << "left as the job ended";
        }
    }
    std::string all;
    for (const auto& entry : MessageLog->Entries) all += entry.Message + "\n";
    EXPECT_NE(all.find("**WARNING**:Serial register conflict: Serial number " + serial), std::string::npos) << all;
}
#endif

}  // namespace
