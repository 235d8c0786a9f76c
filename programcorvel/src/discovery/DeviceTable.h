#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct DeviceEntry {
    std::string name;  // from the reply that created the entry; never changed afterwards
    std::string ip;    // from the most recent reply
    bool selected = false;
};

// The loudspeakers discovered since start-up or the last Refresh, keyed by guid. Listed in the
// order they were first recorded, so the list never reshuffles when one more appears.
struct DeviceTableRecord {
    std::vector<std::pair<std::string, DeviceEntry>> Entries;
    std::unordered_map<std::string, std::size_t> Positions;  // guid -> position in Entries

    auto begin() { return Entries.begin(); }
    auto end() { return Entries.end(); }
};

extern DeviceTableRecord DeviceTable;
// A bench network holds hundreds; forged replies with fresh guids must not grow the list
// (and every frame drawing it) without end.
constexpr std::size_t MaxDevices = 4096;
// Re-entrant: the pane holds it while the actions it calls (connecting, Refresh) take it again.
extern std::recursive_mutex DeviceTableLock;

// False only when the guid is new and the table already holds MaxDevices entries: the reply
// is dropped and the listed entries stay as they are.
bool RecordDevice(const std::string& guid, const std::string& name, const std::string& ip);
DeviceEntry* FindDevice(const std::string& guid);
void ClearDevices();
