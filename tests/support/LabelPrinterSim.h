#pragma once
// A simulated network label printer on a loopback address of the test's own: it takes one
// connection after another, answers ~HS on each with the next of its status answers (an empty
// one: never answers; past the list, the last), and keeps each connection's bytes. Without
// reading it only listens: connections wait in its backlog and nothing is ever read.
#include "platform/Net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LabelPrinterSim {
public:
    LabelPrinterSim(const std::string& address, std::vector<std::string> statuses, bool reads = true)
        : statuses_(std::move(statuses)) {
        EXPECT_TRUE(Net::Startup());
        listener_ = Net::OpenTcp();
        EXPECT_TRUE(Net::Bind(listener_, Net::MakeEndpoint(address, 0)));
        EXPECT_TRUE(Net::Listen(listener_, 8));
        Net::Endpoint local;
        EXPECT_TRUE(Net::LocalEndpoint(listener_, local));
        port_ = Net::PortFromNet(local.Port);
        if (reads) thread_ = std::thread([this] { Serve(); });
    }
    ~LabelPrinterSim() { Stop(); }
    LabelPrinterSim(const LabelPrinterSim&) = delete;
    LabelPrinterSim& operator=(const LabelPrinterSim&) = delete;

    std::uint16_t Port() const { return port_; }

    // The bytes of each connection the tool has closed, in order.
    std::vector<std::string> Closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    // Waits (bounded) until `count` connections have been closed by the tool.
    bool WaitClosed(std::size_t count, int ms = 20000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closed_.size() >= count; });
    }
    // Ends serving; afterwards Closed() is final.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ != Net::NoSocket) Net::Close(listener_);
        listener_ = Net::NoSocket;
    }

private:
    void Serve() {
        std::size_t served = 0;
        while (!stop_) {
            if (!Net::WaitReadable(listener_, 50)) continue;
            Net::Handle connection = Net::Accept(listener_, nullptr);
            if (connection == Net::NoSocket) continue;
            const std::string status = statuses_.empty() ? std::string()
                                                         : statuses_[std::min(served, statuses_.size() - 1)];
            ++served;
            std::string received;
            bool answered = false;
            char buffer[4096];
            while (!stop_) {
                if (!Net::WaitReadable(connection, 50)) continue;
                const int count = Net::Receive(connection, buffer, sizeof buffer);
                if (count <= 0) break;
                received.append(buffer, static_cast<std::size_t>(count));
                if (!answered && received.find("~HS") != std::string::npos && !status.empty()) {
                    Net::Send(connection, status.data(), static_cast<int>(status.size()));
                    answered = true;
                }
            }
            Net::Close(connection);
            std::lock_guard<std::mutex> lock(mutex_);
            closed_.push_back(received);
            changed_.notify_all();
        }
    }

    std::vector<std::string> statuses_;
    Net::Handle listener_ = Net::NoSocket;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> closed_;
};

// A ~HS answer: three STX ... ETX strings, the first two given, the third a fixed one.
inline std::string HostStatusReply(const std::string& first, const std::string& second) {
    return "\x02" + first + "\x03\r\n\x02" + second + "\x03\r\n\x02" "1234,0\x03\r\n";
}
inline const std::string& PrinterReady() {
    static const std::string ready =
        HostStatusReply("030,0,0,0245,000,0,0,0,000,0,0,0", "001,0,0,0,1,2,4,0,00000000,1,000");
    return ready;
}
inline const std::string& PrinterPaperOut() {
    static const std::string out =
        HostStatusReply("030,1,0,0245,000,0,0,0,000,0,0,0", "001,0,0,0,1,2,4,0,00000000,1,000");
    return out;
}
