#include "programming/NewValuesPane.h"

#include "devicelink/DeviceLink.h"
#include "messagelog/LogWindow.h"
#include "programming/NewValues.h"
#include "programming/Programming.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>

namespace {

void ConfirmDialog() {
    if (!ImGui::BeginPopupModal("Confirm", nullptr)) return;
    std::string text = ComposeConfirmText();
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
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
    ImGui::InputTextWithHint("Serial Number", "Enter Serial number to program", NewValues.SerialInput.data(),
                             NewValues.SerialInput.size());
    NewValues.Serial.assign(NewValues.SerialInput.data(), strnlen(NewValues.SerialInput.data(), NewValues.SerialInput.size()));

    if (!ProgrammingPossible()) {
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.6f, 0.6f, 0.6f, 1.0f));
        ImGui::ButtonEx("Program", ImVec2(0, 0));
        ImGui::PopStyleColor();
        return;
    }
    if (ImGui::ButtonEx("Program", ImVec2(0, 0))) {
        if (!DeviceLink.IsOpen) {
            MessageLog->AddLog("**INFO**:Not connected to a device", "");
            return;
        }
        ImGui::OpenPopup("Confirm");
    }
    ConfirmDialog();
}
