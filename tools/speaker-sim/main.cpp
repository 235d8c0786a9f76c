#include "SpeakerSim.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopRequested{false};

void RequestStop(int) { stopRequested = true; }

const char* const Usage =
    "usage: speaker-sim [--discovery-bind ADDR] [--record FILE]\n"
    "                   --speaker address=A,guid=G[,name=N][,location=L][,model=M][,serial=S][,fault=F]...\n"
    "                   [--many N --base ADDR [--name-prefix P]]\n"
    "       speaker-sim --flood ADDR --flood-count N [--flood-ms MS] [--flood-from ADDR]\n"
    "                   [--flood-guids N] [--flood-seed S]\n"
    "see tools/speaker-sim/README.md\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::cout << Usage;
        return 0;
    }
    SpeakerSim::CommandLine commandLine;
    std::string error;
    if (!SpeakerSim::ParseCommandLine(arguments, commandLine, error)) {
        std::cerr << "speaker-sim: " << error << "\n" << Usage;
        return 2;
    }

    if (commandLine.Flood) {
        SpeakerSim::FloodResult result;
        if (!SpeakerSim::Flood(*commandLine.Flood, result, error)) {
            std::cerr << "speaker-sim: " << error << "\n";
            return 1;
        }
        std::cout << "flood sent " << result.Sent << " failed " << result.Failed << std::endl;
        return 0;
    }

    std::ofstream record;
    if (!commandLine.RecordPath.empty()) {
        record.open(commandLine.RecordPath, std::ios::binary | std::ios::app);
        if (!record) {
            std::cerr << "speaker-sim: cannot open " << commandLine.RecordPath << "\n";
            return 1;
        }
        std::vector<std::string> guids;
        for (const auto& speaker : commandLine.Options.Speakers) guids.push_back(speaker.Guid);
        // Calls come one at a time, so the file needs no lock of its own.
        commandLine.Options.OnLine = [&record, guids](std::size_t speaker, const SpeakerSim::ReceivedLine& line) {
            record << SpeakerSim::RecordLine(guids[speaker], line.Bytes) << std::flush;
        };
    }

    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    SpeakerSim::SimulatorHandle simulator = SpeakerSim::Start(commandLine.Options, error);
    if (!simulator) {
        std::cerr << "speaker-sim: " << error << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    simulator.reset();
    return 0;
}
