// A burst of loudspeakers answering one request: 1000 simulated loudspeakers on loopback, all
// answering every request at once, and the discovery thread listing them. The time from the
// thread's start until 1, 50, 200 and 1000 are in the device table, counted from the table
// itself; "name<TAB>value<TAB>unit" lines.
#include "SpeakerSim.h"

#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "shell/App.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::size_t Listed() {
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    return DeviceTable.Entries.size();
}

}  // namespace

int main() {
    constexpr int Count = 1000;
    constexpr int TimeoutMs = 20000;
#ifndef _WIN32
    // Each loudspeaker holds a discovery and a command socket.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4 * Count + 256));
    setrlimit(RLIMIT_NOFILE, &files);
#endif
    CreateMessageLog();
    CloseDiagnosticLog();
    Net::Startup();
    SpeakerSim::Options options;
    for (int i = 0; i < Count; ++i) {
        SpeakerSim::SpeakerConfig speaker;
        speaker.Address = "127.1." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250);
        speaker.Guid = "BURST-" + std::to_string(i);
        speaker.Name = "Burst " + std::to_string(i);
        options.Speakers.push_back(speaker);
    }
    options.DiscoveryBind = "127.1.0.30";
    std::string error;
    auto simulator = SpeakerSim::Start(options, error);
    if (!simulator) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    Net::Handle adapter = Net::OpenUdp();
    Net::EnableAddressReuse(adapter);
    Net::SetReceiveBuffer(adapter, 4 * 1024 * 1024);
    Net::Endpoint bound = Net::MakeEndpoint("127.1.0.1", DevicePort);
    if (!Net::Bind(adapter, bound)) {
        std::fprintf(stderr, "bind 127.1.0.1 failed\n");
        return 1;
    }
    Net::Endpoint asked = Net::MakeEndpoint(options.DiscoveryBind, DevicePort);
    DiscoveryNetwork.AdapterSocketTable = {{adapter, bound}};
    DiscoveryNetwork.BroadcastTargets = {asked, asked};  // as a directed and a full broadcast both reach them

    const std::vector<std::size_t> marks{1, 50, 200, Count};
    std::vector<double> reached(marks.size(), -1);
    auto start = Clock::now();
    StartDiscoveryThread();
    for (std::size_t next = 0; next < marks.size();) {
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (ms > TimeoutMs) break;
        std::size_t listed = Listed();
        while (next < marks.size() && listed >= marks[next]) reached[next++] = ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::size_t listed = Listed();
    ShutdownNetwork();
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (reached[i] < 0)
            std::printf("listed_in_burst_%zu\tnot within %d ms (%zu listed)\tms\n", marks[i], TimeoutMs, listed);
        else
            std::printf("listed_in_burst_%zu\t%.0f\tms\n", marks[i], reached[i]);
    }
    return 0;
}
