/*
 * Draws the Rack window with ImGui: the serial source, the buttons, the warnings and the table of
 * units. It keeps no changing state of its own: what it shows and edits lives in RackView, and the
 * buttons call the functions of rack/RackView.h. Each frame RackPane first lets RackViewFrame
 * settle a finished search or rack, then draws the controls and the rows from the result. Units of
 * the running or last rack come first in the table, then fresh units found but not started.
 */
#include "rack/RackPane.h"

#include "discovery/Discovery.h"
#include "label/LabelInUse.h"
#include "label/LabelPreview.h"
#include "rack/RackView.h"
#include "shared/DisplayScale.h"

#include <imgui.h>

#include <string>

namespace {

// The message log's colours: its error colour for a failed unit, and a green of the same
// lightness for a verified one.
const ImVec4 GoodColour(0.4f, 1.0f, 0.4f, 1.0f);
const ImVec4 BadColour(1.0f, 0.4f, 0.4f, 1.0f);
const ImVec4 WarningColour(1.0f, 1.0f, 0.4f, 1.0f);

// UnitRow and FreshRow fill their cells in this order. "Label" must stay last, since UnitTable
// hides it by counting one column fewer.
const char* const Columns[] = {"Slot", "Loudspeaker", "IP", "Serial", "Progress", "Label"};

bool LabelsOn() { return Label::LabelSettingsInUse().Destination != Label::Output::Off; }

void LabelCell(const RackUnit& unit) {
    if (unit.Serial.empty()) return;
    ImGui::PushID(unit.Guid.c_str());
    Label::DrawLabelPreview(UnitLabelFields(unit), ImGui::GetTextLineHeight() * 3.0f);
    ImGui::PopID();
}

void SourceChoice() {
    const int count = static_cast<int>(RackView.PoolNames.size());
    // Choices below count are pools and count itself is the list file: with two pools, 0 and 1 are
    // pools and 2 is the list. With no pools, 0 is already the list.
    auto name = [&](int choice) { return choice < count ? "pool " + RackView.PoolNames[choice] : std::string("list file"); };
    ImGui::SetNextItemWidth(ImGui::GetFontSize() * 14.0f);
    if (ImGui::BeginCombo("Serial source", name(RackView.Choice).c_str())) {
        for (int choice = 0; choice <= count; ++choice)
            if (ImGui::Selectable(name(choice).c_str(), choice == RackView.Choice)) RackView.Choice = choice;
        ImGui::EndCombo();
    }
    if (RackView.Choice >= count) {
        ImGui::SetNextItemWidth(ImGui::GetFontSize() * 30.0f);
        ImGui::InputText("Serial list file", RackView.ListPath.data(), RackView.ListPath.size());
    }
}

void Controls() {
    // Read once, so that a rack started by a button below does not change the other buttons
    // halfway through the frame.
    const bool running = RackRunning();
    ImGui::BeginDisabled(running);
    SourceChoice();
    ImGui::EndDisabled();

    ImGui::BeginDisabled(running || FindingFreshUnits());
    if (ImGui::Button("Find fresh units")) FindFreshUnits();
    ImGui::SameLine();
    if (ImGui::Button("Start")) StartRackRun();
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(!running);
    if (ImGui::Button("Stop")) StopRackRun();
    ImGui::EndDisabled();
    ImGui::SameLine();
    // The checkbox flips a copy; SetRackAuto decides, so when it refuses, the box shows off again
    // in the next frame.
    bool autoOn = RackView.Auto;
    // Auto can be switched off while its own rack runs, but not on during a rack begun with Start.
    // Once switched off, the box stays disabled until that rack has ended.
    ImGui::BeginDisabled((running && !RackView.Auto) || FindingFreshUnits());
    if (ImGui::Checkbox("Auto", &autoOn)) SetRackAuto(autoOn);
    ImGui::EndDisabled();
    if (RackView.Auto) {
        ImGui::SameLine();
        ImGui::Text("%zu verified since Auto was switched on, %.0f units an hour", AutoVerified(),
                    UnitsPerHour(std::chrono::steady_clock::now()));
    }
    // Pool is set only while a pool is the open source, so a run from a list file shows no such
    // warning.
    if (RackView.Pool) {
        const std::string low = PoolLowWarning(*RackView.Pool);
        if (!low.empty()) ImGui::TextColored(WarningColour, "WARNING: %s", low.c_str());
    }
    if (RackView.Auto && !DiscoveryEnabled)
        ImGui::TextColored(WarningColour, "WARNING: discovery is paused while a loudspeaker is ticked in the window: "
                                          "Auto sees no new loudspeaker");
    if (!RackView.Problem.empty()) ImGui::TextColored(BadColour, "ERROR: %s", RackView.Problem.c_str());
    if (FindingFreshUnits()) ImGui::TextUnformatted("Finding the fresh loudspeakers...");
}

void UnitRow(const RackUnit& unit) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(unit.Slot.c_str());
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(unit.Name.c_str());
    if (ImGui::IsItemHovered() && !unit.Lines.empty()) {
        ImGui::BeginTooltip();
        for (const auto& line : unit.Lines) ImGui::TextUnformatted(line.c_str());
        ImGui::EndTooltip();
    }
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(unit.Ip.c_str());
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(unit.Serial.c_str());
    ImGui::TableNextColumn();
    const UnitTone tone = UnitToneOf(unit);
    // The number popped below must match the number pushed here: none for a plain row, two for a
    // coloured one.
    const int colours = tone == UnitTone::Plain ? 0 : 2;
    if (tone != UnitTone::Plain) {
        const ImVec4 text = tone == UnitTone::Good ? GoodColour : BadColour;
        ImGui::PushStyleColor(ImGuiCol_Text, text);
        // The bar takes 35% of the text's colour, so the status text stays readable on it: green
        // 0.4, 1.0, 0.4 gives a bar of 0.14, 0.35, 0.14.
        ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImVec4(text.x * 0.35f, text.y * 0.35f, text.z * 0.35f, 1.0f));
    }
    ImGui::PushID(unit.Guid.c_str());
    ImGui::ProgressBar(UnitProgress(unit), ImVec2(-1.0f, 0.0f), UnitStatusText(unit).c_str());
    ImGui::PopID();
    ImGui::PopStyleColor(colours);
    // LabelsOn must be asked first: in a table without the label's column, one more
    // TableNextColumn would wrap into a new row.
    if (LabelsOn() && ImGui::TableNextColumn()) LabelCell(unit);
}

