#include "discovery/DiscoveredDevicesPane.h"

#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "programming/NewValues.h"

#include <imgui.h>

namespace {

void TickAction(const std::string& guid, DeviceEntry& entry) {
    if (!entry.selected) {
        DeviceLink.HasSelection = false;
        DisconnectDevice();
        return;
    }
    if (DeviceLink.HasSelection) {
        // After a failed attempt the selection still names this entry: it stays ticked, so
        // ticking it again retries the connection.
        DeviceEntry* previous = FindDevice(DeviceLink.SelectedGuid);
        if (previous && previous != &entry) previous->selected = false;
        DisconnectDevice();
    } else {
        entry.selected = true;
        DeviceLink.HasSelection = true;
    }
    DeviceLink.SelectedGuid = guid;
    if (!ConnectSelectedDevice()) entry.selected = false;
}

}  // namespace

void RefreshDiscovery() {
    LOG_INFO("Refreshing disco list");
    if (DeviceLink.IsOpen) DisconnectDevice();
    MessageLog->Clear();
    DeviceLink.HasSelection = false;
    DeviceIdentity = DeviceIdentityRecord{};
    DeviceLink.SelectedGuid.clear();
    NewValues.Model.clear();
    NewValues.SerialInput.fill(0);
    ClearDevices();
    DiscoveryEnabled = true;
    DeviceLink.IsOpen = false;
    WakeDiscovery();
}

void DiscoveredDevicesPane() {
    ImGui::BeginChild("##DiscoDevicesPane",
                      ImVec2(ImGui::GetWindowWidth() * 0.5f, ImGui::GetWindowHeight() * 0.5f), true,
                      ImGuiWindowFlags_NoScrollbar);
    ImGui::SetWindowFontScale(0.9f);
    ImGui::BeginChild("##discoDevPane", ImVec2(ImGui::GetWindowWidth(), ImGui::GetWindowHeight()), false,
                      ImGuiWindowFlags_NoScrollbar);
    ImGui::Text("Discovered Devices");
    ImGui::Separator();

    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    if (ImGui::Button("Refresh")) RefreshDiscovery();
    ImGui::Separator();
    // Indexed walk: nothing on this thread adds entries while the lock is held.
    for (std::size_t i = 0; i < DeviceTable.Entries.size(); ++i) {
        auto& [guid, entry] = DeviceTable.Entries[i];
        // Loudspeakers fresh from the factory may share a name: the guid keeps each
        // checkbox its own identity while the label stays exactly the name.
        ImGui::PushID(guid.c_str());
        bool clicked = ImGui::Checkbox(entry.name.c_str(), &entry.selected);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("GUID: %s\nIP: %s", guid.c_str(), entry.ip.c_str());
        ImGui::PopID();
        if (clicked) TickAction(guid, entry);
    }
    ImGui::EndChild();
    ImGui::EndChild();
}
