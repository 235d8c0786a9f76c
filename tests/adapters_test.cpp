// Adapters that come and go while the tool runs: how two listings differ, how the discovery
// sockets follow them, and the discovery thread taking the changes up. Sockets stay on the
// test's own loopback addresses; the adapter listings are made up here.
#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"
#include "WaitUntil.h"

#include "devicelink/DeviceLink.h"
#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/LogWindow.h"
#include "platform/Net.h"
#include "shell/App.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Kind = AdapterChange::Kind;
using Listing = std::vector<Platform::AdapterInfo>;
using Lines = std::vector<std::string>;

// ---- the difference of two listings ------------------------------------------------------

struct DifferenceCase {
    const char* Title;
    Listing Before, After;
    // Compared with == as a whole vector, so the order counts: the right changes in another order
    // fail the case.
    std::vector<AdapterChange> Changes;
};

class AdapterDifferences : public testing::TestWithParam<DifferenceCase> {};

TEST_P(AdapterDifferences, TellAddedRemovedAndChangedAdapters) {
    EXPECT_EQ(AdapterDifference(GetParam().Before, GetParam().After), GetParam().Changes);
}

const Platform::AdapterInfo Lan{"192.168.10.20", "192.168.10.1", 4};
const Platform::AdapterInfo Bench{"10.97.1.1", "0.0.0.0", 7};

INSTANTIATE_TEST_SUITE_P(
    Listings, AdapterDifferences,
    testing::Values(
        DifferenceCase{"same listing", {Lan, Bench}, {Lan, Bench}, {}},
        DifferenceCase{"other order and gateway only", {Lan, Bench}, {{"10.97.1.1", "10.97.1.254", 7}, Lan}, {}},
        DifferenceCase{"address arrives", {Lan, {"0.0.0.0", "0.0.0.0", 7}}, {Lan, Bench},
                       {{Kind::Added, "", "10.97.1.1"}}},
        DifferenceCase{"new adapter", {Lan}, {Lan, Bench}, {{Kind::Added, "", "10.97.1.1"}}},
        DifferenceCase{"first listing", {}, {Lan, Bench},
                       {{Kind::Added, "", "192.168.10.20"}, {Kind::Added, "", "10.97.1.1"}}},
        DifferenceCase{"address lost", {Lan, Bench}, {Lan, {"0.0.0.0", "0.0.0.0", 7}},
                       {{Kind::Removed, "10.97.1.1", ""}}},
        DifferenceCase{"adapter unplugged", {Lan, Bench}, {Lan}, {{Kind::Removed, "10.97.1.1", ""}}},
        DifferenceCase{"address changed", {Lan, Bench}, {Lan, {"10.97.3.1", "0.0.0.0", 7}},
                       {{Kind::Changed, "10.97.1.1", "10.97.3.1"}}},
        DifferenceCase{"address moved to another adapter", {Bench}, {{"10.97.1.1", "0.0.0.0", 9}},
                       {{Kind::Removed, "10.97.1.1", ""}, {Kind::Added, "", "10.97.1.1"}}},
        DifferenceCase{"adapters without addresses only", {{"0.0.0.0", "10.0.0.1", 2}}, {{"0.0.0.0", "0.0.0.0", 3}}, {}},
        DifferenceCase{"removals first, then the new listing's order",
                       {Lan, Bench, {"172.16.0.9", "0.0.0.0", 8}},
                       {{"10.97.9.1", "0.0.0.0", 11}, {"192.168.10.77", "192.168.10.1", 4}, Bench},
                       {{Kind::Removed, "172.16.0.9", ""},
                        {Kind::Added, "", "10.97.9.1"},
                        {Kind::Changed, "192.168.10.20", "192.168.10.77"}}}),
    TitleName());

// ---- the sockets following the listings --------------------------------------------------

constexpr int InjectedError = 7302;
// The injected code as text, "7302", which ends the expected log lines of a refused call.
const std::string E = std::to_string(InjectedError);

// Asks the sockets themselves for their local address and checks the table's record against it, so
// a record that was updated without moving its socket is noticed. The result keeps the table's
// order, which need not be the listing's.
std::vector<std::string> BoundAddresses() {
    std::vector<std::string> addresses;
    for (const auto& [socket, bound] : DiscoveryNetwork.AdapterSocketTable) {
        Net::Endpoint local;
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // with a result can't do.
        EXPECT_TRUE(Net::LocalEndpoint(socket, local)) << "a socket of the table is open";
        EXPECT_EQ(local.Address, bound.Address);
        addresses.push_back(Net::AddressText(bound.Address));
    }
    return addresses;
}

