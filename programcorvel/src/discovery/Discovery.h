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

// Ends a pause at once after DiscoveryRunning, DiscoveryEnabled or the link's IsOpen changed.
void WakeDiscovery();

// One cycle's sends and reads over the given sockets and targets: after each send, every
// reply then waiting is read and handled.
void RunDiscoveryCycle(const std::vector<std::pair<Net::Handle, Net::Endpoint>>& adapterSockets,
                       const std::vector<Net::Endpoint>& targets, Net::Handle listenSocket);

// Turns one reply text into at most one RecordDevice call.
void HandleDiscoveryReply(const std::string& text);

void ShutdownNetwork();

// Test support: back to the state at process start (thread stopped and joined, sockets closed).
void ResetDiscovery();
