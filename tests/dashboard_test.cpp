// The line's figures, the register's schema versions and their migration, `report`, and the
// dashboard's HTTP server on loopback. The figures are checked against SQL of the test's own.
#include "TestRegister.h"
#include "cli/CommandLine.h"
#include "cli/LineReport.h"
#include "dashboard/DashboardServer.h"
#include "dashboard/LineFigures.h"
#include "dashboard/LineStatus.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "register/Odbc.h"
#include "register/Register.h"
#include "register/RegisterDb.h"
#include "register/RegisterJournal.h"
#include "settings/Settings.h"
#include "shared/Timestamps.h"
#include "shared/Version.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace {

// Reads a test's time text into epoch seconds. Text without a zone is read as this machine's local
// time, so fixtures can say "06:00" and mean the shift's local start anywhere. A text that doesn't
// parse is recorded as a failure, but the test goes on with whatever utc then holds.
long long At(const std::string& text) {
    long long utc = 0;
    EXPECT_TRUE(ParseTimestamp(text, utc)) << text;
    return utc;
}

// The first six texts spell one instant: 05:32:03 at +05:30 and 19:02:03 the evening before at -05
// both come to 00:02:03 UTC, and the .250 fraction is dropped. The texts marked false cover a
// month 13, an hour 25, another date order, trailing text and an empty string.
TEST(Timestamps, ReadsTheFormsTheToolAndServersWrite) {
    struct Case {
        const char* Text;
        bool Good;
        // Minus one marks a text that names no zone. Its instant depends on the machine the test
        // runs on, so only the successful parse is checked for it.
        long long Utc;  // when the text names its zone
    } cases[] = {
        {"2026-12-17T01:02:03+01:00", true, 1797465723},
        {"2026-12-17 00:02:03+00", true, 1797465723},
        {"2026-12-17 00:02:03.250+00", true, 1797465723},
        {"2026-12-17T00:02:03Z", true, 1797465723},
        {"2026-12-16 19:02:03-05", true, 1797465723},
        {"2026-12-17T05:32:03+05:30", true, 1797465723},
        {"2026-12-17", true, -1},
        {"2026-12-17T06:00", true, -1},
        {"2026-13-17", false, 0},
        {"17.12.2026", false, 0},
        {"2026-12-17T25:00", false, 0},
        {"2026-12-17T01:02:03+01:00 x", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        long long utc = 0;
        ASSERT_EQ(ParseTimestamp(c.Text, utc), c.Good);
        // Zero can't serve as the "don't compare" mark, because it is itself a valid instant.
        // Hence the test for a value of zero or more.
        if (c.Good && c.Utc >= 0) EXPECT_EQ(utc, c.Utc);
    }
    // The tool's own form reads back as the same instant and prints as it was written.
    const std::string now = LocalTimestamp();
    EXPECT_EQ(ShownTimestamp(now), now);
    // Text that can't be read as a time is handed back unchanged, so odd stored values still show
    // up as they are.
    EXPECT_EQ(ShownTimestamp("not a time"), "not a time");
    // The first 19 characters are date and time to the second. The zone offset after them is cut
    // off because it differs from machine to machine.
    EXPECT_EQ(LocalTimestampAt(At("2026-12-17T06:00")).substr(0, 19), "2026-12-17T06:00:00");
}

// Start times are minutes after local midnight: 360, 840 and 1320. A shift holds its start and not
// its end, so 06:00 belongs to the morning shift. The last shift runs over midnight to the next
// day's first start, which is why 02:00 on the 10th falls in the shift begun at 22:00 on the 9th.
TEST(Shifts, PeriodsFollowTheStartTimes) {
    const std::vector<int> starts = {6 * 60, 14 * 60, 22 * 60};
    struct Case {
        const char *At, *From, *To;
    } cases[] = {
        {"2026-03-10T15:30", "2026-03-10T14:00", "2026-03-10T22:00"},
        {"2026-03-10T06:00", "2026-03-10T06:00", "2026-03-10T14:00"},
        {"2026-03-10T23:10", "2026-03-10T22:00", "2026-03-11T06:00"},
        {"2026-03-10T02:00", "2026-03-09T22:00", "2026-03-10T06:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.At);
        Period shift = ShiftAt(starts, At(c.At));
        EXPECT_EQ(shift.From, At(c.From));
        EXPECT_EQ(shift.To, At(c.To));
    }
    // A range that cuts through shifts gives clipped periods. From 10:00 to 01:00 there are three:
    // 10:00-14:00, 14:00-22:00 and 22:00-01:00. The label keeps the shift's real start, so the
    // first one is still called 06:00.
    auto shifts = ShiftsBetween(starts, At("2026-03-10T10:00"), At("2026-03-11T01:00"));
    ASSERT_EQ(shifts.size(), 3u);
    EXPECT_EQ(shifts[0].From, At("2026-03-10T10:00"));
    EXPECT_EQ(shifts[0].Label, "2026-03-10 06:00");
    EXPECT_EQ(shifts[2].Label, "2026-03-10 22:00");
    EXPECT_EQ(shifts[2].To, At("2026-03-11T01:00"));
    // Days are clipped in the same way. The range ends at noon on the 4th, and that half day still
    // counts as the fourth period, under its own date.
    auto days = DaysBetween(At("2026-03-01"), At("2026-03-04T12:00"));
    ASSERT_EQ(days.size(), 4u);
    EXPECT_EQ(days[3].Label, "2026-03-04");
}

// Each case writes a whole settings file and reads it back. Times become minutes after midnight,
// so 07:00, 15:30 and 23:00 give 420, 930 and 1380. A file without "shifts" gets 06:00, 14:00 and
// 22:00. The last case has good shifts but fails because "bench" is given without a register to go
// with it.
TEST(DashboardSettings, ShiftsAndTokenComeFromTheSettingsFile) {
    // The random number keeps test runs that share a temporary folder from overwriting each
    // other's file.
    const std::string path = testing::TempDir() + "dashboard-settings-" + std::to_string(std::random_device()()) + ".ini";
    struct Case {
        const char* Text;
        SettingsResult Expected;
        std::vector<int> Shifts;
        const char* Problem;  // part of it
    } cases[] = {
        {"shifts = 07:00, 15:30, 23:00\ndashboard-token = abcdefghijklmnop\n", SettingsResult::Read, {420, 930, 1380}, ""},
        {"shifts = 06:00,18:00\n", SettingsResult::Read, {360, 1080}, ""},
        {"dashboard-token = abcdefghijklmnop\n", SettingsResult::Read, {360, 840, 1320}, ""},
        {"shifts = 14:00, 06:00\n", SettingsResult::Bad, {}, "ascending"},
        {"shifts = 6\n", SettingsResult::Bad, {}, "\"shifts\" must be start times of day"},
        {"shifts = 24:00\n", SettingsResult::Bad, {}, "\"shifts\" must be"},
        {"bench = B\nshifts = 06:00\n", SettingsResult::Bad, {}, "give either \"dsn\" or \"connection\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        {
            // The inner block closes the stream, and so flushes the text to disk, before the file
            // is read below.
            std::ofstream out(path, std::ios::binary);
            out << c.Text;
        }
        StationSettings settings;
        std::string problem;
        ASSERT_EQ(ReadStationSettings(path, settings, problem), c.Expected) << problem;
        if (c.Expected == SettingsResult::Bad) {
            // For a refused file only the problem's wording is checked. The settings' values are
            // not looked at, since the case states none.
            EXPECT_NE(problem.find(c.Problem), std::string::npos) << problem;
            continue;
        }
        EXPECT_FALSE(settings.Register.On) << "the dashboard's keys alone name no register";
        EXPECT_EQ(settings.Dashboard.Shifts, c.Shifts);
        // The expected token is worked out from the case's own text: a file that contains "abc"
        // sets it, any other must leave it empty.
        EXPECT_EQ(settings.Dashboard.Token, std::string(c.Text).find("abc") != std::string::npos ? "abcdefghijklmnop" : "");
    }
    std::filesystem::remove(path);
}

// The wrong values cover an empty string, a prefix, the token with one character more, a change of
// case and a different first character. A comparison that stopped at the shorter length would let
// the prefix or the longer text through.
TEST(DashboardToken, ComparesWholeTokens) {
    EXPECT_TRUE(SameSecret("s3cret", "s3cret"));
    for (const char* wrong : {"", "s3cre", "s3cret!", "S3cret", "x3cret"}) EXPECT_FALSE(SameSecret(wrong, "s3cret")) << wrong;
    EXPECT_FALSE(SameSecret("", "")) << "no token set lets nobody in";
}

// A case that expects Job::None must carry a non-empty error text. Searching for an empty string
// succeeds at position 0, so such a case would pass even if the command line had been accepted.
TEST(LineJobParsing, DashboardAndReportOptions) {
    struct Case {
        const char* Title;
        std::vector<std::string> Arguments;
        Job Expected;       // Job::None: a usage error
        const char* Error;  // part of it
    } cases[] = {
        {"dashboard default", {"dashboard"}, Job::Dashboard, ""},
        {"dashboard listen", {"dashboard", "--listen", "0.0.0.0:9000"}, Job::Dashboard, ""},
        {"listen without port", {"dashboard", "--listen", "0.0.0.0"}, Job::None, "ADDRESS:PORT"},
        {"listen port 0", {"dashboard", "--listen", "127.0.0.1:0"}, Job::None, "ADDRESS:PORT"},
        {"dashboard stray", {"dashboard", "--csv"}, Job::None, "only --listen"},
        {"report", {"report", "--from", "2026-03-01", "--to", "2026-03-02"}, Job::Report, ""},
        {"report by shift csv", {"report", "--from", "2026-03-01", "--to", "2026-03-02T06:00", "--by", "shift", "--csv"},
         Job::Report, ""},
        {"report without to", {"report", "--from", "2026-03-01"}, Job::None, "needs --from and --to"},
        {"report backwards", {"report", "--from", "2026-03-02", "--to", "2026-03-01"}, Job::None, "earlier"},
        {"report bad time", {"report", "--from", "yesterday", "--to", "2026-03-01"}, Job::None, "--from needs a time"},
        {"report by week", {"report", "--from", "2026-03-01", "--to", "2026-03-02", "--by", "week"}, Job::None,
         "bench, shift or day"},
        {"report csv and json", {"report", "--from", "2026-03-01", "--to", "2026-03-02", "--csv", "--json"}, Job::None,
         "one of --csv and --json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        ParseResult parsed = ParseCommandLine(c.Arguments);
        // A usage error is recognised by its message alone, and the parsed job is not checked. A
        // good command line must leave the error empty and also name the right job.
        if (c.Expected == Job::None) {
            EXPECT_NE(parsed.Error.find(c.Error), std::string::npos) << parsed.Error;
        } else {
            EXPECT_EQ(parsed.Error, "");
            EXPECT_EQ(parsed.Request.Which, c.Expected);
        }
    }
    EXPECT_NE(UsageText().find("KMZ700PRG-cli dashboard [--listen ADDRESS:PORT]"), std::string::npos);
}

// ---- against the test register --------------------------------------------------------

// unixODBC's connect is not safe from threads of one process at once.
std::mutex Connecting;

// One connection for the length of a scope, with statements checked as they run. Failures are
// recorded without ending the test. Declare it after the Schema it works in: objects are destroyed
// in reverse order, so the connection is closed before the schema is dropped.
struct Db {
    Odbc::Connection Connection;
    explicit Db(const std::string& connection) {
        // The lock is held until the constructor ends, so it covers the connect and its check.
        // Statements run later on different connections don't wait for each other.
        std::lock_guard<std::mutex> lock(Connecting);
        auto made = Odbc::Connect(Connection, connection, 10);
        EXPECT_TRUE(made.Ok) << made.State << " " << made.Message;
    }
    ~Db() { Odbc::Disconnect(Connection); }
    Odbc::Rows Select(const std::string& sql, const std::vector<std::string>& parameters = {}) {
        Odbc::Rows rows;
        auto read = Odbc::Execute(Connection, sql, parameters, &rows);
        EXPECT_TRUE(read.Ok) << sql << ": " << read.State << " " << read.Message;
        // Ends any transaction the read opened. In PostgreSQL an open one keeps its locks on the
        // tables read, and a migration or DROP SCHEMA on another connection would then wait for
        // it.
        Odbc::Rollback(Connection);
        return rows;
    }
    std::string One(const std::string& sql, const std::vector<std::string>& parameters = {}) {
        auto rows = Select(sql, parameters);
        return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
    }
    void Run(const std::string& sql, const std::vector<std::string>& parameters = {}) {
        auto done = Odbc::Execute(Connection, sql, parameters);
        // Commits only after a successful statement. The commit's outcome takes the place of the
        // statement's, so the one check below covers both.
        if (done.Ok) done = Odbc::Commit(Connection);
        EXPECT_TRUE(done.Ok) << sql << ": " << done.State << " " << done.Message;
    }
};

// A schema of the test's own, first in its connection's search path.
struct Schema {
    std::string Name, Connection;
    Schema() {
        std::random_device random;
        Name = "d_" + std::to_string(random()) + std::to_string(random());
        // Runs on a connection of its own that closes at the end of the statement. The name is
        // joined into the text because SQL parameters can stand for values only, not for
        // identifiers.
        Db(TestRegister()).Run("CREATE SCHEMA " + Name);
        // The driver sends ConnSettings on connecting, so each connection made from this string
        // finds its unqualified table names here. It is also what makes current_schema in the
        // tests' catalogue queries mean this schema.
        Connection = TestRegister() + ";ConnSettings={SET search_path TO " + Name + "}";
    }
    // CASCADE takes the tables along. Any test connection still holding locks in the schema would
    // make this wait, hence the order of declaration.
    ~Schema() { Db(TestRegister()).Run("DROP SCHEMA " + Name + " CASCADE"); }
};

// The tables as the tool of schema version 1 made them (times as text, no user column yet).
void MakeVersion1(Db& db) {
    db.Run("CREATE TABLE kmz700_serials (serial VARCHAR(64) NOT NULL PRIMARY KEY, guid VARCHAR(255) NOT NULL, "
           "name VARCHAR(255) NOT NULL, model VARCHAR(64) NOT NULL, bench VARCHAR(255) NOT NULL, state VARCHAR(16) "
           "NOT NULL, run_id VARCHAR(64) NOT NULL, reserved_at VARCHAR(64) NOT NULL, updated_at VARCHAR(64) NOT NULL)");
    std::string runs = "CREATE TABLE kmz700_runs (run_id VARCHAR(64) NOT NULL PRIMARY KEY, bench VARCHAR(255) NOT NULL, "
                       "conflict VARCHAR(1000)";
    // These columns are all nullable text of the same width, so a test's INSERT may name just the
    // ones it needs.
    for (const char* column : {"run_time", "host", "guid", "name", "ip", "model_read", "serial_read", "model_sent",
                               "serial_sent", "model_read_back", "serial_read_back", "model_result", "serial_result",
                               "outcome", "failure_line"})
        runs += std::string(", ") + column + " VARCHAR(1000)";
    db.Run(runs + ")");
}

// The three times carry different offsets, one of them on another date in UTC: 23:59:59-05:00 is
// 04:59:59 the next day. A migration that dropped or misread the offset would shift at least one
// of them.
TEST(RegisterSchema, AVersion1RegisterIsMigratedWithEveryRowAndTime) {
    NEEDS_REGISTER();
    Schema schema;
    Db db(schema.Connection);
    MakeVersion1(db);
    const std::vector<std::string> times = {"2026-03-10T07:10:00+01:00", "2026-03-10T23:59:59-05:00",
                                            "2026-07-01T12:00:00+02:00"};
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::string n = std::to_string(i);
        db.Run("INSERT INTO kmz700_serials VALUES (?, ?, 'Speaker', 'M1', 'Bench A', 'verified', ?, ?, ?)",
               {"SN-" + n, "G-" + n, "run-" + n, times[i], times[i]});
        db.Run("INSERT INTO kmz700_runs (run_id, bench, conflict, run_time, guid, serial_sent, outcome) VALUES "
               "(?, 'Bench A', '', ?, ?, ?, 'programmed')",
               {"run-" + n, times[i], "G-" + n, "SN-" + n});
    }
    // An empty text is no valid timestamp, so a plain cast would fail on this row and stop the
    // migration. It must come through as NULL, which is checked further down.
    db.Run("INSERT INTO kmz700_runs (run_id, bench, run_time) VALUES ('run-empty', 'Bench A', '')");

    ASSERT_TRUE(EnsureRegisterSchema(db.Connection).Ok);
    EXPECT_EQ(db.One("SELECT version FROM kmz700_schema"), std::to_string(RegisterSchemaVersion));
    // Three runs from the loop and the one with the empty time.
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM kmz700_runs"), "4");
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM kmz700_serials"), "3");
    for (const char* column : {"run_time"})
        EXPECT_EQ(db.One("SELECT data_type FROM information_schema.columns WHERE table_schema = current_schema AND "
                         "table_name = 'kmz700_runs' AND column_name = ?",
                         {column}),
                  "timestamp with time zone");
    // Counted over the whole schema: the runs' run_time and the serials' reserved_at and
    // updated_at.
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema AND "
                     "data_type = 'timestamp with time zone'"),
              "3");
    // A count of exactly one also shows that the column was added to a single table and not to
    // several.
    for (const char* column : {"user_name", "tool_version"})
        EXPECT_EQ(db.One("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema AND "
                         "column_name = ?",
                         {column}),
                  "1")
            << column;
    // PostgreSQL names the index behind a primary key with the ending _pkey. Those are left out,
    // so the count covers only the indexes made separately.
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema AND indexname LIKE 'kmz700_%' AND indexname NOT LIKE '%_pkey'"),
              "5");
    for (std::size_t i = 0; i < times.size(); ++i) {
        SCOPED_TRACE(times[i]);
        const std::string n = std::to_string(i);
        // Compares instants as epoch seconds, so the session's time zone and the way the server
        // prints times play no part.
        EXPECT_EQ(std::stoll(db.One("SELECT CAST(EXTRACT(EPOCH FROM run_time) AS BIGINT) FROM kmz700_runs WHERE "
                                    "run_id = ?",
                                    {"run-" + n})),
                  At(times[i]));
        // A holder's "since" keeps the tool's form, in this bench's zone.
        RegisterDbAnswer held = QueryRegister(db.Connection, "SN-" + n, "someone else");
        ASSERT_TRUE(held.Db.Ok);
        // The holder's fields mean something only when the reply is Held, so the test stops here
        // on any other reply.
        ASSERT_EQ(held.Answer.Reply, RegisterReply::Held);
        // The time is shown in this machine's zone and not in the offset it was first written
        // with. The instant is the same, the text may differ.
        EXPECT_EQ(held.Answer.Holder.Time, LocalTimestampAt(At(times[i])));
    }
    // This is run-empty, whose time was an empty text before the migration.
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM kmz700_runs WHERE run_time IS NULL"), "1");
    // Once is enough: a second start finds its version and changes nothing.
    ASSERT_TRUE(EnsureRegisterSchema(db.Connection).Ok);
    // Still one version row after the second call, so nothing was entered twice.
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM kmz700_schema"), "1");
}

