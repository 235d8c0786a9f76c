/*
 * Tries to keep one broadcast socket per addressed adapter, beside a wildcard listen socket, in
 * step with the machine's adapters. OpenDiscoverySockets lists the adapters and opens the first
 * set; FollowAdapters compares a later listing with the stored one, closes and opens what differs
 * and returns the new sockets. Both change DiscoveryNetwork without taking a lock, so they must
 * not run at the same time. Failure messages raised while following wait in a locked queue until
 * TakeAdapterMessages fetches them.
 */
#include "discovery/Adapters.h"

#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Adapters.h"

#include <algorithm>
#include <mutex>
#include <utility>

DiscoveryNetworkRecord DiscoveryNetwork;

namespace {

// Lines queued by FollowAdapters, under a lock so that another thread can take them.
struct AdapterMessagesRecord {
    std::mutex Lock;
    std::vector<std::string> Lines;
};
AdapterMessagesRecord AdapterMessages;

void PostAdapterMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(AdapterMessages.Lock);
    AdapterMessages.Lines.push_back(text);
}

void AddToMessageLog(const std::string& text) { MessageLog->AddLog(text, ""); }

// The all-zero text marks an adapter without an address; it gets no socket and counts as absent
// when listings are compared.
bool HasAddress(const Platform::AdapterInfo& adapter) { return adapter.FirstAddress != "0.0.0.0"; }

const Platform::AdapterInfo* AddressedAdapter(const std::vector<Platform::AdapterInfo>& adapters, unsigned index) {
    for (const auto& adapter : adapters)
        if (adapter.Index == index && HasAddress(adapter)) return &adapter;
    return nullptr;
}

std::vector<std::string> AddressesOf(const std::vector<Platform::AdapterInfo>& adapters) {
    std::vector<std::string> addresses;
    for (const auto& adapter : adapters)
        if (HasAddress(adapter)) addresses.push_back(adapter.FirstAddress);
    return addresses;
}

std::string DirectedBroadcastFor(const std::vector<Platform::AdapterInfo>& adapters) {
    std::string directed = "255.255.255.255";
    // With several gateways the last one in the listing decides; with none the limited broadcast
    // address stays.
    for (const auto& adapter : adapters)
        if (adapter.FirstGateway != "0.0.0.0") directed = DirectedBroadcastFromGateway(adapter.FirstGateway);
    return directed;
}

}  // namespace

// Replaces the last part by 255: a gateway ending in .1.1 gives an address ending in .1.255. Text
// without a dot is kept whole and gets .255 appended.
std::string DirectedBroadcastFromGateway(const std::string& gateway) {
    auto lastDot = gateway.rfind('.');
    return (lastDot == std::string::npos ? gateway : gateway.substr(0, lastDot)) + ".255";
}

void EnumerateAdapters() {
    std::vector<Platform::AdapterInfo> adapters;
    // A failed listing leaves the stored adapters, and what was derived from them, unchanged.
    if (Platform::ListAdapters(adapters)) TakeAdapters(adapters);
}

void TakeAdapters(const std::vector<Platform::AdapterInfo>& adapters) {
    DiscoveryNetwork.Adapters = adapters;
    DiscoveryNetwork.AdapterAddresses = AddressesOf(adapters);
    DiscoveryNetwork.DirectedBroadcastAddress = DirectedBroadcastFor(adapters);
}

namespace {

// Every discovery socket shares port 4197 with the wildcard listen socket.
bool ShareAddress(Net::Handle socket) {
    if (Net::EnableAddressReuse(socket)) return true;
    LOG_INFO("setsockopt Failed :: {} ", Net::LastError());
    return false;
}

// A few racks powered up at once answer in one burst: the queue holds thousands of replies
// while the discovery thread takes them off. A smaller queue than asked for only costs replies
// that the next cycle brings again.
constexpr int BurstReceiveBuffer = 4 * 1024 * 1024;

// Failures go to the log file and, through report, to the message log.
void OpenAdapterSocket(const std::string& address, void (*report)(const std::string&)) {
    Net::Handle socket = Net::OpenUdp();
    if (socket == Net::NoSocket) {
        report("**FAILURE**:UDP send :: socket creation error \n");
        return;
    }
    if (!Net::EnableBroadcast(socket)) {
        LOG_INFO("setsockopt Failed ::  {}", Net::LastError());
        Net::Close(socket);
        return;
    }
    // Reuse has to be set before the bind, or the port cannot be shared with the other sockets.
    if (!ShareAddress(socket)) {
        Net::Close(socket);
        return;
    }
    Net::SetReceiveBuffer(socket, BurstReceiveBuffer);
    Net::Endpoint bound = Net::MakeEndpoint(address, DevicePort);
    if (!Net::Bind(socket, bound)) {
        LOG_INFO("Bind socket to IP {} Failed ::  {}", address, Net::LastError());
        Net::Close(socket);
        return;
    }
    // Only a bound socket reaches the table, where it stays until CloseAdapterSocket; each earlier
    // return after the creation closes its own.
    DiscoveryNetwork.AdapterSocketTable.emplace_back(socket, bound);
}

// Compares numeric addresses, built by the same call as when the socket was bound.
AdapterSocketList::iterator SocketBoundTo(const std::string& address) {
    std::uint32_t wanted = Net::MakeEndpoint(address, DevicePort).Address;
    auto& table = DiscoveryNetwork.AdapterSocketTable;
    return std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.second.Address == wanted; });
}

void CloseAdapterSocket(const std::string& address) {
    auto entry = SocketBoundTo(address);
    if (entry == DiscoveryNetwork.AdapterSocketTable.end()) return;  // it never opened
    Net::Close(entry->first);
    DiscoveryNetwork.AdapterSocketTable.erase(entry);
}

}  // namespace

