#pragma once
// What stands between the plant network and the dashboard's pages: an HTTP server that reads
// each request's head itself, bounded in size and time, before the HTTP library parses it (the
// library reads a request line until its end however long, and times out per read only), a
// limit of connections per address, the Host names served, the query read as sent, and wrong
// tokens slowed per address.
#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

constexpr std::size_t MaxRequestLine = 8 * 1024 + 64;  // an address of 8 KiB (414 beyond)
constexpr std::size_t MaxRequestHead = 16 * 1024;      // with the headers (431 beyond)
constexpr std::size_t MaxHeaderLines = 64;
constexpr int HeadSeconds = 5;      // the whole head must arrive within this
constexpr int RequestSeconds = 15;  // and the answer be sent within this of the connection
constexpr int ConnectionsPerAddress = 4;

// One request per connection, its head read under the limits above; more connections from one
// address than ConnectionsPerAddress are answered 503 and closed.
class GuardedHttpServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
    std::mutex Mutex;
    std::map<std::string, int> Open;  // connections by address
};

// Whether a Host header names this server: its listen address, localhost or one of `names`
// (lower case), with its port (none for port 80).
bool HostAllowed(const std::string& host, const std::string& address, int port, const std::vector<std::string>& names);

// The value of `key` in the request target's query, %XX decoded and nothing else ('+' and '='
// are themselves); `found` false when the key is absent.
std::string QueryValue(const std::string& target, const std::string& key, bool& found);

// %XX decoded; everything else as it is.
std::string PercentDecoded(const std::string& text);

// `text` for a URL's query: all but letters, digits and -._~ as %XX.
std::string PercentEncoded(const std::string& text);

// Wrong tokens per address: after a few, the address must wait, twice as long each time.
struct GuessLimiter {
    std::mutex Mutex;
    struct Guesses {
        int Wrong = 0;
        std::chrono::steady_clock::time_point Until;
    };
    std::map<std::string, Guesses> ByAddress;
};
// Seconds `address` must still wait before its token is looked at; 0 when it may try.
int GuessWait(GuessLimiter& limiter, const std::string& address);
void GuessWrong(GuessLimiter& limiter, const std::string& address);
void GuessRight(GuessLimiter& limiter, const std::string& address);
