/*
 * Runs discovery cycles over loopback UDP sockets, then checks the device table and the message
 * log. The fixture opens one socket as the adapter and most tests pass it to RunDiscoveryCycle
 * themselves; simulated speakers or a plain peer socket take the requests, and replies end up as
 * entries in DeviceTable. One test hands the same adapter to the background thread through
 * DiscoveryNetwork instead. The table, the link flag and the network state are globals, so they
 * are reset before and after the tests that use them.
 */
#include "AppState.h"
#include "SimFixture.h"
#include "WaitUntil.h"

#include "devicelink/DeviceLink.h"
#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "shell/App.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The caller owns the returned handle and must close it. A failed EnableBroadcast marks the test
// as failed but still returns the socket.
Net::Handle AdapterSocket(const std::string& address) {
    Net::Handle socket = DiscoverySocket(address);
    EXPECT_TRUE(Net::EnableBroadcast(socket));
    return socket;
}

// Takes the lock because the discovery thread may be adding entries while a test polls the count.
std::size_t TableSize() {
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    return DeviceTable.Entries.size();
}

class DiscoveryCycle : public testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves tool at NoSocket, and GoogleTest still runs TearDown, so Close is
        // then called with NoSocket.
        if (!LoopbackAddressesAreKept()) GTEST_SKIP() << "this socket layer merges loopback addresses (Wine)";
        ResetApplicationState();
        tool = AdapterSocket(TestAddress(1));
        adapters = {{tool, Net::MakeEndpoint(TestAddress(1), DevicePort)}};
    }
    void TearDown() override {
        Net::Close(tool);
        ResetApplicationState();
    }
    Net::Handle tool = Net::NoSocket;
    std::vector<std::pair<Net::Handle, Net::Endpoint>> adapters;
};

TEST_F(DiscoveryCycle, SendsTheRequestFromTheAdapterSocketAndLogsIt) {
    TemporaryLogFile log;
    Net::Handle peer = AdapterSocket(TestAddress(20));
    RunDiscoveryCycle(adapters, {Net::MakeEndpoint(TestAddress(20), DevicePort)}, Net::NoSocket);
    char received[200] = {};
    Net::Endpoint from;
    ASSERT_TRUE(Net::WaitReadable(peer, 1000));
    int length = Net::ReceiveFrom(peer, received, sizeof received, &from);
    // A failed receive gives a negative length; the guard turns it into an empty string instead of
    // a huge unsigned size.
    EXPECT_EQ(std::string(received, length > 0 ? length : 0), DiscoveryRequest);
    EXPECT_EQ(Net::AddressText(from.Address), TestAddress(1));
    EXPECT_EQ(Net::PortFromNet(from.Port), DevicePort);
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{DiscoveryRequest + " to IP : " + TestAddress(20) + " from IP : " + TestAddress(1)});
    Net::Close(peer);
}

// Usually one cycle lists all fifty; under a sanitizer on a busy machine the simulator's
// answers can come after the cycle's reads, and the next cycle takes them. None is lost.
TEST_F(DiscoveryCycle, ABenchOfFiftyIsListedWhole) {
    std::vector<SpeakerSim::SpeakerConfig> speakers;
    for (int i = 0; i < 50; ++i)
        speakers.push_back(Speaker(TestAddress(100 + i), "G-" + std::to_string(i), "KMZ700"));
    auto simulator = StartSpeakers(speakers, TestAddress(30));
    ASSERT_TRUE(simulator);
    Net::Endpoint target = Net::MakeEndpoint(TestAddress(30), DevicePort);
    RunDiscoveryCycle(adapters, {target, target}, Net::NoSocket);
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Checked before sending, so a full table ends the wait without another request;
            // otherwise each poll runs one more cycle and the next poll sees its result.
            if (TableSize() >= 50u) return true;
            RunDiscoveryCycle(adapters, {target}, Net::NoSocket);
            return false;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(TableSize(), 50u);
    // The request goes to TestAddress(30), but the entry holds the speaker's own address: i = 49
    // gives 100 + 49 = 149.
    EXPECT_EQ(FindDevice("G-49")->ip, TestAddress(149));
}

