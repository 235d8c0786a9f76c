// The MES delivery against a real AMQP 1.0 broker: RabbitMQ with its AMQP 1.0 plugin, started on
// loopback by the test command (scripts/mq-scratch; CORVEL_TEST_MQ names it), or by a test
// that stops and starts its own. Each test reads a queue of its own, or the exchange's queue,
// which only one test reads.
#include "AppState.h"
#include "CfxRows.h"
#include "TestBroker.h"
#include "WaitUntil.h"

#include "mes/CfxMessages.h"
#include "mes/Mes.h"
#include "mes/MesSpool.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

#define NEEDS_BROKER()                                                                                         \
    if (Env("CORVEL_TEST_MQ").empty())                                                                          \
    GTEST_SKIP() << "no test broker: CORVEL_TEST_MQ is not set (scripts/test starts a RabbitMQ broker for it)"

// The broker of an env file's lines (KEY=VALUE, as mq-scratch writes DIR/env).
struct Broker {
    std::string Url, User, Password, Target, Queue, TlsUrl, Ca, OtherCa;
};

// Windows takes a CA file as PKCS#12 only; under Wine the rig's files are on drive Z:.
#ifdef _WIN32
std::string CaFile(const char* name) {
    std::string path = Env(name);
    if (path.empty()) return path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}
#else
std::string CaFile(const char* name) { return Env(name); }
#endif

Broker FromEnvironment() {
#ifdef _WIN32
    const char *ca = "CORVEL_TEST_MQ_CA_P12", *otherCa = "CORVEL_TEST_MQ_OTHER_CA_P12";
#else
    const char *ca = "CORVEL_TEST_MQ_CA", *otherCa = "CORVEL_TEST_MQ_OTHER_CA";
#endif
    return {Env("CORVEL_TEST_MQ"),        Env("CORVEL_TEST_MQ_USER"),  Env("CORVEL_TEST_MQ_PASSWORD"),
            Env("CORVEL_TEST_MQ_TARGET"), Env("CORVEL_TEST_MQ_QUEUE"), Env("CORVEL_TEST_MQ_TLS"),
            CaFile(ca),                   CaFile(otherCa)};
}

MesSettings SettingsFor(const std::string& url, const Broker& broker, const std::string& target) {
    MesSettings settings;
    settings.On = ReadBrokerUrl(url, settings);
    EXPECT_TRUE(settings.On) << url;
    settings.Target = target;
    settings.User = broker.User;
    settings.Password = broker.Password;
    settings.PasswordInClear = !settings.Secure;
    return settings;
}

// A queue of the test's own: RabbitMQ makes it at the first message sent to it.
std::string OwnQueue() { return "/queue/corvel-" + GuidOfRunId(NewRunId()); }

std::vector<std::string> IdsOf(const std::vector<TestConsumer::Received>& messages) {
    std::vector<std::string> ids;
    for (const auto& message : messages) ids.push_back(message.Id);
    return ids;
}

class MesBroker : public testing::Test {
protected:
    void SetUp() override {
        ResetApplicationState();
        Folder = MakeTemporaryDirectory();
        Mes.Folder = Folder;
        Mes.MaxBackoff = 1s;
        Mes.StopWait = 5s;
    }
    void TearDown() override {
        ResetMes();
        std::filesystem::remove_all(Folder);
    }
    std::string Spool() const { return Folder + "/" + MesSpoolName; }
    // The messages a run made, as the spool has them, in order.
    std::vector<std::string> Spooled(const RecordRow& row) {
        std::vector<std::string> ids;
        for (const auto& line : ReadSpool(Spool(), 0, 1000000))
            if (line.Message.Json.find(GuidOfRunId(row.RunId)) != std::string::npos) ids.push_back(line.Message.UniqueId);
        return ids;
    }
    std::string Folder;
};

}  // namespace