// Only a closed socket leaves the address and port to a bind without address reuse.
bool PortFree(const std::string& address) {
    Net::Handle probe = Net::OpenUdp();
    bool bound = Net::Bind(probe, Net::MakeEndpoint(address, DevicePort));
    // Closed whether or not the bind worked; a probe left open would itself hold the port against
    // the steps that follow.
    Net::Close(probe);
    return bound;
}

// The state under test is global, so it is reset both before and after a test. Tests bind several
// loopback addresses on the same port, which needs a socket layer that keeps those addresses
// apart.
class FollowingAdapters : public testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here and passes over the test body, but TearDown still runs, so
        // TearDown must cope with a SetUp that did nothing.
        if (!LoopbackAddressesAreKept()) GTEST_SKIP() << "this socket layer merges loopback addresses (Wine)";
        ResetApplicationState();
        // Listings without gateways lead to this same value, so following them logs no broadcast
        // line and the exact log comparisons hold.
        DiscoveryNetwork.DirectedBroadcastAddress = "255.255.255.255";  // as start-up leaves it without gateways
    }
    void TearDown() override {
        // A test that stops early at an ASSERT can leave its faults set; cleared here, they don't
        // reach the next test's sockets.
        Net::ClearFaults();
        ResetApplicationState();
    }
    // The host number picks the address and the index the adapter's identity: Adapter(1, 1)
    // followed by Adapter(3, 1) is one adapter with a new address. With no gateway the broadcast
    // address stays out of play.
    Platform::AdapterInfo Adapter(int host, unsigned index) { return {TestAddress(host), "0.0.0.0", index}; }
};

TEST_F(FollowingAdapters, SocketsOpenCloseAndMoveWithTheAdapters) {
    TemporaryLogFile log;
    const std::string a = TestAddress(1), b = TestAddress(2), c = TestAddress(3);

    // Two adapters but one socket: the second has no address to bind to, and it gets no log line
    // either until it has one.
    AdapterSocketList opened = FollowAdapters({Adapter(1, 1), {"0.0.0.0", "0.0.0.0", 2}}, false);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(Net::AddressText(opened[0].second.Address), a);
    EXPECT_EQ(BoundAddresses(), Lines{a});

    // A listing is the full present state, not an addition, so the first adapter is named again to
    // keep its socket.
    opened = FollowAdapters({Adapter(1, 1), Adapter(2, 2)}, false);
    ASSERT_EQ(opened.size(), 1u) << "only the new adapter's socket is new";
    EXPECT_EQ(Net::AddressText(opened[0].second.Address), b);
    EXPECT_EQ(BoundAddresses(), (Lines{a, b}));

    // Index 1 moves from a to c while index 2 stays. The kept socket b comes before the newly
    // opened c in the table, although the listing names them the other way round.
    opened = FollowAdapters({Adapter(3, 1), Adapter(2, 2)}, false);
    EXPECT_EQ(BoundAddresses(), (Lines{b, c}));
    EXPECT_TRUE(PortFree(a)) << "the old address's socket is closed";

    opened = FollowAdapters({Adapter(3, 1)}, false);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(BoundAddresses(), Lines{c});
    EXPECT_TRUE(PortFree(b));
    EXPECT_EQ(DiscoveryNetwork.AdapterAddresses, Lines{c});

    // Being told of a change retries adapters whose socket failed; this one has its socket, so
    // even then nothing is opened.
    EXPECT_TRUE(FollowAdapters({Adapter(3, 1)}, true).empty()) << "nothing changed, nothing opened";
    EXPECT_TRUE(PortFree(b)) << "nor anything left open";

    // Four lines for five calls: the last call changed nothing and so logged nothing.
    EXPECT_EQ(log.Messages(), (Lines{"Adapter added: " + a, "Adapter added: " + b,
                                     "Adapter address changed from " + a + " to " + c, "Adapter removed: " + b}));
    EXPECT_TRUE(TakeAdapterMessages().empty());
}

