// The dashboard against slow and hostile clients, on loopback: eight connections sending their
// request head a byte a second (as many as the dashboard has threads) and one sending a request
// line without an end as fast as it is taken. Measures how long a normal poll of /api/line then
// waits for its answer, how much of the endless line is taken before it is cut, how long the
// slow heads are held, and how much the process grows. No register: the figures come from a
// record of one run.
#include "dashboard/DashboardServer.h"
#include "platform/Net.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "shared/Timestamps.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Slow = 8;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

Net::Handle ConnectFrom(const std::string& from, int port) {
    Net::Handle socket = Net::OpenTcp();
    if (socket == Net::NoSocket || !Net::Bind(socket, Net::MakeEndpoint(from, 0)) ||
        !Net::Connect(socket, Net::MakeEndpoint("127.0.0.1", static_cast<std::uint16_t>(port)), 5000)) {
        std::fprintf(stderr, "no connection from %s\n", from.c_str());
        std::exit(1);
    }
    return socket;
}

}  // namespace

int main() {
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("dashboard-clients-bench-" + std::to_string(std::time(nullptr))))
            .string();
    std::filesystem::create_directories(folder);
    LineSource source;
    source.RecordPath = folder + "/KMZ700PRG-record.csv";
    source.Shifts = {6 * 60, 14 * 60, 22 * 60};
    RecordRow row;
    row.Time = LocalTimestamp();
    row.Host = "Bench A";
    row.Guid = "G-1";
    row.SerialSent = "S-1";
    row.Outcome = OutcomeProgrammed;
    row.RunId = "run-1";
    std::ofstream(source.RecordPath, std::ios::binary) << CsvLine(RecordColumnNames()) << CsvLine(RecordRowFields(row));
    DashboardOptions options;
    options.Port = 0;
    std::string problem;
    auto server = OpenDashboard(options, source, problem);
    if (!server) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    std::thread serving([&] { ServeDashboard(*server); });
    const int port = DashboardPort(*server);
    const long long residentBefore = ResidentKiB();
    std::atomic<bool> stop{false};
    std::atomic<int> started{0}, cut{0};
    const auto attack = Clock::now();
    std::atomic<long long> lastCutMs{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < Slow; ++i)
        slow.emplace_back([&, i] {
            Net::Handle socket = ConnectFrom("127.0.0." + std::to_string(20 + i), port);
            const std::string head = "GET /api/line HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nX-Slow: " + std::string(100, 'x');
            ++started;
            for (char byte : head) {
                if (stop || Net::Send(socket, &byte, 1) != 1) break;
                if (Net::WaitReadable(socket, 1000)) break;  // the dashboard ended it
            }
            if (Net::WaitReadable(socket, 30000)) {
                ++cut;
                lastCutMs = static_cast<long long>(MsSince(attack));
            }
            Net::Close(socket);
        });
    std::atomic<long long> endlessSent{0};
    std::thread endless([&] {
        Net::Handle socket = ConnectFrom("127.0.0.30", port);
        Net::SetSendTimeout(socket, 2000);
        const std::string chunk = "GET /" + std::string(64 * 1024, 'a');
        while (!stop && endlessSent < 256ll * 1024 * 1024) {
            const int n = Net::Send(socket, chunk.data(), static_cast<int>(chunk.size()));
            if (n <= 0) break;
            endlessSent += n;
        }
        Net::Close(socket);
    });
    while (started < Slow) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto asked = Clock::now();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto answer = client.Get("/api/line");
    const double answerMs = MsSince(asked);
    const bool answered = answer && answer->status == 200;
    endless.join();
    for (auto& thread : slow) thread.join();
    stop = true;
    const long long grown = ResidentKiB() - residentBefore;
    StopDashboard(*server);
    serving.join();
    std::filesystem::remove_all(folder);
    if (!answered || cut != Slow) {
        std::fprintf(stderr, "answered: %s, slow heads cut: %d of %d\n", answered ? "yes" : "no", cut.load(), Slow);
        return 1;
    }
    // Figures as every benchmark prints them: key, value, unit, tab-separated; the key one word.
    std::printf("dashboard_poll_under_slow_clients\t%.1f\tms (8 slow heads, 1 endless line)\n", answerMs);
    std::printf("dashboard_endless_line_taken\t%.0f\tKiB before it was cut\n", endlessSent / 1024.0);
    std::printf("dashboard_slow_heads_held\t%lld\tms until the last was cut\n", lastCutMs.load());
    std::printf("dashboard_growth_under_slow_clients\t%lld\tKiB resident\n", grown);
    return 0;
}