// The connection string with another account's name and password.
std::string WithAccount(std::string connection, const std::string& user, const std::string& password) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"UID=", user}, {"PWD=", password}}) {
        const std::size_t at = connection.find(key);
        connection.replace(at, connection.find(';', at) - at, key + value);
    }
    return connection;
}

// A bench account that may write but not alter the tables: version 1 stays, and the tool goes
// on writing into it (its times as text the server made).
TEST(RegisterSchema, AnAccountThatMayNotAlterKeepsVersion1AndWrites) {
    NEEDS_REGISTER();
    Schema schema;
    Db owner(schema.Connection);
    MakeVersion1(owner);
    // Roles belong to the whole PostgreSQL server and not to a schema. The schema's random name
    // keeps this one apart from other tests' roles, and the test has to drop it itself at the end.
    const std::string role = schema.Name + "_bench";
    owner.Run("CREATE ROLE " + role + " LOGIN PASSWORD 'bench-pw'");
    // USAGE lets the role reach the tables but not create any in the schema. Altering a table
    // needs its owner, so neither step of a migration is open to this role.
    owner.Run("GRANT USAGE ON SCHEMA " + schema.Name + " TO " + role);
    owner.Run("GRANT SELECT, INSERT, UPDATE ON kmz700_serials, kmz700_runs TO " + role);
    {
        // The block closes the bench's connection before its role is dropped below.
        Db bench(WithAccount(schema.Connection, role, "bench-pw"));
        // Being unable to migrate is not an error here: the call reports success and leaves the
        // bench to work with the tables as they are.
        ASSERT_TRUE(EnsureRegisterSchema(bench.Connection).Ok);
        const std::string time = LocalTimestamp();
        RegisterDbAnswer reserved =
            ReserveInRegister(bench.Connection, {"run-1", "SN-V1", "G-1", "Speaker", "M1", "Bench A", time});
        ASSERT_TRUE(reserved.Db.Ok) << reserved.Db.Message;
        RegisterDbAnswer held = QueryRegister(bench.Connection, "SN-V1", "G-2");
        ASSERT_EQ(held.Answer.Reply, RegisterReply::Held);
        // In version 1 the time passes through a text column, and must still come back exactly as
        // LocalTimestamp wrote it.
        EXPECT_EQ(held.Answer.Holder.Time, time);
    }
    // The refused migration must leave nothing half done: there is no version table, and the times
    // are still text.
    EXPECT_EQ(owner.One("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema AND "
                        "table_name = 'kmz700_schema'"),
              "0");
    EXPECT_EQ(owner.One("SELECT data_type FROM information_schema.columns WHERE table_schema = current_schema AND "
                        "table_name = 'kmz700_serials' AND column_name = 'updated_at'"),
              "character varying");
    // Takes back the rights granted to the role. PostgreSQL refuses to drop a role while any grant
    // still refers to it, so this must come before DROP ROLE.
    owner.Run("DROP OWNED BY " + role);
    owner.Run("DROP ROLE " + role);
}

