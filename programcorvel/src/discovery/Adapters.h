#pragma once
#include "platform/Adapters.h"
#include "platform/Net.h"
#include "shared/LinkState.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Where the listen socket takes replies.
constexpr std::uint16_t ListenPort = 4197;

using AdapterSocketList = std::vector<std::pair<Net::Handle, Net::Endpoint>>;  // socket -> bound address

// Adapters, broadcast destinations and discovery sockets. Written on the GUI thread before
// the discovery thread starts; while it runs, only that thread reads them and, as adapters
// come and go, changes them; closed after it has been joined.
struct DiscoveryNetworkRecord {
    std::vector<std::string> AdapterAddresses;
    std::string DirectedBroadcastAddress;
    AdapterSocketList AdapterSocketTable;
    std::vector<Net::Endpoint> BroadcastTargets;
    Net::Handle ListenSocket = Net::NoSocket;
    // The adapter listing the sockets were last matched to.
    std::vector<Platform::AdapterInfo> Adapters;
    // Where the discovery thread reads the adapters again; none keeps the sockets as they are.
    bool (*ListAdapters)(std::vector<Platform::AdapterInfo>&) = nullptr;
};
extern DiscoveryNetworkRecord DiscoveryNetwork;

// The gateway cut just before its last "." and followed by ".255"; the mask is not consulted.
std::string DirectedBroadcastFromGateway(const std::string& gateway);

// Fills AdapterAddresses and DirectedBroadcastAddress from the platform's adapter list.
void EnumerateAdapters();

// The same from a given list: the last adapter with a gateway decides the directed broadcast
// address; every adapter with an address gets one.
void TakeAdapters(const std::vector<Platform::AdapterInfo>& adapters);

// Lists adapters and opens the discovery sockets; false when the listen socket could not be made.
bool OpenDiscoverySockets();

// How the adapters that have an address differ from one listing to the next, told apart by
// their index: an adapter without an address counts as absent.
struct AdapterChange {
    enum class Kind { Added, Removed, Changed };
    Kind What;
    std::string Before;  // the address it had (Removed, Changed)
    std::string After;   // the address it has now (Added, Changed)
    bool operator==(const AdapterChange& other) const {
        return What == other.What && Before == other.Before && After == other.After;
    }
};
// Removals in the earlier listing's order, then additions and changes in the later one's.
std::vector<AdapterChange> AdapterDifference(const std::vector<Platform::AdapterInfo>& before,
                                             const std::vector<Platform::AdapterInfo>& after);

// Matches the sockets to a new listing, on the thread that owns them: closes those of adapters
// gone or readdressed, opens sockets on new addresses (reporting failures as start-up does),
// and logs one line per change. With retryFailed, adapters left without a socket by an
// earlier failure are tried again. Returns the sockets opened.
AdapterSocketList FollowAdapters(const std::vector<Platform::AdapterInfo>& listing, bool retryFailed);

// Message log lines from the discovery thread, which may not write the message log itself;
// the GUI thread takes them and adds them.
std::vector<std::string> TakeAdapterMessages();
void ClearAdapterMessages();