TEST_F(FollowingAdapters, TheDirectedBroadcastFollowsTheGateways) {
    TemporaryLogFile log;
    // Both targets start at the general broadcast address, so the checks can tell the first, which
    // follows the gateway, from the second, which stays.
    DiscoveryNetwork.BroadcastTargets = {Net::MakeEndpoint("255.255.255.255", DevicePort),
                                         Net::MakeEndpoint("255.255.255.255", DevicePort)};
    FollowAdapters({{"0.0.0.0", "10.97.5.254", 1}}, false);
    EXPECT_EQ(DiscoveryNetwork.DirectedBroadcastAddress, "10.97.5.255");
    EXPECT_EQ(Net::AddressText(DiscoveryNetwork.BroadcastTargets[0].Address), "10.97.5.255");
    EXPECT_EQ(Net::AddressText(DiscoveryNetwork.BroadcastTargets[1].Address), "255.255.255.255");
    // An empty listing has no gateway, so the first target falls back to the general broadcast
    // address.
    FollowAdapters({}, false);
    EXPECT_EQ(Net::AddressText(DiscoveryNetwork.BroadcastTargets[0].Address), "255.255.255.255");
    EXPECT_EQ(log.Messages(),
              (Lines{"Directed broadcast address now 10.97.5.255", "Directed broadcast address now 255.255.255.255"}));
}

struct LateFailureCase {
    const char* Title;
    Net::Fault Fault;
    // What the message log pane must show; empty where the failure goes to the log file alone.
    Lines MessageLog;
    Lines Info;  // after the "Adapter added" line; "@" stands for the adapter's address
};

// The fixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class LateSocketFailures : public FollowingAdapters, public testing::WithParamInterface<LateFailureCase> {};

// An adapter that comes later gets the reports a socket failure gets at start-up; the message
// log line travels from the discovery thread to the pane, which adds it on the GUI thread.
// The adapter is tried again when told of a change, not on the periodic read.
TEST_P(LateSocketFailures, AreReportedAsAtStartUpAndRetriedWhenToldOfAChange) {
    const LateFailureCase& c = GetParam();
    TemporaryLogFile log;
    // The same listing serves all three calls, so no adapter differs between them and the retry
    // depends on the flag alone.
    const Listing listing{Adapter(1, 1)};
    Net::InjectFaults({c.Fault});
    EXPECT_TRUE(FollowAdapters(listing, false).empty());
    EXPECT_TRUE(FollowAdapters(listing, false).empty()) << "the periodic read leaves it alone";
    Net::ClearFaults();

    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
    // The failure line reaches the pane when a frame is built, so one frame must run before the
    // pane is read.
    gui.Frame();
    EXPECT_EQ(MessageLogLines(), c.MessageLog);
    Lines expected{"Adapter added: " + TestAddress(1)};
    // Taken by value, since the placeholder is replaced in the copy while the parameter stays as
    // it is.
    for (std::string line : c.Info) {
        if (auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, TestAddress(1));
        expected.push_back(line);
    }
    // Compared exactly and before the retry, so a second report from the periodic read would fail
    // here.
    EXPECT_EQ(log.Messages(), expected);

    AdapterSocketList opened = FollowAdapters(listing, true);
    ASSERT_EQ(opened.size(), 1u) << "tried again when told";
    EXPECT_EQ(BoundAddresses(), Lines{TestAddress(1)});
}

INSTANTIATE_TEST_SUITE_P(
    LateAdapter, LateSocketFailures,
    testing::Values(LateFailureCase{"socket not created", {Net::Call::OpenUdp, 0, 1, InjectedError},
                                    {"**FAILURE**:UDP send :: socket creation error \n"}, {}},
                    LateFailureCase{"broadcast refused", {Net::Call::EnableBroadcast, 0, 1, InjectedError}, {},
                                    {"setsockopt Failed ::  " + E}},
                    LateFailureCase{"bind refused", {Net::Call::Bind, 0, 1, InjectedError}, {},
                                    {"Bind socket to IP @ Failed ::  " + E}}),
    TitleName());

// ---- the discovery thread taking changes up ----------------------------------------------

// The adapters as a made-up platform lists them.
struct MadeUpAdaptersRecord {
    // Guards the listing between the test, which sets it, and the discovery thread, which reads it
    // through ListMadeUpAdapters.
    std::mutex Lock;
    Listing Adapters;
};
MadeUpAdaptersRecord MadeUpAdapters;

bool ListMadeUpAdapters(Listing& adapters) {
    std::lock_guard<std::mutex> lock(MadeUpAdapters.Lock);
    adapters = MadeUpAdapters.Adapters;
    return true;
}

