/*
 * Checks how a settings file is read into pools, slots and label values, how rack addresses get
 * their slots, and above all that a serial pool never gives one number to two units. Most pool
 * behaviour is written as tables: a case holds pool settings and a list of steps, and one runner
 * plays the steps against a real state file in a new folder, either with no register or with the
 * test register. State passes from one opening of a pool to the next only through that folder and
 * the register's row, so opening again stands for a restart or a crash. The tests after the tables
 * cover what steps can't express: threads, a state file that has grown long, a server that falls
 * silent and benches racing for leases.
 */
#include "TestRegister.h"
#include "AppState.h"
#include "SilentRelay.h"
#include "WaitUntil.h"

#include "settings/RackSection.h"
#include "rack/SerialPool.h"
#include "rack/Slots.h"
#include "record/ProductionRecord.h"
#include "register/Odbc.h"
#include "register/RegisterPools.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

// The file name is fixed and opening it truncates, so each call replaces the text of the call
// before and one folder serves a whole table of cases. The unnamed stream is closed at the end of
// its statement, so the text is on disk before the permissions are set and the path is returned.
// Binary mode keeps the line breaks as the case wrote them.
std::string WriteFile(const std::string& folder, const std::string& text) {
    std::string path = folder + "/KMZ700PRG.ini";
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
}

struct RackSettingsCase {
    const char* Title;
    std::string Text;
    bool Read;
    std::string Problem;  // part of the message when bad
};

