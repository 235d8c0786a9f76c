#include "discovery/DeviceTable.h"

DeviceTableRecord DeviceTable;
std::recursive_mutex DeviceTableLock;

void RecordDevice(const std::string& guid, const std::string& name, const std::string& ip) {
    if (guid.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    auto known = DeviceTable.Index.find(guid);
    if (known == DeviceTable.Index.end()) {
        DeviceTable.Index.emplace(guid, DeviceTable.Entries.size());
        DeviceTable.Entries.push_back({guid, DeviceEntry{name, ip, false}});
        return;
    }
    DeviceEntry& entry = DeviceTable.Entries[known->second].second;
    if (entry.ip != ip) entry.ip = ip;
}

DeviceEntry* FindDevice(const std::string& guid) {
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    auto known = DeviceTable.Index.find(guid);
    return known == DeviceTable.Index.end() ? nullptr : &DeviceTable.Entries[known->second].second;
}

void ClearDevices() {
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    DeviceTable.Entries.clear();
    DeviceTable.Index.clear();
}
