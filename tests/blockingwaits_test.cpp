// The GUI thread's blocking waits keep their length and look at the platform's events
// throughout, through the wait hook the shell sets.
#include "AppState.h"
#include "SimFixture.h"

#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "platform/Net.h"
#include "platform/SlicedWait.h"
#include "programming/Programming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::vector<Clock::time_point> Looks;

class BlockingWaits : public testing::Test {
protected:
    void SetUp() override {
        ResetApplicationState();
        Looks.clear();
        WaitHook.LookAtEvents = [] { Looks.push_back(Clock::now()); };
    }
    void TearDown() override {
        ResetWaitHook();
        ResetApplicationState();
    }

    // The desktop wants an answer well within 250 ms of a ping: no stretch of the wait, from
    // its start to its end, may go that long without a look (slices are 100 ms).
    static void ExpectLookedAtThroughout(Clock::time_point start, Clock::time_point end) {
        ASSERT_FALSE(Looks.empty());
        auto largest = Looks.front() - start;
        for (std::size_t i = 1; i < Looks.size(); ++i) largest = std::max(largest, Looks[i] - Looks[i - 1]);
        largest = std::max(largest, end - Looks.back());
        EXPECT_LT(largest, milliseconds(250)) << "largest gap " << largest / milliseconds(1) << " ms";
    }
};

TEST_F(BlockingWaits, AWaitKeepsItsLengthAndLooksBeforeEachSlice) {
    auto start = Clock::now();
    WaitMilliseconds(450);
    auto end = Clock::now();
    EXPECT_GE(end - start, milliseconds(450));
    EXPECT_GE(Looks.size(), 2u);
    ExpectLookedAtThroughout(start, end);
}

// A listener whose queue is full lets the next connect hang until the tool's time-out.
TEST_F(BlockingWaits, AnUnansweredConnectLooksThroughoutItsThreeSeconds) {
    ASSERT_TRUE(Net::Startup());  // Winsock, before the first socket of the process
    Net::Handle listener = Net::OpenTcp();
    ASSERT_TRUE(Net::Bind(listener, Net::MakeEndpoint("127.0.9.5", 4197)));
    ASSERT_TRUE(Net::Listen(listener, 0));
    std::vector<Net::Handle> fillers;
    for (int i = 0; i < 4; ++i) {
        Net::Handle filler = Net::OpenTcp();
        Net::Connect(filler, Net::MakeEndpoint("127.0.9.5", 4197), 200);
        fillers.push_back(filler);
    }
    RecordDevice("G", "Hung", "127.0.9.5");
    FindDevice("G")->selected = true;
    Looks.clear();
    auto start = Clock::now();
    EXPECT_FALSE(ConnectSelectedDevice());
    auto end = Clock::now();
    EXPECT_GE(end - start, milliseconds(ConnectTimeoutMs));
    ExpectLookedAtThroughout(start, end);
    for (Net::Handle filler : fillers) Net::Close(filler);
    Net::Close(listener);
}

// Every answer comes late, at the second poll of its wait: the run is long and does the same
// as without the hook.
TEST_F(BlockingWaits, ASlowProgrammingRunLooksThroughoutAndStillSucceeds) {
    auto speaker = Speaker("127.0.9.6", "GUID-W", "Slow");
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    SpeakerSim::Faults faults;
    for (auto& answer : faults.Answers) answer.DelayMs = 380;
    SpeakerSim::SetFaults(*simulator, 0, faults);
    NewValues.Model = "KMZ735TE";
    NewValues.Serial = "SN-WAIT-1";
    std::strncpy(NewValues.SerialInput.data(), NewValues.Serial.c_str(), NewValues.SerialInput.size() - 1);

    Looks.clear();
    auto start = Clock::now();
    ProgramConnectedDevice();
    auto end = Clock::now();

    EXPECT_EQ(DeviceIdentity.ModelStatus, "Success");
    EXPECT_EQ(DeviceIdentity.SerialStatus, "Success");
    // The fixed waits alone (250, 250, 500, 250 ms) and a late answer to each of the five lines.
    EXPECT_GE(end - start, milliseconds(1250 + 5 * 380));
    ExpectLookedAtThroughout(start, end);
}

}  // namespace
