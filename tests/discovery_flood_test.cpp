// Discovery against datagrams that must neither stop it nor swamp it. Every socket here is
// bound to a port the system picks, so the tests also run under Wine, which binds loopback
// addresses other than 127.0.0.1 to the wildcard address.
#include "AppState.h"

#include "devicelink/DeviceLink.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/DiagnosticLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Also called by BurstingPeer while it already holds this lock, which works because the mutex is
// recursive.
std::size_t TableSize() {
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    return DeviceTable.Entries.size();
}

// The guid also forms the name: Reply("G-1") carries the name "N-G-1" and the ip 127.0.8.2.
// Nothing is escaped, so the arguments must not contain quotes or backslashes.
std::string Reply(const std::string& guid, const std::string& ip = "127.0.8.2") {
    return R"({"family":"KMZ700","guid":")" + guid + R"(","name":"N-)" + guid + R"(","ip":")" + ip + "\"}";
}

std::size_t CountStartingWith(const std::vector<std::string>& messages, const std::string& start) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
        // A message shorter than start compares as unequal, so it is simply not counted.
        return message.compare(0, start.size(), start) == 0;
    }));
}

// One socket on a loopback address, at a port of the system's choosing.
struct UdpPoint {
    // Binds to port 0 and reads back the port the system picked. It uses EXPECT because
    // GoogleTest's ASSERT macros return from the function, which a constructor does not allow.
    explicit UdpPoint(const std::string& address) {
        EXPECT_TRUE(Net::Startup());
        Socket = Net::OpenUdp();
        Net::Endpoint bound;
        EXPECT_TRUE(Net::Bind(Socket, Net::MakeEndpoint(address, 0)) && Net::LocalEndpoint(Socket, bound));
        // The address as asked for: Wine may have bound the wildcard address instead.
        At = Net::MakeEndpoint(address, Net::PortFromNet(bound.Port));
    }
    // The point owns its socket, so pass it by reference: a copy would close the same handle
    // again.
    ~UdpPoint() { Net::Close(Socket); }
    void SendTo(const UdpPoint& to, const std::string& bytes) const {
        // A failed ASSERT leaves only this function; the calling test or burst goes on.
        ASSERT_EQ(Net::SendTo(Socket, bytes.data(), static_cast<int>(bytes.size()), to.At), static_cast<int>(bytes.size()));
    }
    Net::Handle Socket;
    Net::Endpoint At;
};

class DiscoveryFlood : public testing::Test {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }
    void RunCycle(int sends = 1) {
        // Repeating the peer's endpoint makes one cycle send that many requests, all to the same
        // place.
        RunDiscoveryCycle({{tool.Socket, tool.At}}, std::vector<Net::Endpoint>(sends, peer.At), Net::NoSocket);
    }
    // Both points are built before SetUp and destroyed after TearDown, so the sockets stay open
    // through both resets.
    UdpPoint tool{"127.0.8.1"};
    UdpPoint peer{"127.0.8.2"};
};

struct HeadCase {
    const char* Title;
    std::string Head;
};

class DatagramAtTheHead : public DiscoveryFlood, public testing::WithParamInterface<HeadCase> {};

TEST_P(DatagramAtTheHead, DoesNotHoldBackTheReplyBehindIt) {
    TemporaryLogFile log;
    // Both datagrams are queued before the cycle starts, the odd one first, so the cycle has to
    // get past it to reach the valid reply.
    peer.SendTo(tool, GetParam().Head);
    peer.SendTo(tool, Reply("G-BEHIND"));
    RunCycle();
    ASSERT_NE(FindDevice("G-BEHIND"), nullptr) << "read in the same cycle";
    EXPECT_EQ(TableSize(), 1u);
    auto messages = log.Messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.back(), "Received response :: " + Reply("G-BEHIND"));
    EXPECT_EQ(CountStartingWith(messages, "Received response :: "), 2u) << "the head is logged as a reply too";
}

