#include "messagelog/Keywords.h"
#include "messagelog/LogWindow.h"

#include <imgui.h>

namespace Demo {

void LogWindow::Draw() {
    ImGui::BeginChild("ScrollingRegion", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
    if (ImGui::BeginPopupContextWindow()) {
        if (ImGui::Selectable("Clear")) Clear();
        ImGui::EndPopup();
    }
    // Lines close together: (4, 1) in the unscaled style's spacing of (8, 4), and as much
    // more as the style has been scaled for the display.
    const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing.x * 0.5f, spacing.y * 0.25f));
    for (const LogEntry& entry : Entries) {
        LineColour colour = ClassifyLine(entry.Message);
        if (colour == LineColour::Error)
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.4f, 0.4f, 1.0f));
        else if (colour == LineColour::Warning)
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 0.4f, 1.0f));
        ImGui::TextUnformatted(entry.Message.c_str(), entry.Message.c_str() + entry.Message.size());
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            ImGui::SetWindowFontScale(0.75f);
            ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
            ImGui::Text("%s", entry.Detail.c_str());
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
        if (colour != LineColour::Plain) ImGui::PopStyleColor();
    }
    // Scroll position as of this frame: the lines just drawn have not enlarged the content yet.
    if (ScrollToBottom || ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
    ScrollToBottom = false;
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

}  // namespace Demo