TEST(RackSettings, PoolsAndSlotsAreReadAndAFaultIsNamedByItsLine) {
    const std::string pool = "[pool line-a]\npattern = SN-{0000}\nfirst = 1\nlast = 9999\n";
    // The checks after the loop read cases[0] and cases[4] by index, so a new case belongs behind
    // those two, or the indices have to move with them.
    const std::vector<RackSettingsCase> cases = {
        {"pools and slots without a register",
         pool + "lease = 5\nlow-water = 30\n[pool b]\npattern = {00}X\nfirst = 0\nlast = 99\n[slots]\n"
                "10.0.0.11 = 1\n10.0.0.12 = 2\n",
         true, ""},
        {"a register before the pools", "dsn = line\n" + pool, true, ""},
        {"a register after them", pool + "[register]\ndsn = line\n", true, ""},
        {"unknown section", pool + "[rack]\n", false,
         "line 5: unknown section [rack] (known: [register], [pool NAME], [slots], [label], [mes])"},
        {"a label section beside a pool", pool + "[label]\nprinter = 10.0.0.7:9100\nverify-scan = yes\n", true, ""},
        {"a label key unknown", "[label]\npaper = A6\n", false, "line 2: [label]: "},
        {"a register key in the label section", "[label]\ndsn = line\n", false, "line 2: [label]: "},
        {"label twice", "[label]\n[slots]\n[label]\n", false, "line 3: [label] is given twice"},
        {"pool without a name", "[pool ]\n", false, "line 1: a pool section needs a name"},
        {"pool twice", pool + "[pool line-a]\n", false, "line 5: the pool \"line-a\" is given twice"},
        {"no braces", "[pool a]\npattern = SN-0000\n", false, "line 2: \"pattern\" needs one pair of braces"},
        {"braces without zeros", "[pool a]\npattern = SN-{12}\n", false, "line 2: \"pattern\" needs one pair"},
        {"two pairs of braces", "[pool a]\npattern = {0}-{0}\n", false, "line 2: \"pattern\" needs one pair"},
        {"a register key in a pool", pool + "dsn = line\n", false, "line 5: unknown key \"dsn\" in a pool"},
        {"first not a number", "[pool a]\nfirst = one\n", false, "line 2: \"first\" must be a whole number"},
        {"lease of none", pool + "lease = 0\n", false, "line 5: \"lease\" must be a number from 1 to 100000"},
        {"negative low-water", pool + "low-water = -1\n", false, "line 5: \"low-water\" must be a number from 0 up"},
        {"key twice", pool + "last = 5\n", false, "line 5: \"last\" is given twice"},
        {"no last", "[pool a]\npattern = SN-{00}\nfirst = 1\n", false, "line 1: [pool a] has no \"last\""},
        {"first after last", "[pool a]\npattern = SN-{00}\nfirst = 9\nlast = 3\n", false,
         "line 1: [pool a] has its \"first\" after its \"last\""},
        {"last wider than the pattern", "[pool a]\npattern = SN-{00}\nfirst = 1\nlast = 100\n", false,
         "line 1: [pool a] has a \"last\" wider than the pattern's 2 digits"},
        {"slot of a name", "[slots]\nrack-1 = 1\n", false, "line 2: \"rack-1\" is not an IPv4 address"},
        {"slot of no number", "[slots]\n10.0.0.1 = first\n", false, "line 2: the slot of 10.0.0.1 must be a number"},
        {"address twice", "[slots]\n10.0.0.1 = 1\n10.0.0.1 = 2\n", false,
         "line 3: the address 10.0.0.1 is given twice"},
        {"slot twice", "[slots]\n10.0.0.1 = 1\n10.0.0.2 = 1\n", false, "line 3: slot 1 is given to 10.0.0.1 already"},
    };
    std::string folder = MakeTemporaryDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        std::string path = WriteFile(folder, c.Text);
        // Declared inside the loop, so no case can pass on values that an earlier one left behind.
        StationSettings settings;
        std::string problem;
        ASSERT_EQ(ReadStationSettings(path, settings, problem), c.Read ? SettingsResult::Read : SettingsResult::Bad)
            << problem;
        if (!c.Read) {
            // The place and the fault are looked for separately: the message must name the file by
            // its full path, and it must also contain the case's own text.
            EXPECT_NE(problem.find("The settings file " + path + ", "), std::string::npos) << problem;
            EXPECT_NE(problem.find(c.Problem), std::string::npos) << problem;
        }
    }

    // One object goes through the successful reads below, so a value left over from the read
    // before would show up in the next one's checks.
    StationSettings settings;
    std::string problem;
    ASSERT_EQ(ReadStationSettings(WriteFile(folder, cases[0].Text), settings, problem), SettingsResult::Read);
    EXPECT_FALSE(settings.Register.On) << "only rack sections: no register";
    ASSERT_EQ(settings.Rack.Pools.size(), 2u);
    const PoolSettings* a = FindPool(settings.Rack, "line-a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Pattern, "SN-{0000}");
    EXPECT_EQ(a->First, 1u);
    EXPECT_EQ(a->Last, 9999u);
    EXPECT_EQ(a->LeaseSize, 5);
    EXPECT_EQ(a->LowWater, 30);
    EXPECT_EQ(FindPool(settings.Rack, "b")->LeaseSize, 20) << "the default lease";
    EXPECT_EQ(settings.Rack.Slots, (SlotMap{{"10.0.0.11", 1}, {"10.0.0.12", 2}}));
    ASSERT_EQ(ReadStationSettings(WriteFile(folder, cases[4].Text), settings, problem), SettingsResult::Read);
    EXPECT_FALSE(settings.Register.On) << "a label section names no register";
    EXPECT_EQ(settings.Label.Destination, Label::Output::RawTcp);
    EXPECT_EQ(settings.Label.PrinterHost, "10.0.0.7");
    EXPECT_EQ(settings.Label.PrinterPort, 9100);
    EXPECT_TRUE(settings.Label.VerifyScan);
    // The read before this one set the label output to RawTcp. This text has no [label] section,
    // so Off is found only if reading puts back the defaults, and a single pool only if the
    // earlier pool was dropped and not added to.
    ASSERT_EQ(ReadStationSettings(WriteFile(folder, "dsn = line\n" + pool), settings, problem), SettingsResult::Read);
    EXPECT_EQ(settings.Label.Destination, Label::Output::Off) << "no [label]: off";
    EXPECT_TRUE(settings.Register.On);
    EXPECT_EQ(settings.Register.ConnectionString, "DSN=line;");
    EXPECT_EQ(settings.Rack.Pools.size(), 1u);
    ASSERT_EQ(ReadStationSettings(WriteFile(folder, ""), settings, problem), SettingsResult::Bad)
        << "a file with nothing in it still names no register";
    // The zeros in the braces give the width: six of them turn 42 into 000042, and the text on
    // both sides of the braces is kept.
    EXPECT_EQ(FormatSerial("SN-{000000}-B", 42), "SN-000042-B");
    std::filesystem::remove_all(folder);
}

// Expected runs parallel to Addresses and is read with the same index, so both lists need the same
// length.
struct SlotCase {
    const char* Title;
    SlotMap Slots;
    std::vector<std::string> Addresses;
    std::vector<int> Expected;  // each address's slot
};