void FreshRow(const RackViewRecord::FreshUnitFound& unit) {
    ImGui::TableNextRow();
    for (const std::string* text : {&unit.Slot, &unit.Name, &unit.Ip}) {
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(text->c_str());
    }
    // No serial is drawn for a fresh unit yet: its cell is passed over empty, and the second call
    // reaches Progress.
    ImGui::TableNextColumn();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted("ready");
}

void UnitTable() {
    // The label's column only where labels are set up.
    const int count = static_cast<int>(sizeof(Columns) / sizeof(Columns[0])) - (LabelsOn() ? 0 : 1);
    // EndTable may be called only when BeginTable returned true, hence the early return.
    if (!ImGui::BeginTable("##rackUnits", count, ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders | ImGuiTableFlags_ScrollY))
        return;
    ImGui::TableSetupScrollFreeze(0, 1);
    for (int column = 0; column < count; ++column)
        ImGui::TableSetupColumn(Columns[column], std::string(Columns[column]) == "Progress"
                                                     ? ImGuiTableColumnFlags_WidthStretch
                                                     : ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableHeadersRow();
    // RackViewUnits gives copies, so the workers can go on changing their units while the rows are
    // drawn.
    for (const auto& unit : RackViewUnits()) UnitRow(unit);
    for (const auto& unit : RackView.Fresh) FreshRow(unit);
    ImGui::EndTable();
}

}  // namespace

void RackPane() {
    // Runs while the window is closed too, so that a rack under way still gets Auto's units and is
    // cleaned up at its end.
    RackViewFrame();
    if (!RackView.Open) return;
    ImGui::SetNextWindowSize(ImVec2(1000.0f * DisplayScale.Scale, 520.0f * DisplayScale.Scale), ImGuiCond_FirstUseEver);
    if (ImGui::Begin("Rack", &RackView.Open)) {
        Controls();
        UnitTable();
    }
    // ImGui wants End after each Begin, even when Begin returned false.
    ImGui::End();
}
