#pragma once
// The simulator's own record and what its files share; not for its users (see SpeakerSim.h).
#include "SpeakerSim.h"

#include "platform/Net.h"

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace SpeakerSim {

using Clock = std::chrono::steady_clock;

// Longest a thread blocks before it looks at the stop flag again.
constexpr int PollMs = 75;

extern const char* const Family;
extern const char* const ModelPath;
extern const char* const SerialPath;
extern const char* const Unprogrammed;

struct Speaker {
    // Guarded by Simulator::Lock.
    SpeakerConfig Config;
    std::vector<ReceivedLine> Lines;
    int DiscoveryRequests = 0;
    bool ListenerOpen = false;

    Net::Endpoint Service;
    Net::Handle Udp = Net::NoSocket;
    Net::Handle Listener = Net::NoSocket;  // its acceptor thread's alone once started
    std::thread UdpThread;
    std::thread AcceptThread;
};

struct PendingReply {
    Net::Handle From = Net::NoSocket;
    Net::Endpoint To;
    std::string Bytes;
};

struct Simulator {
    std::uint16_t Port = DefaultPort;
    std::function<void(std::size_t, const ReceivedLine&)> OnLine;

    mutable std::mutex Lock;
    std::condition_variable Changed;  // stop, queued replies, fault changes, listener state
    bool Stopping = false;
    std::multimap<Clock::time_point, PendingReply> Replies;

    std::vector<Speaker> Speakers;
    Net::Handle Shared = Net::NoSocket;
    std::thread SharedThread;
    std::thread Sender;
};

// Messages.cpp: the text both services and the options read and write.
// The word before the first "{" and the JSON object from it on.
bool SplitMessage(const std::string& text, std::string& word, Json::Value& body);
std::string TextMember(const Json::Value& object, const char* name);
std::string Compact(const Json::Value& value);
bool ParseInteger(const std::string& text, int& value);
std::string SocketError(const char* what, const std::string& address, std::uint16_t port);

// DiscoveryService.cpp
// Receives on one UDP socket; a request is answered by the given loudspeaker, or by all.
void ReceiveDiscovery(Simulator& sim, Net::Handle socket, std::optional<std::size_t> only);
// Sends the queued replies when they are due.
void SendReplies(Simulator& sim);

// CommandService.cpp
Net::Handle OpenListener(const Net::Endpoint& endpoint);
// Accepts connections while the loudspeaker is to accept them; owns its connection threads.
void Accept(Simulator& sim, std::size_t index);

}  // namespace SpeakerSim
