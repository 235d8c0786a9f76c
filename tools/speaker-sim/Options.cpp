// The speaker-sim program's command line (see README.md).
#include "SimulatorRecord.h"

#include <cstring>

namespace SpeakerSim {
namespace {

bool ParseAddressArgument(const std::string& text, std::uint32_t& address, std::string& error) {
    if (Net::ParseAddress(text, address)) return true;
    error = "not an IPv4 address: \"" + text + "\"";
    return false;
}

bool ParseSpeaker(const std::string& text, SpeakerConfig& speaker, std::string& error) {
    bool named = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        start = comma + 1;
        auto equals = item.find('=');
        if (equals == std::string::npos) {
            error = "expected key=value in --speaker, got \"" + item + "\"";
            return false;
        }
        std::string key = item.substr(0, equals);
        std::string value = item.substr(equals + 1);
        std::uint32_t address = 0;
        if (key == "address") {
            if (!ParseAddressArgument(value, address, error)) return false;
            speaker.Address = value;
        } else if (key == "guid") {
            speaker.Guid = value;
        } else if (key == "name") {
            speaker.Name = value;
            named = true;
        } else if (key == "location") {
            speaker.Location = value;
        } else if (key == "model") {
            speaker.Model = value;
        } else if (key == "serial") {
            speaker.Serial = value;
        } else if (key == "fault") {
            if (!AddFault(speaker.Faults, value, error)) return false;
        } else {
            error = "unknown --speaker key \"" + key + "\"";
            return false;
        }
    }
    if (speaker.Address.empty() || speaker.Guid.empty()) {
        error = "--speaker needs address= and guid=";
        return false;
    }
    if (!named) speaker.Name = speaker.Guid;
    return true;
}

// Network byte order to a number that counts up through consecutive addresses, and back.
std::uint32_t AddressNumber(std::uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

std::uint32_t NumberAddress(std::uint32_t number) {
    unsigned char bytes[4] = {static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
                              static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
    std::uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

bool ParseFloodOption(const std::string& option, const std::string& value, std::optional<FloodOptions>& flood,
                      std::string& error) {
    if (!flood) flood.emplace();
    std::uint32_t address = 0;
    int number = 0;
    if (option == "--flood" || option == "--flood-from") {
        if (!ParseAddressArgument(value, address, error)) return false;
        (option == "--flood" ? flood->To : flood->From) = value;
        return true;
    }
    const std::pair<const char*, int*> numbers[] = {{"--flood-count", &flood->Count},
                                                    {"--flood-ms", &flood->DurationMs},
                                                    {"--flood-guids", &flood->Guids},
                                                    {"--flood-seed", &flood->Seed}};
    for (const auto& [name, target] : numbers) {
        if (option != name) continue;
        if (!ParseInteger(value, number) || number < 0) {
            error = option + " needs a number";
            return false;
        }
        *target = number;
        return true;
    }
    error = "unknown option \"" + option + "\"";
    return false;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& result, std::string& error) {
    int many = 0;
    std::string base;
    std::string namePrefix = "Sim";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (i + 1 >= arguments.size()) {
            error = option.rfind("--", 0) == 0 ? option + " needs a value" : "unexpected \"" + option + "\"";
            return false;
        }
        const std::string& value = arguments[++i];
        std::uint32_t address = 0;
        if (option == "--discovery-bind") {
            if (!ParseAddressArgument(value, address, error)) return false;
            result.Options.DiscoveryBind = value;
        } else if (option == "--speaker") {
            SpeakerConfig speaker;
            if (!ParseSpeaker(value, speaker, error)) return false;
            result.Options.Speakers.push_back(std::move(speaker));
        } else if (option == "--many") {
            if (!ParseInteger(value, many) || many < 1) {
                error = "--many needs a positive count";
                return false;
            }
        } else if (option == "--base") {
            if (!ParseAddressArgument(value, address, error)) return false;
            base = value;
        } else if (option == "--name-prefix") {
            namePrefix = value;
        } else if (option == "--record") {
            result.RecordPath = value;
        } else if (option.rfind("--flood", 0) == 0) {
            if (!ParseFloodOption(option, value, result.Flood, error)) return false;
        } else {
            error = "unknown option \"" + option + "\"";
            return false;
        }
    }
    if (many > 0) {
        std::uint32_t first = 0;
        if (base.empty()) {
            error = "--many needs --base";
            return false;
        }
        Net::ParseAddress(base, first);
        std::uint32_t number = AddressNumber(first);
        for (int k = 1; k <= many; ++k, ++number) {
            SpeakerConfig speaker;
            speaker.Address = Net::AddressText(NumberAddress(number));
            speaker.Guid = namePrefix + "-" + std::to_string(k);
            speaker.Name = namePrefix + std::to_string(k);
            speaker.Location = "Bench";
            result.Options.Speakers.push_back(std::move(speaker));
        }
    }
    if (result.Flood) {
        if (result.Flood->To.empty() || result.Flood->Count < 1) {
            error = "a flood needs --flood ADDR and --flood-count N";
            return false;
        }
        if (!result.Options.Speakers.empty()) {
            error = "--flood runs without loudspeakers";
            return false;
        }
        return true;
    }
    if (result.Options.Speakers.empty()) {
        error = "no loudspeakers: give --speaker or --many";
        return false;
    }
    return true;
}

}  // namespace SpeakerSim
