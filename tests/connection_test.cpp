/*
 * Runs ConnectSelectedDevice and DisconnectDevice against simulated loudspeakers and checks what
 * they leave in the global state. A test starts a simulator or a bare listener where it needs one,
 * records and ticks a device in the table, connects, and then looks at the message log, the
 * identity read, what is still open for writing, and the link and discovery flags. All of that is
 * shared between tests, so each one resets it before and after.
 */
#include "AppState.h"
#include "SimFixture.h"

#include "devicelink/CommandChannel.h"
#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/LogWindow.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using SpeakerSim::Command;

const std::string AlreadyProgrammed =
    "**INFO**:Device is already programmed, Do not attempt changes. Select different device. Click Refresh if required";
const std::string CommunicationError = "**FAILURE**:COMMUNICATION ERROR";

struct ConnectCase {
    const char* Title;
    std::string Model, Serial;
    std::vector<std::pair<Command, SpeakerSim::AnswerFaults>> Faults;
    // What the connection gives.
    std::vector<std::string> Log;
    std::string IdentityModel, IdentitySerial;
    bool ModelOpen, SerialOpen;
    // Stands for three results that change together: the tick in the device table, the link's
    // selected GUID and the entered model.
    bool StillTicked;
};

SpeakerSim::AnswerFaults Silent() { return AnswerFault([](auto& f) { f.Silent = true; }); }
// Its value lies beyond the 1024 bytes one read takes.
SpeakerSim::AnswerFaults Oversize() { return AnswerFault([](auto& f) { f.Oversize = true; }); }

class Connecting : public testing::TestWithParam<ConnectCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }
};

TEST_P(Connecting, ReadsTheIdentityAndPausesDiscovery) {
    const ConnectCase& c = GetParam();
    auto speaker = Speaker(TestAddress(2), "GUID-1", "Stage left", c.Model, c.Serial);
    for (const auto& [command, faults] : c.Faults) speaker.Faults.Answers[static_cast<size_t>(command)] = faults;
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    TickSpeaker(speaker);
    // Entered before connecting, so that the check below can tell cleared values from ones that
    // were never set.
    NewValues.Model = "KMZ731TE";

    // True even in the cases where a read times out: the result tells that the link is up, not
    // that the identity is known.
    EXPECT_TRUE(ConnectSelectedDevice());

    std::vector<std::string> expectedLog{"Device: Stage left", "GUID: GUID-1"};
    expectedLog.insert(expectedLog.end(), c.Log.begin(), c.Log.end());
    EXPECT_EQ(MessageLogLines(), expectedLog);
    EXPECT_EQ(DeviceIdentity.Model, c.IdentityModel);
    EXPECT_EQ(DeviceIdentity.Serial, c.IdentitySerial);
    EXPECT_EQ(ModelStillOpen(), c.ModelOpen);
    EXPECT_EQ(SerialStillOpen(), c.SerialOpen);
    EXPECT_TRUE(DeviceLink.IsOpen);
    EXPECT_FALSE(DiscoveryEnabled);
    EXPECT_EQ(FindDevice("GUID-1")->selected, c.StillTicked);
    EXPECT_EQ(DeviceLink.SelectedGuid.empty(), !c.StillTicked);
    EXPECT_EQ(NewValues.Model.empty(), !c.StillTicked) << "a failed read clears the entered values";
    // Both reads are sent, whatever became of the first.
    EXPECT_EQ(ReceivedBytes(*simulator), (std::vector<std::string>{ReadModelCommand(), ReadSerialCommand()}));
}

// A model of None and an empty serial count as unset and stay open to writing; the programmed
// notice comes only when both are set. The fresh case and the serial time-out end with the same
// identity, None and empty, yet only the fresh one leaves the serial open, so the text alone does
// not decide it. An unreadable answer closes the serial too, but logs nothing and keeps the tick.
INSTANTIATE_TEST_SUITE_P(
    Identities, Connecting,
    testing::Values(
        ConnectCase{"fresh", "None", "", {}, {}, "None", "", true, true, true},
        ConnectCase{"already programmed", "KMZ731TE", "SN-1", {}, {AlreadyProgrammed}, "KMZ731TE", "SN-1", false, false, true},
        ConnectCase{"model only", "KMZ752W", "", {}, {}, "KMZ752W", "", false, true, true},
        ConnectCase{"None model with a serial", "None", "SN-2", {}, {}, "None", "SN-2", true, false, true},
        ConnectCase{"model read times out", "None", "", {{Command::ReadModel, Silent()}}, {CommunicationError}, "", "", false, true, false},
        // A serial number that could not be read may be there already: never open to writing.
        ConnectCase{"serial read times out", "None", "", {{Command::ReadSerial, Silent()}}, {CommunicationError}, "None", "", true, false, false},
        ConnectCase{"serial answer unreadable", "None", "", {{Command::ReadSerial, Oversize()}}, {}, "None", "", true, false, true}),
    TitleName());

class ConnectingFails : public testing::Test {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }
};