TEST(RegisterSchema, ANewRegisterIsOfThisVersionAndKeepsTheToolsTimes) {
    NEEDS_REGISTER();
    Schema schema;
    Db db(schema.Connection);
    ASSERT_TRUE(EnsureRegisterSchema(db.Connection).Ok);
    // Written as a number and not as RegisterSchemaVersion, so raising the version makes this test
    // fail until it has been looked at.
    EXPECT_EQ(db.One("SELECT version FROM kmz700_schema"), "3");
    const std::string time = LocalTimestamp();
    RegisterDbAnswer reserved =
        ReserveInRegister(db.Connection, {"run-1", "SN-NEW", "G-1", "Speaker", "M1", "Bench A", time});
    ASSERT_TRUE(reserved.Db.Ok) << reserved.Db.Message;
    // Asked with another GUID than the one that reserved the serial, since the reply should name a
    // holder.
    RegisterDbAnswer held = QueryRegister(db.Connection, "SN-NEW", "G-2");
    ASSERT_EQ(held.Answer.Reply, RegisterReply::Held);
    EXPECT_EQ(held.Answer.Holder.Time, time);
    EXPECT_EQ(HolderText(held.Answer.Holder), "bench Bench A holds it for Speaker (GUID G-1, reserved, since " + time + ")");
}

TEST(RegisterSchema, ANewerSchemaIsRefused) {
    NEEDS_REGISTER();
    Schema schema;
    Db db(schema.Connection);
    ASSERT_TRUE(EnsureRegisterSchema(db.Connection).Ok);
    // One above the version this tool knows. The numbers here and in the expected message must be
    // raised together with the tool's version.
    db.Run("UPDATE kmz700_schema SET version = 4");
    Odbc::Outcome refused = EnsureRegisterSchema(db.Connection);
    EXPECT_FALSE(refused.Ok);
    EXPECT_EQ(refused.State, SchemaTooNewState);
    EXPECT_NE(refused.Message.find("schema version 4, newer than this tool's (3)"), std::string::npos)
        << refused.Message;
}

