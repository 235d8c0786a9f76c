// Every failure report of the socket work, reached by making the socket layer fail on purpose
// (Net::InjectFaults): the discovery sockets, the discovery cycle, connecting and programming.
#include "AppState.h"
#include "SimFixture.h"
#include "WaitUntil.h"

#include "devicelink/CommandChannel.h"
#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/LogWindow.h"
#include "platform/Net.h"
#include "programming/Programming.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <sched.h>
#endif

namespace {

using Net::Call;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// No platform's own error code, so a report carrying it can only have taken it from the failure.
constexpr int InjectedError = 7301;
const std::string E = std::to_string(InjectedError);

Net::Fault Fail(Call call, int skip = 0) { return {call, skip, 1, InjectedError}; }
Net::Fault FailEvery(Call call) { return {call, 0, -1, InjectedError}; }

Lines MessagesAt(const TemporaryLogFile& log, const std::string& level) {
    Lines messages;
    for (const auto& line : log.Lines())
        if (line.Level == level) messages.push_back(line.Message);
    return messages;
}

// The lines the loudspeaker received, once it has the expected number or a second has passed:
// a line may still be on its way when a read took an answer left from before.
Lines LinesReceived(const SpeakerSim::Simulator& simulator, std::size_t expected) {
    WaitUntil([&] { return ReceivedBytes(simulator).size() >= expected; }, std::chrono::seconds(1));
    return ReceivedBytes(simulator);
}

// ---- Discovery sockets -------------------------------------------------------------------

#ifndef _WIN32
// Runs body on a thread of its own in a fresh network namespace, so that StartDiscovery lists
// one adapter made here (10.98.1.2/24, gateway 10.98.1.1, a veth pair going nowhere) and what
// the discovery thread sends stays inside it. Threads that body starts stay in the namespace;
// it goes away with its last socket. False when no namespace can be made (not root).
bool InPrivateNetwork(const std::function<void()>& body) {
    bool entered = false;
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        // A child process runs in its parent thread's namespace.
        entered = std::system("ip link set lo up && ip link add ca0 type veth peer name ca1 &&"
                              " ip addr add 10.98.1.2/24 dev ca0 && ip link set ca0 up && ip link set ca1 up &&"
                              " ip route add default via 10.98.1.1") == 0;
        if (entered) body();
    });
    worker.join();
    return entered;
}
#endif

struct SocketSetupCase {
    const char* Title;
    std::vector<Net::Fault> Faults;
    Lines MessageLog;
    Lines Info;  // log file lines up to the thread's start
    std::size_t AdapterSockets;
    bool ThreadStarted;
};

class DiscoverySocketFailures : public testing::TestWithParam<SocketSetupCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }
};

TEST_P(DiscoverySocketFailures, AreReportedAndStartUpGoesOn) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a network namespace of its own";
#else
    const SocketSetupCase& c = GetParam();
    TemporaryLogFile log;
    bool ran = InPrivateNetwork([&] {
        Net::InjectFaults(c.Faults);
        StartDiscovery();
        Net::ClearFaults();
    });
    if (!ran) GTEST_SKIP() << "no network namespace can be made here (needs root)";

    EXPECT_EQ(MessageLogLines(), c.MessageLog);
    // The thread's own lines come after its start line.
    Lines setup;
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.Level, "INFO") << line.Message;
        setup.push_back(line.Message);
        if (line.Message == "Starting disco thread!!!") break;
    }
    Lines expected = c.Info;
    if (c.ThreadStarted) expected.push_back("Starting disco thread!!!");
    EXPECT_EQ(setup, expected);
    EXPECT_EQ(DiscoveryNetwork.AdapterSocketTable.size(), c.AdapterSockets);
    EXPECT_EQ(DiscoveryNetwork.BroadcastTargets.size(), 2u) << "built whatever became of the sockets";
    ResetDiscovery();  // the thread stopped while its log file is still open
#endif
}

