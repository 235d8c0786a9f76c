#pragma once
// A TCP relay on loopback for the tests that need a server which stops answering (POSIX only).
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

// A TCP relay to the test register that can fall silent: it then neither reads nor writes nor
// accepts, but closes nothing, as a server whose processes are stopped (SIGSTOP): the
// kernel still takes the bytes, no answer ever comes.
class SilentRelay {
public:
    explicit SilentRelay(int target) : target_(target) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        relay_ = std::thread([this] { Run(); });
    }
    ~SilentRelay() {
        stop_ = true;
        relay_.join();
        for (auto [a, b] : pairs_) {
            close(a);
            close(b);
        }
        close(listener_);
    }
    int Port() const { return port_; }
    void Silence() { silent_ = true; }
    // Requests still reach the server, its answers wait in the relay (a server that does the
    // work but whose answer comes too late); false lets them through again.
    void HoldAnswers(bool holding) { holding_ = holding; }
    // Closing every connection at once, as a server that is down; then relaying again.
    void Refuse(bool refusing) { refusing_ = refusing; }

private:
    void Run() {
        while (!stop_) {
            if (silent_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // Each polled connection end with the end its bytes go to.
            std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
            std::vector<std::pair<int, int>> routes = {{-1, -1}};
            for (auto [a, b] : pairs_) {
                fds.push_back({a, POLLIN, 0});
                routes.push_back({a, b});
                if (holding_) continue;
                fds.push_back({b, POLLIN, 0});
                routes.push_back({b, a});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0 || silent_) continue;
            if (fds[0].revents & POLLIN) {
                int client = accept(listener_, nullptr, nullptr);
                if (refusing_) {
                    close(client);
                    continue;
                }
                int server = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(static_cast<uint16_t>(target_));
                if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    pairs_.push_back({client, server});
                } else {
                    close(client);
                    close(server);
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto [from, to] = routes[i];
                char buffer[16384];
                ssize_t got = read(from, buffer, sizeof buffer);
                for (ssize_t sent = 0; got > 0 && sent < got;) {
                    ssize_t put = write(to, buffer + sent, static_cast<std::size_t>(got - sent));
                    if (put <= 0) break;
                    sent += put;
                }
                if (got <= 0) shutdown(to, SHUT_WR);
            }
        }
    }
    int target_, listener_ = -1, port_ = 0;
    std::atomic<bool> stop_{false}, silent_{false}, refusing_{false}, holding_{false};
    std::vector<std::pair<int, int>> pairs_;
    std::thread relay_;
};
#endif
