// The discovery service: answers well-formed requests on each loudspeaker's own UDP socket
// (and the shared one), with the discovery faults applied, through one sender thread.
#include "SimulatorRecord.h"

namespace SpeakerSim {
namespace {

// A request without a reply port is answered on the default port; one with an unusable port is not
// answered at all.
bool IsDiscoveryRequest(const std::string& datagram, std::uint16_t defaultPort, std::uint16_t& replyPort) {
    std::string word;
    Json::Value body;
    if (!SplitMessage(datagram, word, body) || word != "disco" || !body["params"].isArray()) return false;
    const Json::Value& port = body["replyport"];
    if (port.isNull()) {
        replyPort = defaultPort;
        return true;
    }
    // Checked before the cast to 16 bits, which would turn 65536 into 0.
    if (!port.isInt() || port.asInt() < 1 || port.asInt() > 65535) return false;
    replyPort = static_cast<std::uint16_t>(port.asInt());
    return true;
}

std::string DiscoveryReply(const SpeakerConfig& config) {
    const DiscoveryFaults& faults = config.Faults.Discovery;
    Json::Value body(Json::objectValue);
    body["family"] = faults.Family.value_or(Family);
    if (!faults.OmitGuid) body["guid"] = config.Guid;
    body["ip"] = config.Address;
    body["location"] = config.Location;
    body["name"] = config.Name;
    std::string reply = faults.Prefix + Compact(body);
    // Cuts the text in half, prefix included, so the JSON loses its end.
    if (faults.Garbage) reply.resize(reply.size() / 2);
    return reply;
}

// Called with the lock held. Replies are ordered by due time, and the notification lets
// SendReplies see one that is due earlier than the one it waits for.
void QueueReply(Simulator& sim, Clock::time_point due, PendingReply reply) {
    sim.Replies.emplace(due, std::move(reply));
    sim.Changed.notify_all();
}

// Called with the lock held.
void AnswerDiscovery(Simulator& sim, Speaker& speaker, const Net::Endpoint& to) {
    ++speaker.DiscoveryRequests;
    const DiscoveryFaults& faults = speaker.Config.Faults.Discovery;
    if (faults.Silent) return;
    auto due = Clock::now() + std::chrono::milliseconds(faults.DelayMs);
    // The reply leaves from the loudspeaker's own socket even when the request came in on the
    // shared one. Its text is fixed now, so changes during the delay do not show in it.
    QueueReply(sim, due, PendingReply{speaker.Udp, to, DiscoveryReply(speaker.Config)});
}

}  // namespace

// With `only` set, that loudspeaker alone answers; without it, each one does.
void ReceiveDiscovery(Simulator& sim, Net::Handle socket, std::optional<std::size_t> only) {
    std::vector<char> buffer(65536);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(sim.Lock);
            if (sim.Stopping) return;
        }
        if (!Net::WaitReadable(socket, PollMs)) continue;
        Net::Endpoint from;
        int received = Net::ReceiveFrom(socket, buffer.data(), static_cast<int>(buffer.size()), &from);
        // Zero is an empty datagram here, not the end of a connection as with TCP.
        if (received < 0) continue;
        std::uint16_t replyPort = 0;
        if (!IsDiscoveryRequest(std::string(buffer.data(), static_cast<std::size_t>(received)), sim.Port, replyPort))
            continue;
        // The reply goes to the sender's address but to the port chosen above, not the one it sent
        // from.
        Net::Endpoint to{from.Address, Net::PortToNet(replyPort)};
        std::lock_guard<std::mutex> lock(sim.Lock);
        if (only) {
            AnswerDiscovery(sim, sim.Speakers[*only], to);
        } else {
            for (auto& speaker : sim.Speakers) AnswerDiscovery(sim, speaker, to);
        }
    }
}

// Replies still waiting when the simulator stops are not sent.
void SendReplies(Simulator& sim) {
    std::unique_lock<std::mutex> lock(sim.Lock);
    while (!sim.Stopping) {
        if (sim.Replies.empty()) {
            sim.Changed.wait(lock);
            continue;
        }
        auto first = sim.Replies.begin();
        if (first->first > Clock::now()) {
            sim.Changed.wait_until(lock, first->first);
            // Looks at the queue afresh, since an earlier reply may have been added during the
            // wait.
            continue;
        }
        // Taken out of the queue before unlocking, because others may change the queue during the
        // send.
        PendingReply reply = std::move(first->second);
        sim.Replies.erase(first);
        lock.unlock();
        Net::SendTo(reply.From, reply.Bytes.data(), static_cast<int>(reply.Bytes.size()), reply.To);
        lock.lock();
    }
}

}  // namespace SpeakerSim
