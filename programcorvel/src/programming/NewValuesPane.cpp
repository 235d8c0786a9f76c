#include "programming/NewValuesPane.h"

#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "messagelog/LogWindow.h"
#include "programming/Programming.h"
#include "record/ProductionRecord.h"
#include "register/Register.h"
#include "shared/Glyphs.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>

namespace {

// As the message log draws its warning lines.
const ImVec4 WarningColour(1.0f, 1.0f, 0.4f, 1.0f);

void ConfirmDialog() {
    // Fitted to its text and centred each time it opens: a dialog sized for an earlier, shorter
    // text would hide the buttons below the duplicate warning, or reach past the screen's edge.
    ImGui::SetNextWindowSize(ImVec2(0, 0), ImGuiCond_Appearing);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal("Confirm", nullptr)) return;
    std::string text = ComposeConfirmText();
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
    std::string warning = ComposeDuplicateSerialWarning();
    if (!warning.empty()) ImGui::TextColored(WarningColour, "%s", warning.c_str());
    // Fires when the mouse button goes down; held down it runs once, as the dialog closes.
    constexpr ImGuiButtonFlags yesFlags =
        ImGuiButtonFlags_Repeat | ImGuiButtonFlags_PressedOnClick | ImGuiButtonFlags_PressedOnDoubleClick;
    if (ImGui::ButtonEx("Yes", ImVec2(0, 0), yesFlags)) {
        ProgramConnectedDevice();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine(0.0f, -1.0f);
    if (ImGui::Button("No")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

}  // namespace

void NewValuesPane() {
    ImGui::Spacing();
    ImGui::Text("New Values");
    ImGui::Separator();

    if (ImGui::BeginCombo("Select Model", NewValues.Model.c_str())) {
        for (const char* model : ModelList)
            if (ImGui::Selectable(model, false)) NewValues.Model = model;
        ImGui::EndCombo();
    }
    // A scanner ends its serial number with Enter: the field is ready for it as soon as a
    // loudspeaker is connected.
    if (NewValues.FocusSerial) {
        ImGui::SetKeyboardFocusHere();
        NewValues.FocusSerial = false;
    }
    bool entered =
        ImGui::InputTextWithHint("Serial Number", "Enter Serial number to program", NewValues.SerialInput.data(),
                                 NewValues.SerialInput.size(), ImGuiInputTextFlags_EnterReturnsTrue);
    NewValues.Serial.assign(NewValues.SerialInput.data(),
                            strnlen(NewValues.SerialInput.data(), NewValues.SerialInput.size()));
    NoteText(NewValues.Serial);  // pasted text brings its characters here

    if (!ProgrammingPossible()) {
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.6f, 0.6f, 0.6f, 1.0f));
        ImGui::ButtonEx("Program", ImVec2(0, 0));
        ImGui::PopStyleColor();
        return;
    }
    // Enter in the serial number field counts as a click on Program.
    if (ImGui::ButtonEx("Program", ImVec2(0, 0)) || entered) {
        if (!DeviceLink.IsOpen) {
            MessageLog->AddLog("**INFO**:Not connected to a device", "");
            return;
        }
        ForgetSerialCheck();  // the register is asked afresh for this dialog
        ImGui::OpenPopup("Confirm");
    }
    ConfirmDialog();
}
