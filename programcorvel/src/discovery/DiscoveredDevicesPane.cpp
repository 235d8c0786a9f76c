#include "discovery/DiscoveredDevicesPane.h"

#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "messagelog/LogWindow.h"
#include "shared/Glyphs.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstring>

DeviceListViewRecord DeviceListView;

namespace {

bool ContainsIgnoringCase(const std::string& text, const std::string& part) {
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

std::size_t ShownCount() { return DeviceListView.Filtering ? DeviceListView.Shown.size() : DeviceTable.Entries.size(); }

// Without a filter every row is shown and no index list is built, so an idle frame's cost
// does not grow with the table.
std::size_t EntryOfRow(int row) {
    auto position = static_cast<std::size_t>(row);
    return DeviceListView.Filtering ? DeviceListView.Shown[position] : position;
}

void FilterRow() {
    // Wide enough for its hint also in a font wider than the application's (the built-in one).
    static const char hint[] = "Filter: name, GUID or IP";
    ImGui::SetNextItemWidth(std::max(ImGui::GetFontSize() * 12.0f,
                                     ImGui::CalcTextSize(hint).x + ImGui::GetStyle().FramePadding.x * 2.0f));
    ImGui::InputTextWithHint("##Filter", hint, DeviceListView.Filter.data(), DeviceListView.Filter.size());
    std::string filter(DeviceListView.Filter.data(),
                       strnlen(DeviceListView.Filter.data(), DeviceListView.Filter.size()));
    NoteText(filter);  // pasted text brings its characters here
    DeviceListView.Shown.clear();
    DeviceListView.Filtering = !filter.empty();
    if (DeviceListView.Filtering)
        for (std::size_t i = 0; i < DeviceTable.Entries.size(); ++i) {
            const auto& [guid, entry] = DeviceTable.Entries[i];
            if (MatchesFilter(filter, guid, entry.name, entry.ip)) DeviceListView.Shown.push_back(i);
        }
    ImGui::SameLine();
    ImGui::TextUnformatted(ListCountText(ShownCount(), DeviceTable.Entries.size()).c_str());
}

}  // namespace

bool MatchesFilter(const std::string& filter, const std::string& guid, const std::string& name, const std::string& ip) {
    return filter.empty() || ContainsIgnoringCase(name, filter) || ContainsIgnoringCase(guid, filter) ||
           ContainsIgnoringCase(ip, filter);
}

std::string ListCountText(std::size_t shown, std::size_t total) {
    if (shown < total) return std::to_string(shown) + " of " + std::to_string(total) + " shown";
    return std::to_string(total) + (total == 1 ? " loudspeaker" : " loudspeakers");
}

void DiscoveredDevicesPane(const DeviceListActions& actions) {
    // Failures of sockets opened for adapters that came later, reported as at start-up.
    for (const std::string& line : TakeAdapterMessages()) MessageLog->AddLog(line, "");
    ImGui::BeginChild("##DiscoDevicesPane", ImVec2(ImGui::GetWindowWidth() * 0.5f, ImGui::GetWindowHeight() * 0.5f),
                      true, ImGuiWindowFlags_NoScrollbar);
    ImGui::SetWindowFontScale(0.9f);
    ImGui::BeginChild("##discoDevPane", ImVec2(ImGui::GetWindowWidth(), ImGui::GetWindowHeight()), false,
                      ImGuiWindowFlags_NoScrollbar);
    ImGui::Text("Discovered Devices");
    ImGui::Separator();

    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    if (ImGui::Button("Refresh")) actions.Refresh();
    ImGui::SameLine();
    FilterRow();
    ImGui::Separator();
    // Only the rows in view are drawn, so hundreds of loudspeakers cost what a screenful does.
    // Positions stay valid: nothing on this thread adds entries while the lock is held.
    ImGuiListClipper clipper;
    // A checkbox row is one frame high; given the height, the clipper needs no first row to measure.
    clipper.Begin(static_cast<int>(ShownCount()), ImGui::GetFrameHeightWithSpacing());
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            auto& [guid, entry] = DeviceTable.Entries[EntryOfRow(row)];
            // Loudspeakers fresh from the factory may share a name: the guid keeps each
            // checkbox its own identity while the label stays exactly the name.
            ImGui::PushID(guid.c_str());
            bool clicked = ImGui::Checkbox(entry.name.c_str(), &entry.selected);
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("GUID: %s\nIP: %s", guid.c_str(), entry.ip.c_str());
            ImGui::PopID();
            if (clicked) actions.Tick(guid, entry);
        }
    }
    ImGui::EndChild();
    ImGui::EndChild();
}