// The tables as the tool of schema version 2 made them: this version's without the runs' tool
// version.
void MakeVersion2(Db& db) {
    ASSERT_TRUE(EnsureRegisterSchema(db.Connection).Ok);
    db.Run("ALTER TABLE kmz700_runs DROP COLUMN tool_version");
    db.Run("UPDATE kmz700_schema SET version = 2");
}

// A version-2 register: the first bench of this tool adds the runs' tool version in one
// transaction (two benches starting at once: one does, the other finds it done); the rows there
// keep (without a version), and the bench's own runs carry it.
TEST(RegisterSchema, AVersion2RegisterGetsTheToolVersionAndKeepsItsRows) {
    NEEDS_REGISTER();
    Schema schema;
    Db db(schema.Connection);
    MakeVersion2(db);
    const std::string time = LocalTimestampAt(At("2026-03-10T07:10"));
    // The reservation is made before the migration, so there is a serials row that has to survive
    // it.
    ASSERT_TRUE(ReserveInRegister(db.Connection, {"run-old", "SN-OLD", "G-1", "Speaker", "M1", "Bench A", time}).Db.Ok);
    db.Run("INSERT INTO kmz700_runs (run_id, bench, conflict, run_time, guid, serial_sent, outcome) VALUES "
           "('run-old', 'Bench A', '', CAST(? AS TIMESTAMP WITH TIME ZONE), 'G-1', 'SN-OLD', 'programmed')",
           {time});

    // Each bench has its own connection, opened here before the second thread starts, so only the
    // migrations themselves run side by side.
    Db other(schema.Connection);
    Odbc::Outcome otherMade;
    std::thread otherBench([&] { otherMade = EnsureRegisterSchema(other.Connection); });
    Odbc::Outcome made = EnsureRegisterSchema(db.Connection);
    // The join must come before otherMade is read, because the other thread writes it.
    otherBench.join();
    ASSERT_TRUE(made.Ok) << made.State << " " << made.Message;
    ASSERT_TRUE(otherMade.Ok) << otherMade.State << " " << otherMade.Message;
    EXPECT_EQ(db.One("SELECT MAX(version) FROM kmz700_schema"), "3");
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM kmz700_serials"), "1");
    // The CASE has no ELSE, so it gives "kept" only when the time is unchanged and the version is
    // NULL. If either is off the result is NULL and the comparison fails.
    EXPECT_EQ(db.One("SELECT CASE WHEN run_time = CAST(? AS TIMESTAMP WITH TIME ZONE) AND tool_version IS NULL THEN "
                     "'kept' END FROM kmz700_runs WHERE run_id = 'run-old'",
                     {time}),
              "kept");
    // An empty list means that the start-up check finds no column missing after the migration.
    EXPECT_EQ(RegisterColumnProblems(db.Connection), std::vector<std::string>{});

    RecordRow row;
    row.Time = LocalTimestamp();
    row.RunId = "run-new";
    row.Guid = "G-2";
    row.SerialSent = "SN-NEW";
    row.Outcome = OutcomeProgrammed;
    // The order of the cells counts: six leading cells with the kind, run id, two empty ones, time
    // and bench, then the record's fields in their own order, and last the tool version. The
    // register's writer reads them by position.
    JournalEntry entry = {KindOutcome, row.RunId, "", "", row.Time, "Bench A"};
    for (const auto& cell : RecordRowFields(row)) entry.push_back(cell);
    entry.push_back("1.2.3");
    ASSERT_TRUE(DeliverOutcome(db.Connection, entry).Db.Ok);
    EXPECT_EQ(db.One("SELECT tool_version FROM kmz700_runs WHERE run_id = 'run-new'"), "1.2.3");
    ASSERT_TRUE(EnsureRegisterSchema(db.Connection).Ok);
    // Two benches migrated at once and one called again afterwards, yet version 3 was entered a
    // single time.
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM kmz700_schema WHERE version = 3"), "1") << "migrated once";
}

// A bench account that may write but not alter the tables: version 2 stays, reservations go in,
// and a run's row is refused (set aside by the worker) until the column the start-up check names
// is added.
TEST(RegisterSchema, AnAccountThatMayNotAlterKeepsVersion2AndReserves) {
    NEEDS_REGISTER();
    Schema schema;
    Db owner(schema.Connection);
    MakeVersion2(owner);
    const std::string role = schema.Name + "_bench";
    owner.Run("CREATE ROLE " + role + " LOGIN PASSWORD 'bench-pw'");
    owner.Run("GRANT USAGE ON SCHEMA " + schema.Name + " TO " + role);
    // This grant covers only the tables that exist when it runs, so it must follow MakeVersion2.
    owner.Run("GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA " + schema.Name + " TO " + role);
    {
        Db bench(WithAccount(schema.Connection, role, "bench-pw"));
        ASSERT_TRUE(EnsureRegisterSchema(bench.Connection).Ok);
        const std::string time = LocalTimestamp();
        ASSERT_TRUE(ReserveInRegister(bench.Connection, {"run-1", "SN-V2", "G-1", "Speaker", "M1", "Bench A", time}).Db.Ok);
        EXPECT_EQ(QueryRegister(bench.Connection, "SN-V2", "G-2").Answer.Reply, RegisterReply::Held);
        // The problem is reported as the very statement that the register's owner has to run.
        EXPECT_EQ(RegisterColumnProblems(bench.Connection),
                  std::vector<std::string>{"ALTER TABLE kmz700_runs ADD COLUMN tool_version VARCHAR(64)"});
        RecordRow row;
        row.Time = time;
        row.RunId = "run-1";
        JournalEntry entry = {KindOutcome, row.RunId, "", "", time, "Bench A"};
        for (const auto& cell : RecordRowFields(row)) entry.push_back(cell);
        entry.push_back("1.2.3");
        // The entry's last cell needs the tool_version column, which version 2 lacks, so
        // PostgreSQL refuses the whole row. The reservation above needs no such column and went
        // through.
        EXPECT_EQ(DeliverOutcome(bench.Connection, entry).Db.State, "42703") << "no such column";
    }
    // The bench neither raised the version nor added a row for a newer one.
    EXPECT_EQ(owner.One("SELECT MAX(version) FROM kmz700_schema"), "2");
    owner.Run("DROP OWNED BY " + role);
    owner.Run("DROP ROLE " + role);
}

