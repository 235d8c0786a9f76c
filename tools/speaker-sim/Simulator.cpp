// Starting and stopping the simulator, and what its users read and change while it runs.
#include "SimulatorRecord.h"

namespace SpeakerSim {

void Stop(Simulator* simulator) {
    if (!simulator) return;
    {
        std::lock_guard<std::mutex> lock(simulator->Lock);
        simulator->Stopping = true;
    }
    simulator->Changed.notify_all();
    auto join = [](std::thread& thread) {
        if (thread.joinable()) thread.join();
    };
    join(simulator->Sender);
    join(simulator->SharedThread);
    Net::Close(simulator->Shared);
    for (auto& speaker : simulator->Speakers) {
        join(speaker.UdpThread);
        join(speaker.AcceptThread);
        Net::Close(speaker.Udp);
        Net::Close(speaker.Listener);
    }
    delete simulator;
}

SimulatorHandle Start(const Options& options, std::string& error) {
    if (!Net::Startup()) {
        error = "socket start-up failed (error " + std::to_string(Net::LastError()) + ")";
        return nullptr;
    }
    SimulatorHandle sim(new Simulator);
    sim->Port = options.Port;
    sim->OnLine = options.OnLine;
    sim->Speakers.resize(options.Speakers.size());
    bool shared = !options.DiscoveryBind.empty();

    for (std::size_t i = 0; i < options.Speakers.size(); ++i) {
        Speaker& speaker = sim->Speakers[i];
        speaker.Config = options.Speakers[i];
        const std::string& address = speaker.Config.Address;
        if (!Net::ParseAddress(address, speaker.Service.Address)) {
            error = "not an IPv4 address: \"" + address + "\"";
            return nullptr;
        }
        speaker.Service.Port = Net::PortToNet(options.Port);
        speaker.Udp = Net::OpenUdp();
        // Shares the port with a wildcard-bound discovery socket, and under Wine, which binds
        // UDP sockets meant for loopback addresses other than 127.0.0.1 to 0.0.0.0, with the
        // other loudspeakers' sockets.
        if (speaker.Udp == Net::NoSocket || !Net::EnableAddressReuse(speaker.Udp) ||
            !Net::Bind(speaker.Udp, speaker.Service)) {
            error = SocketError("bind UDP", address, options.Port);
            return nullptr;
        }
        if (!speaker.Config.Faults.RefuseConnect) {
            speaker.Listener = OpenListener(speaker.Service);
            if (speaker.Listener == Net::NoSocket) {
                error = SocketError("listen on", address, options.Port);
                return nullptr;
            }
            speaker.ListenerOpen = true;
        }
    }
    if (shared) {
        Net::Endpoint local;
        if (!Net::ParseAddress(options.DiscoveryBind, local.Address)) {
            error = "not an IPv4 address: \"" + options.DiscoveryBind + "\"";
            return nullptr;
        }
        local.Port = Net::PortToNet(options.Port);
        sim->Shared = Net::OpenUdp();
        if (sim->Shared == Net::NoSocket || !Net::EnableAddressReuse(sim->Shared) || !Net::Bind(sim->Shared, local)) {
            error = SocketError("bind UDP", options.DiscoveryBind, options.Port);
            return nullptr;
        }
    }

    Simulator& running = *sim;
    running.Sender = std::thread(SendReplies, std::ref(running));
    if (shared) running.SharedThread = std::thread(ReceiveDiscovery, std::ref(running), running.Shared, std::nullopt);
    for (std::size_t i = 0; i < running.Speakers.size(); ++i) {
        Speaker& speaker = running.Speakers[i];
        speaker.UdpThread = std::thread(ReceiveDiscovery, std::ref(running), speaker.Udp, std::optional<std::size_t>(i));
        speaker.AcceptThread = std::thread(Accept, std::ref(running), i);
    }
    return sim;
}

SpeakerState State(const Simulator& sim, std::size_t speaker) {
    std::lock_guard<std::mutex> lock(sim.Lock);
    if (speaker >= sim.Speakers.size()) return {};
    const Speaker& found = sim.Speakers[speaker];
    return {found.Config.Model, found.Config.Serial, found.Lines, found.DiscoveryRequests};
}

void SetFaults(Simulator& sim, std::size_t speaker, const Faults& faults) {
    std::unique_lock<std::mutex> lock(sim.Lock);
    if (speaker >= sim.Speakers.size()) return;
    Speaker& found = sim.Speakers[speaker];
    found.Config.Faults = faults;
    sim.Changed.notify_all();
    // Returns once connecting is refused or accepted as asked, unless the listener can't reopen.
    sim.Changed.wait_for(lock, std::chrono::seconds(1),
                         [&] { return sim.Stopping || found.ListenerOpen != faults.RefuseConnect; });
}

void SetStored(Simulator& sim, std::size_t speaker, const std::string& model, const std::string& serial) {
    std::lock_guard<std::mutex> lock(sim.Lock);
    if (speaker >= sim.Speakers.size()) return;
    sim.Speakers[speaker].Config.Model = model;
    sim.Speakers[speaker].Config.Serial = serial;
}

}  // namespace SpeakerSim
