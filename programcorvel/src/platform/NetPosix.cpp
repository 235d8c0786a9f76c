/*
 * Carries out the socket calls on POSIX descriptors, with the descriptor itself as the Handle and
 * errno as the error store that LastError reads. Many calls first ask TakeInjectedFailure and
 * return their failure value without reaching the system when a test wants that. Endpoints stay in
 * network byte order throughout, so they are copied into and out of sockaddr_in unchanged. Connect
 * is the one call with several stages: it makes the socket non-blocking, waits in slices, reads
 * the outcome and restores the flags.
 */
#include "platform/Net.h"
#include "platform/SlicedWait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace Net {
namespace {

sockaddr_in ToSockaddr(const Endpoint& endpoint) {
    // Value-initialised, so the padding bytes of the structure are zero too.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = endpoint.Address;
    address.sin_port = endpoint.Port;
    return address;
}

bool SetOption(Handle socket, int option) {
    int on = 1;
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, option, &on, sizeof on) == 0;
}

// Takes the failure a test set up for this call, if any: the call then leaves its error code
// as a real failure would.
bool TakeInjectedFailure(Call call) {
    int error = 0;
    if (!TakeFault(call, error)) return false;
    errno = error;
    return true;
}

}  // namespace

bool Startup() { return true; }