// Made-up runs of three benches over two shifts (06:00-14:00 and 14:00-22:00 local), a run of
// an earlier day, an open conflict, an open reservation and a pool. Bench A and C moved to a
// newer tool during the day, B still runs the old one (its first runs from before the register
// kept versions).
struct Line {
    Schema Own;
    Db Sql{Own.Connection};
    // An hour and a half into the 14:00 shift and halfway through the clock hour from 15:00, so
    // figures for the shift, the hour and the last sixty minutes all differ.
    long long Now = At("2026-03-10T15:30");
    Line() {
        EXPECT_TRUE(EnsureRegisterSchema(Sql.Connection).Ok);
        // The times are local. Two runs sit on either side of the shift change, at 13:59 and
        // 14:00. G6 and G4 come up twice: each failed earlier and was programmed in the afternoon,
        // so the afternoon run isn't their first. An empty version is stored as NULL.
        struct Run {
            const char *Time, *Bench, *Guid, *Outcome, *Serial, *Conflict, *Version;
        } runs[] = {
            {"2026-03-01T09:00", "Bench A", "G6", "failed verification", "S6", "", "1.0.0"},
            {"2026-03-10T07:10", "Bench A", "G1", "programmed", "S1", "", "1.0.0"},
            {"2026-03-10T07:20", "Bench A", "G2", "failed verification", "S2", "", "1.0.0"},
            {"2026-03-10T07:40", "Bench B", "G2", "programmed", "S2", "", ""},
            {"2026-03-10T08:05", "Bench B", "G3", "nothing to write", "", "", ""},
            {"2026-03-10T09:00", "Bench C", "G4", "refused", "S4", "", "1.0.0"},
            {"2026-03-10T13:59", "Bench C", "G5", "programmed", "S5", "", "1.1.0"},
            {"2026-03-10T14:00", "Bench A", "G6", "programmed", "S6", "", "1.1.0"},
            {"2026-03-10T14:30", "Bench A", "G7", "programmed", "S7", "", "1.1.0"},
            {"2026-03-10T15:05", "Bench B", "G4", "programmed", "S4", "", "1.0.0"},
            {"2026-03-10T15:10", "Bench B", "G8", "stopped", "S8", "", "1.0.0"},
            {"2026-03-10T15:20", "Bench C", "G9", "programmed", "S9", "bench X holds it for Other (GUID GX)", "1.1.0"},
            {"2026-03-10T15:25", "Bench C", "G1", "nothing to write", "", "", "1.1.0"},
            {"2026-03-10T15:29", "Bench C", "G10", "programmed", "S10", "", "1.1.0"},
        };
        int n = 0;
        // Each time is sent with its zone offset, so the server can't read it in a zone of its
        // own. NULLIF turns the empty version into NULL, as in rows written before the column
        // existed.
        for (const auto& run : runs)
            Sql.Run("INSERT INTO kmz700_runs (run_id, bench, conflict, run_time, guid, name, serial_sent, outcome, "
                    "tool_version) VALUES (?, ?, ?, CAST(? AS TIMESTAMP WITH TIME ZONE), ?, ?, ?, ?, NULLIF(?, ''))",
                    {"run-" + std::to_string(n++), run.Bench, run.Conflict, LocalTimestampAt(At(run.Time)), run.Guid,
                     std::string("Speaker ") + run.Guid, run.Serial, run.Outcome, run.Version});
        // S9 belongs to GX at Bench X, which is what the run of G9 at 15:20 collides with. Bench X
        // has no run of its own and so must not appear among the benches.
        Sql.Run("INSERT INTO kmz700_serials VALUES ('S9', 'GX', 'Other', 'M1', 'Bench X', 'verified', 'run-x', "
                "CAST(? AS TIMESTAMP WITH TIME ZONE), CAST(? AS TIMESTAMP WITH TIME ZONE))",
                {LocalTimestampAt(At("2026-03-10T10:00")), LocalTimestampAt(At("2026-03-10T10:00"))});
        // Reserved two minutes before Now by a run that has no row in kmz700_runs. This open
        // reservation is what makes Bench B count as running, although its last run was at 15:10.
        Sql.Run("INSERT INTO kmz700_serials VALUES ('S11', 'G11', 'Speaker G11', 'M1', 'Bench B', 'reserved', 'run-r', "
                "CAST(? AS TIMESTAMP WITH TIME ZONE), CAST(? AS TIMESTAMP WITH TIME ZONE))",
                {LocalTimestampAt(At("2026-03-10T15:28")), LocalTimestampAt(At("2026-03-10T15:28"))});
        // The pools' table is the register's own (made with the others).
        Sql.Run("INSERT INTO kmz700_pools (name, pattern, next_number, last_number) VALUES ('Line 1', 'KMZ-{000000}', "
                "120, 999)");
    }
    // A local time as the tool writes it, with this machine's offset. It serves both as an SQL
    // parameter and as the text expected in a document.
    std::string T(const char* local) { return LocalTimestampAt(At(local)); }
    // Figures per bench for [from, to) by the test's own SQL.
    std::map<std::string, BenchFigures> Expected(const std::string& from, const std::string& to) {
        std::map<std::string, BenchFigures> expected;
        // Shared by both queries, each of which takes from and to as its two parameters in this
        // order.
        const std::string range = " run_time >= CAST(? AS TIMESTAMP WITH TIME ZONE) AND run_time < CAST(? AS "
                                  "TIMESTAMP WITH TIME ZONE)";
        // A run with nothing to write counts as a run, but neither as a unit nor as a failure.
        // Conflicts are counted apart from these, so a programmed run with a conflict is both a
        // unit and a conflict.
        for (const auto& row : Sql.Select(
                 "SELECT bench, COUNT(*), SUM(CASE WHEN outcome = 'programmed' THEN 1 ELSE 0 END), SUM(CASE WHEN "
                 "outcome NOT IN ('programmed', 'nothing to write') THEN 1 ELSE 0 END), SUM(CASE WHEN conflict <> '' "
                 "THEN 1 ELSE 0 END) FROM kmz700_runs WHERE" + range + " GROUP BY bench",
                 {from, to})) {
            BenchFigures& f = expected[row[0]];
            f.Runs = std::stoll(row[1]);
            f.Units = std::stoll(row[2]);
            f.Failures = std::stoll(row[3]);
            f.Conflicts = std::stoll(row[4]);
        }
        // Each GUID's runs are numbered over the whole history, and the period is applied only
        // afterwards. With the period inside the inner query, G6's run at 14:00 would count as its
        // first, although it failed on 1 March. Runs with nothing to write are left out before
        // numbering and can't be a unit's first.
        for (const auto& row : Sql.Select(
                 "WITH firsts AS (SELECT bench, outcome, run_time, ROW_NUMBER() OVER (PARTITION BY guid ORDER BY "
                 "run_time, run_id) AS n FROM kmz700_runs WHERE outcome <> 'nothing to write') SELECT bench, "
                 "COUNT(*), SUM(CASE WHEN outcome = 'programmed' THEN 1 ELSE 0 END) FROM firsts WHERE n = 1 AND" +
                     range + " GROUP BY bench",
                 {from, to})) {
            expected[row[0]].FirstRuns = std::stoll(row[1]);
            expected[row[0]].FirstPassed = std::stoll(row[2]);
        }
        return expected;
    }
};

// A LineSource that reads the register instead of a record file. The constructor only fills in
// settings; the connection is opened when a document is asked for, so tests that do so disconnect
// it afterwards.
struct RegisterSource : LineSource {
    explicit RegisterSource(const std::string& connection) {
        Register = true;
        ConnectionString = connection;
        Shifts = {6 * 60, 14 * 60, 22 * 60};
    }
};

// A missing bench is recorded as a failure and gives a null value. Looking up keys in that gives
// null again, so the checks after it fail in the ordinary way and don't crash.
Json::Value BenchRow(const Json::Value& document, const std::string& bench) {
    for (const auto& row : document["benches"])
        if (row["bench"].asString() == bench) return row;
    ADD_FAILURE() << "no row for " << bench;
    return Json::Value();
}