TEST(Slots, FromTheSettingsElseByTheOrderOfTheAddresses) {
    const std::vector<SlotCase> cases = {
        {"by address, numerically, whatever the order found",
         {},
         {"10.0.0.10", "10.0.0.9", "10.0.1.1", "10.0.0.100"},
         {2, 1, 4, 3}},
        {"as the settings say", {{"10.0.0.9", 7}, {"10.0.0.10", 3}}, {"10.0.0.10", "10.0.0.9"}, {3, 7}},
        {"an address the settings don't name comes after their highest slot",
         {{"10.0.0.5", 4}},
         {"10.0.0.20", "10.0.0.5", "10.0.0.3"},
         {6, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        for (std::size_t i = 0; i < c.Addresses.size(); ++i)
            EXPECT_EQ(SlotOf(c.Slots, c.Addresses, c.Addresses[i]), c.Expected[i]) << c.Addresses[i];
    }
    EXPECT_EQ(SlotOf({}, {"10.0.0.1"}, "10.0.0.2"), 0) << "not one of the rack's";
    // The same rack found in another order must give the same slot, here 2 both times.
    EXPECT_EQ(SlotOf({}, {"10.0.0.2", "10.0.0.1"}, "10.0.0.2"), SlotOf({}, {"10.0.0.1", "10.0.0.2"}, "10.0.0.2"));
}

// One step of a pool's life.
enum class Do {
    Take,      // Text: the serial handed out, or "!" and part of the problem
    Used,      // Text: a serial whose line went out
    Unused,    // Text: a serial never sent
    Left,      // Number: PoolSerialsLeft
    Warn,      // Text: PoolLowWarning
    Restart,   // the pool opened again from its file, as after a restart or a crash: nothing settled is kept
    Torn,      // a crash cut the state file's last line: Text is written without its line break
    Offline,   // opened again, the register out of reach
    Online,    // opened again, the register back
    Register,  // Number: the register's next number of the pool
    Why,       // Number: the PoolFault of the last open or take
    Block,     // the state file can't be written any more (a folder takes its name)
};

// What decides which of the other two members counts. Number has a default, so steps that carry
// only text can leave it out.
struct Step {
    Do What;
    std::string Text;
    std::uint64_t Number = 0;
};

struct PoolCase {
    const char* Title;
    PoolSettings Settings;
    std::vector<Step> Steps;
};

// The pattern has three digits, so a test with numbers above 999 has to set its own. The name P is
// the one the expected texts are written with; a run that needs another name replaces it in both
// places.
PoolSettings Pool(std::uint64_t first, std::uint64_t last, int lease = 20, int lowWater = 0) {
    PoolSettings settings;
    settings.Name = "P";
    settings.Pattern = "SN-{000}";
    settings.First = first;
    settings.Last = last;
    settings.LeaseSize = lease;
    settings.LowWater = lowWater;
    return settings;
}

Step Take(const std::string& serial) { return {Do::Take, serial}; }
Step Used(const std::string& serial) { return {Do::Used, serial}; }
Step Unused(const std::string& serial) { return {Do::Unused, serial}; }
Step Left(std::uint64_t number) { return {Do::Left, "", number}; }
Step Warn(const std::string& text) { return {Do::Warn, text}; }
Step Restart() { return {Do::Restart, ""}; }
Step Torn(const std::string& text) { return {Do::Torn, text}; }
Step Offline() { return {Do::Offline, ""}; }
Step Online() { return {Do::Online, ""}; }
Step Register(std::uint64_t next) { return {Do::Register, "", next}; }
// The fault travels in Number as its integer value, and the runner converts the pool's fault the
// same way before it compares them.
Step Why(PoolFault fault) { return {Do::Why, "", static_cast<std::uint64_t>(fault)}; }
Step Block() { return {Do::Block, ""}; }

// The five seconds suit tests whose server answers promptly; tests that are about waiting or heavy
// load set their own time-out on the result. The connection text may already carry additions such
// as another port.
RegisterSettings RegisterAt(const std::string& connection) {
    RegisterSettings settings;
    settings.On = true;
    settings.ConnectionString = connection;
    settings.ReserveTimeoutSeconds = 5;
    return settings;
}

// The cases' texts name their pool P.
std::string Named(std::string text, const std::string& name) {
    // Searching for "pool P " with its trailing space finds the name and not some other P. In
    // "Serial pool P is used up" the match starts at 7, so the name sits at 7 + 5 = 12 and that
    // one character is replaced. A text without the match, such as "could not be written", comes
    // back unchanged.
    auto at = text.find("pool P ");
    return at == std::string::npos ? text : text.replace(at + 5, 1, name);
}

// Plays one case from a first opening to the removal of its folder. The pool's name is a parameter
// because rows in the register outlive a run, while the folder is new each time.
void RunPoolCase(const PoolCase& c, bool inRegister, const std::string& name) {
    SCOPED_TRACE(c.Title);
    const std::string folder = MakeTemporaryDirectory();
    PoolSettings settings = c.Settings;
    settings.Name = name;
    RegisterSettings online = RegisterAt(TestRegister());
    RegisterSettings offline = RegisterAt(TestRegister() + ";Port=1");
    // The lambda below sees this pointer by reference, so Offline and Online only have to move it
    // and open again. A later Restart then keeps whichever reach was chosen last. Null means the
    // pool works without a register.
    const RegisterSettings* reach = inRegister ? &online : nullptr;
    auto pool = std::make_unique<SerialPoolRecord>();
    std::string problem;
    auto open = [&] {
        pool = std::make_unique<SerialPoolRecord>();
        ASSERT_TRUE(OpenSerialPool(*pool, settings, reach, folder, problem)) << problem;
    };
    open();
    for (std::size_t i = 0; i < c.Steps.size(); ++i) {
        const Step& step = c.Steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        switch (step.What) {
        case Do::Take: {
            std::string serial;
            // Cleared so that the text checked after a failed take comes from that take and not
            // from an earlier step.
            problem.clear();
            bool taken = TakePoolSerial(*pool, serial, problem);
            // The leading mark only tells the runner to expect a failure; it is cut off before the
            // rest is looked for in the problem text.
            if (step.Text[0] == '!') {
                EXPECT_FALSE(taken) << serial;
                EXPECT_NE(problem.find(Named(step.Text.substr(1), name)), std::string::npos) << problem;
            } else {
                EXPECT_TRUE(taken) << problem;
                EXPECT_EQ(serial, step.Text);
            }
            break;
        }
        case Do::Used:
        // Settling reports nothing here, so its effect is seen only in the Left, Warn and Take
        // steps that follow.
        case Do::Unused: SettlePoolSerial(*pool, step.Text, step.What == Do::Used); break;
        case Do::Left: EXPECT_EQ(PoolSerialsLeft(*pool), step.Number); break;
        case Do::Warn: EXPECT_EQ(PoolLowWarning(*pool), Named(step.Text, name)); break;
        case Do::Torn:
            // The stream is closed at the end of this statement, so the half line is in the file
            // before the fall through into the opening that has to cope with it.
            std::ofstream(folder + "/" + PoolStateName, std::ios::app | std::ios::binary) << step.Text;
            [[fallthrough]];
        case Do::Restart: open(); break;
        case Do::Offline:
        case Do::Online:
            reach = step.What == Do::Online ? &online : &offline;
            open();
            break;
        case Do::Why: EXPECT_EQ(static_cast<std::uint64_t>(pool->Fault), step.Number); break;
        // A folder under the file's name makes opening it for writing fail for every user. Taking
        // away write permission would not stop a test that runs as root.
        case Do::Block: {
            const std::string file = folder + "/" + PoolStateName;
            std::filesystem::remove(file);
            std::filesystem::create_directory(file);
            break;
        }
        // Reads the row over a connection of its own to the test register, so the value is what
        // the server holds and not what the pool believes. After a lease of three numbers from 1
        // it is 4.
        case Do::Register: {
            Odbc::Connection connection;
            ASSERT_TRUE(Odbc::Connect(connection, TestRegister(), 5).Ok);
            RegisterPool row;
            bool found = false;
            ASSERT_TRUE(ReadRegisterPool(connection, name, row, found).Ok);
            ASSERT_TRUE(found);
            EXPECT_EQ(row.Next, step.Number);
            Odbc::Disconnect(connection);
            break;
        }
        }
    }
    // The record goes first, so it can't still be using the folder when the folder is removed.
    pool.reset();
    std::filesystem::remove_all(folder);
}

// The next number must be in the file by the time a take returns. A pool opened again with nothing
// settled goes on after the last number taken, and a take that can't write the file gives out no
// number at all.
TEST(SerialPool, WithoutARegisterItsNextNumberIsKeptBesideTheRecord) {
    // In the first case two of five numbers are out and one comes back: 3, 4 and 5 are untouched
    // and SN-001 is returned, so four are left and SN-001 goes out next. The low-water line is
    // crossed only below its value: with a line of 3, three left is silent and two left warns.
    // Returned numbers live in memory only, so after a restart SN-002 is skipped and six remain, 4
    // to 9.
    const std::vector<PoolCase> cases = {
        {"use and return: a number never sent is the next one handed out",
         Pool(1, 5),
         {Take("SN-001"), Take("SN-002"), Unused("SN-001"), Left(4), Take("SN-001"), Used("SN-002"), Left(3),
          Take("SN-003")}},
        {"exhaustion, then a number comes back",
         Pool(8, 9),
         {Take("SN-008"), Take("SN-009"), Take("!Serial pool P is used up: its last number SN-009 went out"), Left(0),
          Unused("SN-009"), Left(1), Take("SN-009")}},
        {"the low-water line",
         Pool(1, 4, 20, 3),
         {Warn(""), Take("SN-001"), Warn(""), Take("SN-002"), Warn("Serial pool P is running low: 2 left"),
          Unused("SN-002"), Warn("")}},
        {"a restart goes on from the kept number; what was returned is a gap",
         Pool(1, 9),
         {Take("SN-001"), Used("SN-001"), Take("SN-002"), Unused("SN-002"), Restart(), Take("SN-003"), Left(6)}},
        {"a crash between take and settle never hands a sent number out again",
         Pool(1, 9),
         {Take("SN-001"), Take("SN-002"), Restart(), Take("SN-003"), Used("SN-001") /* nothing: not this run's */,
          Take("SN-004")}},
        {"a line cut off by a crash counts for nothing",
         Pool(1, 9),
         {Take("SN-001"), Torn("next,P,7"), Take("SN-002"), Restart(), Take("SN-003")}},
        {"each failed take says why",
         Pool(1, 3),
         {Take("SN-001"), Why(PoolFault::None), Block(), Take("!The serial pools' file"), Why(PoolFault::File),
          Take("!could not be written"), Why(PoolFault::File)}},
        {"used up says why",
         Pool(1, 1),
         {Take("SN-001"), Take("!is used up"), Why(PoolFault::UsedUp)}},
    };
    // All cases can share the name P because each gets its own folder and no register is involved.
    for (const auto& c : cases) RunPoolCase(c, false, "P");
}

// One pool's line cut off by a crash stays cut when another pool appends after it: the pool
// goes on from its last whole line, never from the cut one's number.
TEST(SerialPool, ALineCutOffStaysCutWhenAnotherPoolAppends) {
    const std::string folder = MakeTemporaryDirectory();
    // The cut line still reads as a number, 12, which is lower than the whole line's 124.
    // Believing it would hand out 112 numbers a second time. The other pool's append must
    // therefore neither complete this line nor join its own text to it.
    std::ofstream(folder + "/" + PoolStateName, std::ios::binary) << "next,B,124\r\nnext,B,12";
    PoolSettings a = Pool(1, 999), b = Pool(1, 999);
    a.Name = "A";
    b.Name = "B";
    std::string problem, serial;
    {
        // The block ends the first pool's record before the second pool opens the same folder.
        SerialPoolRecord pool;
        ASSERT_TRUE(OpenSerialPool(pool, a, nullptr, folder, problem)) << problem;
        ASSERT_TRUE(TakePoolSerial(pool, serial, problem)) << problem;
        // The file has no line for this pool, so it starts at its first number, whatever the other
        // pool's lines say.
        EXPECT_EQ(serial, "SN-001");
    }
    SerialPoolRecord pool;
    ASSERT_TRUE(OpenSerialPool(pool, b, nullptr, folder, problem)) << problem;
    ASSERT_TRUE(TakePoolSerial(pool, serial, problem)) << problem;
    EXPECT_EQ(serial, "SN-124");
    std::filesystem::remove_all(folder);
}

// A rack's units take from one pool at once, each from its own thread, and some are never
// sent: every number goes to one unit, and the low-water line is read meanwhile.
TEST(SerialPoolThreads, UnitsTakingFromOnePoolAtOnceNeverShareANumber) {
    constexpr int Units = 8;
    constexpr std::uint64_t Last = 300;
    const std::string folder = MakeTemporaryDirectory();
    SerialPoolRecord pool;
    std::string problem;
    ASSERT_TRUE(OpenSerialPool(pool, Pool(1, Last, 20, 50), nullptr, folder, problem)) << problem;
    // Sized before the threads start, so each thread writes to its own element and none of these
    // vectors grows while others use it. The main thread reads them only after the joins.
    std::vector<std::vector<std::string>> used(Units);
    std::vector<std::string> problems(Units);
    std::vector<std::thread> units;
    for (int i = 0; i < Units; ++i)
        units.emplace_back([&, i] {
            // The loop has no limit of its own; a failed take ends it. The check after the joins
            // makes sure that the failure was an empty pool and nothing else.
            for (int n = 0;; ++n) {
                std::string serial;
                if (!TakePoolSerial(pool, serial, problems[i])) return;
                PoolLowWarning(pool);
                // With n counted from 0, the units at n = 2, 5, 8 and so on give their number
                // back. A thread that returns one always takes again and sends what it gets next,
                // so no returned number is stranded and all 300 are sent in the end.
                SettlePoolSerial(pool, serial, n % 3 != 2);
                if (n % 3 != 2) used[i].push_back(serial);
            }
        });
    for (auto& unit : units) unit.join();
    std::set<std::string> all;
    std::size_t count = 0;
    for (int i = 0; i < Units; ++i) {
        EXPECT_NE(problems[i].find("is used up"), std::string::npos) << problems[i];
        all.insert(used[i].begin(), used[i].end());
        count += used[i].size();
    }
    // The set drops duplicates and the count doesn't, so the two agree only if no serial was sent
    // twice. Together with the size check below, that means each of the 300 went out exactly once.
    EXPECT_EQ(count, all.size()) << "a number went to two units";
    EXPECT_EQ(all.size(), Last);
    EXPECT_EQ(PoolSerialsLeft(pool), 0u);
    EXPECT_EQ(PoolLowWarning(pool), "Serial pool P is running low: 0 left");
    std::filesystem::remove_all(folder);
}

// The state file grows a line per number; past its limit it is written again with each pool's
// last line, and a copy left half-made by a crash in that is replaced.
TEST(SerialPool, AGrownStateFileIsWrittenAgainShort) {
    const std::string folder = MakeTemporaryDirectory();
    const std::string file = folder + "/" + PoolStateName;
    {
        std::ofstream out(file, std::ios::binary);
        // This makes 10000 lines for two pools, of which only the last line of each still matters:
        // 5000 for both.
        for (int n = 1; n <= 5000; ++n) out << "next,other," << n << "\r\nnext,P," << n << "\r\n";
        // The leftover copy says 1 for this pool. If it were taken for the state file, numbers
        // long handed out would start again.
        std::ofstream(file + ".new", std::ios::binary) << "next,P,1";
    }
    PoolSettings settings = Pool(1, 9999);
    // The helper's pattern has three digits, and a last number of 9999 needs four.
    settings.Pattern = "SN-{0000}";
    SerialPoolRecord pool;
    std::string problem, serial;
    ASSERT_TRUE(OpenSerialPool(pool, settings, nullptr, folder, problem)) << problem;
    ASSERT_TRUE(TakePoolSerial(pool, serial, problem)) << problem;
    EXPECT_EQ(serial, "SN-5000");
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The take of 5000 moved this pool on to 5001. The other pool was not opened here, yet its
    // last line must survive the rewriting, or it would later start over.
    EXPECT_EQ(text, "next,other,5000\r\nnext,P,5001\r\n");
    EXPECT_FALSE(std::filesystem::exists(file + ".new"));
    // A second record shows that the short file can be read like the long one and that counting
    // goes on without a gap.
    SerialPoolRecord again;
    ASSERT_TRUE(OpenSerialPool(again, settings, nullptr, folder, problem)) << problem;
    ASSERT_TRUE(TakePoolSerial(again, serial, problem)) << problem;
    EXPECT_EQ(serial, "SN-5001");
    std::filesystem::remove_all(folder);
}

// The register's row holds the first number not yet leased to any bench. A take moves it only when
// the bench's own lease and returned numbers are used up, and then by a whole block.
TEST(SerialPoolInRegister, EachBenchLeasesABlockAndDrawsFromIt) {
    NEEDS_REGISTER();
    // In the first case the first take leases 1 to 3 and the row moves to 4, so 99 are left: two
    // in the lease and 97 in the register. SN-004 needs a second block, the row moves to 7, and 2
    // + 94 make 96. A block stops at the pool's last number: with 1 to 4 and leases of three, the
    // second block is just 4 and the row ends at 5. In the low-water case 9 is two leased numbers
    // plus 6 to 12 in the register.
    const std::vector<PoolCase> cases = {
        {"lease, use, return",
         Pool(1, 100, 3),
         {Take("SN-001"), Register(4), Left(99), Unused("SN-001"), Take("SN-001"), Take("SN-002"), Take("SN-003"),
          Register(4), Take("SN-004"), Register(7), Left(96)}},
        {"the pool is made from the settings, then the register's row counts",
         Pool(500, 600, 10),
         {Take("SN-500"), Register(510), Left(100)}},
        {"a bench cut off from the server draws from its lease",
         Pool(1, 100, 3),
         {Take("SN-001"), Offline(), Take("SN-002"), Take("SN-003"), Take("!The register could not lease a block of"),
          Why(PoolFault::Register), Left(0) /* only the lease counts while the register is not known */, Online(), Take("SN-004"),
          Register(7)}},
        {"a restart goes on with its lease",
         Pool(1, 100, 5),
         {Take("SN-001"), Used("SN-001"), Restart(), Take("SN-002"), Register(6), Left(98)}},
        {"a crash between take and settle never hands a sent number out again",
         Pool(1, 100, 5),
         {Take("SN-001"), Restart(), Take("SN-002"), Register(6)}},
        {"exhaustion: the last lease is short, then nothing",
         Pool(1, 4, 3),
         {Take("SN-001"), Take("SN-002"), Take("SN-003"), Take("SN-004"), Register(5), Left(0),
          Take("!Serial pool"), Take("!is used up: no number is left in the register"), Why(PoolFault::UsedUp)}},
        {"the low-water line counts the register's part",
         Pool(1, 12, 5, 10),
         {Take("SN-001"), Warn(""), Take("SN-002"), Take("SN-003"), Warn("Serial pool P is running low: 9 left")}},
    };
    // Rows stay in the register after a run, and an existing row counts more than the settings. A
    // name used before would go on from old numbers, so the names differ by run, and by case
    // through the index.
    const std::string unique = NewRunId().substr(0, 12);
    int index = 0;
    for (const auto& c : cases) RunPoolCase(c, true, "pool-" + std::to_string(++index) + "-" + unique);
}

// A pool used on this bench alone, then with the register switched on: the register's row, made
// now, starts after the numbers the bench handed out, so none is handed out twice.
TEST(SerialPoolInRegister, ARegisterSwitchedOnGoesOnAfterTheLocalNumbers) {
    NEEDS_REGISTER();
    const std::string folder = MakeTemporaryDirectory();
    PoolSettings settings = Pool(1, 100, 5);
    settings.Name = "local-first-" + NewRunId().substr(0, 12);
    RegisterSettings online = RegisterAt(TestRegister());
    std::string problem, serial;
    {
        SerialPoolRecord local;
        ASSERT_TRUE(OpenSerialPool(local, settings, nullptr, folder, problem)) << problem;
        for (const char* expected : {"SN-001", "SN-002", "SN-003"}) {
            ASSERT_TRUE(TakePoolSerial(local, serial, problem)) << problem;
            EXPECT_EQ(serial, expected);
            SettlePoolSerial(local, serial, true);
        }
    }
    SerialPoolRecord lined;
    ASSERT_TRUE(OpenSerialPool(lined, settings, &online, folder, problem)) << problem;
    ASSERT_TRUE(TakePoolSerial(lined, serial, problem)) << problem;
    EXPECT_EQ(serial, "SN-004");
    Odbc::Connection connection;
    ASSERT_TRUE(Odbc::Connect(connection, TestRegister(), 5).Ok);
    RegisterPool row;
    bool found = false;
    ASSERT_TRUE(ReadRegisterPool(connection, settings.Name, row, found).Ok);
    EXPECT_TRUE(found);
    // The local file stood at 4, so the new row starts there and not at the settings' 1. The first
    // lease covers 4 to 8, which leaves 9 as the next number.
    EXPECT_EQ(row.Next, 9u) << "a lease of 5 after the local numbers";
    Odbc::Disconnect(connection);
    std::filesystem::remove_all(folder);
}

#ifndef _WIN32
// A register whose server takes the bytes and never answers: a take that needs a lease gives
// none within the time-out, the next take is not held up again by the same silence, and a
// stop (the window closing) ends a take's wait at once.
TEST(SerialPoolInRegister, ALeaseFromASilentServerIsBoundedAndAStopEndsItsWait) {
    NEEDS_REGISTER();
    const char* port = std::getenv("CORVEL_TEST_REGISTER_PORT");
    ASSERT_NE(port, nullptr);
    using Clock = std::chrono::steady_clock;
    const std::string folder = MakeTemporaryDirectory();
    {
        // Declared before the pools, so it is destroyed after them.
        SilentRelay relay(std::atoi(port));
        RegisterSettings quick = RegisterAt(TestRegister() + ";Port=" + std::to_string(relay.Port()));
        quick.ReserveTimeoutSeconds = 2;
        RegisterSettings patient = quick;
        patient.ReserveTimeoutSeconds = 60;
        // With a lease of one number nothing is in stock after a take, so each further take has to
        // ask the server.
        PoolSettings settings = Pool(1, 100, 1);
        settings.Name = "silent-" + NewRunId().substr(0, 12);
        std::string problem, serial;
        SerialPoolRecord pool, waiting;
        // Both pools are opened while the relay still passes answers on, so the failures below
        // belong to the lease and not to the opening.
        ASSERT_TRUE(OpenSerialPool(pool, settings, &quick, folder, problem)) << problem;
        ASSERT_TRUE(OpenSerialPool(waiting, settings, &patient, folder, problem)) << problem;
        ASSERT_TRUE(TakePoolSerial(pool, serial, problem)) << problem;
        EXPECT_EQ(serial, "SN-001") << "a lease of one number";

        relay.Silence();
        auto started = Clock::now();
        EXPECT_FALSE(TakePoolSerial(pool, serial, problem));
        // Bounded by the 2 s time-out; the rest is room for a loaded machine.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(12));
        EXPECT_EQ(pool.Fault, PoolFault::Register);
        EXPECT_NE(problem.find("no answer within 2 s"), std::string::npos) << problem;
        started = Clock::now();
        EXPECT_FALSE(TakePoolSerial(pool, serial, problem));
        // One of 100 numbers was leased, which leaves 99. The silence doesn't wipe out what the
        // server last said, unlike a pool opened again with the register out of reach, which
        // counts only its lease.
        EXPECT_EQ(PoolSerialsLeft(pool), 99u) << "the register's last answer counts";
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << "the same silence is not waited for twice";

        // The other pool waits up to 60 s for its lease; a stop ends the wait.
        bool taken = true;
        // The thread has its own strings and shares only the flag, which is read after the join.
        std::thread take([&] {
            std::string other, why;
            taken = TakePoolSerial(waiting, other, why);
        });
        // The stop must meet a take that is already waiting; given earlier, it would prove nothing
        // about ending a wait. If the lock can be had, the take hasn't begun, so the lock is given
        // back and tried again a millisecond later.
        WaitUntil([&] {
            if (!waiting.Shared->Mutex.try_lock()) return true;  // the take holds it while it asks
            waiting.Shared->Mutex.unlock();
            return false;
        }, std::chrono::seconds(10), std::chrono::milliseconds(1));
        started = Clock::now();
        // The take still holds the pool's mutex here, so the stop has to get through without
        // waiting for it. Five seconds against a time-out of 60 show that the stop ended the wait.
        StopSerialPool(waiting);
        take.join();
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
        EXPECT_FALSE(taken);
        EXPECT_EQ(waiting.Fault, PoolFault::Register);
    }
    // The relay is gone, and with it the questions' connections.
    EXPECT_TRUE(SerialPoolExchangesEnded(std::chrono::seconds(60)));
    std::filesystem::remove_all(folder);
}
#endif

// Eight benches, each its own process's connection and state, drain one pool at once: every
// number goes to exactly one of them.
TEST(SerialPoolInRegister, EightBenchesLeasingAtOnceNeverShareANumber) {
    NEEDS_REGISTER();
    constexpr int Benches = 8;
    constexpr std::uint64_t Last = 400;
    // 400 is 57 blocks of seven and one number over, so the last lease is a short one and the race
    // also runs over the pool's end.
    PoolSettings settings = Pool(1, Last, 7);
    settings.Name = "race-" + NewRunId().substr(0, 12);
    RegisterSettings online = RegisterAt(TestRegister());
    // What is tried here is that no number goes twice, not the bound: a loaded machine may keep
    // the server from eight first leases longer than a bench's usual few seconds.
    online.ReserveTimeoutSeconds = 30;
    std::vector<std::vector<std::string>> taken(Benches);
    std::vector<std::string> problems(Benches);
    std::vector<std::string> folders;
    for (int i = 0; i < Benches; ++i) folders.push_back(MakeTemporaryDirectory());
    std::atomic<int> ready{0};
    std::vector<std::thread> benches;
    for (int i = 0; i < Benches; ++i)
        benches.emplace_back([&, i] {
            SerialPoolRecord pool;
            bool opened = OpenSerialPool(pool, settings, &online, folders[i], problems[i]);
            // Counted even when the opening failed, since the others wait for all eight and would
            // otherwise stand still for the full 30 seconds.
            ++ready;  // all connected before any leases, so the leases meet in the register
            WaitUntil([&] { return ready == Benches; }, std::chrono::seconds(30), std::chrono::milliseconds(1));
            if (!opened) return;
            // A bench leaves only when its take fails, so it has used its own lease and the
            // numbers it returned before the register tells it that the pool is empty. No number
            // stays behind in a lease.
            for (int n = 0;; ++n) {
                std::string serial;
                if (!TakePoolSerial(pool, serial, problems[i])) return;
                // Every fifth unit is never sent: the bench hands its number out again.
                SettlePoolSerial(pool, serial, n % 5 != 4);
                if (n % 5 != 4) taken[i].push_back(serial);
            }
        });
    for (auto& bench : benches) bench.join();
    std::set<std::string> all;
    std::size_t count = 0;
    for (int i = 0; i < Benches; ++i) {
        EXPECT_NE(problems[i].find("is used up"), std::string::npos) << "bench " << i << ": " << problems[i];
        all.insert(taken[i].begin(), taken[i].end());
        count += taken[i].size();
        std::filesystem::remove_all(folders[i]);
    }
    EXPECT_EQ(count, all.size()) << "a number went to two units";
    std::set<std::string> expected;
    // Comparing with the full list, and not just its size, makes a failure show which serials are
    // missing or foreign.
    for (std::uint64_t n = 1; n <= Last; ++n) expected.insert(FormatSerial(settings.Pattern, n));
    EXPECT_EQ(all, expected) << "every number of the pool is accounted for";
}

}  // namespace
