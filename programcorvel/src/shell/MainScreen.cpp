#define IMGUI_DEFINE_MATH_OPERATORS
#include "shell/MainScreen.h"

#include "devicelink/ConnectedDevicePane.h"
#include "devicelink/Connection.h"
#include "discovery/Discovery.h"
#include "discovery/DiscoveredDevicesPane.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "programming/NewValuesPane.h"
#include "rack/RackPane.h"
#include "rack/RackView.h"
#include "programming/RunLabels.h"
#include "record/ProductionRecord.h"
#include "record/RecordButton.h"
#include "mes/Mes.h"
#include "register/Register.h"

#include <imgui.h>
#include <imgui_internal.h>

SplitterSizesRecord SplitterSizes;

namespace {

void ReportHelpFailure(int error) {
    MessageLog->AddLog("**FAILURE**:Opening Help file failed", "");
    LOG_ERROR("**FAILURE**:Opening Help file failed with error {}", error);
}

}  // namespace

void RunHelpAction() {
    int error = 0;
    if (!Platform::OpenWithDefaultViewer(BesideExecutable("help.htm"), error)) ReportHelpFailure(error);
}

bool Splitter(const char* id, bool splitVertically, float thickness, float* size1, float* size2, float minSize1,
              float minSize2, float longAxisSize) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGuiID itemId = window->GetID(id);
    ImRect bar;
    bar.Min = window->DC.CursorPos + (splitVertically ? ImVec2(*size1, 0.0f) : ImVec2(0.0f, *size1));
    bar.Max = bar.Min + ImGui::CalcItemSize(splitVertically ? ImVec2(thickness, longAxisSize)
                                                            : ImVec2(longAxisSize, thickness),
                                            0.0f, 0.0f);
    return ImGui::SplitterBehavior(bar, itemId, splitVertically ? ImGuiAxis_X : ImGuiAxis_Y, size1, size2, minSize1,
                                   minSize2, 0.0f, 0.0f);
}

bool MenuBarButton(const char* label) {
    // As tall as the bar's own frames in the font in use: a fixed height would stick out of
    // the bar with a smaller font (the built-in one where no application font is found).
    return ImGui::Button(label, ImVec2(0, ImGui::GetFrameHeight()));
}

// A settings file that can't be used, until the tool starts again (a click puts the whole
// text back in the message log, which Refresh clears); a password kept in clear; entries the
// register rejected; while the line's register can't be reached; and any conflict found when
// waiting entries went in, until the technician acknowledges it.
void SerialRegisterLines() {
    const ImVec4 errorColour(1.0f, 0.4f, 0.4f, 1.0f);  // the log's error colour
    std::string settings = SerialRegisterSettingsProblem();
    if (!settings.empty()) {
        std::string line = "ERROR: " + settings + ". The serial register is not used.";
        ImGui::PushStyleColor(ImGuiCol_Text, errorColour);
        if (ImGui::Selectable(line.c_str(), false, ImGuiSelectableFlags_None,
                              ImVec2(ImGui::CalcTextSize(line.c_str()).x, 0.0f)))
            MessageLog->AddLog("**WARNING**:" + settings + ". The serial register is not used; only this bench's "
                               "record is checked.",
                               "");
        ImGui::PopStyleColor();
    }
    std::string clear = SerialRegisterPasswordNotice();
    if (!clear.empty()) {
        std::string line = "WARNING: " + clear;
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 0.4f, 1.0f));  // the log's warning colour
        if (ImGui::Selectable(line.c_str(), false, ImGuiSelectableFlags_None,
                              ImVec2(ImGui::CalcTextSize(line.c_str()).x, 0.0f)))
            MessageLog->AddLog("**WARNING**:T" + clear.substr(1) + ": protect it with KMZ700PRG-cli set-password.", "");
        ImGui::PopStyleColor();
    }
    std::string rejected = SerialRegisterRejectedNotice();
    if (!rejected.empty()) ImGui::TextColored(errorColour, "ERROR: %s", rejected.c_str());
    std::string notice = SerialRegisterNotice();
    if (!notice.empty()) ImGui::TextColored(ImVec4(1.0f, 1.0f, 0.4f, 1.0f), "WARNING: %s", notice.c_str());
    // The MES's lines: messages the broker refused, and those waiting while it can't be reached.
    std::string mesRejected = MesRejectedNotice();
    if (!mesRejected.empty()) {
        const std::string line = "ERROR: " + mesRejected;
        ImGui::PushStyleColor(ImGuiCol_Text, errorColour);
        ImGui::Selectable(line.c_str(), false, ImGuiSelectableFlags_None, ImVec2(ImGui::CalcTextSize(line.c_str()).x, 0.0f));
        ImGui::PopStyleColor();
    }
    std::string mesNotice = MesNotice();
    if (!mesNotice.empty()) {
        const std::string line = "WARNING: " + mesNotice;
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 0.4f, 1.0f));
        ImGui::Selectable(line.c_str(), false, ImGuiSelectableFlags_None, ImVec2(ImGui::CalcTextSize(line.c_str()).x, 0.0f));
        ImGui::PopStyleColor();
    }
    auto conflicts = SerialRegisterConflicts();
    if (conflicts.empty()) return;
    std::string text = "ERROR: " + conflicts.back().Text;
    if (conflicts.size() > 1) text += " (and " + std::to_string(conflicts.size() - 1) + " more in the messages)";
    ImGui::TextColored(errorColour, "%s", text.c_str());
    if (MenuBarButton("Acknowledge")) AcknowledgeRegisterConflicts();
}

