// Who the dashboard answers and how it holds up: the Host names it serves, the token read as
// sent and wrong ones slowed, and slow or endless clients that must not starve a normal one.
// Loopback only; the token's way through the printed link in a browser is in e2e/dashboard.sh.
#include "TestRegister.h"
#include "WaitUntil.h"
#include "dashboard/DashboardServer.h"
#include "dashboard/HttpGuard.h"
#include "platform/Net.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "settings/Settings.h"
#include "shared/Timestamps.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A dashboard on a free loopback port over a record of one run.
struct Dashboard {
    std::string Folder;
    LineSource Source;
    std::shared_ptr<DashboardServer> Server;
    std::thread Thread;
    explicit Dashboard(const std::vector<std::string>& hosts = {}, const std::string& registerConnection = "") {
        Folder = testing::TempDir() + "dashboard-access-" + std::to_string(std::random_device()());
        std::filesystem::create_directories(Folder);
        Source.RecordPath = Folder + "/KMZ700PRG-record.csv";
        Source.Shifts = {6 * 60, 14 * 60, 22 * 60};
        Source.Register = !registerConnection.empty();
        Source.ConnectionString = registerConnection;
        Source.TimeoutSeconds = 30;  // longer than the test waits for anything
        RecordRow row;
        row.Time = LocalTimestamp();
        row.Host = "Bench A";
        row.Guid = "G-1";
        row.SerialSent = "S-1";
        row.Outcome = OutcomeProgrammed;
        row.RunId = "run-1";
        {
            std::ofstream out(Source.RecordPath, std::ios::binary);
            out << CsvLine(RecordColumnNames()) << CsvLine(RecordRowFields(row));
        }
        DashboardOptions options;
        options.Port = 0;
        options.Hosts = hosts;
        std::string problem;
        Server = OpenDashboard(options, Source, problem);
        EXPECT_TRUE(Server) << problem;
        if (Server) Thread = std::thread([this] { ServeDashboard(*Server); });
    }
    ~Dashboard() {
        if (Server) StopDashboard(*Server);
        if (Thread.joinable()) Thread.join();
        std::filesystem::remove_all(Folder);
    }
    int Port() const { return DashboardPort(*Server); }
};

TEST(DashboardAccess, OnlyTheHostsItExpectsAreServed) {
    Dashboard dashboard({"line-screen"});
    ASSERT_TRUE(dashboard.Server);
    const std::string port = std::to_string(dashboard.Port());
    struct Case {
        std::string Host;
        int Status;
    } cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"LocalHost.:" + port, 200},
        {"line-screen:" + port, 200},
        {"rebound.example:" + port, 421},   // a page's own name pointed at this computer
        {"127.0.0.1.rebound.example:" + port, 421},
        {"line-screen.example:" + port, 421},
        {"127.0.0.1:" + std::to_string(dashboard.Port() + 1), 421},
        {"line-screen", 421},  // port 80 by its absence
        {"", 421},
    };
    httplib::Client client("127.0.0.1", dashboard.Port());
    for (const auto& c : cases) {
        for (const char* path : {"/", "/api/line", "/api/unit?q=S-1"}) {
            SCOPED_TRACE(c.Host + " " + path);
            auto answer = client.Get(path, {{"Host", c.Host}});
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, c.Status) << answer->body;
            if (c.Status != 200) {
                EXPECT_EQ(answer->body.find("S-1"), std::string::npos) << "no figure leaks";
            }
        }
    }
}

TEST(DashboardAccess, TheTokenIsReadAsSent) {
    // Base64 and every other printable character go through the printed link unchanged.
    std::string printable;
    for (char c = 0x20; c < 0x7f; ++c) printable += c;
    for (const std::string& token : {std::string("q+Zk/9w=Rt+0xY/PaLm3vN=="), std::string("a b&c=d%41+e#f?g"), printable}) {
        SCOPED_TRACE(token);
        const std::string link = DashboardLink("10.0.0.5:8700", token);
        ASSERT_EQ(link.rfind("http://10.0.0.5:8700/?token=", 0), 0u) << link;
        const std::string encoded = link.substr(link.find('=') + 1);
        EXPECT_EQ(encoded.find_first_of("+/=&#? %\"<>"), encoded.find('%')) << "only %XX escapes: " << encoded;
        bool found = false;
        EXPECT_EQ(QueryValue("/?token=" + encoded, "token", found), token);
        EXPECT_TRUE(found);
        EXPECT_EQ(QueryValue("/api/line?x=1&token=" + encoded + "&y=2", "token", found), token);
    }
    struct Case {
        const char *Target, *Value;
        bool Found;
    } cases[] = {
        {"/?token=ab+cd/ef==", "ab+cd/ef==", true},  // typed by hand: '+' is no blank, '=' stays
        {"/?token=a%3Db%2Bc", "a=b+c", true},
        {"/?token=", "", true},
        {"/?token", "", true},
        {"/?tokens=x", "", false},
        {"/?xtoken=x&token=y", "y", true},
        {"/", "", false},
        {"/?token=%zz%4", "%zz%4", true},  // a broken escape stays as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target);
        bool found = !c.Found;
        EXPECT_EQ(QueryValue(c.Target, "token", found), c.Value);
        EXPECT_EQ(found, c.Found);
    }
}