// One adapter: the first socket opened is its socket, the second the listen socket.
INSTANTIATE_TEST_SUITE_P(
    StartDiscovery, DiscoverySocketFailures,
    testing::Values(
        SocketSetupCase{"adapter socket not created", {Fail(Call::OpenUdp)},
                        {"**FAILURE**:UDP send :: socket creation error \n"}, {}, 0, true},
        SocketSetupCase{"broadcast refused", {Fail(Call::EnableBroadcast)}, {}, {"setsockopt Failed ::  " + E}, 0, true},
        SocketSetupCase{"adapter address sharing refused", {Fail(Call::EnableAddressReuse)}, {},
                        {"setsockopt Failed :: " + E + " "}, 0, true},
        SocketSetupCase{"adapter bind refused", {Fail(Call::Bind)}, {},
                        {"Bind socket to IP 10.98.1.2 Failed ::  " + E}, 0, true},
        SocketSetupCase{"listen socket not created", {Fail(Call::OpenUdp, 1)},
                        {"**FAILURE**:UDP client socket creation error"}, {}, 1, false},
        // Then its bind fails for real: the adapter socket holds the port.
        SocketSetupCase{"listen address sharing refused", {Fail(Call::EnableAddressReuse, 1)}, {},
                        {"setsockopt Failed :: " + E + " ", "bind socket Failed ::  " + std::to_string(EADDRINUSE)}, 1,
                        true},
        SocketSetupCase{"listen bind refused", {Fail(Call::Bind, 1)}, {}, {"bind socket Failed ::  " + E}, 1, true}),
    TitleName());

// ---- Discovery cycle ---------------------------------------------------------------------

struct CycleCase {
    const char* Title;
    std::vector<Net::Fault> Faults;
    int Targets;
    Lines LogStart;  // the cycle's first log lines, "R" standing for the request line
    bool Listed;     // the reply waiting in the socket was taken in this cycle
};

class DiscoveryCycleFailures : public testing::TestWithParam<CycleCase> {
protected:
    void SetUp() override {
        if (!LoopbackAddressesAreKept()) GTEST_SKIP() << "this socket layer merges loopback addresses (Wine)";
        ResetApplicationState();
    }
    void TearDown() override { ResetApplicationState(); }
};

TEST_P(DiscoveryCycleFailures, AreLoggedAndTheCycleGoesOn) {
    const CycleCase& c = GetParam();
    TemporaryLogFile log;
    Net::Handle tool = DiscoverySocket(TestAddress(1));
    Net::Handle speaker = DiscoverySocket(TestAddress(2));
    const std::string reply = R"({"family":"KMZ700","guid":"G-1","ip":")" + TestAddress(2) + R"(","name":"One"})";
    Net::SendTo(speaker, reply.data(), static_cast<int>(reply.size()), Net::MakeEndpoint(TestAddress(1), DevicePort));
    // Wine may also merge loopback addresses on a port shared with address reuse.
    if (!Net::WaitReadable(tool, 1000)) GTEST_SKIP() << "the reply went to another socket of this port (Wine)";
    Net::Endpoint target = Net::MakeEndpoint(TestAddress(2), DevicePort);

    Net::InjectFaults(c.Faults);
    RunDiscoveryCycle({{tool, Net::MakeEndpoint(TestAddress(1), DevicePort)}},
                      std::vector<Net::Endpoint>(c.Targets, target), Net::NoSocket);
    Net::ClearFaults();

    const std::string request = DiscoveryRequest + " to IP : " + TestAddress(2) + " from IP : " + TestAddress(1);
    Lines expected;
    for (const std::string& line : c.LogStart)
        expected.push_back(line == "R" ? request : line == "reply" ? "Received response :: " + reply : line);
    Lines messages = log.Messages();
    messages.resize(std::min(messages.size(), expected.size()));
    EXPECT_EQ(messages, expected);
    for (const std::string& line : MessagesAt(log, "ERROR")) EXPECT_NE(line.find(E), std::string::npos) << line;
    EXPECT_EQ(FindDevice("G-1") != nullptr, c.Listed);
    EXPECT_TRUE(MessageLog->Entries.empty()) << "the discovery thread never writes to the message log";
    Net::Close(tool);
    Net::Close(speaker);
}

