/*
 * Bounds what a client can take from the HTTP server, and holds the text and counting helpers its
 * checks use. GuardedHttpServer counts a connection against its address, reads the request's head
 * itself within size and time limits, and only then hands it to the library through HeadStream;
 * other requests are refused or dropped before that. The rest matches Host names, reads query
 * values from the raw target, percent-codes text, and makes addresses that send wrong tokens wait.
 * The open connections and the GuessLimiter are shared between threads, each under its own mutex.
 */
#include "dashboard/HttpGuard.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll would take that as no time limit. Less than a millisecond left gives
// 0, which WaitFor treats as over.
int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// False when the time is up and also when poll fails. A closed or broken connection can count as
// ready; the recv or send that follows then reports it.
bool WaitFor(socket_t sock, short events, Clock::time_point deadline) {
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return false;
#ifdef _WIN32
    WSAPOLLFD wanted{sock, events, 0};
    return WSAPoll(&wanted, 1, left) > 0;
#else
    pollfd wanted{sock, events, 0};
    return ::poll(&wanted, 1, left) > 0;
#endif
}

// 0 means the client closed its side, below 0 an error. Callers pass at most 4096 bytes, so the
// cast to int loses nothing.
long Receive(socket_t sock, char* buffer, std::size_t size) {
    return static_cast<long>(::recv(sock, buffer, static_cast<int>(size), 0));
}

long SendSome(socket_t sock, const char* data, std::size_t size) {
#ifdef _WIN32
    return static_cast<long>(::send(sock, data, static_cast<int>(size), 0));
#else
    // Without MSG_NOSIGNAL, sending to a connection the client has closed would raise SIGPIPE,
    // which by default ends the process. Fewer bytes than asked may be sent.
    return static_cast<long>(::send(sock, data, size, MSG_NOSIGNAL));
#endif
}

// Gives the other end's address when `peer` is set, else our own. When the call fails, `ip` and
// `port` stay as they were.
bool AddressOf(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(sock, any, &length) : ::getsockname(sock, any, &length)) != 0) return false;
    char text[64] = {};
    if (address.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        port = ntohs(v6->sin6_port);
    }
    ip = text;
    return true;
}

// The request's head as read, then nothing: no request here has a body. Writes end at the
// request's deadline.
class HeadStream : public httplib::Stream {
public:
    HeadStream(socket_t sock, std::string head, Clock::time_point deadline)
        : Sock(sock), Head(std::move(head)), Deadline(deadline) {
        // Asked once at the start, so the address is still known after the client has gone.
        AddressOf(sock, true, PeerIp, PeerPort);
    }
    bool is_readable() const override { return At < Head.size(); }
    bool is_writable() const override { return WaitFor(Sock, POLLOUT, Deadline); }
    // Past the end it gives 0, which the library takes as the end of the stream: a head of 100
    // bytes read 64 at a time gives 64, 36, then 0.
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t count = std::min(size, Head.size() - At);
        std::memcpy(ptr, Head.data() + At, count);
        At += count;
        return static_cast<ssize_t>(count);
    }
    // May write only part; the library sends the rest with further calls, each held to the same
    // deadline.
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return static_cast<ssize_t>(SendSome(Sock, ptr, size));
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = PeerIp;
        port = PeerPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(Sock, false, ip, port); }
    socket_t socket() const override { return Sock; }

private:
    socket_t Sock;
    std::string Head;
    std::size_t At = 0;
    Clock::time_point Deadline;
    std::string PeerIp;
    int PeerPort = 0;
};

