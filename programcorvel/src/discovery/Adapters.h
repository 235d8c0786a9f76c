#pragma once
#include "platform/Adapters.h"
#include "platform/Net.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr std::uint16_t DevicePort = 4197;
constexpr std::uint16_t ListenPort = 4197;

// Adapters, broadcast destinations and discovery sockets. Written on the GUI thread before
// the discovery thread starts, only read while it runs, closed after it has been joined.
struct DiscoveryNetworkRecord {
    std::vector<std::string> AdapterAddresses;
    std::string DirectedBroadcastAddress;
    std::vector<std::pair<Net::Handle, Net::Endpoint>> AdapterSocketTable;  // socket -> bound address
    std::vector<Net::Endpoint> BroadcastTargets;
    Net::Handle ListenSocket = Net::NoSocket;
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

// Lists adapters, opens the discovery sockets and starts the discovery thread.
void StartDiscovery();
