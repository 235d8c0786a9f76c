#include "platform/Adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace Platform {
namespace {

// First gateway of each interface, from the kernel's IPv4 routing table in listing order.
std::map<std::string, std::string> FirstGateways() {
    std::map<std::string, std::string> gateways;
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // column headings
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name;
        unsigned long destination = 0, gateway = 0, flags = 0;
        fields >> name >> std::hex >> destination >> gateway >> flags;
        if (!fields || !(flags & RTF_GATEWAY) || gateway == 0 || gateways.count(name)) continue;
        in_addr address{};
        address.s_addr = static_cast<in_addr_t>(gateway);  // the table holds it in network order
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        gateways[name] = text;
    }
    return gateways;
}

}  // namespace

bool ListAdapters(std::vector<AdapterInfo>& adapters) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::printf("Error listing network adapters\n");
        return false;
    }
    // Interface index keeps the order stable from run to run.
    std::map<unsigned, std::pair<std::string, std::string>> byIndex;  // index -> name, first address
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_flags & IFF_LOOPBACK) continue;
        unsigned index = if_nametoindex(entry->ifa_name);
        if (index == 0) continue;
        auto& adapter = byIndex[index];
        // The first entry carries the interface's own name; later ones may carry alias labels.
        if (adapter.first.empty()) adapter.first = entry->ifa_name;
        if (adapter.second.empty() && entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            adapter.second = text;
        }
    }
    freeifaddrs(list);

    auto gateways = FirstGateways();
    adapters.clear();
    for (const auto& [index, adapter] : byIndex) {
        auto gateway = gateways.find(adapter.first);
        adapters.push_back({adapter.second.empty() ? "0.0.0.0" : adapter.second,
                            gateway == gateways.end() ? "0.0.0.0" : gateway->second});
    }
    return true;
}

}  // namespace Platform
