#pragma once
#include <string>
#include <vector>

namespace Platform {

// One network adapter as dotted text; "0.0.0.0" stands for "none".
struct AdapterInfo {
    std::string FirstAddress;
    std::string FirstGateway;
};

// The IPv4 adapters in a stable platform order, loopback left out. False when the
// listing itself fails (the platform code reports that on standard output).
bool ListAdapters(std::vector<AdapterInfo>& adapters);

}  // namespace Platform