Handle OpenUdp() {
    if (TakeInjectedFailure(Call::OpenUdp)) return NoSocket;
    // Close-on-exec, so a program started by this process doesn't inherit the socket and keep its
    // port in use.
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}
Handle OpenTcp() {
    if (TakeInjectedFailure(Call::OpenTcp)) return NoSocket;
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

void Close(Handle socket) {
    if (socket != NoSocket) close(static_cast<int>(socket));
}

// Ask right after the failed call, since later library calls may overwrite errno.
int LastError() { return errno; }

bool EnableBroadcast(Handle socket) {
    // The injected failure is tested first, so when it strikes, the option is left unset as well.
    return !TakeInjectedFailure(Call::EnableBroadcast) && SetOption(socket, SO_BROADCAST);
}
bool EnableAddressReuse(Handle socket) {
    return !TakeInjectedFailure(Call::EnableAddressReuse) && SetOption(socket, SO_REUSEADDR);
}

bool SetReceiveBuffer(Handle socket, int bytes) {
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool Bind(Handle socket, const Endpoint& local) {
    if (TakeInjectedFailure(Call::Bind)) return false;
    sockaddr_in address = ToSockaddr(local);
    return bind(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool LocalEndpoint(Handle socket, Endpoint& local) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    local.Address = address.sin_addr.s_addr;
    local.Port = address.sin_port;
    return true;
}

int SendTo(Handle socket, const void* data, int length, const Endpoint& to) {
    if (TakeInjectedFailure(Call::SendTo)) return -1;
    sockaddr_in address = ToSockaddr(to);
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a signal that would
    // end the process.
    return static_cast<int>(sendto(static_cast<int>(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                   reinterpret_cast<sockaddr*>(&address), sizeof address));
}

int ReceiveFrom(Handle socket, void* buffer, int capacity, Endpoint* from) {
    if (TakeInjectedFailure(Call::ReceiveFrom)) return -1;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    auto received = recvfrom(static_cast<int>(socket), buffer, static_cast<size_t>(capacity), 0,
                             reinterpret_cast<sockaddr*>(&address), &length);
    // A result of 0 is a valid empty datagram, so its sender is reported too; on failure the
    // caller's endpoint stays as it was.
    if (received >= 0 && from) {
        from->Address = address.sin_addr.s_addr;
        from->Port = address.sin_port;
    }
    return static_cast<int>(received);
}

int Send(Handle socket, const void* data, int length) {
    if (TakeInjectedFailure(Call::Send)) return -1;
    return static_cast<int>(send(static_cast<int>(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int Receive(Handle socket, void* buffer, int capacity) {
    if (TakeInjectedFailure(Call::Receive)) return -1;
    // On a TCP socket 0 means that the peer has closed its side, and a negative value is an error.
    return static_cast<int>(recv(static_cast<int>(socket), buffer, static_cast<size_t>(capacity), 0));
}

int Peek(Handle socket, void* buffer, int capacity) {
    return static_cast<int>(recv(static_cast<int>(socket), buffer, static_cast<size_t>(capacity), MSG_PEEK));
}

bool PendingBytes(Handle socket, std::uint32_t& count) {
    if (TakeInjectedFailure(Call::PendingBytes)) return false;
    // FIONREAD writes an int, so the count goes through one before it is widened into the caller's
    // type.
    int pending = 0;
    if (ioctl(static_cast<int>(socket), FIONREAD, &pending) != 0) return false;
    count = static_cast<std::uint32_t>(pending);
    return true;
}

bool Connect(Handle socket, const Endpoint& remote, int timeoutMs, void (*betweenSlices)(), int sliceMs) {
    if (TakeInjectedFailure(Call::Connect)) return false;
    int fd = static_cast<int>(socket);
    // The old flags are kept whole so that the end of the method can put back exactly what was set
    // before.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    sockaddr_in address = ToSockaddr(remote);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // EINPROGRESS only says that the attempt is under way. Any other error is final and skips the
    // wait, with errno kept for the caller.
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int ready = SlicedWait(timeoutMs, betweenSlices, sliceMs,
                               [&](int sliceTimeoutMs) {
                                   int polled;
                                   // A signal that interrupts poll is no failure of the connect,
                                   // so the slice is waited for again.
                                   do {
                                       polled = poll(&waiting, 1, sliceTimeoutMs);
                                   } while (polled < 0 && errno == EINTR);
                                   return polled;
                               });
        // poll sets no error when time runs out, so without this LastError would still show
        // EINPROGRESS.
        if (ready == 0) errno = ETIMEDOUT;
        if (ready > 0) {
            // Writable means only that the attempt has ended, well or badly. SO_ERROR holds the
            // result, 0 for a connection that stands.
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            connected = error == 0;
            if (!connected) errno = error;
        }
    }
    // A connect that succeeded leaves no error behind for later reports to pick up.
    int saved = connected ? 0 : errno;
    // This call can change errno itself, which is why the value is saved before it and put back
    // after.
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return connected;
}

bool Listen(Handle socket, int backlog) { return listen(static_cast<int>(socket), backlog) == 0; }

Handle Accept(Handle socket, Endpoint* from) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The accepted socket doesn't inherit close-on-exec from the listening one; accept4 sets it in
    // the same step, leaving no gap in which another thread could start a program.
    int accepted = accept4(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (accepted >= 0 && from) {
        from->Address = address.sin_addr.s_addr;
        from->Port = address.sin_port;
    }
    return accepted < 0 ? NoSocket : accepted;
}

bool WaitReadable(Handle socket, int timeoutMs) {
    if (TakeInjectedFailure(Call::WaitReadable)) return false;
    pollfd waiting{static_cast<int>(socket), POLLIN, 0};
    // A hang-up or socket error also makes poll return above 0, so true promises that a receive
    // won't block, not that there is data. A negative time-out waits without limit.
    return poll(&waiting, 1, timeoutMs) > 0;
}

bool SetSendTimeout(Handle socket, int timeoutMs) {
    timeval limit{};
    // 2500 ms becomes 2 s and 500000 µs.
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    // A zero timeval would mean no limit at all.
    if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1000;
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool ParseAddress(const std::string& text, std::uint32_t& address) {
    in_addr parsed{};
    // inet_pton gives 1 only for a complete valid address; otherwise the caller's value isn't
    // touched.
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    address = parsed.s_addr;
    return true;
}

std::string AddressText(std::uint32_t address) {
    in_addr value{};
    value.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

std::uint16_t PortToNet(std::uint16_t port) { return htons(port); }
std::uint16_t PortFromNet(std::uint16_t port) { return ntohs(port); }

}  // namespace Net