INSTANTIATE_TEST_SUITE_P(
    RunDiscoveryCycle, DiscoveryCycleFailures,
    testing::Values(
        CycleCase{"send refused, the next target still sent to", {Fail(Call::SendTo)}, 2,
                  {"R", "SENDTO Failed with error : " + E, "R", "reply"}, true},
        // Whichever way the cycle asks whether a datagram waits.
        CycleCase{"waiting query fails", {FailEvery(Call::PendingBytes), FailEvery(Call::WaitReadable)}, 1,
                  {"R", "No response received :: ERROR " + E + " "}, false},
        // A failed receive does not end the reading: what waits is still taken in this cycle.
        CycleCase{"receive fails, reading goes on", {Fail(Call::ReceiveFrom)}, 1,
                  {"R", "recvfrom on socket failed with error " + E, "Received response :: ", "reply"}, true}),
    TitleName());

// ---- Connecting --------------------------------------------------------------------------

const std::string CommunicationError = "**FAILURE**:COMMUNICATION ERROR";
const std::string ReadFailed = "Failed to receive response with error : " + E;
// After a time-out the last error code is whatever the calls since the failed query left:
// Windows' own calls may have reset it, so only the line's form is fixed.
const std::string TimedOut = "Failed to receive response with error #";

// Equal, but for a line expected to end in "#": any error number there.
testing::AssertionResult SameLines(const Lines& actual, const Lines& expected) {
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i) {
        const std::string& want = expected[i];
        if (want.empty() || want.back() != '#') {
            same = actual[i] == want;
            continue;
        }
        std::string number = actual[i].substr(std::min(actual[i].size(), want.size() - 1));
        same = actual[i].compare(0, want.size() - 1, want, 0, want.size() - 1) == 0 && !number.empty() &&
               number.find_first_not_of("-0123456789") == std::string::npos;
    }
    if (same) return testing::AssertionSuccess();
    return testing::AssertionFailure() << testing::PrintToString(actual) << " is not " << testing::PrintToString(expected);
}

struct ConnectFailureCase {
    const char* Title;
    std::vector<Net::Fault> Faults;
    bool Connected;
    Lines MessageLog;
    Lines Errors;      // ERROR lines of the log file
    Lines Wire;
    bool StillTicked;
};

class ConnectFailures : public testing::TestWithParam<ConnectFailureCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }
};

TEST_P(ConnectFailures, AreReportedOnScreenAndInTheLog) {
    const ConnectFailureCase& c = GetParam();
    TemporaryLogFile log;
    auto speaker = Speaker(TestAddress(2), "G-C", "Bench");
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    TickSpeaker(speaker);

    Net::InjectFaults(c.Faults);
    EXPECT_EQ(ConnectSelectedDevice(), c.Connected);
    Net::ClearFaults();

    EXPECT_EQ(MessageLogLines(), c.MessageLog);
    EXPECT_TRUE(SameLines(MessagesAt(log, "ERROR"), c.Errors));
    EXPECT_EQ(LinesReceived(*simulator, c.Wire.size()), c.Wire);
    EXPECT_EQ(DeviceLink.IsOpen, c.Connected);
    EXPECT_EQ(DiscoveryEnabled, !c.Connected) << "only a connection pauses discovery";
    EXPECT_EQ(FindDevice("G-C")->selected, c.StillTicked) << "a failed read drops the selection";
}

const std::string RM = ReadModelCommand();
const std::string RS = ReadSerialCommand();
const std::string D = "Device: Bench";
const std::string G = "GUID: G-C";

