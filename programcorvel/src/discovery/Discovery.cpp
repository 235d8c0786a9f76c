#include "discovery/Discovery.h"

#include "devicelink/DeviceLink.h"
#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "messagelog/DiagnosticLog.h"

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

std::atomic<bool> DiscoveryRunning{true};
std::atomic<bool> DiscoveryEnabled{true};

const std::string DiscoveryRequest =
    "disco {\"params\":[\"ip\",\"name\",\"location\",\"guid\",\"family\"],\"replyport\":4197} \n";

namespace {

struct DiscoveryThreadRecord {
    std::thread Thread;
    std::mutex WakeMutex;
    std::condition_variable Wake;
};
DiscoveryThreadRecord DiscoveryWorker;

constexpr auto SendToReceiveWait = std::chrono::milliseconds(20);
constexpr auto CyclePause = std::chrono::seconds(3);
// A wake-up is never lost (flags are published before WakeDiscovery takes the mutex);
// the bound only limits the cost of a flag changed without one.
constexpr auto PausedRecheck = std::chrono::milliseconds(250);

bool MayCycle() { return DiscoveryEnabled.load() && !DeviceLink.IsOpen.load(); }

// A member as text: strings unchanged, numbers and booleans as their JSON text, anything
// else (missing, null, array, object) empty.
std::string MemberText(const Json::Value& object, const char* name) {
    const Json::Value& member = object[name];
    if (member.isString() || member.isNumeric() || member.isBool()) return member.asString();
    return {};
}

// False when the receive failed, so the caller stops reading that socket.
bool ReadOneReply(Net::Handle socket) {
    char buffer[1024] = {};
    int received = Net::ReceiveFrom(socket, buffer, sizeof buffer, nullptr);
    if (received < 0) LOG_ERROR("recvfrom on socket failed with error {}", Net::LastError());
    // Whatever the receive stored (a failed one may still have filled the buffer), up to the
    // first NUL, at most the 1024 bytes the buffer holds.
    std::string reply(buffer, strnlen(buffer, sizeof buffer));
    LOG_INFO_TEXT("Received response :: " + reply);
    HandleDiscoveryReply(reply);
    return received >= 0;
}

// Reads every reply waiting after a send: with several loudspeakers per adapter one read
// per send would let replies pile up in the socket.
void ReadPendingReplies(Net::Handle adapterSocket, Net::Handle listenSocket) {
    while (DiscoveryRunning) {
        std::uint32_t pending = 0;
        Net::Handle source = adapterSocket;
        if (!Net::PendingBytes(adapterSocket, pending)) {
            source = listenSocket;
            if (!Net::PendingBytes(listenSocket, pending)) {
                LOG_ERROR("No response received :: ERROR {} ", Net::LastError());
                return;
            }
        }
        if (pending == 0 || !ReadOneReply(source)) return;
    }
}

void DiscoveryThreadBody() {
    std::unique_lock<std::mutex> lock(DiscoveryWorker.WakeMutex);
    while (DiscoveryRunning) {
        if (!MayCycle()) {
            DiscoveryWorker.Wake.wait_for(lock, PausedRecheck, [] { return !DiscoveryRunning || MayCycle(); });
            continue;
        }
        lock.unlock();
        RunDiscoveryCycle(DiscoveryNetwork.AdapterSocketTable, DiscoveryNetwork.BroadcastTargets,
                          DiscoveryNetwork.ListenSocket);
        lock.lock();
        DiscoveryWorker.Wake.wait_for(lock, CyclePause, [] { return !DiscoveryRunning.load(); });
    }
}

// Closed once: a handle closed twice could be another socket's by then.
void CloseDiscoverySockets() {
    if (DiscoveryNetwork.ListenSocket != Net::NoSocket) Net::Close(DiscoveryNetwork.ListenSocket);
    DiscoveryNetwork.ListenSocket = Net::NoSocket;
    for (const auto& [socket, bound] : DiscoveryNetwork.AdapterSocketTable) Net::Close(socket);
    DiscoveryNetwork.AdapterSocketTable.clear();
}

}  // namespace

void StartDiscoveryThread() { DiscoveryWorker.Thread = std::thread(DiscoveryThreadBody); }

void WakeDiscovery() {
    { std::lock_guard<std::mutex> lock(DiscoveryWorker.WakeMutex); }
    DiscoveryWorker.Wake.notify_all();
}

void RunDiscoveryCycle(const std::vector<std::pair<Net::Handle, Net::Endpoint>>& adapterSockets,
                       const std::vector<Net::Endpoint>& targets, Net::Handle listenSocket) {
    for (const auto& [socket, bound] : adapterSockets) {
        for (const Net::Endpoint& target : targets) {
            LOG_INFO_TEXT(DiscoveryRequest + " to IP : " + Net::AddressText(target.Address) +
                          " from IP : " + Net::AddressText(bound.Address));
            if (Net::SendTo(socket, DiscoveryRequest.data(), static_cast<int>(DiscoveryRequest.size()), target) < 0) {
                LOG_ERROR("SENDTO Failed with error : {}", Net::LastError());
                continue;
            }
            std::this_thread::sleep_for(SendToReceiveWait);
            ReadPendingReplies(socket, listenSocket);
        }
    }
}

void HandleDiscoveryReply(const std::string& text) {
    auto brace = text.find('{');
    if (text.empty() || brace == std::string::npos) return;
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    try {
        reader->parse(text.data() + brace, text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return;  // nesting beyond the reader's limit
    }
    if (!root.isObject() || MemberText(root, "family") != "KMZ700") return;
    std::string guid = MemberText(root, "guid");
    if (guid.empty()) return;
    RecordDevice(guid, MemberText(root, "name"), MemberText(root, "ip"));
}

void ShutdownNetwork() {
    DeviceLink.IsOpen = false;
    if (DeviceLink.Socket != Net::NoSocket) {
        Net::Close(DeviceLink.Socket);
        DeviceLink.Socket = Net::NoSocket;
    }
    DiscoveryRunning = false;
    WakeDiscovery();
    if (DiscoveryWorker.Thread.joinable()) DiscoveryWorker.Thread.join();
    LOG_INFO("disco thread stopped!!!");
    CloseDiscoverySockets();
}

void ResetDiscovery() {
    DiscoveryRunning = false;
    WakeDiscovery();
    if (DiscoveryWorker.Thread.joinable()) DiscoveryWorker.Thread.join();
    CloseDiscoverySockets();
    DiscoveryNetwork = DiscoveryNetworkRecord{};
    DiscoveryRunning = true;
    DiscoveryEnabled = true;
    ClearDevices();
}
