/*
 * Orders addresses and derives a unit's slot number from the configured slots and the rack's full
 * address list. Nothing is stored, so an unnamed unit's number can shift when the list of
 * addresses changes.
 */
#include "rack/Slots.h"

#include <algorithm>
#include <charconv>

bool AddressBefore(const std::string& a, const std::string& b) {
    unsigned long first = 0, second = 0;
    bool firstIp = ParseIpv4(a, first), secondIp = ParseIpv4(b, second);
    // When just one of the two parses as IPv4, that one comes first.
    if (firstIp != secondIp) return firstIp;
    if (firstIp) return first < second;
    return a < b;
}

int SlotOf(const SlotMap& slots, const std::vector<std::string>& addresses, const std::string& address) {
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) return 0;
    auto named = slots.find(address);
    if (named != slots.end()) return named->second;
    int highest = 0;
    for (const auto& [ignored, slot] : slots) highest = std::max(highest, slot);
    std::vector<std::string> unnamed;
    for (const auto& other : addresses)
        if (!slots.count(other)) unnamed.push_back(other);
    std::sort(unnamed.begin(), unnamed.end(), AddressBefore);
    // An address listed twice must take up one number only; unique needs the sort before it.
    unnamed.erase(std::unique(unnamed.begin(), unnamed.end()), unnamed.end());
    auto at = std::lower_bound(unnamed.begin(), unnamed.end(), address, AddressBefore);
    return highest + 1 + static_cast<int>(at - unnamed.begin());
}
