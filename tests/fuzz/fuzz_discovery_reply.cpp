// Any datagram, sent over loopback to an adapter socket and taken in by the discovery cycle's
// own reading (RunDiscoveryCycle: receive, cut, log, parse, record), as the discovery thread
// takes it. Two kinds of input:
//   - raw (any first byte but 0x01): the bytes are the datagram. What gets listed must be
//     exactly what the reply handler lists for the datagram cut as a simple model cuts it
//     (at its first NUL, at 1024 bytes): the cycle's receiving and cutting are checked against
//     that model; at most one loudspeaker, unticked, under a non-empty guid.
//   - 0x01 then fields: a reply written by jsoncpp's writer from a family, guid, name and ip
//     made of the input (printable ASCII and control characters, any of them to be escaped),
//     behind a prefix without a brace. A reply that fits in 1024 bytes must list the
//     loudspeaker under exactly its guid, name and ip when the family is KMZ700 and the guid
//     not empty, and list nothing otherwise.
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "platform/Net.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The tool's adapter socket and a loudspeaker's, both on loopback at ports the system picks.
struct Loopback {
    Net::Handle Tool = Net::NoSocket;
    Net::Handle Speaker = Net::NoSocket;
    Net::Endpoint ToolAt, SpeakerAt;
};

Net::Handle BoundUdp(Net::Endpoint& at) {
    Net::Handle socket = Net::OpenUdp();
    if (socket == Net::NoSocket || !Net::Bind(socket, Net::MakeEndpoint("127.0.0.1", 0)) ||
        !Net::LocalEndpoint(socket, at))
        std::abort();
    Net::SetReceiveBuffer(socket, 1 << 20);
    return socket;
}

Loopback& Sockets() {
    static Loopback sockets = [] {
        Net::Startup();
        Loopback made;
        made.Tool = BoundUdp(made.ToolAt);
        made.Speaker = BoundUdp(made.SpeakerAt);
        return made;
    }();
    return sockets;
}

void Drain(Net::Handle socket) {
    char scratch[2048];
    while (Net::WaitReadable(socket, 0)) Net::ReceiveFrom(socket, scratch, sizeof scratch, nullptr);
}

// The datagram through one discovery cycle; the table as it lists loudspeakers afterwards.
std::vector<std::pair<std::string, DeviceEntry>> ThroughTheCycle(const std::string& datagram) {
    Loopback& net = Sockets();
    ClearDevices();
    if (Net::SendTo(net.Speaker, datagram.data(), static_cast<int>(datagram.size()), net.ToolAt) !=
        static_cast<int>(datagram.size()))
        std::abort();
    if (!Net::WaitReadable(net.Tool, 5000)) std::abort();
    // The cycle sends its request, finds the datagram waiting and takes it; the wait for more
    // that follows is made to end at once, as a time-out would, so a run takes no 20 ms.
    Net::InjectFaults({{Net::Call::WaitReadable, 1, 1, 0}});
    RunDiscoveryCycle({{net.Tool, net.ToolAt}}, {net.SpeakerAt}, Net::NoSocket);
    Net::ClearFaults();
    Drain(net.Speaker);  // the request
    if (Net::WaitReadable(net.Tool, 0)) std::abort();  // the cycle took the datagram
    return DeviceTable.Entries;
}

void CheckListed(const std::vector<std::pair<std::string, DeviceEntry>>& listed) {
    if (listed.size() > 1) std::abort();
    for (const auto& [guid, entry] : listed)
        if (guid.empty() || entry.selected) std::abort();
}

bool Same(const std::vector<std::pair<std::string, DeviceEntry>>& a,
          const std::vector<std::pair<std::string, DeviceEntry>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].first != b[i].first || a[i].second.name != b[i].second.name || a[i].second.ip != b[i].second.ip ||
            a[i].second.selected != b[i].second.selected)
            return false;
    return true;
}

void Raw(const std::uint8_t* data, std::size_t size) {
    const std::string datagram(reinterpret_cast<const char*>(data), size);
    auto listed = ThroughTheCycle(datagram);
    CheckListed(listed);
    const std::string kept = datagram.substr(0, 1024);
    ClearDevices();
    HandleDiscoveryReply(kept.substr(0, kept.find('\0')));
    if (!Same(listed, DeviceTable.Entries)) std::abort();
}

// Text a reply may carry: no NUL and no byte above 0x7f, whose escaping is the writer's affair.
std::string Field(FuzzedDataProvider& input, std::size_t longest) {
    std::string text = input.ConsumeRandomLengthString(longest);
    std::string kept;
    for (char c : text)
        if ((c & 0x7f) != 0) kept += static_cast<char>(c & 0x7f);
    return kept;
}

void Written(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string family = input.ConsumeBool() ? "KMZ700" : Field(input, 12);
    const std::string guid = Field(input, 64);
    const std::string name = Field(input, 64);
    const std::string ip = Field(input, 24);
    std::string prefix;
    for (char c : Field(input, 8))
        if (c != '{') prefix += c;
    Json::Value reply(Json::objectValue);
    reply["family"] = family;
    reply["guid"] = guid;
    reply["name"] = name;
    reply["ip"] = ip;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string datagram = prefix + Json::writeString(writer, reply);

    auto listed = ThroughTheCycle(datagram);
    CheckListed(listed);
    if (datagram.size() > 1024) return;  // cut: only the general rules hold
    if (family == "KMZ700" && !guid.empty()) {
        if (listed.size() != 1 || listed[0].first != guid || listed[0].second.name != name ||
            listed[0].second.ip != ip)
            std::abort();
    } else if (!listed.empty()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == 0x01)
        Written(data + 1, size - 1);
    else
        Raw(data, size);
    return 0;
}
