#pragma once
// Thin socket layer: IPv4 UDP/TCP over Winsock 2 or POSIX sockets. Handles are plain
// values closed explicitly by their owner; no call throws.
#include <cstdint>
#include <string>
#include <vector>

namespace Net {

using Handle = std::intptr_t;
constexpr Handle NoSocket = -1;

// Address and port in network byte order, as inside a socket address.
struct Endpoint {
    std::uint32_t Address = 0;
    std::uint16_t Port = 0;
};

bool Startup();  // Winsock 2.2 where needed; true elsewhere
Handle OpenUdp();
Handle OpenTcp();
void Close(Handle socket);
int LastError();  // WSAGetLastError / errno of the last failed call

bool EnableBroadcast(Handle socket);
bool EnableAddressReuse(Handle socket);
// Asks for a receive queue of at least bytes; the system may grant less. False when refused.
bool SetReceiveBuffer(Handle socket, int bytes);
bool Bind(Handle socket, const Endpoint& local);
bool LocalEndpoint(Handle socket, Endpoint& local);

int SendTo(Handle socket, const void* data, int length, const Endpoint& to);
int ReceiveFrom(Handle socket, void* buffer, int capacity, Endpoint* from);
// Never raises SIGPIPE: a send on a connection the peer closed just fails.
int Send(Handle socket, const void* data, int length);
int Receive(Handle socket, void* buffer, int capacity);
// Copies what is waiting without taking it off the socket: bytes copied, or negative.
int Peek(Handle socket, void* buffer, int capacity);
// Bytes waiting to be read (FIONREAD); false when the query fails.
bool PendingBytes(Handle socket, std::uint32_t& count);

// Blocking connect bounded by timeoutMs; the socket is blocking again afterwards. With
// betweenSlices, the wait is cut into slices of at most sliceMs and it is called before each.
bool Connect(Handle socket, const Endpoint& remote, int timeoutMs, void (*betweenSlices)() = nullptr,
             int sliceMs = 0);
bool Listen(Handle socket, int backlog);
Handle Accept(Handle socket, Endpoint* from);
// Waits until the socket is readable; true when it is, false on time-out or error.
bool WaitReadable(Handle socket, int timeoutMs);
// Bounds each later blocking Send to timeoutMs: a peer that stops reading makes it fail (or
// send part) instead of blocking for ever. False when the system refuses the option.
bool SetSendTimeout(Handle socket, int timeoutMs);

// Strict dotted-decimal IPv4 text to an address in network byte order.
bool ParseAddress(const std::string& text, std::uint32_t& address);
std::string AddressText(std::uint32_t address);
std::uint16_t PortToNet(std::uint16_t port);
std::uint16_t PortFromNet(std::uint16_t port);
Endpoint MakeEndpoint(const std::string& address, std::uint16_t hostPort);

// Test support: socket calls made to fail on purpose, so that every failure report can be
// reached. A fault hits only calls made by the thread that injected it (a simulator in the
// same process keeps working); the failing call returns its failure value and leaves Error
// as the last error code. Off until a test injects a fault: then one atomic load per call.
enum class Call {
    OpenUdp, OpenTcp, EnableBroadcast, EnableAddressReuse, Bind, SendTo, ReceiveFrom,
    Send, Receive, PendingBytes, Connect, WaitReadable
};
struct Fault {
    Call Which = Call::Send;
    int Skip = 0;    // calls of that kind that still succeed first
    int Times = 1;   // failing calls after them; negative: every one
    int Error = 0;
};
void InjectFaults(const std::vector<Fault>& faults);  // replaces those injected before
void ClearFaults();
// For the platform files: true when this call is to fail, with the error code to leave.
bool TakeFault(Call call, int& error);

}  // namespace Net