INSTANTIATE_TEST_SUITE_P(
    ConnectSelectedDevice, ConnectFailures,
    testing::Values(
        ConnectFailureCase{"socket not created", {Fail(Call::OpenTcp)}, false,
                           {"**FAILURE**:Socket creation error"}, {}, {}, true},
        ConnectFailureCase{"connect fails", {Fail(Call::Connect)}, false,
                           {"**FAILURE**:Connection to device Bench failed"}, {}, {}, true},
        ConnectFailureCase{"model read not sent", {Fail(Call::Send)}, false,
                           {D, G, "**FAILURE**:Could not get the Model number of the device"}, {}, {}, true},
        ConnectFailureCase{"serial read not sent", {Fail(Call::Send, 1)}, false,
                           {D, G, "**FAILURE**:Could not get the Serial number of the device"}, {}, {RM}, true},
        ConnectFailureCase{"model answer not received", {Fail(Call::Receive)}, true, {D, G, CommunicationError},
                           {ReadFailed}, {RM, RS}, false},
        ConnectFailureCase{"serial answer not received", {Fail(Call::Receive, 1)}, true, {D, G, CommunicationError},
                           {ReadFailed}, {RM, RS}, false},
        ConnectFailureCase{"waiting query fails: both reads time out", {FailEvery(Call::PendingBytes)}, true,
                           {D, G, CommunicationError, CommunicationError}, {TimedOut, TimedOut}, {RM, RS}, false}),
    TitleName());

// ---- Programming -------------------------------------------------------------------------

const std::string M = "KMZ731TE";
const std::string S = "SN-2026-0002";

struct ProgramFailureCase {
    const char* Title;
    std::vector<Net::Fault> Faults;  // counted from the run's start
    Lines MessageLog;
    Lines Errors;
    std::size_t LinesSent;  // of write model, write serial, reset, model read-back, serial read-back
    std::string ModelStatus = "None";  // "Success" once the model was read back
};

class ProgramFailures : public testing::TestWithParam<ProgramFailureCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }
};

TEST_P(ProgramFailures, StopTheRunWithTheirReport) {
    const ProgramFailureCase& c = GetParam();
    auto speaker = Speaker(TestAddress(2), "G-P", "Bench");
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    MessageLog->Clear();
    TemporaryLogFile log;
    NewValues.Model = M;
    NewValues.Serial = S;

    Net::InjectFaults(c.Faults);
    ProgramConnectedDevice();
    Net::ClearFaults();

    EXPECT_EQ(MessageLogLines(), c.MessageLog);
    EXPECT_TRUE(SameLines(MessagesAt(log, "ERROR"), c.Errors));
    Lines run{WriteModelCommand(M), WriteSerialCommand(S), ResetCommand(), RM, RS};
    run.resize(c.LinesSent);
    Lines wire = LinesReceived(*simulator, 2 + run.size());
    wire.erase(wire.begin(), wire.begin() + 2);  // the connection's two reads
    EXPECT_EQ(wire, run);
    EXPECT_EQ(DeviceIdentity.ModelStatus, c.ModelStatus);
    EXPECT_EQ(DeviceIdentity.SerialStatus, "None");
    // Stopped: the selection and the entered values are gone, the link stays open.
    EXPECT_FALSE(DeviceLink.HasSelection);
    EXPECT_FALSE(FindDevice("G-P")->selected);
    EXPECT_TRUE(NewValues.Model.empty() && NewValues.Serial.empty());
    EXPECT_TRUE(DeviceLink.IsOpen);
}

