/*
 * Carries out the same socket calls over Winsock, where Startup has to succeed before the others
 * can work. Native and Wrap convert between SOCKET and the signed Handle at each border, and
 * errors live in Winsock's own per-thread code, which LastError reads and TakeInjectedFailure
 * sets. The waits use select, with ToTimeval supplying the time limit. Connect switches the socket
 * to non-blocking, waits in slices for success or failure, then makes it blocking again without
 * losing the error code.
 */
#include "platform/Net.h"
#include "platform/SlicedWait.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

namespace Net {
namespace {

// The cast keeps the bits, so NoSocket turns back into INVALID_SOCKET.
SOCKET Native(Handle socket) { return static_cast<SOCKET>(socket); }

// INVALID_SOCKET is all ones, which is NoSocket once it is a signed Handle.
Handle Wrap(SOCKET socket) { return socket == INVALID_SOCKET ? NoSocket : static_cast<Handle>(socket); }

// Address and port are already in network byte order, so no htonl or htons belongs here.
sockaddr_in ToSockaddr(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = endpoint.Address;
    address.sin_port = endpoint.Port;
    return address;
}

void FromSockaddr(const sockaddr_in& address, Endpoint* endpoint) {
    // Callers pass their optional endpoint straight through, so null simply means that nobody
    // asked for the address.
    if (!endpoint) return;
    endpoint->Address = address.sin_addr.s_addr;
    endpoint->Port = address.sin_port;
}

bool SetOption(Handle socket, int option) {
    BOOL on = TRUE;
    return setsockopt(Native(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool SetBlocking(Handle socket, bool blocking) {
    // FIONBIO takes the opposite sense: nonzero switches blocking off.
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(Native(socket), FIONBIO, &nonBlocking) == 0;
}

// select() takes no negative time-out; like poll(), a negative one waits for ever.
timeval* ToTimeval(int timeoutMs, timeval& storage) {
    // A null timeval makes select wait without limit. Otherwise the result points into storage,
    // which must outlive the select call; 1500 ms becomes 1 s and 500000 µs.
    if (timeoutMs < 0) return nullptr;
    storage.tv_sec = timeoutMs / 1000;
    storage.tv_usec = (timeoutMs % 1000) * 1000;
    return &storage;
}

// Takes the failure a test set up for this call, if any: the call then leaves its error code
// as a real failure would.
bool TakeInjectedFailure(Call call) {
    int error = 0;
    if (!TakeFault(call, error)) return false;
    WSASetLastError(error);
    return true;
}

}  // namespace

bool Startup() {
    WSADATA data{};
    // WSAStartup returns its error directly and doesn't leave it for WSAGetLastError, so LastError
    // tells nothing about a failure here.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    if (LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 2) return true;
    // A successful WSAStartup must be balanced even when the version it granted is not the one
    // wanted.
    WSACleanup();
    return false;
}

Handle OpenUdp() {
    if (TakeInjectedFailure(Call::OpenUdp)) return NoSocket;
    SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (udp != INVALID_SOCKET) {
        // Otherwise an ICMP "port unreachable" for an earlier datagram makes the next
        // recvfrom fail with WSAECONNRESET, which POSIX sockets never report. Best effort.
        BOOL report = FALSE;
        // Winsock requires this output when no overlapped structure is given, though the value
        // isn't used.
        DWORD returned = 0;
        WSAIoctl(udp, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    }
    return Wrap(udp);
}

Handle OpenTcp() {
    if (TakeInjectedFailure(Call::OpenTcp)) return NoSocket;
    return Wrap(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

void Close(Handle socket) {
    if (socket != NoSocket) closesocket(Native(socket));
}

// The code is kept per thread and later Winsock calls may replace it, so ask on the same thread,
// right after the failure.
int LastError() { return WSAGetLastError(); }

bool EnableBroadcast(Handle socket) {
    return !TakeInjectedFailure(Call::EnableBroadcast) && SetOption(socket, SO_BROADCAST);
}
bool EnableAddressReuse(Handle socket) {
    return !TakeInjectedFailure(Call::EnableAddressReuse) && SetOption(socket, SO_REUSEADDR);
}

bool SetReceiveBuffer(Handle socket, int bytes) {
    return setsockopt(Native(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool Bind(Handle socket, const Endpoint& local) {
    if (TakeInjectedFailure(Call::Bind)) return false;
    sockaddr_in address = ToSockaddr(local);
    return bind(Native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool LocalEndpoint(Handle socket, Endpoint& local) {
    sockaddr_in address{};
    // Winsock takes the length as a plain int, in and out: the room available before the call, the
    // bytes filled after it.
    int length = sizeof address;
    if (getsockname(Native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    FromSockaddr(address, &local);
    return true;
}

int SendTo(Handle socket, const void* data, int length, const Endpoint& to) {
    if (TakeInjectedFailure(Call::SendTo)) return -1;
    sockaddr_in address = ToSockaddr(to);
    return sendto(Native(socket), static_cast<const char*>(data), length, 0,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int ReceiveFrom(Handle socket, void* buffer, int capacity, Endpoint* from) {
    if (TakeInjectedFailure(Call::ReceiveFrom)) return -1;
    sockaddr_in address{};
    int length = sizeof address;
    // A datagram larger than capacity fails here with WSAEMSGSIZE, while a POSIX recvfrom cuts it
    // short and reports success.
    int received = recvfrom(Native(socket), static_cast<char*>(buffer), capacity, 0,
                            reinterpret_cast<sockaddr*>(&address), &length);
    if (received >= 0) FromSockaddr(address, from);
    return received;
}

// Windows has no SIGPIPE; a send on a closed connection just returns SOCKET_ERROR.
int Send(Handle socket, const void* data, int length) {
    if (TakeInjectedFailure(Call::Send)) return -1;
    return send(Native(socket), static_cast<const char*>(data), length, 0);
}

int Receive(Handle socket, void* buffer, int capacity) {
    if (TakeInjectedFailure(Call::Receive)) return -1;
    // On a TCP socket 0 means that the peer has closed its side; errors come back as SOCKET_ERROR,
    // which is -1.
    return recv(Native(socket), static_cast<char*>(buffer), capacity, 0);
}

int Peek(Handle socket, void* buffer, int capacity) {
    // The bytes stay queued, so the next Receive returns them again.
    return recv(Native(socket), static_cast<char*>(buffer), capacity, MSG_PEEK);
}

bool PendingBytes(Handle socket, std::uint32_t& count) {
    if (TakeInjectedFailure(Call::PendingBytes)) return false;
    // Winsock's FIONREAD fills a u_long, not an int as on POSIX.
    u_long pending = 0;
    if (ioctlsocket(Native(socket), FIONREAD, &pending) != 0) return false;
    count = static_cast<std::uint32_t>(pending);
    return true;
}

bool Connect(Handle socket, const Endpoint& remote, int timeoutMs, void (*betweenSlices)(), int sliceMs) {
    if (TakeInjectedFailure(Call::Connect)) return false;
    // Winsock offers no way to read the current mode, so nothing is saved here and the end of the
    // method always sets blocking, even for a socket that came in non-blocking.
    if (!SetBlocking(socket, false)) return false;
    sockaddr_in address = ToSockaddr(remote);
    bool connected = connect(Native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // WSAEWOULDBLOCK is how Winsock says that the attempt is under way; any other code is final
    // and skips the wait.
    if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
        // Winsock reports a failed connect in the exception set, not the write set.
        fd_set writable;
        // Both sets live outside the lambda because the last slice's result is examined after the
        // wait.
        fd_set failed;
        int ready = SlicedWait(timeoutMs, betweenSlices, sliceMs, [&](int sliceTimeoutMs) {
            // select() empties the sets it returns, so each slice starts from full ones.
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(Native(socket), &writable);
            FD_SET(Native(socket), &failed);
            timeval storage{};
            // Winsock ignores the first argument, so 0 does where POSIX would need the highest
            // descriptor plus one.
            return select(0, nullptr, &writable, &failed, ToTimeval(sliceTimeoutMs, storage));
        });
        // A select that times out sets no error, so the code would otherwise still be
        // WSAEWOULDBLOCK.
        if (ready == 0) WSASetLastError(WSAETIMEDOUT);
        if (ready > 0) {
            int error = 0;
            int length = sizeof error;
            getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
            // Both signs must agree. If only the exception set fired and SO_ERROR reads 0, the
            // connect still counts as failed, and WSAECONNREFUSED stands in so that the caller
            // never sees a failure with code 0.
            connected = error == 0 && FD_ISSET(Native(socket), &writable);
            if (!connected) WSASetLastError(error != 0 ? error : WSAECONNREFUSED);
        }
    }
    // A connect that succeeded leaves no error behind for later reports to pick up.
    int saved = connected ? 0 : WSAGetLastError();
    SetBlocking(socket, true);
    // Changing the mode is a Winsock call too and may disturb the code, so the saved one is
    // written last.
    WSASetLastError(saved);
    return connected;
}

bool Listen(Handle socket, int backlog) { return listen(Native(socket), backlog) == 0; }

Handle Accept(Handle socket, Endpoint* from) {
    sockaddr_in address{};
    int length = sizeof address;
    SOCKET accepted = accept(Native(socket), reinterpret_cast<sockaddr*>(&address), &length);
    // The peer's address is filled in only for a real connection; after a failure the caller's
    // endpoint is unchanged.
    if (accepted != INVALID_SOCKET) FromSockaddr(address, from);
    return Wrap(accepted);
}

bool WaitReadable(Handle socket, int timeoutMs) {
    if (TakeInjectedFailure(Call::WaitReadable)) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(socket), &readable);
    timeval storage{};
    // A connection closed by the peer counts as readable too, and the receive that follows then
    // returns 0. Time-out (0) and error (-1) both give false.
    return select(0, &readable, nullptr, nullptr, ToTimeval(timeoutMs, storage)) > 0;
}

bool SetSendTimeout(Handle socket, int timeoutMs) {
    DWORD limit = timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 1;  // 0 would mean no limit
    // Winsock takes this limit as a DWORD of milliseconds, not as the timeval that POSIX expects.
    return setsockopt(Native(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) == 0;
}

bool ParseAddress(const std::string& text, std::uint32_t& address) {
    in_addr parsed{};
    // Anything but 1 means that the text is no valid address, and the caller's value is left
    // alone.
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    address = parsed.s_addr;
    return true;
}

std::string AddressText(std::uint32_t address) {
    in_addr value{};
    value.s_addr = address;
    // Room for the longest dotted address, 15 characters, and its terminator.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

std::uint16_t PortToNet(std::uint16_t port) { return htons(port); }
std::uint16_t PortFromNet(std::uint16_t port) { return ntohs(port); }

}  // namespace Net
