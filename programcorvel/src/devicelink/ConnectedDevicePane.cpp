#include "devicelink/ConnectedDevicePane.h"

#include "devicelink/DeviceLink.h"
#include "shared/Glyphs.h"

#include <imgui.h>

#include <string>

namespace {

// Shown in place of a value the loudspeaker did not give: what is in DeviceIdentity then may
// be stale, and an empty field would read as "not programmed".
const std::string NotReadText = "(could not be read: untick and tick the loudspeaker to read it again)";

// Buffer size zero: the field can be focused but nothing typed into it is stored.
void IdentityField(const char* label, const std::string& read, bool unknown, const std::string& status) {
    const std::string& value = unknown ? NotReadText : read;
    NoteText(value);
    bool coloured = status == "Success" || status == "Fail";
    if (coloured)
        ImGui::PushStyleColor(ImGuiCol_FrameBg, status == "Success" ? ImVec4(0.3f, 0.7f, 0.3f, 1.0f)
                                                                   : ImVec4(1.0f, 0.0f, 0.0f, 1.0f));
    ImGui::InputText(label, const_cast<char*>(value.c_str()), 0);
    if (coloured) ImGui::PopStyleColor();
}

}  // namespace

void ConnectedDevicePane() {
    ImGui::Text("Connected Device");
    ImGui::Separator();
    IdentityField("Model number##Model number", DeviceIdentity.Model, DeviceIdentity.ModelUnknown,
                  DeviceIdentity.ModelStatus);
    IdentityField("Serial number##Serial number", DeviceIdentity.Serial, DeviceIdentity.SerialUnknown,
                  DeviceIdentity.SerialStatus);
}