TEST_F(DiscoveryCycle, ALateReplyIsReadAfterTheNextSend) {
    auto speaker = Speaker(TestAddress(40), "G-LATE", "Slow");
    speaker.Faults.Discovery.DelayMs = 400;  // well past the 20 ms a send waits, even on a loaded machine
    auto simulator = StartSpeakers({speaker});
    Net::Endpoint target = Net::MakeEndpoint(TestAddress(40), DevicePort);
    RunDiscoveryCycle(adapters, {target}, Net::NoSocket);
    EXPECT_EQ(TableSize(), 0u);
    // Only waits: the reply stays in the socket's queue for the second cycle to read.
    ASSERT_TRUE(Net::WaitReadable(tool, 5000)) << "the late reply never came";
    // With the delay cleared, the second request may be answered within its cycle too. Both
    // replies carry the guid G-LATE, so the table still holds one entry.
    SpeakerSim::SetFaults(*simulator, 0, {});
    RunDiscoveryCycle(adapters, {target}, Net::NoSocket);
    ASSERT_EQ(TableSize(), 1u);
    EXPECT_EQ(FindDevice("G-LATE")->name, "Slow");
}

TEST_F(DiscoveryCycle, RepliesAreCutAtTheirFirstNulAndAt1024Bytes) {
    TemporaryLogFile log;
    Net::Handle speaker = AdapterSocket(TestAddress(50));
    const std::string withNul = std::string(R"({"family":"KMZ700","guid":"G-NUL","ip":"127.0.3.50"})") + '\0' + "tail";
    // The text before the padding is 42 bytes, so the reply has 42 + 1200 + 2 = 1244. A cut at
    // 1024 loses the closing quote and brace, but the guid lies well before it.
    const std::string longReply = R"({"family":"KMZ700","guid":"G-LONG","pad":")" + std::string(1200, 'x') + "\"}";
    for (const std::string& reply : {withNul, longReply})
        Net::SendTo(speaker, reply.data(), static_cast<int>(reply.size()), Net::MakeEndpoint(TestAddress(1), DevicePort));
    ASSERT_TRUE(Net::WaitReadable(tool, 5000));
    RunDiscoveryCycle(adapters, {Net::MakeEndpoint(TestAddress(50), DevicePort)}, Net::NoSocket);
    EXPECT_NE(FindDevice("G-NUL"), nullptr);
    EXPECT_NE(FindDevice("G-LONG"), nullptr) << "members before the cut still count";
    auto messages = log.Messages();
    // One request line and two replies: the speaker socket sent its datagrams beforehand and does
    // not answer the request.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], "Received response :: " + withNul.substr(0, withNul.find('\0')));
    EXPECT_EQ(messages[2], "Received response :: " + longReply.substr(0, 1024));
    Net::Close(speaker);
}

TEST_F(DiscoveryCycle, TheThreadPausesWhileLinkedResumesAtOnceAndStopsPromptly) {
    TemporaryLogFile log;
    auto speaker = Speaker(TestAddress(60), "G-T", "Threaded");
    auto simulator = StartSpeakers({speaker});
    Net::Endpoint target = Net::MakeEndpoint(TestAddress(60), DevicePort);
    DiscoveryNetwork.AdapterSocketTable = adapters;
    DiscoveryNetwork.BroadcastTargets = {target, target};
    tool = Net::NoSocket;  // the thread's table owns it now

    // Set before the thread starts, or its first cycle could send a request before the flag is
    // seen.
    DeviceLink.IsOpen = true;
    StartDiscoveryThread();
    // Something must not happen, so there is nothing to wait for: watch for longer than the
    // paused thread's 250 ms recheck. A request ends the watch at once.
    EXPECT_FALSE(WaitUntil([&] { return SpeakerSim::State(*simulator, 0).DiscoveryRequests > 0; },
                           std::chrono::milliseconds(400)))
        << "nothing is sent while linked";

    // Cleared before the wake, so that the woken thread finds the link closed and does not pause
    // again.
    DeviceLink.IsOpen = false;
    WakeDiscovery();
    EXPECT_TRUE(WaitUntil([] { return TableSize() == 1; }, std::chrono::milliseconds(1000)));

    // The thread is now in its pause between cycles: closing must not wait for it.
    auto start = Clock::now();
    ShutdownNetwork();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    // Being last also shows that the thread logged nothing after it was reported stopped.
    EXPECT_EQ(log.Messages().back(), "disco thread stopped!!!");
}

// Uses no fixture because it needs no socket, so it resets the global state itself.
TEST(DiscoveryShutdown, SaysTheThreadStoppedEvenWhenItNeverStarted) {
    ResetApplicationState();
    TemporaryLogFile log;
    ShutdownNetwork();
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"disco thread stopped!!!"});
    ResetApplicationState();
}

}  // namespace