// An answer of our own to a request the library never sees, then a short wait for the client to
// stop sending, so the answer is not lost to a reset.
void Refuse(socket_t sock, int status, const char* reason, const std::string& message) {
    // The message goes into the JSON unescaped, so it must hold no quotes, backslashes or control
    // characters.
    const std::string body = "{\"error\":\"" + message + "\"}";
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    // One second for sending and draining together, as this holds one of the pool's threads.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    for (std::size_t sent = 0; sent < answer.size();) {
        if (!WaitFor(sock, POLLOUT, deadline)) return;
        const long n = SendSome(sock, answer.data() + sent, answer.size() - sent);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
#ifdef _WIN32
    ::shutdown(sock, SD_SEND);
#else
    ::shutdown(sock, SHUT_WR);
#endif
    char sink[4096];
    // Closing with unread bytes can make the system send a reset. Draining stops at 256 KiB, at
    // the deadline, or when the client closes.
    for (std::size_t drained = 0; drained < 256 * 1024 && WaitFor(sock, POLLIN, deadline);) {
        const long n = Receive(sock, sink, sizeof(sink));
        if (n <= 0) return;
        drained += static_cast<std::size_t>(n);
    }
}

// Reads the request's head (to its blank line) into `head` within the limits; 0 when it came
// whole, else the status to refuse it with (-1: the client went or was too slow).
int ReadHead(socket_t sock, Clock::time_point deadline, std::string& head) {
    char buffer[4096];
    while (true) {
        // The whole head is searched again after each read, so a blank line split between two
        // reads is still found.
        const std::size_t end = head.find("\r\n\r\n");
        const std::size_t lineEnd = head.find('\n');
        if (end != std::string::npos || head.find("\n\n") != std::string::npos) {
            // The 2 are the request line and the blank line: with a limit of 3 header lines, a
            // full head has at most 5 line ends. Further down the blank line is still to come,
            // hence 1.
            if (std::count(head.begin(), head.end(), '\n') > static_cast<long>(MaxHeaderLines) + 2) return 431;
            return 0;
        }
        // Until the first line end arrives, all that was read belongs to the request line.
        if (lineEnd == std::string::npos ? head.size() > MaxRequestLine : lineEnd > MaxRequestLine) return 414;
        if (head.size() > MaxRequestHead || std::count(head.begin(), head.end(), '\n') > static_cast<long>(MaxHeaderLines) + 1)
            return 431;
        if (!WaitFor(sock, POLLIN, deadline)) return -1;
        // The check above leaves head.size() at most MaxRequestHead, so this can't wrap below zero
        // and is at least 4, room for the blank line after a head of just that size.
        const long n = Receive(sock, buffer, std::min(sizeof(buffer), MaxRequestHead + 4 - head.size()));
        if (n <= 0) return -1;
        head.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
    // Time runs from when a pool thread takes the connection. The head's limit and the request's
    // both count from here, so a slow head leaves less time for the answer.
    const Clock::time_point start = Clock::now();
    std::string peer;
    int peerPort = 0;
    AddressOf(sock, true, peer, peerPort);
    bool admitted = false;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        // Counted before anything is read, so clients that send slowly count too. A new address
        // starts at 0.
        admitted = Open[peer] < ConnectionsPerAddress;
        if (admitted) ++Open[peer];
    }
    bool served = false;
    if (!admitted) {
        // Done without the lock, as a refusal can take a second.
        Refuse(sock, 503, "Service Unavailable", "too many connections from this address");
    } else {
        std::string head;
        // On -1 nothing is answered; the connection is just closed.
        const int refused = ReadHead(sock, start + std::chrono::seconds(HeadSeconds), head);
        if (refused == 414)
            Refuse(sock, 414, "URI Too Long", "the address is too long");
        else if (refused == 431)
            Refuse(sock, 431, "Request Header Fields Too Large", "the request's headers are too large");
        else if (refused == 0) {
            HeadStream stream(sock, std::move(head), start + std::chrono::seconds(RequestSeconds));
            bool closed = true;
            // The first `true` makes the library close after this request: HeadStream holds one
            // head and can't supply a second.
            served = process_request(stream, true, closed, nullptr);
        }
        std::lock_guard<std::mutex> lock(Mutex);
        // Dropped at 0, so the map doesn't keep addresses that have left.
        if (--Open[peer] == 0) Open.erase(peer);
    }
#ifdef _WIN32
    ::shutdown(sock, SD_BOTH);
    ::closesocket(sock);
#else
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
#endif
    return served;
}

