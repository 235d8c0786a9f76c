#pragma once
// The duplicate-serial index: every serial number a row of the record or of the journal says
// went into a loudspeaker, kept in memory so the duplicate check never reads a file.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A loudspeaker a serial number went into: verified by its read-back, or possibly (sent by a
// run that ended before a read-back could prove or disprove it).
struct KnownUnit {
    std::string Guid, Name, Time;
    bool Verified = false;
};

// Serial (as RecordText keeps it) -> the units it went into, oldest first.
using SerialIndex = std::unordered_map<std::string, std::vector<KnownUnit>>;

// Adds the unit under the serial number a row's cells say it holds (SerialHoldOf), if any.
void RememberSerial(SerialIndex& index, std::string_view serialSent, std::string_view serialReadBack,
                    std::string_view serialResult, KnownUnit unit);

// The latest loudspeaker other than this guid that the serial number went into, verified or
// possibly, or none.
const KnownUnit* LatestUnitElsewhere(const SerialIndex& index, const std::string& serial, const std::string& guid);

// LatestUnitElsewhere in the production record's index.
const KnownUnit* SerialUsedElsewhere(const std::string& serial, const std::string& guid);