TEST(DashboardAccess, WrongTokensAreSlowedPerAddress) {
    GuessLimiter limiter;
    for (int i = 0; i < 3; ++i) {
        GuessWrong(limiter, "10.0.0.7");
        EXPECT_EQ(GuessWait(limiter, "10.0.0.7"), 0) << "a few mistyped tokens cost nothing";
    }
    GuessWrong(limiter, "10.0.0.7");
    EXPECT_EQ(GuessWait(limiter, "10.0.0.7"), 1);
    GuessWrong(limiter, "10.0.0.7");
    EXPECT_EQ(GuessWait(limiter, "10.0.0.7"), 2);
    for (int i = 0; i < 20; ++i) GuessWrong(limiter, "10.0.0.7");
    EXPECT_EQ(GuessWait(limiter, "10.0.0.7"), 300) << "the wait doubles to a bound";
    EXPECT_EQ(GuessWait(limiter, "10.0.0.8"), 0) << "another address is not held up";
    GuessRight(limiter, "10.0.0.7");
    EXPECT_EQ(GuessWait(limiter, "10.0.0.7"), 0);
}

TEST(DashboardAccess, TheSettingsRefuseAShortTokenAndReadTheHosts) {
    const std::string path = testing::TempDir() + "dashboard-access-" + std::to_string(std::random_device()()) + ".ini";
    struct Case {
        const char* Text;
        SettingsResult Expected;
        std::vector<std::string> Hosts;
        const char* Problem;  // part of it
    } cases[] = {
        {"dashboard-token = q+Zk/9w=Rt+0xY/P\n", SettingsResult::Read, {}, ""},
        {"dashboard-token = q+Zk/9w=Rt+0xY/\n", SettingsResult::Bad, {}, "at least 16 characters"},
        {"dashboard-token = q+Zk/9w=\x01Rt+0xY/PaL\n", SettingsResult::Bad, {}, "printable"},
        {"dashboard-host = Line-Screen, 10.0.0.5\n", SettingsResult::Read, {"line-screen", "10.0.0.5"}, ""},
        {"dashboard-host = line screen\n", SettingsResult::Bad, {}, "\"dashboard-host\" must be host names"},
        {"dashboard-host = a,,b\n", SettingsResult::Bad, {}, "\"dashboard-host\" must be host names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        {
            std::ofstream out(path, std::ios::binary);
            out << c.Text;
        }
        StationSettings settings;
        std::string problem;
        ASSERT_EQ(ReadStationSettings(path, settings, problem), c.Expected) << problem;
        EXPECT_NE(problem.find(c.Problem), std::string::npos) << problem;
        if (c.Expected == SettingsResult::Read) {
            EXPECT_FALSE(settings.Register.On) << "the dashboard's keys alone name no register";
            EXPECT_EQ(settings.Dashboard.Hosts, c.Hosts);
        }
    }
    std::filesystem::remove(path);
}

// ---- slow and endless clients -------------------------------------------------------------

Net::Handle ConnectFrom(const std::string& from, int port) {
    Net::Handle socket = Net::OpenTcp();
    EXPECT_NE(socket, Net::NoSocket);
    EXPECT_TRUE(Net::Bind(socket, Net::MakeEndpoint(from, 0))) << from;
    EXPECT_TRUE(Net::Connect(socket, Net::MakeEndpoint("127.0.0.1", static_cast<std::uint16_t>(port)), 5000)) << from;
    return socket;
}

// The answer's status line, or "" when the connection ended without one.
std::string StatusLine(Net::Handle socket, int timeoutMs) {
    std::string answer;
    char buffer[512];
    while (answer.find("\r\n") == std::string::npos && Net::WaitReadable(socket, timeoutMs)) {
        const int n = Net::Receive(socket, buffer, sizeof(buffer));
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
}

long long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;  // not on Linux (Wine): the sender's count bounds it then
}