INSTANTIATE_TEST_SUITE_P(
    ProgramConnectedDevice, ProgramFailures,
    testing::Values(
        ProgramFailureCase{"model write not sent", {Fail(Call::Send, 0)},
                           {"**FAILURE**:Could not set model number on the device. May be connection with device lost."},
                           {}, 0},
        ProgramFailureCase{"serial write not sent", {Fail(Call::Send, 1)},
                           {"**FAILURE**:Could not set Serial Number on device. May be connection with device lost."},
                           {}, 1},
        ProgramFailureCase{"reset not sent", {Fail(Call::Send, 2)},
                           {"**FAILURE**:Could not send reset command to device. May be connection with device lost."},
                           {}, 2},
        ProgramFailureCase{"model read-back not sent", {Fail(Call::Send, 3)},
                           {"**FAILURE**:Could not get the Model number of the device"}, {}, 3},
        ProgramFailureCase{"serial read-back not sent", {Fail(Call::Send, 4)},
                           {"**FAILURE**:Could not get the Serial number of the device"}, {}, 4, "Success"},
        ProgramFailureCase{"model write answer not received", {Fail(Call::Receive, 0)}, {CommunicationError},
                           {ReadFailed}, 1},
        ProgramFailureCase{"serial write answer not received", {Fail(Call::Receive, 1)}, {CommunicationError},
                           {ReadFailed}, 2},
        ProgramFailureCase{"reset answer not received", {Fail(Call::Receive, 2)}, {CommunicationError},
                           {ReadFailed}, 3},
        ProgramFailureCase{"model read-back answer not received", {Fail(Call::Receive, 3)}, {CommunicationError},
                           {ReadFailed}, 4},
        ProgramFailureCase{"serial read-back answer not received", {Fail(Call::Receive, 4)}, {CommunicationError},
                           {ReadFailed}, 5, "Success"},
        ProgramFailureCase{"waiting query fails: the model write times out", {FailEvery(Call::PendingBytes)},
                           {CommunicationError}, {TimedOut}, 1}),
    TitleName());

// ---- The programming run's fixed waits ---------------------------------------------------

// The simulator stamps each line when it has arrived, before it answers, and the tool sends
// the next line only after that answer and its wait: so the gap between two stamps is at
// least the wait, however slow the machine.
struct WaitCase {
    const char* Title;
    std::string StoredModel;
    std::string NewModel, NewSerial;
    std::vector<SpeakerSim::Command> Lines;
    std::vector<int> MinimumGapsMs;  // before each line (the first from the run's start), then to the run's end
};

class ProgramWaits : public testing::TestWithParam<WaitCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }
};

TEST_P(ProgramWaits, AreKeptAlsoAfterStepsThatSentNothing) {
    const WaitCase& c = GetParam();
    auto speaker = Speaker(TestAddress(2), "G-W", "Bench", c.StoredModel);
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    NewValues.Model = c.NewModel;
    NewValues.Serial = c.NewSerial;

    auto start = Clock::now();
    ProgramConnectedDevice();
    auto end = Clock::now();

    auto received = SpeakerSim::State(*simulator, 0).Lines;
    received.erase(received.begin(), received.begin() + 2);  // the connection's two reads
    ASSERT_EQ(received.size(), c.Lines.size());
    std::vector<Clock::time_point> stamps{start};
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].Kind, c.Lines[i]) << i;
        stamps.push_back(received[i].Time);
    }
    stamps.push_back(end);
    ASSERT_EQ(c.MinimumGapsMs.size(), stamps.size() - 1);
    for (std::size_t i = 0; i + 1 < stamps.size(); ++i)
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(stamps[i + 1] - stamps[i]).count(),
                  c.MinimumGapsMs[i])
            << "gap " << i;
}

using Cmd = SpeakerSim::Command;

INSTANTIATE_TEST_SUITE_P(
    ProgramConnectedDevice, ProgramWaits,
    testing::Values(
        WaitCase{"both values", "None", M, S,
                 {Cmd::WriteModel, Cmd::WriteSerial, Cmd::Reset, Cmd::ReadModel, Cmd::ReadSerial},
                 {0, 250, 250, 500, 250, 0}},
        // Nothing sent for the model: its 250 ms still stand, and the 250 after its read-back.
        WaitCase{"model already set, serial only", "KMZ752W", M, S, {Cmd::WriteSerial, Cmd::Reset, Cmd::ReadSerial},
                 {250, 250, 750, 0}},
        WaitCase{"model only", "None", M, "", {Cmd::WriteModel, Cmd::Reset, Cmd::ReadModel}, {0, 500, 500, 250}}),
    TitleName());

}  // namespace
