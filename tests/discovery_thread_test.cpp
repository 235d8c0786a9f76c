// The discovery thread against the GUI thread: replies stream in while the screen is drawn,
// loudspeakers are ticked and Refresh is pressed. Meant for the ThreadSanitizer build too.
#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"
#include "WaitUntil.h"

#include "devicelink/DeviceLink.h"
#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/LogWindow.h"
#include "shell/App.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool Listed(const std::string& guid) {
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    return FindDevice(guid) != nullptr;
}

class DiscoveryThread : public testing::Test {
protected:
    void SetUp() override {
        if (!LoopbackAddressesAreKept()) GTEST_SKIP() << "this socket layer merges loopback addresses (Wine)";
        ResetApplicationState();
    }
    void TearDown() override {
        streaming = false;
        if (stream.joinable()) stream.join();
        ResetApplicationState();
    }

    // Replies nobody asked for, a few hundred a second: forged loudspeakers, other families,
    // junk, empty datagrams. Slow enough for a sanitizer build to read them all between two requests.
    void StreamReplies(const std::string& from, const std::string& to) {
        streaming = true;
        stream = std::thread([this, from, to] {
            Net::Handle socket = DiscoverySocket(from);
            Net::Endpoint target = Net::MakeEndpoint(to, DevicePort);
            for (unsigned n = 0; streaming; ++n) {
                std::string guid = "F-" + std::to_string(n % 4);
                for (const std::string& datagram :
                     {R"({"family":"KMZ700","guid":")" + guid + R"(","ip":"192.0.2.1","name":"Forged )" + guid + "\"}",
                      std::string(R"({"family":"KMZ701","guid":"other"})"), std::string("\x01{{{"), std::string()})
                    Net::SendTo(socket, datagram.data(), static_cast<int>(datagram.size()), target);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            Net::Close(socket);
        });
    }

    std::atomic<bool> streaming{false};
    std::thread stream;
};

TEST_F(DiscoveryThread, RefreshAndTickingWhileRepliesStreamIn) {
    std::vector<SpeakerSim::SpeakerConfig> speakers{Speaker(TestAddress(100), "G-T", "Target")};
    for (int i = 1; i < 6; ++i)
        speakers.push_back(Speaker(TestAddress(100 + i), "G-" + std::to_string(i), "Real " + std::to_string(i)));
    auto simulator = StartSpeakers(speakers, TestAddress(30));
    ASSERT_TRUE(simulator);
    Net::Endpoint asked = Net::MakeEndpoint(TestAddress(30), DevicePort);
    DiscoveryNetwork.AdapterSocketTable = {{DiscoverySocket(TestAddress(1)), Net::MakeEndpoint(TestAddress(1), DevicePort)}};
    DiscoveryNetwork.BroadcastTargets = {asked, asked};
    StreamReplies(TestAddress(2), TestAddress(1));
    StartDiscoveryThread();

    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
    bool forgedSeen = false;
    const int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // Drawn while the thread records; the next cycle comes at the latest after its pause.
        ASSERT_TRUE(WaitUntil([&] { gui.Frame(); return Listed("G-T"); }, std::chrono::seconds(10),
                              std::chrono::milliseconds(10)));  // a frame rate, not a busy loop
        forgedSeen = forgedSeen || Listed("F-0") || Listed("F-1") || Listed("F-2") || Listed("F-3");
        gui.Frame();
        gui.Click("Target", "##discoDevPane");
        ASSERT_TRUE(DeviceLink.IsOpen) << "ticked: connected";
        EXPECT_EQ(MessageLogLines(), (std::vector<std::string>{"Device: Target", "GUID: G-T"}));
        gui.Frames(3);
        gui.Click("Refresh", "##discoDevPane");
        EXPECT_FALSE(DeviceLink.IsOpen);
        EXPECT_TRUE(DiscoveryEnabled);
    }
    EXPECT_TRUE(forgedSeen) << "the stream reached the table: the threads did meet";
    EXPECT_EQ(SpeakerSim::State(*simulator, 0).Lines.size(), 2u * rounds) << "two reads per connection";
}

// A loudspeaker that answers well after the cycle's sends is listed during the pause that
// follows, not only after the next cycle's first request.
TEST_F(DiscoveryThread, ALateReplyIsListedBeforeTheNextCycle) {
    Net::Handle speaker = DiscoverySocket(TestAddress(31));
    ASSERT_NE(speaker, Net::NoSocket);
    Net::Endpoint asked = Net::MakeEndpoint(TestAddress(31), DevicePort);
    DiscoveryNetwork.AdapterSocketTable = {{DiscoverySocket(TestAddress(3)), Net::MakeEndpoint(TestAddress(3), DevicePort)}};
    DiscoveryNetwork.BroadcastTargets = {asked, asked};
    StartDiscoveryThread();

    char request[256];
    auto limit = Clock::now() + std::chrono::seconds(10);
    while (!Net::WaitReadable(speaker, 50)) ASSERT_LT(Clock::now(), limit) << "no request came";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loudspeaker's own slowness
    const std::string reply = R"({"family":"KMZ700","guid":"G-LATE","ip":"192.0.2.9","name":"Late"})";
    Net::SendTo(speaker, reply.data(), static_cast<int>(reply.size()), Net::MakeEndpoint(TestAddress(3), DevicePort));
    ASSERT_TRUE(WaitUntil([] { return Listed("G-LATE"); }, std::chrono::seconds(10))) << "never listed";
    int requests = 0;
    while (Net::WaitReadable(speaker, 0)) {
        Net::ReceiveFrom(speaker, request, sizeof request, nullptr);
        ++requests;
    }
    EXPECT_EQ(requests, 2) << "listed within the first cycle: only its two requests were sent";
    Net::Close(speaker);
}

}  // namespace