// A rack's two units through the line's exchange: each unit's three messages, whole, in order,
// with its slot.
TEST_F(MesBroker, ARacksUnitsReachTheExchangesQueueWholeAndInOrder) {
    NEEDS_BROKER();
    const Broker broker = FromEnvironment();
    StartMesReporting(SettingsFor(broker.Url, broker, broker.Target), "bench 7");
    const RecordRow first = VerifiedRow("SN-000701", "1"), second = VerifiedRow("SN-000702", "2");
    ASSERT_TRUE(ReportRunToMes(first, "2026-12-18T10:00:01+01:00"));
    ASSERT_TRUE(ReportRunToMes(second, "2026-12-18T10:00:02+01:00"));
    std::vector<std::string> ids = Spooled(first);
    for (const auto& id : Spooled(second)) ids.push_back(id);
    ASSERT_EQ(ids.size(), 6u);
    ASSERT_TRUE(MesDelivered(30s)) << MesNotice();

    // The exchange's queue may hold what an earlier, cut-off run of this test left: this run's
    // messages are read out from among them.
    TestConsumer all(broker.Url, broker.User, broker.Password, broker.Queue, 1000000, 5s);
    std::vector<TestConsumer::Received> mine;
    for (const auto& message : all.Messages)
        if (std::find(ids.begin(), ids.end(), message.Id) != ids.end()) mine.push_back(message);
    ASSERT_EQ(IdsOf(mine), ids) << all.Problem;
    const char* names[] = {CfxWorkStarted, CfxUnitsPersonalized, CfxWorkCompleted};
    for (std::size_t i = 0; i < 6; ++i) {
        const Json::Value envelope = Parsed(mine[i].Body);
        const RecordRow& row = i < 3 ? first : second;
        EXPECT_EQ(envelope["MessageName"].asString(), names[i % 3]);
        EXPECT_EQ(envelope["UniqueID"].asString(), ids[i]);
        EXPECT_EQ(envelope["Source"].asString(), "KMZ700PRG.bench-7");
        EXPECT_EQ(envelope["MessageBody"]["TransactionID"].asString(), GuidOfRunId(row.RunId));
    }
    const Json::Value unit = Parsed(mine[4].Body)["MessageBody"]["PersonalizedUnits"][0];
    EXPECT_EQ(unit["UnitIdentifier"].asString(), "SN-000702");
    EXPECT_EQ(unit["UnitPositionNumber"].asInt(), 2);
    EXPECT_EQ(Parsed(mine[0].Body)["MessageBody"]["Units"][0]["PositionNumber"].asInt(), 1);
    EXPECT_EQ(Parsed(mine[5].Body)["MessageBody"]["Result"].asString(), "Completed");
}

// What the broker refuses is named on the lasting line, and the messages wait.
TEST_F(MesBroker, AWrongPasswordAndARefusedAddressAreNamed) {
    NEEDS_BROKER();
    const Broker broker = FromEnvironment();
    struct Case {
        const char* Title;
        bool WrongPassword;
        std::string Target;
        const char* Named;
    } cases[] = {
        {"wrong password", true, OwnQueue(), "Authentication failed"},
        {"refused address", false, "/exchange/no-such-exchange", "refused the address /exchange/no-such-exchange"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        MesSettings settings = SettingsFor(broker.Url, broker, c.Target);
        if (c.WrongPassword) settings.Password += "-wrong";
        StartMesReporting(settings, "bench 7");
        ASSERT_TRUE(ReportRunToMes(VerifiedRow("SN-1", "1"), ""));
        EXPECT_TRUE(WaitUntil([&] { return MesNotice().find(c.Named) != std::string::npos; }, 30s, 50ms))
            << MesNotice();
        EXPECT_EQ(MesWaitingCount(), 3u);
        ResetMes();
        std::filesystem::remove(Spool());
        Mes.Folder = Folder;
        Mes.MaxBackoff = 1s;
    }
}

// amqps: the broker's certificate must come from the CA and name the host the link was made to.
TEST_F(MesBroker, TlsTakesTheCasCertificateOnlyForItsName) {
    NEEDS_BROKER();
    const Broker broker = FromEnvironment();
    if (broker.TlsUrl.empty()) GTEST_SKIP() << "the test broker has no TLS listener";
    const std::string port = broker.TlsUrl.substr(broker.TlsUrl.rfind(':') + 1);
#ifdef _WIN32
    // A fresh Wine prefix lacks the account's root certificate store, which every Windows has.
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\SystemCertificates\\Root", 0, nullptr, 0, KEY_READ,
                        nullptr, &key, nullptr) == ERROR_SUCCESS)
        RegCloseKey(key);
#endif
    struct Case {
        const char* Title;
        std::string Url, Ca;
        bool Delivered;
    } cases[] = {
        {"its name and CA", broker.TlsUrl, broker.Ca, true},
        {"another name", "amqps://127.0.0.1:" + port, broker.Ca, false},
        {"another CA", broker.TlsUrl, broker.OtherCa, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        const std::string queue = OwnQueue();
        MesSettings settings = SettingsFor(c.Url, broker, queue);
        settings.CaFile = c.Ca;
        StartMesReporting(settings, "bench 7");
        ASSERT_TRUE(ReportRunToMes(VerifiedRow("SN-1", "1"), ""));
        if (c.Delivered) {
            EXPECT_TRUE(MesDelivered(30s)) << MesNotice();
        } else {
            EXPECT_TRUE(WaitUntil([] { return MesNotice().find("certificate") != std::string::npos; }, 30s, 50ms))
                << MesNotice();
            EXPECT_EQ(MesWaitingCount(), 3u) << "nothing goes to a broker that did not prove itself";
        }
        ResetMes();
        std::filesystem::remove(Spool());
        Mes.Folder = Folder;
        Mes.MaxBackoff = 1s;
    }
}

#ifndef _WIN32

namespace {

// Runs scripts/mq-scratch; its exit status.
int MqScratch(const std::string& arguments) {
    return std::system((std::string(CORVEL_SCRIPTS_DIR) + "/mq-scratch " + arguments + " >/dev/null 2>&1").c_str());
}

std::map<std::string, std::string> EnvFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("export ", 0) == 0) line = line.substr(7);
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"')) value = value.substr(1, value.size() - 2);
        values[line.substr(0, equals)] = value;
    }
    return values;
}

}  // namespace