// The NUL case needs the count constructor: a "\0" literal would convert to an empty string and
// repeat the first case.
INSTANTIATE_TEST_SUITE_P(Heads, DatagramAtTheHead,
                         testing::Values(HeadCase{"empty", ""}, HeadCase{"one NUL", std::string(1, '\0')},
                                         HeadCase{"one byte", "x"},
                                         HeadCase{"longer than the buffer", std::string(5000, '{')}),
                         TitleName());

TEST_F(DiscoveryFlood, AnEmptyDatagramIsLoggedAsAnEmptyReply) {
    TemporaryLogFile log;
    // An empty UDP datagram makes the socket readable and is received with length 0, so a length
    // of 0 does not mean that the queue is empty.
    peer.SendTo(tool, "");
    RunCycle();
    auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "Received response :: ");
    EXPECT_FALSE(Net::WaitReadable(tool.Socket, 0)) << "taken off the queue";
}

// Answers every request it receives with a burst of replies, each for a new guid, as many as
// a socket's queue holds; optionally connects a loudspeaker after some bursts.
struct BurstingPeer {
    // Keeps references to both points, so they must outlive the thread. A connectAfterBursts of 0
    // never connects, since Requests is at least 1 when compared.
    BurstingPeer(const UdpPoint& peer, const UdpPoint& tool, int connectAfterBursts)
        : Peer(peer), Thread([this, &peer, &tool, connectAfterBursts] {
              char request[256];
              int sent = 0;
              while (!Stop) {
                  // The short timeout lets the loop notice Stop even when no request arrives.
                  if (!Net::WaitReadable(peer.Socket, 20)) continue;
                  Net::ReceiveFrom(peer.Socket, request, sizeof request, nullptr);
                  ++Requests;
                  // The counter runs on across bursts, G-0 to G-119 and then G-120 onwards, so no
                  // guid repeats and each recorded reply adds an entry.
                  for (int i = 0; i < 120; ++i) peer.SendTo(tool, Reply("G-" + std::to_string(sent++)));
                  if (Requests == connectAfterBursts) {
                      // As a connect does: IsOpen goes up while the table's lock is held.
                      std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
                      DeviceLink.IsOpen = true;
                      // Counted under the same lock that covers the flag, so no reply can be
                      // recorded between the two.
                      TableAtConnect = TableSize();
                  }
              }
          }) {}
    ~BurstingPeer() { Finish(); }
    // Stops answering; requests still queued count as received.
    void Finish() {
        // Makes a second call harmless: the destructor calls Finish again after a test has done
        // so.
        if (!Thread.joinable()) return;
        Stop = true;
        // Joined before the drain below, so only one thread at a time reads the socket and counts
        // requests.
        Thread.join();
        char request[256];
        while (Net::WaitReadable(Peer.Socket, 0)) {
            Net::ReceiveFrom(Peer.Socket, request, sizeof request, nullptr);
            ++Requests;
        }
    }
    const UdpPoint& Peer;
    std::atomic<bool> Stop{false};
    std::atomic<int> Requests{0};
    std::atomic<std::size_t> TableAtConnect{0};
    // Declared last so that Stop, Requests and TableAtConnect are initialized before the thread
    // starts using them.
    std::thread Thread;
};

TEST_F(DiscoveryFlood, ReadsAtMostItsShareOfDatagramsPerAdapterAndLogsAFixedNumber) {
    TemporaryLogFile log;
    constexpr int Sends = 40;  // bursts enough to pass the share even when some come late
    {
        BurstingPeer bursts(peer, tool, 0);
        RunCycle(Sends);
        // Called before Requests is read, so that requests still in the peer's queue are counted.
        bursts.Finish();
        EXPECT_EQ(bursts.Requests, Sends) << "every request is still sent";
    }
    // Every reply has its own guid, so the table size equals the number of replies recorded.
    EXPECT_EQ(TableSize(), static_cast<std::size_t>(MaxRepliesPerAdapter));
    auto messages = log.Messages();
    EXPECT_EQ(CountStartingWith(messages, "Received response :: "), static_cast<std::size_t>(MaxLoggedRepliesPerCycle));
    EXPECT_EQ(messages.back(), std::to_string(MaxRepliesPerAdapter - MaxLoggedRepliesPerCycle) +
                                   " more responses received in this cycle and not logged");
}

