/*
 * Sets up simulated loudspeakers on loopback sockets and takes them through the tool's own device
 * table and rack. A test usually gets its addresses from TestAddress, describes units with Speaker
 * and starts them with StartSpeakers; it then ticks one for a single connection or passes them all
 * to RunRack. Most setup failures are reported as non-fatal test failures, so the helper still
 * returns and the test goes on.
 */
#include "SimFixture.h"

#include "devicelink/DeviceLink.h"
#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "record/ProductionRecord.h"

std::string TestAddress(int host) {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    const testing::TestInfo* current = unit.current_test_info();
    int ordinal = 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite* suite = unit.GetTestSuite(s);
        // The ordinal counts through every suite, whether its tests are run or not. Ordinal 300
        // with host 5 gives 100 + 300 / 256 = 101 and 300 % 256 = 44, so 127.101.44.5.
        for (int t = 0; t < suite->total_test_count(); ++t, ++ordinal)
            if (suite->GetTestInfo(t) == current) {
                // 127.100.0.0 and up: clear of the fixed addresses other test programs use.
                return "127." + std::to_string(100 + ordinal / 256) + "." + std::to_string(ordinal % 256) + "." +
                       std::to_string(host);
            }
    }
    ADD_FAILURE() << "TestAddress outside a test";
    return "127.0.0.1";
}

bool LoopbackAddressesAreKept() {
    Net::Startup();
    Net::Handle first = Net::OpenUdp();
    Net::Handle second = Net::OpenUdp();
    Net::Endpoint local;
    // Port 0 lets the system pick a free port, which the second socket then asks for on a
    // different address. Where the two addresses are merged, that bind collides with the first,
    // since address reuse isn't turned on here.
    bool kept = Net::Bind(first, Net::MakeEndpoint("127.0.3.250", 0)) && Net::LocalEndpoint(first, local) &&
                Net::Bind(second, Net::MakeEndpoint("127.0.3.251", Net::PortFromNet(local.Port)));
    Net::Close(first);
    Net::Close(second);
    return kept;
}

Net::Handle DiscoverySocket(const std::string& address) {
    Net::Handle socket = Net::OpenUdp();
    // Reuse has to be set before the bind to have an effect on it.
    EXPECT_TRUE(Net::EnableAddressReuse(socket));
    EXPECT_TRUE(Net::Bind(socket, Net::MakeEndpoint(address, DevicePort)));
    return socket;
}

SpeakerSim::SimulatorHandle StartSpeakers(const std::vector<SpeakerSim::SpeakerConfig>& speakers,
                                          const std::string& discoveryBind) {
    SpeakerSim::Options options;
    options.Speakers = speakers;
    options.DiscoveryBind = discoveryBind;
    std::string error;
    auto simulator = SpeakerSim::Start(options, error);
    EXPECT_TRUE(simulator) << error;
    return simulator;
}

std::vector<std::string> ReceivedBytes(const SpeakerSim::Simulator& simulator, std::size_t speaker) {
    std::vector<std::string> lines;
    for (const auto& line : SpeakerSim::State(simulator, speaker).Lines) lines.push_back(line.Bytes);
    return lines;
}

void TickSpeaker(const SpeakerSim::SpeakerConfig& speaker) {
    RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
    // Relies on RecordDevice having just put this guid into the table.
    FindDevice(speaker.Guid)->selected = true;
    DeviceLink.SelectedGuid = speaker.Guid;
    DeviceLink.HasSelection = true;
}

SpeakerSim::SpeakerConfig Speaker(const std::string& address, const std::string& guid, const std::string& name,
                                  const std::string& model, const std::string& serial) {
    SpeakerSim::SpeakerConfig speaker;
    speaker.Address = address;
    speaker.Guid = guid;
    speaker.Name = name;
    speaker.Location = "Bench";
    speaker.Model = model;
    speaker.Serial = serial;
    return speaker;
}

SpeakerSim::AnswerFaults AnswerFault(void (*set)(SpeakerSim::AnswerFaults&)) {
    SpeakerSim::AnswerFaults faults;
    set(faults);
    return faults;
}

std::vector<RackUnit> RunRack(const std::vector<SpeakerSim::SpeakerConfig>& speakers, SerialSource& source,
                              int maxAtOnce, const std::string& model) {
    RackRecord rack;
    rack.Settings.Model = model;
    rack.Settings.MaxAtOnce = maxAtOnce;
    rack.Source = &source;
    std::vector<std::string> addresses;
    // RackSlot takes the whole address list, so it is completed before the first unit is offered.
    for (const auto& speaker : speakers) addresses.push_back(speaker.Address);
    StartRack(rack);
    for (const auto& speaker : speakers)
        EXPECT_TRUE(OfferUnit(rack, speaker.Guid, speaker.Name, speaker.Address, RackSlot(speaker.Address, addresses)));
    // Offered again while the rack is still open, so the refusal is due to the repeat and not to
    // closing. This reads speakers[0], so the list mustn't be empty.
    EXPECT_FALSE(OfferUnit(rack, speakers[0].Guid, speakers[0].Name, speakers[0].Address, "1"))
        << "a unit is offered once";
    CloseRack(rack);
    JoinRack(rack);
    // Comes after the join, when no unit can add further rows, so the caller can read the record
    // as soon as this returns.
    EXPECT_TRUE(FinishRecordWrite());
    return RackUnits(rack);
}