// A broker of the test's own, stopped while twenty runs are reported and started again: each
// message reaches it once, in order.
TEST_F(MesBroker, ABrokerStoppedForTwentyRunsGetsEachMessageOnceInOrder) {
    NEEDS_BROKER();
    const std::string dir = MakeTemporaryDirectory() + "/mq";
    ASSERT_EQ(MqScratch("start " + dir), 0);
    auto env = EnvFile(dir + "/env");
    Broker own{env["CORVEL_TEST_MQ"],        env["CORVEL_TEST_MQ_USER"],  env["CORVEL_TEST_MQ_PASSWORD"],
               env["CORVEL_TEST_MQ_TARGET"], env["CORVEL_TEST_MQ_QUEUE"], "", "", ""};
    // The exchange's queue is durable: what reached it before the stop is still there after.
    StartMesReporting(SettingsFor(own.Url, own, own.Target), "bench 7");
    std::vector<std::string> ids;
    auto report = [&](int runs, int from) {
        for (int i = from; i < from + runs; ++i) {
            const RecordRow row = VerifiedRow("SN-" + std::to_string(i), "1");
            ASSERT_TRUE(ReportRunToMes(row, ""));
            for (const auto& id : Spooled(row)) ids.push_back(id);
        }
    };
    report(1, 1);
    ASSERT_TRUE(MesDelivered(30s)) << MesNotice();
    ASSERT_EQ(MqScratch("halt " + dir), 0);
    report(20, 2);
    EXPECT_TRUE(WaitUntil([] { return !MesNotice().empty(); }, 30s, 50ms));
    EXPECT_EQ(MesWaitingCount(), 60u);
    ASSERT_EQ(MqScratch("resume " + dir), 0);
    EXPECT_TRUE(MesDelivered(60s)) << MesNotice();
    EXPECT_TRUE(WaitUntil([] { return MesNotice().empty(); }, 10s, 50ms));

    TestConsumer consumer(own.Url, own.User, own.Password, own.Queue, ids.size() + 1, 10s);
    EXPECT_EQ(IdsOf(consumer.Messages), ids) << consumer.Problem;
    ResetMes();
    MqScratch("stop " + dir);
}

// The tool killed while the broker takes its messages: at its next start the rest go, each
// message at least once and with its own UniqueID, none lost.
TEST_F(MesBroker, AToolKilledMidDeliveryLosesNothing) {
    NEEDS_BROKER();
    const Broker broker = FromEnvironment();
    const std::string queue = OwnQueue();
    std::vector<std::string> ids;
    std::vector<CfxMessage> spooled;
    for (int i = 0; i < 1000; ++i)
        for (auto& message : RunMessages(VerifiedRow("SN-" + std::to_string(i), "1"), "", {"h", "b"})) {
            ids.push_back(message.UniqueId);
            spooled.push_back(std::move(message));
        }
    int error = 0;
    ASSERT_TRUE(AppendSpool(Spool(), spooled, error));
    const std::uint64_t size = SpoolSize(Spool());
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        setenv("CORVEL_MES_CHILD_FOLDER", Folder.c_str(), 1);
        setenv("CORVEL_MES_CHILD_TARGET", queue.c_str(), 1);
        execl("/proc/self/exe", "corvel_tests", "--gtest_filter=MesChild.DeliversTheSpoolUntilKilled", nullptr);
        _exit(127);
    }
    // Killed once the broker has taken some and not all.
    const std::string sent = Folder + "/" + MesSentName;
    const bool midway = WaitUntil([&] {
        const std::uint64_t done = ReadSentOffset(sent, Spool());
        return done > 0 && done < size;
    }, 60s, 1ms);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(midway) << "the child delivered nothing, or everything before it was killed";
    const std::size_t left = CountSpooled(Spool(), ReadSentOffset(sent, Spool()));
    EXPECT_GT(left, 0u);

    StartMesReporting(SettingsFor(broker.Url, broker, queue), "bench 7");
    EXPECT_EQ(MesWaitingCount(), left);
    ASSERT_TRUE(MesDelivered(60s)) << MesNotice();

    TestConsumer consumer(broker.Url, broker.User, broker.Password, queue, 1000000, 8s);
    const std::vector<std::string> received = IdsOf(consumer.Messages);
    const std::set<std::string> expected(ids.begin(), ids.end()), got(received.begin(), received.end());
    EXPECT_EQ(got, expected) << "every message at least once, nothing else";
    EXPECT_GE(received.size(), ids.size());
}

// Not a test of its own: the process the test above kills.
TEST(MesChild, DeliversTheSpoolUntilKilled) {
    const std::string folder = Env("CORVEL_MES_CHILD_FOLDER");
    if (folder.empty()) GTEST_SKIP() << "run by AToolKilledMidDeliveryLosesNothing";
    const Broker broker = FromEnvironment();
    Mes.Folder = folder;
    StartMesReporting(SettingsFor(broker.Url, broker, Env("CORVEL_MES_CHILD_TARGET")), "bench 7");
    MesDelivered(120s);
    ResetMes();
}

#endif
