/*
 * Keeps the discovered loudspeakers in a list and an index from guid to list position, both
 * changed together under one lock; entries are only appended or all cleared, so a stored position
 * stays right.
 */
#include "discovery/DeviceTable.h"

#include "shared/Glyphs.h"

DeviceTableRecord DeviceTable;
std::recursive_mutex DeviceTableLock;

bool RecordDevice(const std::string& guid, const std::string& name, const std::string& ip) {
    if (guid.empty()) return true;
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    auto known = DeviceTable.Positions.find(guid);
    if (known == DeviceTable.Positions.end()) {
        if (DeviceTable.Entries.size() >= MaxDevices) return false;
        // The size before the push is the position the new entry is about to get.
        DeviceTable.Positions.emplace(guid, DeviceTable.Entries.size());
        NoteText(name);
        DeviceTable.Entries.push_back({guid, DeviceEntry{name, ip, false}});
        return true;
    }
    DeviceEntry& entry = DeviceTable.Entries[known->second].second;
    if (entry.ip != ip) entry.ip = ip;
    return true;
}

// The lock ends with this call, while a later append may move the entry and ClearDevices destroys
// it: hold DeviceTableLock while using the pointer.
DeviceEntry* FindDevice(const std::string& guid) {
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    auto known = DeviceTable.Positions.find(guid);
    return known == DeviceTable.Positions.end() ? nullptr : &DeviceTable.Entries[known->second].second;
}

void ClearDevices() {
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    DeviceTable.Entries.clear();
    DeviceTable.Positions.clear();
}
