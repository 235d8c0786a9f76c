#include "cli/Jobs.h"

#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"

#include "devicelink/Connection.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "messagelog/LogWindow.h"
#include "programming/Programming.h"
#include "record/ProductionRecord.h"
#include "register/Register.h"
#include "settings/Settings.h"
#include "shell/App.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Only this account may read it: a settings file holding a password must be so.
std::string WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
}

struct TlsSettingsCase {
    const char* Title;
    std::string Text;       // after "dsn = line\n"; CA stands for a CA file that exists
    SettingsResult Result;
    std::string Connection;  // when read; CA as in Text
    RegisterTls Tls;         // when read
    std::string Problem;     // part of the message when bad; when read, part of WeakTlsNotice (none when empty)
};

// The TLS lines become psqlODBC's SSLmode and libpq's sslrootcert; a mode the driver can't
// check without a CA, or a CA that isn't there, is a bad settings file. A CA alone makes the
// server prove itself; a weaker mode written beside it is kept, and said.
TEST(RegisterTlsSettings, BecomeTheDriversOptionsOrNameWhatIsWrong) {
    const std::vector<TlsSettingsCase> cases = {
        {"no tls line: the driver's own", "", SettingsResult::Read, "DSN=line;", RegisterTls::Prefer, ""},
        {"off", "tls = off\n", SettingsResult::Read, "DSN=line;SSLmode=disable;", RegisterTls::Off, ""},
        {"prefer", "tls = prefer\n", SettingsResult::Read, "DSN=line;SSLmode=prefer;", RegisterTls::Prefer, ""},
        {"require", "tls = require\n", SettingsResult::Read, "DSN=line;SSLmode=require;", RegisterTls::Require, ""},
        {"a CA and no tls line: verify-full", "ca-file = CA\n", SettingsResult::Read,
         "DSN=line;SSLmode=verify-full;pqopt={sslrootcert='CA'};", RegisterTls::VerifyFull, ""},
        {"require with a CA: kept, and said", "tls = require\nca-file = CA\n", SettingsResult::Read,
         "DSN=line;SSLmode=require;pqopt={sslrootcert='CA'};", RegisterTls::Require,
         "names a \"ca-file\" but says \"tls = require\": the server's certificate must come from the CA, but "
         "need not name the host"},
        {"prefer with a CA: kept, and said", "ca-file = CA\ntls = prefer\n", SettingsResult::Read,
         "DSN=line;SSLmode=prefer;pqopt={sslrootcert='CA'};", RegisterTls::Prefer,
         "names a \"ca-file\" but says \"tls = prefer\": a server, or anyone between, that declines TLS gets an unencrypted link"},
        {"off with a CA: kept, and said", "tls = off\nca-file = CA\n", SettingsResult::Read,
         "DSN=line;SSLmode=disable;pqopt={sslrootcert='CA'};", RegisterTls::Off,
         "names a \"ca-file\" but says \"tls = off\": the link is not encrypted and the CA is not used"},
        {"verify-full, CA first", "ca-file = CA\ntls = verify-full\n", SettingsResult::Read,
         "DSN=line;SSLmode=verify-full;pqopt={sslrootcert='CA'};", RegisterTls::VerifyFull, ""},
        {"verify-full without a CA", "tls = verify-full\n", SettingsResult::Bad, "", RegisterTls::Prefer,
         ": \"tls = verify-full\" needs \"ca-file\""},
        {"a CA that is not there", "tls = require\nca-file = CA.missing\n", SettingsResult::Bad, "",
         RegisterTls::Prefer, "CA.missing does not exist"},
        {"unknown mode", "tls = yes\n", SettingsResult::Bad, "", RegisterTls::Prefer,
         "line 2: \"tls\" must be off, prefer, require or verify-full"},
        {"mode in capitals", "tls = OFF\n", SettingsResult::Bad, "", RegisterTls::Prefer,
         "line 2: \"tls\" must be off, prefer, require or verify-full"},
        {"empty CA", "ca-file =\n", SettingsResult::Bad, "", RegisterTls::Prefer, "line 2: \"ca-file\" has no value"},
    };
    std::string folder = MakeTemporaryDirectory();
    // A name with a space and a quote, which libpq's option text must keep.
    const std::string ca = WriteFile(folder + "/line's ca.crt", "-----BEGIN CERTIFICATE-----\n");
    // In libpq's option text a backslash (Windows' folders) and a quote are escaped.
    std::string caInOption;
    for (char c : ca) caInOption += c == '\\' || c == '\'' ? std::string("\\") + c : std::string(1, c);
    auto replaced = [](std::string text, const std::string& with) {
        for (auto at = text.find("CA"); at != std::string::npos; at = text.find("CA", at + with.size()))
            text.replace(at, 2, with);
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        std::string path = WriteFile(folder + "/KMZ700PRG.ini", "dsn = line\n" + replaced(c.Text, ca));
        StationSettings settings;
        std::string problem;
        ASSERT_EQ(ReadStationSettings(path, settings, problem), c.Result) << problem;
        if (c.Result == SettingsResult::Read) {
            EXPECT_EQ(settings.Register.ConnectionString, replaced(c.Connection, caInOption));
            EXPECT_EQ(settings.Register.Tls, c.Tls);
            const std::string notice = WeakTlsNotice(settings.Register);
            if (c.Problem.empty())
                EXPECT_EQ(notice, "");
            else
                EXPECT_EQ(notice.rfind("The settings file " + path + " " + c.Problem, 0), 0u) << notice;
        } else {
            EXPECT_NE(problem.find("The settings file " + path), std::string::npos) << problem;
            EXPECT_NE(problem.find(replaced(c.Problem, ca)), std::string::npos) << problem;
        }
    }
    std::filesystem::remove_all(folder);
}