// The dashboard and report only read: an empty register, one of version 1, 2 and 3 read through
// an account that may only select keep their catalogue as it was; versions 2 and 3 are shown
// (version 2 without the benches' tool versions), the others are named plainly (no type error of
// a query made for a later version).
TEST(LineDashboard, ReadingChangesNothingInTheRegister) {
    NEEDS_REGISTER();
    // Make is a plain function pointer, which works because the lambdas capture nothing. The first
    // case leaves Version out, and it is then null.
    struct Case {
        const char* Name;
        void (*Make)(Db&);
        const char* Problem;  // part of it; empty: the figures are shown
        const char* Version;  // the bench's, shown with the figures; null: none
    } cases[] = {
        {"empty", [](Db&) {}, "it has no tables yet; a bench makes them"},
        {"version 1",
         [](Db& db) {
             MakeVersion1(db);
             db.Run("INSERT INTO kmz700_runs (run_id, bench, conflict, run_time, guid, serial_sent, outcome) VALUES "
                    "('run-1', 'Bench A', '', '2026-03-10T07:10:00+01:00', 'G-1', 'SN-1', 'programmed')");
         },
         "its tables are of schema version 1; the dashboard and report read version 2, to which a bench migrates",
         nullptr},
        {"version 2",
         [](Db& db) {
             MakeVersion2(db);
             db.Run("DROP TABLE kmz700_pools");  // a reader must not make it either
             db.Run("INSERT INTO kmz700_runs (run_id, bench, conflict, run_time, guid, serial_sent, outcome) VALUES "
                    "('run-1', 'Bench A', '', now(), 'G-1', 'SN-1', 'programmed')");
         },
         "", nullptr},
        {"version 3",
         [](Db& db) {
             ASSERT_TRUE(EnsureRegisterSchema(db.Connection).Ok);
             db.Run("DROP TABLE kmz700_pools");
             db.Run("INSERT INTO kmz700_runs (run_id, bench, conflict, run_time, guid, serial_sent, outcome, "
                    "tool_version) VALUES ('run-1', 'Bench A', '', now(), 'G-1', 'SN-1', 'programmed', '1.2.3')");
         },
         "", "1.2.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Schema schema;
        Db owner(schema.Connection);
        c.Make(owner);
        const std::string role = schema.Name + "_reader";
        owner.Run("CREATE ROLE " + role + " LOGIN PASSWORD 'reader-pw'");
        owner.Run("GRANT USAGE ON SCHEMA " + schema.Name + " TO " + role);
        // Comes after Make, because the grant reaches only tables that exist by then. The role may
        // read and do nothing else, so an attempt to create or migrate would be refused by the
        // server.
        owner.Run("GRANT SELECT ON ALL TABLES IN SCHEMA " + schema.Name + " TO " + role);
        // Lists every relation of the schema with its kind, columns and types in one ordered
        // string, so two states can be compared as text. pg_class also holds indexes, so a new
        // index would show as well. The outer COALESCE gives an empty string for a schema without
        // tables, where string_agg gives NULL.
        const std::string catalogue =
            "SELECT COALESCE(string_agg(c.relname || ':' || CAST(c.relkind AS TEXT) || ':' || COALESCE(a.attname, '') || ':' || "
            "COALESCE(format_type(a.atttypid, a.atttypmod), ''), ',' ORDER BY c.relname, a.attnum), '') FROM pg_class c "
            "JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND "
            "a.attnum > 0 WHERE n.nspname = current_schema";
        const std::string before = owner.One(catalogue);

        RegisterSource source(WithAccount(schema.Connection, role, "reader-pw"));
        std::string problem;
        Json::Value document = LineDocument(source, static_cast<long long>(std::time(nullptr)), problem);
        CommandLineRequest request;
        request.Which = Job::Report;
        // From an hour ago to an hour ahead, so the row inserted with now() lies inside whatever
        // the small difference between the clocks.
        request.From = static_cast<long long>(std::time(nullptr)) - 3600;
        request.To = request.From + 7200;
        // The report gets a source of its own, so it can't profit from the connection or anything
        // else that the document left in the first one.
        RegisterSource reportSource(source.ConnectionString);
        JobReport report = RunLineReport(request, reportSource);
        Odbc::Disconnect(source.Connection);
        // A register that can't be shown must be explained in the same words by the dashboard and
        // the report, and the report must not end with success.
        if (*c.Problem) {
            EXPECT_NE(problem.find(c.Problem), std::string::npos) << problem;
            EXPECT_NE(report.Message.find(c.Problem), std::string::npos) << report.Message;
            EXPECT_NE(report.Code, ExitCode::Success);
        } else {
            EXPECT_EQ(problem, "");
            EXPECT_EQ(BenchRow(document, "Bench A")["units_shift"].asInt(), 1) << document;
            if (c.Version)
                EXPECT_EQ(BenchRow(document, "Bench A")["version"].asString(), c.Version);
            else
                EXPECT_TRUE(BenchRow(document, "Bench A")["version"].isNull()) << document;
            // The pools table was dropped above. The document leaves pools null and still shows
            // the other figures.
            EXPECT_TRUE(document["pools"].isNull());
            EXPECT_EQ(report.Code, ExitCode::Success) << report.Message;
            EXPECT_NE(report.Text.find("Bench A"), std::string::npos) << report.Text;
        }
        // Read through the owner's connection, which sees every table whatever the reader was
        // granted.
        EXPECT_EQ(owner.One(catalogue), before) << "nothing made, migrated or altered";
        owner.Run("DROP OWNED BY " + role);
        owner.Run("DROP ROLE " + role);
    }
}

// A dashboard left running while the first bench of a newer tool migrates the register shows
// the benches' versions from its next document on, on the connection it has.
TEST(LineDashboard, ARegisterMigratedWhileTheDashboardRunsShowsTheVersions) {
    NEEDS_REGISTER();
    Schema schema;
    Db owner(schema.Connection);
    MakeVersion2(owner);
    // A minute in the past, so that run-2 below is clearly the newer one and decides the version
    // shown.
    owner.Run("INSERT INTO kmz700_runs (run_id, bench, conflict, run_time, guid, serial_sent, outcome) VALUES "
              "('run-1', 'Bench A', '', now() - interval '1 minute', 'G-1', 'SN-1', 'programmed')");
    RegisterSource source(schema.Connection);
    // A minute ahead, so the rows stamped with the server's now() are not in the future as the
    // document sees it.
    const long long now = static_cast<long long>(std::time(nullptr)) + 60;
    std::string problem;
    Json::Value before = LineDocument(source, now, problem);
    ASSERT_EQ(problem, "");
    EXPECT_TRUE(BenchRow(before, "Bench A")["version"].isNull()) << before;

    // Migrates on another connection while the dashboard's stays open. Adding a column needs the
    // table to itself, so this would wait if LineDocument had left its reading transaction open.
    ASSERT_TRUE(EnsureRegisterSchema(owner.Connection).Ok);
    owner.Run("INSERT INTO kmz700_runs (run_id, bench, conflict, run_time, guid, serial_sent, outcome, tool_version) "
              "VALUES ('run-2', 'Bench A', '', now(), 'G-2', 'SN-2', 'programmed', ?)",
              {ToolVersion()});
    // The same source is used again on purpose: what it learnt about the tables from the first
    // document must not stick.
    Json::Value after = LineDocument(source, now, problem);
    ASSERT_EQ(problem, "");
    EXPECT_EQ(BenchRow(after, "Bench A")["version"].asString(), ToolVersion()) << after;
    Odbc::Disconnect(source.Connection);
}

// A driver's text that holds the password (here a database named like it) reaches no page.
TEST(LineDashboard, APasswordInTheDriversTextIsNeverServed) {
    NEEDS_REGISTER();
    const std::string secret = "pw-in-a-message-" + std::to_string(std::random_device()());
    RegisterSource source(TestRegister() + ";Database=" + secret);
    source.Password = secret;
    DashboardOptions options;
    // Port 0 lets the system pick a free port. DashboardPort then tells which one it was.
    options.Port = 0;
    std::string problem;
    auto server = OpenDashboard(options, source, problem);
    ASSERT_TRUE(server) << problem;
    // ServeDashboard doesn't return until StopDashboard is called, so it needs a thread of its
    // own.
    std::thread serving([&] { ServeDashboard(*server); });
    httplib::Client client("127.0.0.1", DashboardPort(*server));
    // The search first: once the line's document failed, a search is answered from that failure.
    for (const char* path : {"/api/unit?q=SN-1", "/api/line"}) {
        SCOPED_TRACE(path);
        auto answer = client.Get(path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 503);
        EXPECT_EQ(answer->body.find(secret), std::string::npos) << answer->body;
        EXPECT_NE(answer->body.find("can't be read"), std::string::npos) << answer->body;
        // Shows that there was something to hide. Without it the test would pass just as well if
        // the driver's text had never held the password.
        EXPECT_NE(answer->body.find("***"), std::string::npos) << "the driver named it: " << answer->body;
    }
    // Stop first, then join: the other way round the join would wait for a server that nobody has
    // told to end.
    StopDashboard(*server);
    serving.join();
    // The command-line report has its own path to the driver's text, so the same masking is
    // checked there.
    RegisterSource reportSource(source.ConnectionString);
    reportSource.Password = secret;
    CommandLineRequest request;
    request.Which = Job::Report;
    request.From = 0;
    request.To = 3600;
    JobReport report = RunLineReport(request, reportSource);
    EXPECT_NE(report.Code, ExitCode::Success);
    EXPECT_NE(report.Message.find("***"), std::string::npos) << report.Message;
    EXPECT_EQ(report.Message.find(secret), std::string::npos) << report.Message;
}

TEST(LineDashboard, TheFiguresEqualTheRegistersOwn) {
    NEEDS_REGISTER();
    Line line;
    RegisterSource source(line.Own.Connection);
    std::string problem;
    Json::Value document = LineDocument(source, line.Now, problem);
    // Closed before the first ASSERT, which may leave the test early.
    Odbc::Disconnect(source.Connection);
    ASSERT_EQ(problem, "");
    EXPECT_EQ(document["source"].asString(), "register");
    EXPECT_EQ(document["shift"]["from"].asString(), line.T("2026-03-10T14:00"));
    ASSERT_EQ(document["benches"].size(), 3u);

    auto shift = line.Expected(line.T("2026-03-10T14:00"), line.T("2026-03-10T22:00"));
    // The hour is the clock hour that holds Now, from 15:00, and not the last sixty minutes. Bench
    // A's unit at 14:30 tells them apart: it would count in the sixty minutes but doesn't count
    // here.
    auto hour = line.Expected(line.T("2026-03-10T15:00"), line.T("2026-03-10T16:00"));
    for (const char* bench : {"Bench A", "Bench B", "Bench C"}) {
        SCOPED_TRACE(bench);
        Json::Value row = BenchRow(document, bench);
        EXPECT_EQ(row["units_shift"].asInt64(), shift[bench].Units);
        EXPECT_EQ(row["units_hour"].asInt64(), hour[bench].Units);
        EXPECT_EQ(row["runs_shift"].asInt64(), shift[bench].Runs);
        EXPECT_EQ(row["failures_shift"].asInt64(), shift[bench].Failures);
        EXPECT_EQ(row["first_runs"].asInt64(), shift[bench].FirstRuns);
        EXPECT_EQ(row["first_passed"].asInt64(), shift[bench].FirstPassed);
        EXPECT_EQ(row["first_pass_yield"].asString(), YieldText(shift[bench].FirstPassed, shift[bench].FirstRuns));
        // A bench's version is that of its latest run, at whatever time that was.
        EXPECT_EQ(row["version"].asString(),
                  line.Sql.One("SELECT tool_version FROM kmz700_runs WHERE bench = ? ORDER BY run_time DESC FETCH "
                               "FIRST 1 ROWS ONLY",
                               {bench}));
    }
    // The fixture's own story, so the test's SQL is checked too.
    EXPECT_EQ(BenchRow(document, "Bench C")["units_hour"].asInt(), 2);
    // Of Bench A's two afternoon units only G7 is on its first run, and it passed: 1 of 1.
    EXPECT_EQ(BenchRow(document, "Bench A")["first_pass_yield"].asString(), "100.0 %") << "G6 failed on 03-01";
    // G4 was programmed here but had been refused at Bench C, so it isn't a first run. That leaves
    // G8, which was stopped: 0 of 1.
    EXPECT_EQ(BenchRow(document, "Bench B")["first_pass_yield"].asString(), "0.0 %") << "G4 failed at 09:00";
    EXPECT_EQ(BenchRow(document, "Bench B")["state"].asString(), "running");
    EXPECT_EQ(BenchRow(document, "Bench C")["state"].asString(), "idle");
    EXPECT_EQ(BenchRow(document, "Bench C")["since"].asString(), line.T("2026-03-10T15:29"));
    EXPECT_EQ(BenchRow(document, "Bench A")["state"].asString(), "unreachable");
    EXPECT_EQ(BenchRow(document, "Bench A")["last_run"]["time"].asString(), line.T("2026-03-10T14:30"));
    // Which benches still run the old tool.
    EXPECT_EQ(BenchRow(document, "Bench A")["version"].asString(), "1.1.0");
    EXPECT_EQ(BenchRow(document, "Bench B")["version"].asString(), "1.0.0");

    // Units an hour over the shift, by the test's SQL.
    ASSERT_EQ(document["hourly"].size(), 8u);
    for (int h = 0; h < 8; ++h) {
        const long long from = At("2026-03-10T14:00") + h * 3600;
        const std::string units =
            line.Sql.One("SELECT COUNT(*) FROM kmz700_runs WHERE outcome = 'programmed' AND run_time >= CAST(? AS "
                         "TIMESTAMP WITH TIME ZONE) AND run_time < CAST(? AS TIMESTAMP WITH TIME ZONE)",
                         {LocalTimestampAt(from), LocalTimestampAt(from + 3600)});
        EXPECT_EQ(document["hourly"][h]["units"].asString(), units) << h;
    }
    // Failures by outcome this shift.
    std::map<std::string, std::string> failures;
    for (const auto& row : line.Sql.Select(
             "SELECT outcome, COUNT(*) FROM kmz700_runs WHERE outcome NOT IN ('programmed', 'nothing to write') AND "
             "run_time >= CAST(? AS TIMESTAMP WITH TIME ZONE) AND run_time < CAST(? AS TIMESTAMP WITH TIME ZONE) "
             "GROUP BY outcome",
             {line.T("2026-03-10T14:00"), line.T("2026-03-10T22:00")}))
        failures[row[0]] = row[1];
    // With equal sizes, and each listed outcome's count matched below, the two sets are the same.
    // An outcome unknown to the SQL would look up an empty text and fail.
    ASSERT_EQ(document["failures"].size(), failures.size());
    for (const auto& failure : document["failures"])
        EXPECT_EQ(failure["count"].asString(), failures[failure["outcome"].asString()]);
    ASSERT_EQ(document["conflicts"].size(), 1u);
    EXPECT_EQ(document["conflicts"][0]["serial"].asString(), "S9");
    EXPECT_EQ(document["conflicts"][0]["guid"].asString(), "G9");
    ASSERT_EQ(document["pools"].size(), 1u);
    EXPECT_EQ(document["pools"][0]["left"].asInt(), 880);
}

// The same two runs must be found by GUID and by serial, oldest first: refused at Bench C at
// 09:00, then programmed at Bench B at 15:05.
TEST(LineDashboard, AUnitsHistoryCrossesBenches) {
    NEEDS_REGISTER();
    Line line;
    RegisterSource source(line.Own.Connection);
    for (const char* key : {"G4", "S4"}) {
        SCOPED_TRACE(key);
        std::string problem;
        Json::Value document = UnitDocument(source, key, problem);
        ASSERT_EQ(problem, "");
        ASSERT_EQ(document["runs"].size(), 2u);
        EXPECT_EQ(document["runs"][0]["bench"].asString(), "Bench C");
        EXPECT_EQ(document["runs"][0]["outcome"].asString(), "refused");
        EXPECT_EQ(document["runs"][0]["version"].asString(), "1.0.0");
        EXPECT_EQ(document["runs"][1]["bench"].asString(), "Bench B");
    }
    Odbc::Disconnect(source.Connection);
}

TEST(LineReport, PeriodsAndGroupingsEqualTheRegistersOwn) {
    NEEDS_REGISTER();
    Line line;
    // The periods are written out by hand, so the splitting into shifts and days is checked too. 2
    // March has no runs at all and must still give a row of zeros. The range from noon on the 9th
    // starts with a clipped day.
    struct Case {
        const char *By, *From, *To;
        std::vector<std::pair<const char*, const char*>> Periods;  // each row's period, for shift and day
    } cases[] = {
        {"bench", "2026-03-10", "2026-03-11", {}},
        {"bench", "2026-03-01", "2026-03-11", {}},
        {"shift", "2026-03-10T06:00", "2026-03-10T22:00",
         {{"2026-03-10T06:00", "2026-03-10T14:00"}, {"2026-03-10T14:00", "2026-03-10T22:00"}}},
        {"day", "2026-03-01", "2026-03-03", {{"2026-03-01", "2026-03-02"}, {"2026-03-02", "2026-03-03"}}},
        {"day", "2026-03-09T12:00", "2026-03-11", {{"2026-03-09T12:00", "2026-03-10"}, {"2026-03-10", "2026-03-11"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.By) + " " + c.From);
        CommandLineRequest request;
        request.Which = Job::Report;
        request.By = c.By;
        request.From = At(c.From);
        request.To = At(c.To);
        request.Json = true;
        RegisterSource source(line.Own.Connection);
        JobReport report = RunLineReport(request, source);
        ASSERT_EQ(report.Code, ExitCode::Success) << report.Message;
        const Json::Value& rows = report.Document["rows"];
        if (std::string(c.By) == "bench") {
            auto expected = line.Expected(line.T(c.From), line.T(c.To));
            ASSERT_EQ(rows.size(), expected.size() + 1);  // and the line's
            BenchFigures whole;
            for (const auto& row : rows) {
                const std::string bench = row["bench"].asString();
                // The "(line)" row is compared with the sum of the bench rows read before it, so
                // it has to come last. If it stood earlier, the sum would still be incomplete.
                BenchFigures f = bench == "(line)" ? whole : expected[bench];
                if (bench != "(line)") whole.Add(f);
                EXPECT_EQ(row["runs"].asInt64(), f.Runs) << bench;
                EXPECT_EQ(row["units"].asInt64(), f.Units) << bench;
                EXPECT_EQ(row["failures"].asInt64(), f.Failures) << bench;
                EXPECT_EQ(row["firstRuns"].asInt64(), f.FirstRuns) << bench;
                EXPECT_EQ(row["firstPassed"].asInt64(), f.FirstPassed) << bench;
                EXPECT_EQ(row["conflicts"].asInt64(), f.Conflicts) << bench;
            }
            continue;
        }
        ASSERT_EQ(rows.size(), c.Periods.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            BenchFigures whole;
            // Rows by shift or day are for the whole line, so the benches' figures are added up
            // first. First runs can simply be added, because each GUID has only one first run and
            // so belongs to one bench.
            for (const auto& [bench, f] : line.Expected(line.T(c.Periods[i].first), line.T(c.Periods[i].second)))
                whole.Add(f);
            EXPECT_EQ(rows[static_cast<int>(i)]["units"].asInt64(), whole.Units) << i;
            EXPECT_EQ(rows[static_cast<int>(i)]["runs"].asInt64(), whole.Runs) << i;
            EXPECT_EQ(rows[static_cast<int>(i)]["firstPassed"].asInt64(), whole.FirstPassed) << i;
            EXPECT_EQ(rows[static_cast<int>(i)]["firstRuns"].asInt64(), whole.FirstRuns) << i;
        }
    }
    // The table and CSV forms carry the same rows.
    CommandLineRequest request;
    request.Which = Job::Report;
    request.By = "shift";
    request.From = At("2026-03-10T06:00");
    request.To = At("2026-03-10T22:00");
    RegisterSource source(line.Own.Connection);
    JobReport table = RunLineReport(request, source);
    // rfind with position 0 looks only at the very start, so this checks that the table begins
    // with its heading.
    EXPECT_EQ(table.Text.rfind("period", 0), 0u) << table.Text;
    EXPECT_NE(table.Text.find("2026-03-10 14:00  (line)"), std::string::npos) << table.Text;
    request.Csv = true;
    JobReport csv = RunLineReport(request, source);
    // The morning shift has 6 runs: G1, G2 and G5 make 3 units, while G2's failure at Bench A and
    // G4's refusal make 2 failures. G3 had nothing to write, so there are 4 first runs (G1, G2,
    // G4, G5). G1 and G5 passed, which gives 2 of 4 or 50.0 %, and there are no conflicts.
    EXPECT_NE(csv.Text.find("2026-03-10 06:00,(line),6,3,2,4,2,50.0 %,0\r\n"), std::string::npos) << csv.Text;
}

// ---- the HTTP server on loopback ------------------------------------------------------

struct Served {
    LineSource Source;
    std::shared_ptr<DashboardServer> Server;
    std::thread Thread;
    explicit Served(const std::string& recordPath) {
        Source.RecordPath = recordPath;
        Source.Shifts = {6 * 60, 14 * 60, 22 * 60};
        DashboardOptions options;
        options.Port = 0;
        std::string problem;
        Server = OpenDashboard(options, Source, problem);
        EXPECT_TRUE(Server) << problem;
        // The thread uses this object through its pointer, so the object must stay where it is
        // until the thread has been joined.
        if (Server) Thread = std::thread([this] { ServeDashboard(*Server); });
    }
    ~Served() {
        // Stopping makes ServeDashboard return, and only then can the join finish. The join can't
        // be left out, since destroying a thread that is still joinable ends the program.
        if (Server) StopDashboard(*Server);
        if (Thread.joinable()) Thread.join();
    }
    httplib::Client Client() { return httplib::Client("127.0.0.1", DashboardPort(*Server)); }
};

TEST(DashboardServer, ServesThePageAndTheRecordsFiguresReadOnly) {
    const std::string folder = testing::TempDir() + "dashboard-record-" + std::to_string(std::random_device()());
    std::filesystem::create_directories(folder);
    const std::string record = folder + "/KMZ700PRG-record.csv";
    {
        RecordRow row;
        row.Time = LocalTimestamp();
        // Markup stands in the bench and unit names on purpose, to follow such text through the
        // record file and the JSON below.
        row.Host = "Bench <b>";
        row.Guid = "G-1";
        row.Name = "<img src=x onerror=alert(1)>";
        row.SerialSent = "S-1";
        row.Outcome = OutcomeProgrammed;
        row.RunId = "run-1";
        std::ofstream out(record, std::ios::binary);
        // The heading line comes first, as in the tool's own record. The block then closes the
        // file, so both lines are on disk before the server reads it.
        out << CsvLine(RecordColumnNames()) << CsvLine(RecordRowFields(row));
    }
    Served served(record);
    ASSERT_TRUE(served.Server);
    auto client = served.Client();
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<script src=\"chart.js\""), std::string::npos);
    const std::string policy = page->get_header_value("Content-Security-Policy");
    // Only scripts from the server itself may run. The page loads chart.js as a file, so it needs
    // no exception for inline scripts.
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    auto chart = client.Get("/chart.js");
    ASSERT_TRUE(chart);
    EXPECT_GT(chart->body.size(), 100000u) << "Debian's Chart.js, built in";

    auto line = client.Get("/api/line");
    ASSERT_TRUE(line);
    ASSERT_EQ(line->status, 200) << line->body;
    Json::Value document;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(line->body.data(), line->body.data() + line->body.size(), &document, &errors));
    EXPECT_EQ(document["source"].asString(), "record");
    ASSERT_EQ(document["benches"].size(), 1u);
    // The API hands names over exactly as they are recorded, markup included. It is therefore up
    // to the page to show them as text.
    EXPECT_EQ(document["benches"][0]["bench"].asString(), "Bench <b>");
    EXPECT_EQ(document["benches"][0]["last_run"]["name"].asString(), "<img src=x onerror=alert(1)>");
    EXPECT_EQ(document["benches"][0]["units_shift"].asInt(), 1);
    EXPECT_TRUE(document["benches"][0]["version"].isNull()) << "the record keeps no tool version";
    EXPECT_EQ(line->get_header_value("Content-Type"), "application/json");

    auto unit = client.Get("/api/unit?q=S-1");
    ASSERT_TRUE(unit);
    EXPECT_NE(unit->body.find("\"guid\":\"G-1\""), std::string::npos) << unit->body;

    // Nothing changes anything; requests are bounded.
    auto posted = client.Post("/api/line", "x", "text/plain");
    ASSERT_TRUE(posted);
    // A small POST is refused for its method. The last request below, also a POST to this path but
    // with 20000 bytes, gets 413 instead, so the size of the body is judged first.
    EXPECT_EQ(posted->status, 405);
    auto big = client.Get(("/api/unit?q=" + std::string(20000, 'a')).c_str());
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 414);
    auto longQuery = client.Get(("/api/unit?q=" + std::string(300, 'a')).c_str());
    ASSERT_TRUE(longQuery);
    // 300 characters fit within the bound on the address, which the 20000 above broke with a 414,
    // but are too long for a search, which has a lower limit of its own.
    EXPECT_EQ(longQuery->status, 400);
    auto heavy = client.Post("/api/line", std::string(20000, 'x'), "text/plain");
    ASSERT_TRUE(heavy);
    EXPECT_EQ(heavy->status, 413);
    std::filesystem::remove_all(folder);
}

}  // namespace
