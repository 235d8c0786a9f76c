/*
 * Checks the discovery code by direct calls: how loudspeakers enter the device table, how the
 * broadcast address follows from the adapters, which bytes the request holds and which replies are
 * accepted. Most checks are tables of cases run through one parameterized test. The device table
 * and the network settings are globals that outlive a test, so tests that change them reset the
 * application state first. The recording and reply suites compare the same snapshot of the whole
 * table, so a surplus entry fails them as much as a missing one.
 */
#include "AppState.h"

#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using Entries = std::vector<std::tuple<std::string, std::string, std::string, bool>>;  // guid, name, ip, selected

// Copies the entries in the table's own iteration order, so comparing two results checks order as
// well as content.
Entries TableContents() {
    Entries entries;
    for (const auto& [guid, entry] : DeviceTable) entries.emplace_back(guid, entry.name, entry.ip, entry.selected);
    return entries;
}

struct RecordStep {
    std::string Guid, Name, Ip;
};

struct RecordCase {
    const char* Title;
    std::vector<RecordStep> Steps;
    Entries Expected;
};

class RecordingDevices : public testing::TestWithParam<RecordCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
};

// A repeated guid updates its entry in place. In the last case the steps G3, G1, G2, G1 leave G1
// second, with its ip changed from 2 to 4. An empty ip overwrites the known one instead of being
// ignored.
TEST_P(RecordingDevices, KeepsOneEntryPerGuidInFirstSeenOrder) {
    for (const auto& step : GetParam().Steps) RecordDevice(step.Guid, step.Name, step.Ip);
    EXPECT_EQ(TableContents(), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordingDevices,
    testing::Values(
        RecordCase{"new", {{"G1", "Stage left", "10.0.0.5"}}, {{"G1", "Stage left", "10.0.0.5", false}}},
        RecordCase{"same guid, new name and ip: ip follows, name stays",
                   {{"G1", "Stage left", "10.0.0.5"}, {"G1", "Renamed", "10.0.0.9"}},
                   {{"G1", "Stage left", "10.0.0.9", false}}},
        RecordCase{"empty guid never stored", {{"", "Ghost", "10.0.0.1"}}, {}},
        RecordCase{"missing ip empties it",
                   {{"G1", "A", "10.0.0.5"}, {"G1", "A", ""}, {"G2", "B", ""}},
                   {{"G1", "A", "", false}, {"G2", "B", "", false}}},
        RecordCase{"order of first sight kept",
                   {{"G3", "C", "1"}, {"G1", "A", "2"}, {"G2", "B", "3"}, {"G1", "A", "4"}},
                   {{"G3", "C", "1", false}, {"G1", "A", "4", false}, {"G2", "B", "3", false}}}),
    TitleName());

// The tick lives in the entry itself, so clearing the table loses it and the same guid starts
// again unselected.
TEST(DeviceTableRefresh, AnEntryTickedBeforeAClearComesBackUnticked) {
    ResetApplicationState();
    RecordDevice("G1", "A", "10.0.0.5");
    FindDevice("G1")->selected = true;
    ClearDevices();
    EXPECT_EQ(FindDevice("G1"), nullptr);
    RecordDevice("G1", "A", "10.0.0.5");
    // Must be an ASSERT: the next line dereferences the result, and a null there would crash the
    // whole test run.
    ASSERT_NE(FindDevice("G1"), nullptr);
    EXPECT_FALSE(FindDevice("G1")->selected);
}

struct GatewayCase {
    const char* Gateway;
    const char* Broadcast;
};

class DirectedBroadcast : public testing::TestWithParam<GatewayCase> {};

TEST_P(DirectedBroadcast, CutsTheGatewayAtItsLastDot) {
    EXPECT_EQ(DirectedBroadcastFromGateway(GetParam().Gateway), GetParam().Broadcast);
}

INSTANTIATE_TEST_SUITE_P(Gateways, DirectedBroadcast,
                         testing::Values(GatewayCase{"192.168.10.1", "192.168.10.255"},
                                         GatewayCase{"10.1.1.254", "10.1.1.255"},
                                         GatewayCase{"nodots", "nodots.255"}));

struct AdapterCase {
    const char* Title;
    std::vector<Platform::AdapterInfo> Adapters;
    std::vector<std::string> Addresses;
    std::string Broadcast;
};

class AdapterList : public testing::TestWithParam<AdapterCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
};