#ifndef _WIN32

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A TLS scratch server of the test's own (scripts/pg-scratch --tls-only): its certificate comes
// from ca.crt and names "localhost" only, and it lets in only encrypted links. Started once for
// the suite, on a port of its own, and removed after it.
struct TlsServer {
    std::string Dir, Port, Ca, OtherCa, Login, Problem;
    TlsServer() {
        Dir = "/tmp/corvel-tls-" + NewRunId().substr(0, 12);
        std::string command = std::string(CORVEL_SCRIPTS_DIR) + "/pg-scratch start " + Dir +
                              " 127.0.0.1 --tls-only >" + Dir + ".log 2>&1";
        if (std::system(command.c_str()) != 0) {
            Problem = "pg-scratch could not start a TLS server: " + ReadFile(Dir + ".log");
            return;
        }
        std::map<std::string, std::string> env;
        std::istringstream lines(ReadFile(Dir + "/env"));
        for (std::string line; std::getline(lines, line);) {
            auto equals = line.find('=');
            if (line.rfind("export ", 0) != 0 || equals == std::string::npos) continue;
            std::string value = line.substr(equals + 1);
            if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
            env[line.substr(7, equals - 7)] = value;
        }
        Port = env["CORVEL_TEST_REGISTER_PORT"];
        Ca = env["CORVEL_TEST_REGISTER_CA"];
        OtherCa = env["CORVEL_TEST_REGISTER_OTHER_CA"];
        const std::string& connection = env["CORVEL_TEST_REGISTER"];
        auto uid = connection.find("UID=");
        Login = uid == std::string::npos ? "" : connection.substr(uid);
        if (Port.empty() || Ca.empty() || OtherCa.empty() || Login.empty()) Problem = "DIR/env lacks an entry";
    }
    ~TlsServer() {
        std::system((std::string(CORVEL_SCRIPTS_DIR) + "/pg-scratch stop " + Dir).c_str());
        std::filesystem::remove(Dir + ".log");
    }
    // A settings file's connection to this server by `host`.
    std::string Settings(const std::string& host, const std::string& tlsLines) const {
        return "connection = Driver={PostgreSQL Unicode};Servername=" + host + ";Port=" + Port +
               ";Database=postgres;" + Login + "\n" + tlsLines;
    }
};

class RegisterTlsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The register rig's driver set-up (ODBCSYSINI) comes with the test register.
        if (std::getenv("CORVEL_TEST_REGISTER")) Server = new TlsServer();
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        if (!Server) GTEST_SKIP() << "no test register: CORVEL_TEST_REGISTER is not set (scripts/test sets it up)";
        ASSERT_EQ(Server->Problem, "");
        ResetApplicationState();
        ResetSerialRegister();
        Folder = MakeTemporaryDirectory();
        ProductionRecord.Folder = Folder;
        SerialRegister.JournalFolder = Folder;
    }
    void TearDown() override {
        ResetSerialRegister();
        ResetApplicationState();
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }
    // Starts the register and waits for its first try to reach the server.
    bool Start(const std::string& settings) {
        SettingsFile.Path = WriteFile(Folder + "/KMZ700PRG.ini", settings);
        const StationSettings read = ReadSettingsInUse();
        bool on = StartSerialRegister(read.Register, read.Problem);
        AwaitSerialRegisterStart();
        return on;
    }
    static TlsServer* Server;
    std::string Folder;
};
TlsServer* RegisterTlsTest::Server = nullptr;

// With the plant's CA the server's certificate is verified, the register answers, and the
// diagnostic log says the link is encrypted.
TEST_F(RegisterTlsTest, VerifyFullWithTheRightCaConnectsEncrypted) {
    TemporaryLogFile log;
    ASSERT_TRUE(Start(Server->Settings("localhost", "tls = verify-full\nca-file = " + Server->Ca + "\n")));
    EXPECT_EQ(SerialRegisterSettingsProblem(), "");
    EXPECT_TRUE(SerialRegisterOn());
    RegisterAnswer answer = QuerySerial("SN-TLS-1", "GUID-TLS-1");
    EXPECT_EQ(answer.Reply, RegisterReply::Free) << answer.Problem;
    EXPECT_EQ(SerialRegisterNotice(), "");
    EXPECT_NE(log.Text().find("Serial register link encrypted (TLSv1."), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("; tls = verify-full"), std::string::npos) << log.Text();
}

