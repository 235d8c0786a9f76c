#pragma once
#include "platform/Net.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

// Shared with the GUI thread, which writes them; the discovery thread only reads them.
extern std::atomic<bool> DiscoveryRunning;
extern std::atomic<bool> DiscoveryEnabled;

// The 76-byte request broadcast from every adapter socket.
extern const std::string DiscoveryRequest;

void StartDiscoveryThread();

// Lists adapters, opens the discovery sockets and starts the discovery thread, which follows
// the adapters as they change.
void StartDiscovery();

// Ends a pause at once after DiscoveryRunning, DiscoveryEnabled or the link's IsOpen changed.
void WakeDiscovery();

// Says the adapters may have changed: the discovery thread reads them again as soon as it is
// between cycles and not paused. Safe from any thread.
void SignalAdapterChange();

// Refresh's part for discovery: empties the device table and lets discovery cycle again; a
// change of adapters that went unnoticed is taken up.
void RefreshDeviceList();

// How often the discovery thread reads the adapters again without being told of a change.
constexpr int AdapterRereadMs = 1000;

// Datagrams read from one adapter socket in one cycle (its sends and the pause after them), so
// a stream of them can't keep the thread reading (and recording while a loudspeaker is
// connected).
constexpr int MaxRepliesPerAdapter = 1024;
// "Received response" lines written in one cycle; one more line counts the rest.
constexpr int MaxLoggedRepliesPerCycle = 256;

// One cycle's sends and reads over the given sockets and targets: after each send, what waits
// and what arrives until the next send is due is read and handled, up to MaxRepliesPerAdapter
// per adapter socket. Ends early, recording nothing more, once discovery is stopped, disabled
// or a loudspeaker connected. Ends with one line for the replies not logged and one for those
// dropped because the device table was full.
void RunDiscoveryCycle(const std::vector<std::pair<Net::Handle, Net::Endpoint>>& adapterSockets,
                       const std::vector<Net::Endpoint>& targets, Net::Handle listenSocket);

// Turns one reply text into at most one RecordDevice call.
void HandleDiscoveryReply(const std::string& text);

// Stops the discovery thread, joins it and closes the discovery sockets.
void StopDiscovery();

// Test support: back to the state at process start (thread stopped and joined, sockets closed).
void ResetDiscovery();
