#pragma once
#include <string>
#include <vector>

namespace Platform {

// One network adapter as dotted text; "0.0.0.0" stands for "none". Index tells adapters
// apart from one listing to the next, whatever their addresses do.
struct AdapterInfo {
    std::string FirstAddress;
    std::string FirstGateway;
    unsigned Index = 0;
};

// The IPv4 adapters in a stable platform order, loopback left out. False when the
// listing itself fails (the platform code reports that on standard output).
bool ListAdapters(std::vector<AdapterInfo>& adapters);

// Calls onChange, on a thread of the platform's, whenever an IPv4 address or an interface
// may have come or gone; it is to return quickly. One watch at a time. False when the
// platform can't tell (the caller then relies on reading the list again now and then).
bool WatchAdapters(void (*onChange)());
// Ends the watch; no onChange call runs once this has returned.
void StopWatchingAdapters();

}  // namespace Platform
