#pragma once
// The duplicate-serial index: every serial number a row of the record or of the journal says
// went into a loudspeaker, kept in memory so the duplicate check never reads a file.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A loudspeaker a serial number went into: verified by its read-back, or possibly (sent by a
// run that ended before a read-back could prove or disprove it).
struct KnownUnit {
    std::string Guid, Name, Time;
    bool Verified = false;
};

// Serial (as RecordText keeps it) -> the units it went into, oldest first. A record holds
// hundreds of thousands of rows: each unit is one entry in one growing text (its serial, guid,
// name and time behind their sizes, and where the serial's previous unit is), and an
// open-addressing table finds a serial's latest entry, so a row costs no allocation of its own.
struct SerialIndex {
    std::vector<char> Entries;
    // 0 for an empty slot, else the latest entry's offset + 1 in the low 40 bits and the top 24
    // bits of the serial's hash above them (most slots of other serials are passed without
    // reading their entries).
    std::vector<std::uint64_t> Slots;
    std::size_t Serials = 0;  // distinct serial numbers
};

// Room for about `bytes` of record without the index growing while it is read.
void ReserveSerialIndex(SerialIndex& index, std::size_t bytes);

// Adds the unit under the serial number a row's cells say it holds (SerialHoldOf), if any.
void RememberSerial(SerialIndex& index, std::string_view serialSent, std::string_view serialReadBack,
                    std::string_view serialResult, std::string_view guid, std::string_view name, std::string_view time);

// Adds a unit under a serial number as RecordText keeps it.
void RememberUnit(SerialIndex& index, std::string_view serial, std::string_view guid, std::string_view name,
                  std::string_view time, bool verified);

// The latest loudspeaker other than this guid that the serial number went into, verified or
// possibly, or none.
std::optional<KnownUnit> LatestUnitElsewhere(const SerialIndex& index, const std::string& serial, const std::string& guid);

// LatestUnitElsewhere in the production record's index.
std::optional<KnownUnit> SerialUsedElsewhere(const std::string& serial, const std::string& guid);

// Everything the index holds, for looking at it whole.
std::map<std::string, std::vector<KnownUnit>> KnownSerials(const SerialIndex& index);