bool HostAllowed(const std::string& host, const std::string& address, int port, const std::vector<std::string>& names) {
    std::string name = host, portText;
    const std::size_t bracket = host.rfind(']'), colon = host.rfind(':');
    // A colon inside brackets belongs to an IPv6 address; only one after the ']' starts a port.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        name = host.substr(0, colon);
        portText = host.substr(colon + 1);
    }
    // Browsers leave out port 80, so a missing port stands for it. On port 8700, "LOCALHOST.:8700"
    // passes here and becomes "localhost" below.
    if (portText.empty() ? port != 80 : portText != std::to_string(port)) return false;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    if (name == "localhost" || name == address) return true;
    // A listener on every address also answers on loopback.
    if (address == "0.0.0.0" && name == "127.0.0.1") return true;
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The first match wins: for key q, "/api/unit?q=a%20b&q=c" gives "a b". Names are compared
// undecoded, and a name without '=' counts as found with an empty value.
std::string QueryValue(const std::string& target, const std::string& key, bool& found) {
    found = false;
    const std::size_t question = target.find('?');
    if (question == std::string::npos) return {};
    const std::string query = target.substr(question + 1, target.find('#') - question - 1);
    // `<=` lets an empty query have its one empty piece; after the last piece `at` is past the
    // size and the loop ends.
    for (std::size_t at = 0; at <= query.size();) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        at = end + 1;
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) != key) continue;
        found = true;
        return PercentDecoded(equals == std::string::npos ? std::string() : pair.substr(equals + 1));
    }
    return {};
}

// Decodes once, so "%2541" gives "%41". A broken escape stays as written, as in "100%", and '+' is
// not turned into a space.
std::string PercentDecoded(const std::string& text) {
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Both characters were checked as hex digits, so stoi can't throw.
            value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            value += text[i];
        }
    }
    return value;
}

std::string PercentEncoded(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string encoded;
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127: 0xE9 gives "%E9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return encoded;
}

namespace {
constexpr int FreeGuesses = 3, MaxWaitSeconds = 300;
constexpr std::size_t MaxGuessers = 4096;
}  // namespace

int GuessWait(GuessLimiter& limiter, const std::string& address) {
    std::lock_guard<std::mutex> lock(limiter.Mutex);
    auto at = limiter.ByAddress.find(address);
    if (at == limiter.ByAddress.end()) return 0;
    const int left = MillisecondsLeft(at->second.Until);
    // Rounded up: 1500 ms gives 2 and 1 ms gives 1, so 0 is left to mean no wait.
    return left == 0 ? 0 : (left + 999) / 1000;
}

void GuessWrong(GuessLimiter& limiter, const std::string& address) {
    std::lock_guard<std::mutex> lock(limiter.Mutex);
    const Clock::time_point now = Clock::now();
    if (limiter.ByAddress.size() >= MaxGuessers && !limiter.ByAddress.count(address)) {
        // The record stays bounded: addresses whose wait is over are forgotten first.
        for (auto at = limiter.ByAddress.begin(); at != limiter.ByAddress.end();)
            at = at->second.Until <= now ? limiter.ByAddress.erase(at) : std::next(at);
        // If every recorded address still waits, one is dropped to make room for the new one.
        if (limiter.ByAddress.size() >= MaxGuessers) limiter.ByAddress.erase(limiter.ByAddress.begin());
    }
    GuessLimiter::Guesses& guesses = limiter.ByAddress[address];
    // The count outlasts the wait, so the next wrong token after it waits longer.
    ++guesses.Wrong;
    if (guesses.Wrong <= FreeGuesses) return;
    // The 4th wrong token waits 1 second, the 5th 2, the 12th 256; from the 13th on 512 is cut to
    // 300. The cap of 9 keeps the shift within an int however high the count.
    const int doublings = std::min(guesses.Wrong - FreeGuesses - 1, 9);
    guesses.Until = now + std::chrono::seconds(std::min(1 << doublings, MaxWaitSeconds));
}

// Starts the address afresh with its free guesses; nothing happens when it has no record.
void GuessRight(GuessLimiter& limiter, const std::string& address) {
    std::lock_guard<std::mutex> lock(limiter.Mutex);
    limiter.ByAddress.erase(address);
}
