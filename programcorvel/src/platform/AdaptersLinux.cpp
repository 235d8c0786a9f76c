#include "platform/Adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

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
                            gateway == gateways.end() ? "0.0.0.0" : gateway->second, index});
    }
    return true;
}

namespace {

// The kernel's address and route events arrive on a netlink socket; a thread of its own
// waits for them, and for the stop event, without a time-out.
struct AdapterWatchRecord {
    std::thread Thread;
    int Events = -1;  // netlink socket
    int Stop = -1;    // eventfd
};
AdapterWatchRecord AdapterWatch;

// Reads every waiting event; what they say does not matter, only that something changed.
// A lost event (ENOBUFS: the socket's queue overflowed) counts as a change as well.
void DrainEvents(int events) {
    char buffer[8192];
    while (recv(events, buffer, sizeof buffer, MSG_DONTWAIT) >= 0 || errno == ENOBUFS || errno == EINTR) {
    }
}

void WatchBody(int events, int stop, void (*onChange)()) {
    pollfd waits[2] = {{events, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;  // the periodic re-read still follows the adapters
        }
        if (waits[1].revents) return;
        if (waits[0].revents & (POLLERR | POLLNVAL)) return;
        DrainEvents(events);
        onChange();
    }
}

void CloseWatch() {
    if (AdapterWatch.Events >= 0) close(AdapterWatch.Events);
    if (AdapterWatch.Stop >= 0) close(AdapterWatch.Stop);
    AdapterWatch = AdapterWatchRecord{};
}

}  // namespace

bool WatchAdapters(void (*onChange)()) {
    AdapterWatch.Events = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    AdapterWatch.Stop = eventfd(0, EFD_CLOEXEC);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Routes too: a gateway can come without any address changing.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (AdapterWatch.Events < 0 || AdapterWatch.Stop < 0 ||
        bind(AdapterWatch.Events, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        CloseWatch();
        return false;
    }
    AdapterWatch.Thread = std::thread(WatchBody, AdapterWatch.Events, AdapterWatch.Stop, onChange);
    return true;
}

void StopWatchingAdapters() {
    if (!AdapterWatch.Thread.joinable()) return;
    eventfd_write(AdapterWatch.Stop, 1);
    AdapterWatch.Thread.join();
    CloseWatch();
}

}  // namespace Platform