TEST(DashboardLimits, SlowAndEndlessClientsStarveNobody) {
    Dashboard dashboard;
    ASSERT_TRUE(dashboard.Server);
    const int port = dashboard.Port();
    const long long residentBefore = ResidentKiB();
    std::atomic<bool> stop{false};

    // Eight clients from addresses of their own, each sending its head a byte a second: as
    // many as the dashboard has threads.
    std::atomic<int> trickling{0}, cut{0};
    std::vector<std::thread> tricklers;
    for (int i = 0; i < 8; ++i)
        tricklers.emplace_back([&, i] {
            Net::Handle socket = ConnectFrom("127.0.0." + std::to_string(20 + i), port);
            const std::string head = "GET /api/line HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nX-Slow: " + std::string(100, 'x');
            ++trickling;
            for (char byte : head) {
                if (Net::Send(socket, &byte, 1) != 1 || stop) break;
                // Until the dashboard ends it (readable: its end) or a second passes.
                if (Net::WaitReadable(socket, 1000)) break;
            }
            if (Net::WaitReadable(socket, 30000)) ++cut;
            Net::Close(socket);
        });
    // One request line without an end, as fast as the dashboard takes it.
    std::atomic<long long> endlessSent{0};
    std::atomic<bool> endlessEnded{false};
    std::thread endless([&] {
        Net::Handle socket = ConnectFrom("127.0.0.30", port);
        Net::SetSendTimeout(socket, 2000);
        const std::string chunk = "GET /" + std::string(64 * 1024, 'a');
        while (!stop && endlessSent < 256ll * 1024 * 1024) {
            const int n = Net::Send(socket, chunk.data(), static_cast<int>(chunk.size()));
            if (n <= 0) break;
            endlessSent += n;
        }
        endlessEnded = true;
        Net::Close(socket);
    });
    // Every thread started below is joined at the end, so no check here may return early.
    EXPECT_TRUE(WaitUntil([&] { return trickling == 8; }, 10s));

    const auto asked = std::chrono::steady_clock::now();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    auto answer = client.Get("/api/line");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    EXPECT_LT(took, 10s);

    EXPECT_TRUE(WaitUntil([&] { return endlessEnded.load(); }, 30s)) << "the endless line is cut";
    EXPECT_LT(endlessSent.load(), 64ll * 1024 * 1024) << "it is cut long before this";
    EXPECT_TRUE(WaitUntil([&] { return cut == 8; }, 30s)) << "the slow heads are cut";
    stop = true;
    for (auto& thread : tricklers) thread.join();
    endless.join();
    if (residentBefore > 0) {
        EXPECT_LT(ResidentKiB() - residentBefore, 64 * 1024) << "KiB grown";
    }
}

TEST(DashboardLimits, OneAddressHoldsAFewConnectionsOnly) {
    Dashboard dashboard;
    ASSERT_TRUE(dashboard.Server);
    // A held connection counts once a worker has taken it, and is let go after the head's time
    // (HeadSeconds) without a request: on a loaded machine a try may miss that window, so each
    // try holds fresh connections and gives the extra one most of the window to be refused.
    std::vector<Net::Handle> held;
    Net::Handle extra = Net::NoSocket;
    std::string refused;
    const auto letGo = [&] {
        for (Net::Handle socket : held) Net::Close(socket);
        held.clear();
        if (extra != Net::NoSocket) Net::Close(extra);
        extra = Net::NoSocket;
    };
    ASSERT_TRUE(WaitUntil([&] {
        letGo();
        for (int i = 0; i < ConnectionsPerAddress; ++i) held.push_back(ConnectFrom("127.0.0.40", dashboard.Port()));
        extra = ConnectFrom("127.0.0.40", dashboard.Port());
        refused = StatusLine(extra, (HeadSeconds - 2) * 1000);
        return refused.find("503") != std::string::npos;
    }, 60s, 50ms)) << refused;
    // Another address is served meanwhile.
    httplib::Client client("127.0.0.1", dashboard.Port());
    auto answer = client.Get("/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    letGo();
}

// A register whose server takes the connection and says nothing: one request waits on it, the
// others are answered at once, and the page is served throughout.
TEST(DashboardLimits, ARegisterThatDoesNotAnswerHoldsOneThread) {
    NEEDS_REGISTER();
    Net::Handle silent = Net::OpenTcp();
    ASSERT_TRUE(Net::Bind(silent, Net::MakeEndpoint("127.0.0.1", 0)));
    ASSERT_TRUE(Net::Listen(silent, 16));
    Net::Endpoint local;
    ASSERT_TRUE(Net::LocalEndpoint(silent, local));
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::vector<Net::Handle> held;
    std::thread server([&] {
        while (!stop)
            if (Net::WaitReadable(silent, 50)) {
                held.push_back(Net::Accept(silent, nullptr));
                ++taken;
            }
        for (Net::Handle socket : held) Net::Close(socket);  // the waiting read ends
    });
    {
        Dashboard dashboard({}, TestRegister() + ";Server=127.0.0.1;Port=" + std::to_string(Net::PortFromNet(local.Port)));
        EXPECT_TRUE(dashboard.Server);
        const int port = dashboard.Server ? dashboard.Port() : 0;
        std::atomic<int> answered{0};
        std::vector<std::thread> polls;
        for (int i = 0; i < 12; ++i)  // more than the dashboard's threads
            polls.emplace_back([&] {
                httplib::Client client("127.0.0.1", port);
                client.set_read_timeout(60, 0);
                if (client.Get("/api/line")) ++answered;
            });
        EXPECT_TRUE(WaitUntil([&] { return taken >= 1 && answered >= 11; }, 10s))
            << taken << " connections to the register, " << answered << " polls answered";
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5, 0);
        const auto asked = std::chrono::steady_clock::now();
        auto page = client.Get("/");
        EXPECT_TRUE(page && page->status == 200);
        auto poll = client.Get("/api/line");
        EXPECT_TRUE(poll && poll->status == 503) << (poll ? poll->body : "no answer");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
        EXPECT_EQ(taken.load(), 1) << "one read of the register at a time";
        stop = true;
        for (auto& thread : polls) thread.join();
    }
    server.join();
    Net::Close(silent);
}

}  // namespace