void SetMadeUpAdapters(const Listing& adapters) {
    std::lock_guard<std::mutex> lock(MadeUpAdapters.Lock);
    MadeUpAdapters.Adapters = adapters;
}

// The lock is held across the lookup because the discovery thread may change the table; the
// pointer is just compared with null and never leaves the lock.
bool Listed(const std::string& guid) {
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    return FindDevice(guid) != nullptr;
}

bool Logged(const TemporaryLogFile& log, const std::string& message) {
    Lines messages = log.Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// For lines whose end isn't known beforehand, such as a system error number.
bool LoggedStartingWith(const TemporaryLogFile& log, const std::string& start) {
    for (const std::string& message : log.Messages())
        if (message.rfind(start, 0) == 0) return true;
    return false;
}

TEST_F(FollowingAdapters, TheThreadSearchesAdaptersThatComeAndKeepsWhatItListed) {
    TemporaryLogFile log;
    const std::string a = TestAddress(1), b = TestAddress(2);
    auto simulator = StartSpeakers({Speaker(TestAddress(60), "G-L", "Late")});
    ASSERT_TRUE(simulator);
    // Both targets are the simulated speaker's own address, so searches reach it without a real
    // broadcast.
    Net::Endpoint speaker = Net::MakeEndpoint(TestAddress(60), DevicePort);
    // No gateway ever: the directed broadcast stays as it is, and so do these targets.
    DiscoveryNetwork.BroadcastTargets = {speaker, speaker};
    SetMadeUpAdapters({{"0.0.0.0", "0.0.0.0", 1}});
    // Equal to the made-up listing, so the thread's first read finds no difference. This and the
    // listing function are set before the thread starts, as it uses them from then on.
    DiscoveryNetwork.Adapters = {{"0.0.0.0", "0.0.0.0", 1}};
    DiscoveryNetwork.ListAdapters = ListMadeUpAdapters;
    StartDiscoveryThread();
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
    gui.Frame();

    // The adapter's address comes while another program holds its port without sharing it.
    Net::Handle holder = Net::OpenUdp();
    // A real conflict instead of an injected fault: the address and port are taken, so the tool's
    // own bind to them is refused by the system.
    ASSERT_TRUE(Net::Bind(holder, Net::MakeEndpoint(a, DevicePort)));
    SetMadeUpAdapters({{a, "0.0.0.0", 1}});
    EXPECT_TRUE(WaitUntil([&] { return LoggedStartingWith(log, "Bind socket to IP " + a + " Failed ::  "); },
                        std::chrono::seconds(5)));
    // Needs no wait of its own: the "Adapter added" line is logged before the failure that was
    // just waited for.
    EXPECT_TRUE(Logged(log, "Adapter added: " + a));
    // The port is free again; the periodic read does not try again, Refresh does.
    Net::Close(holder);
    gui.Click("Refresh", "##discoDevPane");
    // The speaker turning up shows the whole path: the retry bound the socket, the search went out
    // and the answer was entered in the table.
    EXPECT_TRUE(WaitUntil([] { return Listed("G-L"); }, std::chrono::seconds(5)));

    SetMadeUpAdapters({{"0.0.0.0", "0.0.0.0", 1}});
    SignalAdapterChange();
    EXPECT_TRUE(WaitUntil([&] { return Logged(log, "Adapter removed: " + a); }, std::chrono::seconds(5)));
    EXPECT_TRUE(Listed("G-L")) << "what was listed stays listed";

    // Not told this time: the periodic read finds it.
    int requests = SpeakerSim::State(*simulator, 0).DiscoveryRequests;
    SetMadeUpAdapters({{b, "0.0.0.0", 1}});
    // The count is watched because G-L is still listed from before and would prove nothing about
    // the new socket.
    EXPECT_TRUE(WaitUntil([&] { return SpeakerSim::State(*simulator, 0).DiscoveryRequests > requests; },
                        std::chrono::seconds(5)));
    EXPECT_TRUE(Logged(log, "Adapter added: " + b));

    // Times the shutdown while the thread may be pausing between reads; it must be woken rather
    // than waited out.
    auto start = Clock::now();
    ShutdownNetwork();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000)) << "closing does not wait for a pause";
    EXPECT_TRUE(DiscoveryNetwork.AdapterSocketTable.empty());
}

}  // namespace