// Matches adapters by Index, so an adapter that lost its address counts as removed and one that
// gained its first as added. With 1:A and 2:B before, and 2:C and 3:A after, the result is A
// removed, B changed to C, A added.
std::vector<AdapterChange> AdapterDifference(const std::vector<Platform::AdapterInfo>& before,
                                             const std::vector<Platform::AdapterInfo>& after) {
    std::vector<AdapterChange> changes;
    for (const auto& earlier : before)
        if (HasAddress(earlier) && !AddressedAdapter(after, earlier.Index))
            changes.push_back({AdapterChange::Kind::Removed, earlier.FirstAddress, {}});
    for (const auto& now : after) {
        if (!HasAddress(now)) continue;
        const Platform::AdapterInfo* earlier = AddressedAdapter(before, now.Index);
        if (!earlier)
            changes.push_back({AdapterChange::Kind::Added, {}, now.FirstAddress});
        else if (earlier->FirstAddress != now.FirstAddress)
            changes.push_back({AdapterChange::Kind::Changed, earlier->FirstAddress, now.FirstAddress});
    }
    return changes;
}

AdapterSocketList FollowAdapters(const std::vector<Platform::AdapterInfo>& listing, bool retryFailed) {
    auto changes = AdapterDifference(DiscoveryNetwork.Adapters, listing);
    // Compared as well as the adapters, since a gateway can change while the addresses stay the
    // same.
    std::string directed = DirectedBroadcastFor(listing);
    // The common case, every second: nothing to do, nothing written.
    if (changes.empty() && !retryFailed && directed == DiscoveryNetwork.DirectedBroadcastAddress) return {};
    // Closed first, so that an address moved to another adapter can be bound again.
    for (const AdapterChange& change : changes) {
        if (change.What == AdapterChange::Kind::Removed) LOG_INFO("Adapter removed: {}", change.Before);
        if (change.What == AdapterChange::Kind::Changed)
            LOG_INFO("Adapter address changed from {} to {}", change.Before, change.After);
        if (change.What != AdapterChange::Kind::Added) CloseAdapterSocket(change.Before);
    }
    // Counted after the closing and before the opening, so entries from this position on are the
    // new ones. With three sockets, one address changed and one added, two are kept and up to two
    // follow them.
    std::size_t kept = DiscoveryNetwork.AdapterSocketTable.size();
    for (const AdapterChange& change : changes) {
        if (change.What == AdapterChange::Kind::Added) LOG_INFO("Adapter added: {}", change.After);
        if (change.What != AdapterChange::Kind::Removed) OpenAdapterSocket(change.After, PostAdapterMessage);
    }
    if (retryFailed)
        for (const std::string& address : AddressesOf(listing)) {
            // An address that is new in this listing was tried just above; skipping it avoids a
            // second attempt and a second message in the same pass.
            bool isNew = std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.After == address; });
            if (!isNew && SocketBoundTo(address) == DiscoveryNetwork.AdapterSocketTable.end())
                OpenAdapterSocket(address, PostAdapterMessage);
        }

    // Stored only now, because the comparison and the closing work from the previous listing.
    DiscoveryNetwork.Adapters = listing;
    DiscoveryNetwork.AdapterAddresses = AddressesOf(listing);
    if (directed != DiscoveryNetwork.DirectedBroadcastAddress) {
        LOG_INFO("Directed broadcast address now {}", directed);
        DiscoveryNetwork.DirectedBroadcastAddress = directed;
        // The directed address is the front entry, as OpenDiscoverySockets fills the list; the
        // limited broadcast behind it never changes.
        if (!DiscoveryNetwork.BroadcastTargets.empty())
            DiscoveryNetwork.BroadcastTargets.front() = Net::MakeEndpoint(directed, DevicePort);
    }
    const auto& table = DiscoveryNetwork.AdapterSocketTable;
    return AdapterSocketList(table.begin() + static_cast<std::ptrdiff_t>(kept), table.end());
}

// Moves the lines out and leaves the queue empty, so each message is handed out once.
std::vector<std::string> TakeAdapterMessages() {
    std::lock_guard<std::mutex> lock(AdapterMessages.Lock);
    return std::exchange(AdapterMessages.Lines, {});
}

void ClearAdapterMessages() { TakeAdapterMessages(); }

// False only when the listen socket cannot be created. An adapter whose socket fails is passed
// over, and FollowAdapters can try it again with retryFailed.
bool OpenDiscoverySockets() {
    EnumerateAdapters();
    Net::Startup();
    // Creation failures go straight to the message log here, not through the queue.
    for (const std::string& address : DiscoveryNetwork.AdapterAddresses) OpenAdapterSocket(address, AddToMessageLog);

    DiscoveryNetwork.BroadcastTargets = {Net::MakeEndpoint(DiscoveryNetwork.DirectedBroadcastAddress, DevicePort),
                                         Net::MakeEndpoint("255.255.255.255", DevicePort)};

    DiscoveryNetwork.ListenSocket = Net::OpenUdp();
    if (DiscoveryNetwork.ListenSocket == Net::NoSocket) {
        MessageLog->AddLog("**FAILURE**:UDP client socket creation error", "");
        return false;
    }
    ShareAddress(DiscoveryNetwork.ListenSocket);
    Net::SetReceiveBuffer(DiscoveryNetwork.ListenSocket, BurstReceiveBuffer);
    // Address 0 is the wildcard, so this socket takes datagrams arriving on any adapter at
    // ListenPort.
    if (!Net::Bind(DiscoveryNetwork.ListenSocket, Net::Endpoint{0, Net::PortToNet(ListenPort)}))
        LOG_INFO("bind socket Failed ::  {}", Net::LastError());
    return true;
}