TEST_F(ConnectingFails, RefusedConnectionNamesTheEntry) {
    auto speaker = Speaker(TestAddress(3), "GUID-3", "Refuser");
    speaker.Faults.RefuseConnect = true;
    auto simulator = StartSpeakers({speaker});
    TickSpeaker(speaker);
    EXPECT_FALSE(ConnectSelectedDevice());
    EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**FAILURE**:Connection to device Refuser failed"});
    EXPECT_FALSE(DeviceLink.IsOpen);
    EXPECT_TRUE(DiscoveryEnabled);
}

TEST_F(ConnectingFails, AnAddressThatIsNoDottedQuadFailsAtConnect) {
    for (std::string ip : {"", "speaker.local", "127.0.1"}) {
        // Without a reset in each round, the failure line of the round before would still be in
        // the log and the comparison would fail.
        ResetApplicationState();
        RecordDevice("G", "Odd", ip);
        FindDevice("G")->selected = true;
        EXPECT_FALSE(ConnectSelectedDevice()) << ip;
        EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**FAILURE**:Connection to device Odd failed"});
    }
}

TEST_F(ConnectingFails, NothingTickedDoesNothing) {
    RecordDevice("G", "Unticked", TestAddress(4));
    EXPECT_FALSE(ConnectSelectedDevice());
    EXPECT_TRUE(MessageLog->Entries.empty());
    EXPECT_EQ(WindowSession.Socket, Net::NoSocket);
}

// A peer that never accepts: a listener whose queue is already full lets the next connect
// hang, so the tool's own time-out has to end it.
TEST_F(ConnectingFails, AnUnansweredConnectEndsAtTheTimeOut) {
    Net::Handle listener = Net::OpenTcp();
    // The table entry carries an address but no port, so the listener has to sit on the port the
    // tool dials. Elsewhere the connect would find no listener and the time-out would not be
    // tried.
    ASSERT_TRUE(Net::Bind(listener, Net::MakeEndpoint(TestAddress(5), 4197)));
    ASSERT_TRUE(Net::Listen(listener, 0));
    std::vector<Net::Handle> fillers;
    // Whether a filler connects does not matter, so its result is ignored. They stay open until
    // the end because closing them early could free a place in the queue.
    for (int i = 0; i < 4; ++i) {
        Net::Handle filler = Net::OpenTcp();
        Net::Connect(filler, Net::MakeEndpoint(TestAddress(5), 4197), 200);
        fillers.push_back(filler);
    }
    RecordDevice("G", "Hung", TestAddress(5));
    FindDevice("G")->selected = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ConnectSelectedDevice());
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::milliseconds(ConnectTimeoutMs + 5000));
    EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**FAILURE**:Connection to device Hung failed"});
    for (Net::Handle filler : fillers) Net::Close(filler);
    Net::Close(listener);
}

TEST_F(ConnectingFails, APeerClosingMidWayNeverEndsTheProcess) {
    auto speaker = Speaker(TestAddress(6), "GUID-6", "Closer");
    SpeakerSim::AnswerFaults close;
    close.Close = true;
    speaker.Faults.Answers[static_cast<size_t>(Command::ReadModel)] = close;
    auto simulator = StartSpeakers({speaker});
    TickSpeaker(speaker);
    bool connected = ConnectSelectedDevice();
    auto lines = MessageLogLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], CommunicationError);
    // Both outcomes are accepted, since it depends on timing whether the second command still goes
    // out after the peer has closed. The three lines required above are the device name, the GUID
    // and the failed model read.
    if (!connected) {
        EXPECT_EQ(lines.back(), "**FAILURE**:Could not get the Serial number of the device");
    }
    EXPECT_FALSE(SerialStillOpen()) << "nothing read, nothing open";
}

TEST(Disconnecting, ClearsEverythingThatBelongedToTheLink) {
    ResetApplicationState();
    auto speaker = Speaker(TestAddress(7), "GUID-7", "Seven");
    auto simulator = StartSpeakers({speaker});
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    // This and the next three lines put something into each field that disconnecting must clear;
    // otherwise the checks below could pass on values that were empty all along.
    DeviceIdentity.ModelStatus = "Fail";
    NewValues.Model = "KMZ735TE";
    NewValues.Serial = "SN";
    NewValues.SerialInput[0] = 'S';
    DisconnectDevice();
    EXPECT_EQ(WindowSession.Socket, Net::NoSocket);
    EXPECT_FALSE(DeviceLink.IsOpen);
    EXPECT_TRUE(MessageLog->Entries.empty());
    EXPECT_EQ(DeviceIdentity.Model, "");
    EXPECT_EQ(DeviceIdentity.ModelStatus, "None");
    EXPECT_TRUE(NewValues.Model.empty() && NewValues.Serial.empty() && NewValues.SerialInput[0] == 0);
    EXPECT_TRUE(DeviceLink.HasSelection) << "left for the pane";
    EXPECT_FALSE(DiscoveryEnabled) << "discovery waits for Refresh";
    ResetApplicationState();
}

}  // namespace
