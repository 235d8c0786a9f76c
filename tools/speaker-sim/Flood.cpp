// The flood generator: junk for a discovery port.
#include "SimulatorRecord.h"

#include <algorithm>

namespace SpeakerSim {
namespace {

// A small generator of its own, so a seed gives the same flood on every platform.
unsigned NextRandom(unsigned& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

std::string RandomBytes(std::size_t length, unsigned& random) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(NextRandom(random) & 0xFF);
    return bytes;
}

std::string ForgedReply(const std::string& family, const std::string& guid, const std::string& name,
                        const std::string& ip) {
    Json::Value body(Json::objectValue);
    body["family"] = family;
    body["guid"] = guid;
    body["ip"] = ip;
    body["location"] = "Bench";
    body["name"] = name;
    return Compact(body);
}

}  // namespace

std::string FloodDatagram(int index, const FloodOptions& options, unsigned& random) {
    const int round = index / JunkKinds;
    const std::string guid = "flood-" + std::to_string(index % std::max(options.Guids, 1));
    const std::string ip = "10.97.250." + std::to_string(index % 250 + 1);
    switch (static_cast<Junk>(index % JunkKinds)) {
    case Junk::Empty:
        return {};
    case Junk::RandomBytes:
        return RandomBytes(1 + NextRandom(random) % 1500, random);
    case Junk::ForgedReply:
        return ForgedReply(Family, guid, "Forged " + std::to_string(index), ip);
    case Junk::LongName:
        // Every other one still fits a 1024-byte read; the rest are cut there.
        return ForgedReply(Family, guid, std::string(round % 2 ? 3000 : 900, 'N'), ip);
    case Junk::DeepNesting:
        return R"({"family":"KMZ700","guid":")" + guid + R"(","deep":)" + std::string(20000, '[');
    case Junk::OtherFamily: {
        const char* const families[] = {"KMZ701", "kmz700", "KMZ700 ", ""};
        return ForgedReply(families[round % 4], guid, "Other family", ip);
    }
    case Junk::PercentText:
        return ForgedReply(Family, guid, "%s%s%n%d%%", "%d.%s");
    case Junk::Oversize:
        return "{" + RandomBytes(60000, random);
    }
    return {};
}

bool Flood(const FloodOptions& options, FloodResult& result, std::string& error) {
    result = {};
    Net::Endpoint from{0, 0};
    Net::Endpoint to{0, Net::PortToNet(options.Port)};
    if (!Net::ParseAddress(options.From, from.Address) || !Net::ParseAddress(options.To, to.Address)) {
        error = "flood addresses must be IPv4: \"" + options.From + "\", \"" + options.To + "\"";
        return false;
    }
    if (!Net::Startup()) {
        error = "socket start-up failed (error " + std::to_string(Net::LastError()) + ")";
        return false;
    }
    Net::Handle socket = Net::OpenUdp();
    if (socket == Net::NoSocket || !Net::EnableBroadcast(socket) || !Net::Bind(socket, from)) {
        error = SocketError("bind UDP", options.From, 0);
        Net::Close(socket);
        return false;
    }
    unsigned random = static_cast<unsigned>(options.Seed);
    const auto start = Clock::now();
    const auto duration = std::chrono::milliseconds(options.DurationMs);
    for (int i = 0; i < options.Count; ++i) {
        if (options.DurationMs > 0) {
            if (Clock::now() - start > duration) break;
            std::this_thread::sleep_until(start + duration * i / options.Count);
        }
        std::string datagram = FloodDatagram(i, options, random);
        if (Net::SendTo(socket, datagram.data(), static_cast<int>(datagram.size()), to) == static_cast<int>(datagram.size()))
            ++result.Sent;
        else
            ++result.Failed;
    }
    Net::Close(socket);
    return true;
}

}  // namespace SpeakerSim
