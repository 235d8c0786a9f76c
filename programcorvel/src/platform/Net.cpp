/*
 * Decides whether a socket call should fail on purpose for a test. InjectFaults stores the list
 * together with the calling thread's id, and TakeFault, asked before the real call, counts the
 * list down and hands back the error code.
 */
#include "platform/Net.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace Net {

namespace {

struct InjectedFaultsRecord {
    std::atomic<bool> Armed{false};
    std::mutex Lock;
    std::thread::id Thread;
    std::vector<Fault> Faults;
};
InjectedFaultsRecord Injected;

}  // namespace

void InjectFaults(const std::vector<Fault>& faults) {
    std::lock_guard<std::mutex> lock(Injected.Lock);
    Injected.Thread = std::this_thread::get_id();
    Injected.Faults = faults;
    Injected.Armed = !faults.empty();
}

void ClearFaults() { InjectFaults({}); }

bool TakeFault(Call call, int& error) {
    // Relaxed order is enough: the flag only spares the lock, under which the list itself is read.
    if (!Injected.Armed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(Injected.Lock);
    if (std::this_thread::get_id() != Injected.Thread) return false;
    bool fails = false;
    // Every fault counts the call, so each one's Skip means calls of its kind.
    for (Fault& fault : Injected.Faults) {
        if (fault.Which != call) continue;
        // With Skip 2 and Times 1, two calls pass, the third fails and the fourth passes again.
        if (fault.Skip > 0) {
            --fault.Skip;
            continue;
        }
        if (fault.Times == 0) continue;
        if (fault.Times > 0) --fault.Times;
        if (!fails) error = fault.Error;
        fails = true;
    }
    return fails;
}

Endpoint MakeEndpoint(const std::string& address, std::uint16_t hostPort) {
    Endpoint endpoint;
    // Text that doesn't parse leaves Address at 0.
    ParseAddress(address, endpoint.Address);
    endpoint.Port = PortToNet(hostPort);
    return endpoint;
}

}  // namespace Net
