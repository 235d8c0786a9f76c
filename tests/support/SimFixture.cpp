#include "SimFixture.h"

#include "devicelink/DeviceLink.h"
#include "discovery/DeviceTable.h"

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