TEST_F(DiscoveryFlood, RecordsNothingOnceALoudspeakerIsConnected) {
    constexpr int Sends = 40;
    BurstingPeer bursts(peer, tool, 3);
    RunCycle(Sends);
    bursts.Finish();
    // Without this, a connect that never happened or came before the first recorded reply could
    // let the next check pass as 0 == 0.
    EXPECT_GT(bursts.TableAtConnect, 0u);
    EXPECT_EQ(TableSize(), bursts.TableAtConnect) << "nothing recorded after IsOpen";
    // A request sent just before the connect may still arrive; none after it.
    EXPECT_LE(bursts.Requests, 4) << "nothing sent once connected";
}

TEST_F(DiscoveryFlood, AFullTableDropsNewLoudspeakersOnlyAndSaysHowManyOnce) {
    for (std::size_t i = 0; i < MaxDevices; ++i) RecordDevice("L-" + std::to_string(i), "Listed", "10.0.0.1");
    FindDevice("L-7")->selected = true;
    TemporaryLogFile log;
    // Three unlisted guids and one listed: the drop count must be 3, not 4.
    for (const char* guid : {"NEW-1", "L-7", "NEW-2", "NEW-3"}) peer.SendTo(tool, Reply(guid, "10.0.0.99"));
    RunCycle();
    EXPECT_EQ(TableSize(), MaxDevices);
    EXPECT_EQ(FindDevice("NEW-1"), nullptr);
    ASSERT_NE(FindDevice("L-7"), nullptr);
    EXPECT_EQ(FindDevice("L-7")->ip, "10.0.0.99") << "a listed loudspeaker is still updated";
    // The reply carried the name "N-L-7", yet the listed name stays while the ip changes.
    EXPECT_EQ(FindDevice("L-7")->name, "Listed");
    EXPECT_TRUE(FindDevice("L-7")->selected);
    auto messages = log.Messages();
    EXPECT_EQ(messages.back(), "Device table full at 4096 loudspeakers: 3 responses from unlisted loudspeakers dropped");
    EXPECT_EQ(CountStartingWith(messages, "Device table full"), 1u);

    // Emptying the table makes room, so a guid that was dropped before is accepted now.
    ClearDevices();  // Refresh
    peer.SendTo(tool, Reply("NEW-1"));
    RunCycle();
    EXPECT_NE(FindDevice("NEW-1"), nullptr);
}

TEST_F(DiscoveryFlood, DiscoveryStopsLoggingAtTheFileBoundWhileCommandsAreStillLogged) {
    TemporaryLogFile log;
    const std::string mebibyte(1024 * 1024, 'x');
    int written = 0;
    while (ClaimDiscoveryLogLine()) {
        // Ends the loop if the claim never refuses, before the file grows without limit.
        ASSERT_LT(written, 70) << "no bound reached";
        LOG_INFO_TEXT("Received response :: " + mebibyte);
        ++written;
    }
    // Each line is slightly over 1 MiB: after 63 lines the file is still below 64 MiB, and the
    // 64th takes it past.
    EXPECT_EQ(written, 64);
    EXPECT_FALSE(ClaimDiscoveryLogLine());

    peer.SendTo(tool, Reply("G-QUIET"));
    RunCycle();
    EXPECT_NE(FindDevice("G-QUIET"), nullptr) << "discovery itself goes on";
    LOG_INFO_TEXT("Send message ::  set {}");

    auto messages = log.Messages();
    // 64 large lines, one notice and one command: 66. The repeated refusals add no second notice.
    ASSERT_EQ(messages.size(), 66u) << "no request or reply line after the bound";
    EXPECT_EQ(messages[64], "Log file has reached 64 MB: discovery traffic is no longer logged");
    EXPECT_EQ(messages[65], "Send message ::  set {}");
}

}  // namespace
