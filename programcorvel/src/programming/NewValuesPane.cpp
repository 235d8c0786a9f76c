#include "programming/NewValuesPane.h"

#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "devicelink/Session.h"
#include "label/LabelInUse.h"
#include "label/LabelPreview.h"
#include "label/ScanBack.h"
#include "messagelog/LogWindow.h"
#include "programming/Programming.h"
#include "programming/RunLabels.h"
#include "record/ProductionRecord.h"
#include "register/Register.h"
#include "shared/Glyphs.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>

namespace {

// As the message log draws its warning lines.
const ImVec4 WarningColour(1.0f, 1.0f, 0.4f, 1.0f);
const ImVec4 MismatchColour(1.0f, 0.3f, 0.3f, 1.0f);

// The fields of the label a verified run would print, taken as the dialog opens.
Label::LabelFields ConfirmLabel;

// The label, when labels are set up and the run would write a serial number.
bool LabelToShow() {
    return Label::LabelSettingsInUse().Destination != Label::Output::Off && SerialStillOpen() &&
           !NewValues.Serial.empty();
}

Label::LabelFields LabelFieldsEntered() {
    Label::LabelFields fields;
    fields.Serial = NewValues.Serial;
    fields.Model = ModelStillOpen() ? NewValues.Model : DeviceIdentity.ModelUnknown ? "" : DeviceIdentity.Model;
    fields.Guid = WindowSession.Guid;
    fields.Name = WindowSession.Name;
    fields.Time = LocalTimestamp();
    fields.Bench = Label::LabelBenchInUse();
    return fields;
}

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
    if (LabelToShow()) {
        ImGui::Text("LABEL:");
        Label::DrawLabelPreview(ConfirmLabel, ImGui::GetTextLineHeight() * 8);
    }
    // Fires when the mouse button goes down; held down it runs once, as the dialog closes.
    constexpr ImGuiButtonFlags yesFlags =
        ImGuiButtonFlags_Repeat | ImGuiButtonFlags_PressedOnClick | ImGuiButtonFlags_PressedOnDoubleClick;
    if (ImGui::ButtonEx("Yes", ImVec2(0, 0), yesFlags)) {
        const ProgrammingRun run = ProgramConnectedDevice();
        // Asked for where a label is printed: the same rule as printing's.
        if (Label::ScanBackWanted() && LabelDue(run.Row))
            Label::AwaitLabelScan(Label::WindowScanBack, run.Row.SerialSent, run.Row.Guid);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine(0.0f, -1.0f);
    if (ImGui::Button("No")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void OverrideDialog() {
    Label::ScanBackState& scan = Label::WindowScanBack;
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal("Override Label Check", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::Text("The next unit goes without a matching label for serial %s.", scan.Serial.c_str());
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    const bool entered = ImGui::InputTextWithHint("Reason", "Why the label is not checked", scan.ReasonInput.data(),
                                                  scan.ReasonInput.size(), ImGuiInputTextFlags_EnterReturnsTrue);
    const std::string reason(scan.ReasonInput.data(), strnlen(scan.ReasonInput.data(), scan.ReasonInput.size()));
    if (ImGui::Button("OK") || entered) {
        if (Label::OverrideLabelScan(scan, reason)) {
            NewValues.FocusSerial = true;
            ImGui::CloseCurrentPopup();
        }
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) {
        scan.ReasonInput.fill(0);
        scan.FocusInput = true;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// In place of the serial number field while a label is to be scanned: the scanner's field for
// it, why Program waits, and the way past the check.
void LabelScanPart() {
    Label::ScanBackState& scan = Label::WindowScanBack;
    if (scan.FocusInput || NewValues.FocusSerial) {
        ImGui::SetKeyboardFocusHere();
        scan.FocusInput = false;
        NewValues.FocusSerial = false;
    }
    const bool entered = ImGui::InputTextWithHint("Label Scan", "Scan the new label", scan.Input.data(),
                                                  scan.Input.size(), ImGuiInputTextFlags_EnterReturnsTrue);
    if (entered) {
        const std::string scanned(scan.Input.data(), strnlen(scan.Input.data(), scan.Input.size()));
        scan.Input.fill(0);
        if (Label::OfferLabelScan(scan, scanned))
            NewValues.FocusSerial = true;
        else
            scan.FocusInput = true;  // ready for the next scan
    }
    if (!scan.Waiting) return;
    if (scan.Mismatch)
        ImGui::TextColored(MismatchColour, "LABEL MISMATCH: the label reads '%s', not %s",
                           scan.Scanned.c_str(), scan.Serial.c_str());
    else
        ImGui::TextColored(WarningColour, "%s", Label::ScanBackBlockReason(scan).c_str());
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.6f, 0.6f, 0.6f, 1.0f));
    ImGui::ButtonEx("Program", ImVec2(0, 0));
    ImGui::PopStyleColor();
    ImGui::SameLine();
    if (ImGui::Button("Override")) {
        scan.ReasonInput.fill(0);
        ImGui::OpenPopup("Override Label Check");
    }
    OverrideDialog();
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
    if (Label::WindowScanBack.Waiting) {
        LabelScanPart();
        return;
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
        if (LabelToShow()) ConfirmLabel = LabelFieldsEntered();
        ImGui::OpenPopup("Confirm");
    }
    ConfirmDialog();
}
