#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <vector>

// What the list shows. GUI thread only.
struct DeviceListViewRecord {
    std::array<char, 64> Filter{};  // edited by the filter field; always NUL-terminated
    bool Filtering = false;          // the filter holds text
    std::vector<std::size_t> Shown;  // while Filtering: positions in DeviceTable.Entries that pass, rebuilt every frame
};
extern DeviceListViewRecord DeviceListView;

// Whether an entry passes the filter: its name, guid or IP holds the text, case ignored.
bool MatchesFilter(const std::string& filter, const std::string& guid, const std::string& name,
                   const std::string& ip);

// "N loudspeakers", or "N of M shown" while the filter hides some.
std::string ListCountText(std::size_t shown, std::size_t total);

struct DeviceEntry;

// What the pane's controls do, given by the screen that shows the pane. Both run while the
// pane holds DeviceTableLock.
struct DeviceListActions {
    void (*Refresh)();                                          // the Refresh button
    void (*Tick)(const std::string& guid, DeviceEntry& entry);  // a checkbox changed; entry.selected is its new state
};

// The discovered loudspeakers, one checkbox each (only those in view are drawn), the Refresh
// button, the filter field and the count.
void DiscoveredDevicesPane(const DeviceListActions& actions);