struct RefusedCase {
    const char* Title;
    std::string Host;
    std::string TlsLines;  // CA and OTHER stand for the server's CA and the other CA
    std::string Reason;    // part of the driver's or server's reason
    std::string What;      // how the tool says it
    bool Refuse = false;   // offline = refuse
};

// A server whose certificate is for another name or from another CA, and a plain link to a
// server that wants TLS: refused with the reason, as bad settings, not as an unreachable
// register. The command line ends with register-settings and writes nothing. The window keeps
// the red line and its runs take the offline rule: journalled, or nothing written with
// offline = refuse.
TEST_F(RegisterTlsTest, ARefusedLinkIsASettingsFault) {
    const std::vector<RefusedCase> cases = {
        {"a name the certificate does not hold", "127.0.0.1", "tls = verify-full\nca-file = CA\n",
         "does not match host name \"127.0.0.1\"", "was refused with tls = verify-full"},
        {"a CA alone: the certificate must name the host too", "127.0.0.1", "ca-file = CA\n",
         "does not match host name \"127.0.0.1\"", "was refused with tls = verify-full"},
        {"a certificate from another CA", "localhost", "tls = verify-full\nca-file = OTHER\n",
         "certificate verify failed", "was refused with tls = verify-full", true},
        {"no encryption where the server wants it", "localhost", "tls = off\n", "no encryption",
         "refused a link without encryption (tls = off)"},
    };
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        std::string lines = c.TlsLines;
        if (auto at = lines.find("OTHER"); at != std::string::npos) lines.replace(at, 5, Server->OtherCa);
        if (auto at = lines.find("= CA"); at != std::string::npos) lines.replace(at + 2, 2, Server->Ca);
        const std::string settings = Server->Settings(c.Host, lines + (c.Refuse ? "offline = refuse\n" : ""));

        ASSERT_TRUE(Start(settings));
        const std::string problem = SerialRegisterSettingsProblem();
        EXPECT_EQ(problem.rfind("The settings file " + SettingsFile.Path + ": the serial register's server " +
                                    c.What + " (",
                                0),
                  0u)
            << problem;
        EXPECT_NE(problem.find(c.Reason), std::string::npos) << problem;
        EXPECT_TRUE(SerialRegisterOn()) << "runs still reserve, by the offline rule";
        EXPECT_EQ(SerialRegisterNotice(), "") << "not called unreachable";
        gui.Frames(2);
        EXPECT_TRUE(gui.Has("ERROR: " + problem + ". The serial register is not used.", "##MainMenuBar"));

        CommandLineRequest request;
        request.Which = Job::Program;
        request.Guid = "GUID-TLS-NONE";
        request.Serial = "SN-TLS-2";
        JobReport report = RunJob(request);
        EXPECT_EQ(report.Code, ExitCode::RegisterSettings);
        EXPECT_EQ(report.Document["outcome"].asString(), "register-settings");
        EXPECT_EQ(report.Document["register"].asString(), "unusable");
        EXPECT_NE(report.Message.find(c.Reason), std::string::npos) << report.Message;
        EXPECT_NE(report.Message.find("nothing was written"), std::string::npos) << report.Message;
        EXPECT_FALSE(std::filesystem::exists(Folder + "/KMZ700PRG-register.journal"));
        ResetSerialRegister();
        SerialRegister.JournalFolder = Folder;

        const int host = static_cast<int>(&c - cases.data()) + 1;
        auto speaker = Speaker(TestAddress(host), "GUID-TLS-" + std::to_string(host), "Refused link");
        auto simulator = StartSpeakers({speaker});
        ASSERT_TRUE(simulator);
        ASSERT_TRUE(Start(settings));
        ClearDevices();
        TickSpeaker(speaker);
        ASSERT_TRUE(ConnectSelectedDevice());
        const std::string serial = "SN-TLS-W" + std::to_string(host);
        NewValues.SerialInput.fill(0);
        std::copy(serial.begin(), serial.end(), NewValues.SerialInput.begin());
        NewValues.Serial = serial;
        const std::size_t linesBefore = ReceivedBytes(*simulator, 0).size();
        ProgrammingRun run = ProgramConnectedDevice();
        FinishRecordWrite();
        const std::string journal = Folder + "/KMZ700PRG-register.journal";
        if (c.Refuse) {
            EXPECT_EQ(run.Reservation, RegisterReply::Offline);
            EXPECT_EQ(ReceivedBytes(*simulator, 0).size(), linesBefore) << "nothing went to the loudspeaker";
            EXPECT_FALSE(std::filesystem::exists(journal));
        } else {
            EXPECT_EQ(run.Reservation, RegisterReply::Unreachable);
            EXPECT_EQ(run.Row.SerialResult, ResultVerified);
            std::ifstream file(journal);
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            EXPECT_NE(text.find(serial), std::string::npos) << "its reservation waits in the journal";
        }
        DisconnectDevice();
        ResetSerialRegister();
        SerialRegister.JournalFolder = Folder;
        std::filesystem::remove(journal);
    }
}

#endif

}  // namespace
