#include "shell/App.h"

#include "devicelink/Connection.h"
#include "discovery/Adapters.h"
#include "discovery/Discovery.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Process.h"
#include "record/ProductionRecord.h"
#include "register/Register.h"
#include "shell/MainScreen.h"

#include <cstdio>

const ImVec4 ClearColor(32.0f / 255.0f, 32.0f / 255.0f, 32.0f / 255.0f, 1.0f);

const std::string& ApplicationTitle() {
    static const std::string title = "Velmor KMZ700 Program Tool v1.0";
    return title;
}

namespace {

bool Readable(const std::string& path) {
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (file) std::fclose(file);
    return file != nullptr;
}

}  // namespace

void LoadApplicationFont(ImFontAtlas& atlas, float scale) {
    static const ImWchar ranges[] = {0x0020, 0x00FF, 0x0104, 0x017C, 0};
    atlas.Clear();
    std::string path = Platform::FindApplicationFont();
    ImFont* font = nullptr;
    // Dear ImGui asserts on a file it can't read, so look before handing it over.
    if (Readable(path)) {
        ImFontConfig config;
        config.OversampleH = 4;
        config.OversampleV = 4;
        config.PixelSnapH = false;
        config.GlyphOffset = ImVec2(0, 0);
        font = atlas.AddFontFromFileTTF(path.c_str(), 22.0f * scale, &config, ranges);
    }
    if (!font) {
        ImFontConfig config;
        config.SizePixels = 13.0f * scale;  // the built-in font's own size at 96 DPI
        atlas.AddFontDefault(&config);
    }
    atlas.Build();
}

void ConfigureGui() {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
}

void ApplyDisplayScale(float scale) {
    ImGuiStyle& style = ImGui::GetStyle();
    style = ImGuiStyle();
    ImGui::StyleColorsDark();
    style.ScaleAllSizes(scale);
    DisplayScale.Scale = scale;
}

void StartUp() {
    OpenDiagnosticLog();
    CreateMessageLog();
    LoadProductionRecord();
    StartSerialRegister();
    StartDiscovery();
}

void MoveWaitingRowsAtExit() {
    RetryWaitingRows(true);
    StopSerialRegister();
}

void ShutdownNetwork() {
    CloseDeviceLink();
    StopDiscovery();
}

void BuildFrame(ImGuiIO& io) {
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                       ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoBringToFrontOnFocus;
    static_assert(flags == 8479, "the Content window's flags");
    ImGui::Begin("Content", nullptr, flags);
    DrawMainScreen();
    ImGui::End();
}
