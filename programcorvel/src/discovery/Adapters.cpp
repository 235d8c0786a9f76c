#include "discovery/Adapters.h"

#include "discovery/Discovery.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Adapters.h"

DiscoveryNetworkRecord DiscoveryNetwork;

std::string DirectedBroadcastFromGateway(const std::string& gateway) {
    auto lastDot = gateway.rfind('.');
    return (lastDot == std::string::npos ? gateway : gateway.substr(0, lastDot)) + ".255";
}

void EnumerateAdapters() {
    std::vector<Platform::AdapterInfo> adapters;
    if (Platform::ListAdapters(adapters)) TakeAdapters(adapters);
}

void TakeAdapters(const std::vector<Platform::AdapterInfo>& adapters) {
    for (const auto& adapter : adapters) {
        if (adapter.FirstGateway != "0.0.0.0")
            DiscoveryNetwork.DirectedBroadcastAddress = DirectedBroadcastFromGateway(adapter.FirstGateway);
        if (adapter.FirstAddress != "0.0.0.0") DiscoveryNetwork.AdapterAddresses.push_back(adapter.FirstAddress);
    }
    if (DiscoveryNetwork.DirectedBroadcastAddress.empty()) DiscoveryNetwork.DirectedBroadcastAddress = "255.255.255.255";
}

namespace {

// Every discovery socket shares port 4197 with the wildcard listen socket.
bool ShareAddress(Net::Handle socket) {
    if (Net::EnableAddressReuse(socket)) return true;
    LOG_INFO("setsockopt Failed :: {} ", Net::LastError());
    return false;
}

void OpenAdapterSocket(const std::string& address) {
    Net::Handle socket = Net::OpenUdp();
    if (socket == Net::NoSocket) {
        MessageLog->AddLog("**FAILURE**:UDP send :: socket creation error \n", "");
        return;
    }
    if (!Net::EnableBroadcast(socket)) {
        LOG_INFO("setsockopt Failed ::  {}", Net::LastError());
        Net::Close(socket);
        return;
    }
    if (!ShareAddress(socket)) {
        Net::Close(socket);
        return;
    }
    Net::Endpoint bound = Net::MakeEndpoint(address, DevicePort);
    if (!Net::Bind(socket, bound)) {
        LOG_INFO("Bind socket to IP {} Failed ::  {}", address, Net::LastError());
        Net::Close(socket);
        return;
    }
    DiscoveryNetwork.AdapterSocketTable.emplace_back(socket, bound);
}

}  // namespace

bool OpenDiscoverySockets() {
    EnumerateAdapters();
    Net::Startup();
    for (const std::string& address : DiscoveryNetwork.AdapterAddresses) OpenAdapterSocket(address);

    DiscoveryNetwork.BroadcastTargets = {Net::MakeEndpoint(DiscoveryNetwork.DirectedBroadcastAddress, DevicePort),
                                         Net::MakeEndpoint("255.255.255.255", DevicePort)};

    DiscoveryNetwork.ListenSocket = Net::OpenUdp();
    if (DiscoveryNetwork.ListenSocket == Net::NoSocket) {
        MessageLog->AddLog("**FAILURE**:UDP client socket creation error", "");
        return false;
    }
    ShareAddress(DiscoveryNetwork.ListenSocket);
    if (!Net::Bind(DiscoveryNetwork.ListenSocket, Net::Endpoint{0, Net::PortToNet(ListenPort)}))
        LOG_INFO("bind socket Failed ::  {}", Net::LastError());
    return true;
}

void StartDiscovery() {
    if (!OpenDiscoverySockets()) return;

    LOG_INFO("Starting disco thread!!!");
    StartDiscoveryThread();
}
