#include "discovery/Discovery.h"

#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "messagelog/DiagnosticLog.h"
#include "platform/Adapters.h"
#include "shared/LinkState.h"

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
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
    std::atomic<bool> AdaptersChanged{false};
};
DiscoveryThreadRecord DiscoveryWorker;

using Clock = std::chrono::steady_clock;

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

struct ReplyFields {
    std::string Guid, Name, Ip;
};

// True for a reply of the KMZ700 family that carries a guid.
bool ParseReply(const std::string& text, ReplyFields& fields) {
    auto brace = text.find('{');
    if (text.empty() || brace == std::string::npos) return false;
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    try {
        reader->parse(text.data() + brace, text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;  // nesting beyond the reader's limit
    }
    if (!root.isObject() || MemberText(root, "family") != "KMZ700") return false;
    fields.Guid = MemberText(root, "guid");
    if (fields.Guid.empty()) return false;
    fields.Name = MemberText(root, "name");
    fields.Ip = MemberText(root, "ip");
    return true;
}

// Counts of one cycle; what was not logged and what was dropped are reported at its end.
struct CycleTally {
    int Logged = 0;
    int Unlogged = 0;
    int Dropped = 0;  // replies for new loudspeakers while the table was full
};

// What one cycle may still read: its bounds hold from its first send to the end of the pause
// after it, during which replies are still read as they arrive.
struct CycleState {
    CycleTally Tally;
    std::map<Net::Handle, int> Shares;  // datagrams each adapter socket may still give

    int& ShareOf(Net::Handle socket) { return Shares.try_emplace(socket, MaxRepliesPerAdapter).first->second; }
};

// How often the pause looks at the adapter sockets while the cycle may still read replies.
constexpr auto PauseReplyRecheck = std::chrono::milliseconds(5);

bool CycleMayGoOn() { return DiscoveryRunning.load() && MayCycle(); }

// The socket a datagram waits on, or none. Readiness decides: for a datagram socket the
// pending-byte count is the size of the first datagram only, so an empty one would read as
// nothing waiting and hold back every reply behind it. The pending-byte query only tells a
// socket that can't be queried at all, which sends the read to the listen socket.
Net::Handle WaitingSocket(Net::Handle adapterSocket, Net::Handle listenSocket, int timeoutMs) {
    std::uint32_t unused = 0;
    if (Net::WaitReadable(adapterSocket, timeoutMs)) return adapterSocket;
    if (Net::PendingBytes(adapterSocket, unused)) return Net::NoSocket;
    if (Net::WaitReadable(listenSocket, 0)) return listenSocket;
    if (!Net::PendingBytes(listenSocket, unused)) {
        int error = Net::LastError();
        if (ClaimDiscoveryLogLine()) LOG_ERROR("No response received :: ERROR {} ", error);
    }
    return Net::NoSocket;
}

// Takes one datagram off the socket, an empty one too, and logs it while the cycle may
// still log replies.
std::string ReceiveReply(Net::Handle socket, CycleTally& tally) {
    char buffer[1024] = {};
    int received = Net::ReceiveFrom(socket, buffer, sizeof buffer, nullptr);
    int error = Net::LastError();
    // Whatever the receive stored (a failed one may still have filled the buffer), up to the
    // first NUL, at most the 1024 bytes the buffer holds.
    std::string reply(buffer, strnlen(buffer, sizeof buffer));
    if (!ClaimDiscoveryLogLine()) return reply;
    if (tally.Logged >= MaxLoggedRepliesPerCycle) {
        ++tally.Unlogged;
        return reply;
    }
    ++tally.Logged;
    if (received < 0) LOG_ERROR("recvfrom on socket failed with error {}", error);
    LOG_INFO_TEXT("Received response :: " + reply);
    return reply;
}

// False when a loudspeaker has been connected or discovery disabled meanwhile.
bool RecordReply(const std::string& reply, CycleTally& tally) {
    ReplyFields fields;
    if (!ParseReply(reply, fields)) return true;
    // Connecting sets IsOpen while holding the table's lock, so no reply is recorded after it.
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    if (!MayCycle()) return false;
    if (!RecordDevice(fields.Guid, fields.Name, fields.Ip)) ++tally.Dropped;
    return true;
}

// Reads what is waiting and what arrives until the next send is due, within what is left of
// the adapter's share of this cycle. False when the cycle is to end.
bool ReadReplies(Net::Handle adapterSocket, Net::Handle listenSocket, Clock::time_point due, int& share,
                 CycleTally& tally) {
    for (; share > 0; --share) {
        if (!CycleMayGoOn()) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        Net::Handle source = WaitingSocket(adapterSocket, listenSocket, left > 0 ? static_cast<int>(left) : 0);
        if (source == Net::NoSocket) return true;
        if (!RecordReply(ReceiveReply(source, tally), tally)) return false;
    }
    // Share spent: the sends keep their spacing all the same.
    std::this_thread::sleep_until(due);
    return CycleMayGoOn();
}

// Returns early once discovery is stopped, disabled or a loudspeaker connected.
void SendAndRead(const std::vector<std::pair<Net::Handle, Net::Endpoint>>& adapterSockets,
                 const std::vector<Net::Endpoint>& targets, Net::Handle listenSocket, CycleState& cycle) {
    CycleTally& tally = cycle.Tally;
    for (const auto& [socket, bound] : adapterSockets) {
        int& share = cycle.ShareOf(socket);
        for (const Net::Endpoint& target : targets) {
            if (!CycleMayGoOn()) return;
            if (ClaimDiscoveryLogLine())
                LOG_INFO_TEXT(DiscoveryRequest + " to IP : " + Net::AddressText(target.Address) +
                              " from IP : " + Net::AddressText(bound.Address));
            if (Net::SendTo(socket, DiscoveryRequest.data(), static_cast<int>(DiscoveryRequest.size()), target) < 0) {
                int error = Net::LastError();
                if (ClaimDiscoveryLogLine()) LOG_ERROR("SENDTO Failed with error : {}", error);
                continue;
            }
            if (!ReadReplies(socket, listenSocket, Clock::now() + SendToReceiveWait, share, tally)) return;
        }
    }
}

// Reads the adapters again when told of a change or when the periodic read is due, and
// matches the sockets to them. Returns the sockets opened.
AdapterSocketList TakeUpAdapterChanges(Clock::time_point& nextRead) {
    bool told = DiscoveryWorker.AdaptersChanged.exchange(false);
    if (!DiscoveryNetwork.ListAdapters || (!told && Clock::now() < nextRead)) return {};
    nextRead = Clock::now() + std::chrono::milliseconds(AdapterRereadMs);
    std::vector<Platform::AdapterInfo> listing;
    if (!DiscoveryNetwork.ListAdapters(listing)) return {};
    // A socket that failed is tried again only when something happened, not every second.
    return FollowAdapters(listing, told);
}

bool AdapterChangeOrStop() { return !DiscoveryRunning || DiscoveryWorker.AdaptersChanged; }

bool SharesLeft(CycleState& cycle) {
    for (const auto& [socket, bound] : DiscoveryNetwork.AdapterSocketTable)
        if (cycle.ShareOf(socket) > 0) return true;
    return false;
}

// Takes what waits on the adapter sockets, within what is left of their shares.
void ReadWaitingReplies(CycleState& cycle) {
    for (const auto& [socket, bound] : DiscoveryNetwork.AdapterSocketTable) {
        for (int& share = cycle.ShareOf(socket); share > 0 && Net::WaitReadable(socket, 0); --share) {
            if (!CycleMayGoOn() || !RecordReply(ReceiveReply(socket, cycle.Tally), cycle.Tally)) return;
        }
    }
}

void ReportCycle(const CycleTally& tally) {
    if (tally.Unlogged > 0 && ClaimDiscoveryLogLine())
        LOG_INFO("{} more responses received in this cycle and not logged", tally.Unlogged);
    if (tally.Dropped > 0 && ClaimDiscoveryLogLine())
        LOG_INFO("Device table full at {} loudspeakers: {} responses from unlisted loudspeakers dropped", MaxDevices,
                 tally.Dropped);
}

// The pause between two cycles. Adapters that appear meanwhile are searched at once, on their
// own; the others keep their rhythm. Ends early when discovery is stopped or paused.
void PauseBetweenCycles(std::unique_lock<std::mutex>& lock, Clock::time_point& nextRead, CycleState& cycle) {
    const auto end = Clock::now() + CyclePause;
    for (;;) {
        auto until = DiscoveryNetwork.ListAdapters ? std::min(end, nextRead) : end;
        // Replies that come late, or in a burst larger than the sends' windows, are listed at once.
        if (SharesLeft(cycle)) until = std::min(until, Clock::now() + PauseReplyRecheck);
        DiscoveryWorker.Wake.wait_until(lock, until, AdapterChangeOrStop);
        if (!DiscoveryRunning || !MayCycle() || Clock::now() >= end) return;
        lock.unlock();
        ReadWaitingReplies(cycle);
        AdapterSocketList added = TakeUpAdapterChanges(nextRead);
        if (!added.empty()) RunDiscoveryCycle(added, DiscoveryNetwork.BroadcastTargets, DiscoveryNetwork.ListenSocket);
        lock.lock();
    }
}

void DiscoveryThreadBody() {
    std::unique_lock<std::mutex> lock(DiscoveryWorker.WakeMutex);
    auto nextRead = Clock::now() + std::chrono::milliseconds(AdapterRereadMs);
    while (DiscoveryRunning) {
        // While paused the adapters are left alone; what changed meanwhile is taken up on resuming.
        if (!MayCycle()) {
            DiscoveryWorker.Wake.wait_for(lock, PausedRecheck, [] { return !DiscoveryRunning || MayCycle(); });
            continue;
        }
        lock.unlock();
        TakeUpAdapterChanges(nextRead);
        CycleState cycle;
        SendAndRead(DiscoveryNetwork.AdapterSocketTable, DiscoveryNetwork.BroadcastTargets,
                    DiscoveryNetwork.ListenSocket, cycle);
        lock.lock();
        PauseBetweenCycles(lock, nextRead, cycle);
        ReportCycle(cycle.Tally);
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

void SignalAdapterChange() {
    DiscoveryWorker.AdaptersChanged = true;
    WakeDiscovery();
}

void RefreshDeviceList() {
    ClearDevices();
    DiscoveryEnabled = true;
    SignalAdapterChange();
}

void RunDiscoveryCycle(const std::vector<std::pair<Net::Handle, Net::Endpoint>>& adapterSockets,
                       const std::vector<Net::Endpoint>& targets, Net::Handle listenSocket) {
    CycleState cycle;
    SendAndRead(adapterSockets, targets, listenSocket, cycle);
    ReportCycle(cycle.Tally);
}

void HandleDiscoveryReply(const std::string& text) {
    ReplyFields fields;
    if (ParseReply(text, fields)) RecordDevice(fields.Guid, fields.Name, fields.Ip);
}

void StopDiscovery() {
    DiscoveryRunning = false;
    Platform::StopWatchingAdapters();
    WakeDiscovery();
    if (DiscoveryWorker.Thread.joinable()) DiscoveryWorker.Thread.join();
    LOG_INFO("disco thread stopped!!!");
    CloseDiscoverySockets();
}

void ResetDiscovery() {
    DiscoveryRunning = false;
    Platform::StopWatchingAdapters();
    WakeDiscovery();
    if (DiscoveryWorker.Thread.joinable()) DiscoveryWorker.Thread.join();
    CloseDiscoverySockets();
    DiscoveryNetwork = DiscoveryNetworkRecord{};
    DiscoveryWorker.AdaptersChanged = false;
    ClearAdapterMessages();
    DiscoveryRunning = true;
    DiscoveryEnabled = true;
    ClearDevices();
}

void StartDiscovery() {
    if (!OpenDiscoverySockets()) return;

    LOG_INFO("Starting disco thread!!!");
    DiscoveryNetwork.ListAdapters = Platform::ListAdapters;
    Platform::WatchAdapters(SignalAdapterChange);
    StartDiscoveryThread();
}
