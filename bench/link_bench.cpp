// Connecting and programming on loopback against the in-process simulator: time to connect and
// read the identity, and a full programming run against its floor: the fixed waits (1.25 s)
// plus one round trip for each of its five lines, the round trip timed on the same link with
// a plain blocking read.
#include "SpeakerSim.h"

#include "devicelink/CommandChannel.h"
#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "programming/Programming.h"
#include "record/ProductionRecord.h"
#include "shell/App.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One read line and its whole answer, waited for without any poll interval.
double RoundTripMs() {
    const std::string line = ReadModelCommand();
    auto start = Clock::now();
    if (SendCommand(line) < 0) return -1;
    char answer[1024];
    for (int got = 0;;) {
        if (!Net::WaitReadable(WindowSession.Socket, 1000)) return -1;
        int read = Net::Receive(WindowSession.Socket, answer + got, static_cast<int>(sizeof answer) - got);
        if (read <= 0) return -1;
        got += read;
        if (std::find(answer, answer + got, '\n') != answer + got || got == static_cast<int>(sizeof answer)) break;
    }
    return Milliseconds(Clock::now() - start);
}

}  // namespace

int main() {
    constexpr int Runs = 5;
    CreateMessageLog();
    CloseDiagnosticLog();  // the exchange itself is not what is measured
    // Each run adds a row to the production record: keep it out of the build tree.
    auto recordFolder = std::filesystem::temp_directory_path() / "corvel-link-bench";
    std::filesystem::create_directories(recordFolder);
    ProductionRecord.Folder = recordFolder.string();
    constexpr double FixedWaitsMs = 1250.0;
    constexpr int LinesPerRun = 5;
    std::vector<double> connects, runs, roundTrips;
    for (int run = 0; run < Runs; ++run) {
        SpeakerSim::SpeakerConfig speaker;
        speaker.Address = "127.0.9." + std::to_string(2 + run);
        speaker.Guid = "BENCH-" + std::to_string(run);
        speaker.Name = "Bench";
        SpeakerSim::Options options;
        options.Speakers = {speaker};
        std::string error;
        auto simulator = SpeakerSim::Start(options, error);
        if (!simulator) {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            return 1;
        }
        RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
        FindDevice(speaker.Guid)->selected = true;
        DeviceLink.SelectedGuid = speaker.Guid;
        DeviceLink.HasSelection = true;

        auto start = Clock::now();
        if (!ConnectSelectedDevice()) return 1;
        connects.push_back(Milliseconds(Clock::now() - start));
        for (int probe = 0; probe < 5; ++probe) {
            double roundTrip = RoundTripMs();
            if (roundTrip < 0) return 1;
            roundTrips.push_back(roundTrip);
        }

        NewValues.Model = "KMZ731TE";
        NewValues.Serial = "SN-BENCH-" + std::to_string(run);
        start = Clock::now();
        ProgramConnectedDevice();
        runs.push_back(Milliseconds(Clock::now() - start));
        if (DeviceIdentity.ModelStatus != "Success" || DeviceIdentity.SerialStatus != "Success") return 1;
        DisconnectDevice();
        ClearDevices();
    }
    // The discovery thread while a loudspeaker is connected: it must wait, not spin.
    Net::Handle adapter = Net::OpenUdp();
    Net::EnableAddressReuse(adapter);
    Net::Bind(adapter, Net::MakeEndpoint("127.0.9.1", DevicePort));
    DiscoveryNetwork.AdapterSocketTable = {{adapter, Net::MakeEndpoint("127.0.9.1", DevicePort)}};
    DiscoveryNetwork.BroadcastTargets = {Net::MakeEndpoint("127.0.9.200", DevicePort)};
    DeviceLink.IsOpen = true;
    StartDiscoveryThread();
    std::clock_t cpuStart = std::clock();
    auto wallStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    double connectedCpu = 100.0 * cpuMs / Milliseconds(Clock::now() - wallStart);
    ShutdownNetwork();
    std::error_code ignored;
    std::filesystem::remove_all(recordFolder, ignored);

    const double roundTrip = Median(roundTrips);
    const double floor = FixedWaitsMs + LinesPerRun * roundTrip;
    std::printf("| measure (median of %d, loopback)      | value      |\n", Runs);
    std::printf("|----------------------------------------|------------|\n");
    std::printf("| connect + read model and serial        | %7.1f ms |\n", Median(connects));
    std::printf("| round trip of one line                 | %7.2f ms |\n", roundTrip);
    std::printf("| full programming run (both values)     | %7.1f ms |\n", Median(runs));
    std::printf("| floor: fixed waits + 5 round trips     | %7.1f ms |\n", floor);
    std::printf("| run / floor                            | %7.2f    |\n", Median(runs) / floor);
    std::printf("| CPU while connected (discovery paused) | %7.2f %% |\n", connectedCpu);
    return 0;
}