TEST_P(AdapterList, GivesAddressesAndTheDirectedBroadcast) {
    TakeAdapters(GetParam().Adapters);
    EXPECT_EQ(DiscoveryNetwork.AdapterAddresses, GetParam().Addresses);
    EXPECT_EQ(DiscoveryNetwork.DirectedBroadcastAddress, GetParam().Broadcast);
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, AdapterList,
    testing::Values(
        AdapterCase{"later gateway decides",
                    {{"192.168.10.20", "192.168.10.1"}, {"10.1.1.7", "10.1.1.254"}},
                    {"192.168.10.20", "10.1.1.7"},
                    "10.1.1.255"},
        AdapterCase{"no gateway", {{"10.2.0.4", "0.0.0.0"}}, {"10.2.0.4"}, "255.255.255.255"},
        AdapterCase{"no address, gateway still counts",
                    {{"0.0.0.0", "172.16.5.1"}, {"10.2.0.4", "0.0.0.0"}},
                    {"10.2.0.4"},
                    "172.16.5.255"},
        AdapterCase{"no adapters", {}, {}, "255.255.255.255"}),
    TitleName());

// The count includes the space and the newline that end the request.
TEST(DiscoveryRequestBytes, AreTheSeventySixByteRequest) {
    EXPECT_EQ(DiscoveryRequest.size(), 76u);
    EXPECT_EQ(DiscoveryRequest,
              std::string("disco {\"params\":[\"ip\",\"name\",\"location\",\"guid\",\"family\"],\"replyport\":4197} \n"));
}

struct ReplyCase {
    const char* Title;
    std::string Reply;
    Entries Expected;
};

class DiscoveryReply : public testing::TestWithParam<ReplyCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
};

// Parsing starts at the first brace, so a prefix or an opening bracket is skipped and a closing
// bracket left over is tolerated. The family must match exactly, case included. Numbers and
// booleans become text, while arrays and objects become empty, which is why a guid given as an
// object is refused like an empty one.
TEST_P(DiscoveryReply, AcceptsOnlyWellFormedKmz700Replies) {
    HandleDiscoveryReply(GetParam().Reply);
    EXPECT_EQ(TableContents(), GetParam().Expected);
}

const std::string Good = R"({"family":"KMZ700","guid":"G1","name":"Left","ip":"10.0.0.5","location":"Hall"})";

// The tool's own request is valid JSON from its brace on but has no family, so it adds nothing.
// The 5000 open brackets must end in a refusal, not in exhausted stack.
INSTANTIATE_TEST_SUITE_P(
    Replies, DiscoveryReply,
    testing::Values(
        ReplyCase{"accepted", Good, {{"G1", "Left", "10.0.0.5", false}}},
        ReplyCase{"text before the brace", "@disco " + Good, {{"G1", "Left", "10.0.0.5", false}}},
        ReplyCase{"family in other case", R"({"family":"kmz700","guid":"G1","name":"L","ip":"1"})", {}},
        ReplyCase{"family with more after it", R"({"family":"KMZ700X","guid":"G1","name":"L","ip":"1"})", {}},
        ReplyCase{"no guid", R"({"family":"KMZ700","name":"L","ip":"1"})", {}},
        ReplyCase{"empty guid", R"({"family":"KMZ700","guid":"","name":"L","ip":"1"})", {}},
        ReplyCase{"our own request", "disco {\"params\":[\"ip\",\"name\",\"location\",\"guid\",\"family\"],\"replyport\":4197} \n", {}},
        ReplyCase{"no brace", "KMZ700 G1", {}},
        ReplyCase{"empty", "", {}},
        ReplyCase{"not json", "{family: KMZ700", {}},
        ReplyCase{"read from the first brace on", R"([{"family":"KMZ700","guid":"G1"}])", {{"G1", "", "", false}}},
        ReplyCase{"numbers as text", R"({"family":"KMZ700","guid":42,"name":true,"ip":"1"})", {{"42", "true", "1", false}}},
        ReplyCase{"array and object members", R"({"family":"KMZ700","guid":"G1","name":["x"],"ip":{"a":1}})", {{"G1", "", "", false}}},
        ReplyCase{"guid as object", R"({"family":"KMZ700","guid":{"id":"G1"},"name":"L","ip":"1"})", {}},
        ReplyCase{"deep nesting", "{\"family\":" + std::string(5000, '['), {}}),
    TitleName());

}  // namespace