void Refresh() {
    LOG_INFO("Refreshing disco list");
    ForgetDevice();
    MessageLog->Clear();
    RefreshDeviceList();
}

void DrawMainScreen() {
    // While a rack runs, its runs and this frame take turns at what they share (the record, the
    // register, the message log); a frame that can't have it shows the Rack view alone.
    std::unique_lock<std::recursive_mutex> shared;
    if (!TakeSharedForFrame(shared)) return RackPane();
    const bool rackRunning = RackRunning();

    // A viewer that started but then failed is reported on the frame it ends.
    for (const auto& failed : Platform::CollectFailedViewers())
        if (!ReportedAsRecordViewer(failed)) ReportHelpFailure(failed.Error);

    LabelsFrame();
    RetryWaitingRows();
    SerialRegisterFrame();
    MesFrame();

    if (ImGui::BeginMainMenuBar()) {
        ImGui::SetWindowFontScale(0.9f);
        if (MenuBarButton("Help")) RunHelpAction();
        if (MenuBarButton("Record")) RunRecordAction();
        if (MenuBarButton("Rack")) OpenRackView();
        // Stays in sight, whatever the message log shows, while rows wait for the record; a
        // click tries again at once (once the spreadsheet holding it is closed, say).
        std::string waiting = WaitingRowsNotice();
        if (!waiting.empty()) {
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 0.4f, 1.0f));  // the log's warning colour
            if (ImGui::Selectable(("WARNING: " + waiting).c_str(), false, ImGuiSelectableFlags_None,
                                  ImVec2(ImGui::CalcTextSize(("WARNING: " + waiting).c_str()).x, 0.0f)))
                TryWaitingRowsNow();
            ImGui::PopStyleColor();
        }
        // Labels of verified runs that were not printed, until Reprint prints them.
        std::string labels = WaitingLabelsNotice();
        if (!labels.empty()) {
            ImGui::TextColored(ImVec4(1.0f, 1.0f, 0.4f, 1.0f), "WARNING: %s", labels.c_str());
            ImGui::BeginDisabled(!ReprintPossible());
            if (MenuBarButton("Reprint")) ReprintWaitingLabels();
            ImGui::EndDisabled();
        }
        SerialRegisterLines();
        ImGui::EndMainMenuBar();
    }
    ImGui::SetNextWindowPos(ImVec2(0, 30 * DisplayScale.Scale), ImGuiCond_Always, ImVec2(0, 0));

    ImGui::BeginDisabled(rackRunning);  // read-only while a rack runs
    DiscoveredDevicesPane({Refresh, FollowTick});
    ImGui::SameLine();

    ImGui::BeginChild("##ConnectedDevicesPane",
                      ImVec2(ImGui::GetWindowWidth() * 0.5f, ImGui::GetWindowHeight() * 0.5f), true);
    ImGui::SetWindowFontScale(0.9f);
    ImGui::BeginChild("##connectDevPane", ImVec2(ImGui::GetWindowWidth(), ImGui::GetWindowHeight()), false,
                      ImGuiWindowFlags_NoScrollbar);
    ConnectedDevicePane();
    Splitter("##VertSplitter1", false, 5.0f * DisplayScale.Scale, &SplitterSizes.First, &SplitterSizes.Second, 2.0f,
             2.0f, -1.0f);
    NewValuesPane();
    ImGui::EndChild();
    ImGui::EndChild();
    ImGui::EndDisabled();

    Splitter("##VertSplitter1", false, 5.0f * DisplayScale.Scale, &SplitterSizes.First, &SplitterSizes.Second, 2.0f,
             2.0f, -1.0f);

    ImGui::BeginChild("MessagePanel", ImVec2(ImGui::GetWindowWidth(), ImGui::GetWindowHeight() * 0.5f), true);
    if (MessageLog) MessageLog->Draw();
    ImGui::EndChild();
    RackPane();
}
