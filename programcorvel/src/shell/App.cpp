#include "shell/App.h"

#include "devicelink/Connection.h"
#include "discovery/Adapters.h"
#include "discovery/Discovery.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Fonts.h"
#include "platform/Process.h"
#include "rack/RackView.h"
#include "programming/RunLabels.h"
#include "record/ProductionRecord.h"
#include "mes/Mes.h"
#include "register/Register.h"
#include "shared/Glyphs.h"
#include "shell/MainScreen.h"
#include "shared/Version.h"

#include <cstdio>
#include <cstring>
#include <vector>

const ImVec4 ClearColor(32.0f / 255.0f, 32.0f / 255.0f, 32.0f / 255.0f, 1.0f);

const std::string& ApplicationTitle() {
    static const std::string title = std::string("Velmor KMZ700 Program Tool v") + ToolVersion();
    return title;
}

namespace {

bool Readable(const std::string& path) {
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (file) std::fclose(file);
    return file != nullptr;
}

// Glyph ranges of the current atlas: the atlas reads them while it builds.
struct FontRangesRecord {
    std::vector<ImWchar> Main;
    std::vector<std::vector<ImWchar>> Fallbacks;
};
FontRangesRecord FontRanges;

// Pairs of first and last codepoint, zero-terminated, as the atlas takes them.
std::vector<ImWchar> RangesOf(const std::vector<unsigned>& codepoints, std::vector<ImWchar> ranges = {}) {
    for (std::size_t i = 0; i < codepoints.size();) {
        std::size_t last = i;
        while (last + 1 < codepoints.size() && codepoints[last + 1] == codepoints[last] + 1) ++last;
        ranges.push_back(static_cast<ImWchar>(codepoints[i]));
        ranges.push_back(static_cast<ImWchar>(codepoints[last]));
        i = last + 1;
    }
    ranges.push_back(0);
    return ranges;
}

}  // namespace

void LoadApplicationFont(ImFontAtlas& atlas, float scale) {
    std::vector<unsigned> wanted = TakeWantedGlyphs();
    FontRanges.Main = RangesOf(wanted, {0x0020, 0x00FF, 0x0104, 0x017C});
    FontRanges.Fallbacks.clear();
    atlas.Clear();
    std::string path = Platform::FindApplicationFont();
    ImFont* font = nullptr;
    float size = 22.0f * scale;
    // Dear ImGui asserts on a file it can't read, so look before handing it over.
    if (Readable(path)) {
        ImFontConfig config;
        config.OversampleH = 4;
        config.OversampleV = 4;
        config.PixelSnapH = false;
        config.GlyphOffset = ImVec2(0, 0);
        font = atlas.AddFontFromFileTTF(path.c_str(), size, &config, FontRanges.Main.data());
    }
    if (!font) {
        ImFontConfig config;
        size = config.SizePixels = 13.0f * scale;  // the built-in font's own size at 96 DPI
        // Only the characters in use beyond ASCII and Latin-1 change it, and those it has none of.
        if (!wanted.empty()) config.GlyphRanges = FontRanges.Main.data();
        font = atlas.AddFontDefault(&config);
    }
    atlas.Build();
    if (wanted.empty()) return;
    // What the application font lacks comes from the system's other fonts, merged behind it
    // in the same size.
    std::vector<unsigned> missing;
    for (unsigned codepoint : wanted)
        if (!font->FindGlyphNoFallback(static_cast<ImWchar>(codepoint))) missing.push_back(codepoint);
    if (missing.empty()) return;
    std::vector<Platform::FallbackFont> fallbacks = Platform::FindFontsFor(missing);
    if (fallbacks.empty()) return;
    FontRanges.Fallbacks.reserve(fallbacks.size());
    for (Platform::FallbackFont& fallback : fallbacks) {
        FontRanges.Fallbacks.push_back(RangesOf(fallback.Codepoints));
        ImFontConfig config;
        config.MergeMode = true;
        config.FontNo = fallback.Index;
        const ImWchar* ranges = FontRanges.Fallbacks.back().data();
        if (!fallback.Path.empty()) {
            if (Readable(fallback.Path)) atlas.AddFontFromFileTTF(fallback.Path.c_str(), size, &config, ranges);
        } else {
            // The atlas frees what it owns with the library's allocator.
            void* data = IM_ALLOC(fallback.Data.size());
            std::memcpy(data, fallback.Data.data(), fallback.Data.size());
            config.FontDataOwnedByAtlas = true;
            atlas.AddFontFromMemoryTTF(data, static_cast<int>(fallback.Data.size()), size, &config, ranges);
        }
    }
    // The first build settled on "?" where the application font has no replacement character;
    // a merged font may bring it.
    font->FallbackChar = IM_UNICODE_CODEPOINT_INVALID;
    atlas.Build();
}

bool RefreshApplicationFont(ImFontAtlas& atlas) {
    if (!WantedGlyphsChanged()) return false;
    LoadApplicationFont(atlas, DisplayScale.Scale);
    return true;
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
    StartWithSettings(ReadSettingsInUse());
    StartDiscovery();
}

void StartWithSettings(const StationSettings& settings) {
    StartSerialRegister(settings.Register, settings.Problem);
    StartMesReporting(settings.Mes, BenchName(settings));
    ReportRecoveredRunsToMes();
    CompleteRecoveredRuns();
    StartLabels(true, settings.Label, BenchName(settings));
    RackView.Settings = settings.Rack;
    RackView.Register = settings.Register;
}

void MoveWaitingRowsAtExit() {
    LabelsFrame(true);  // rows still waiting for their label's outcome
    RetryWaitingRows(true);
    StopSerialRegister();
    StopMesReporting();
}

void ShutdownNetwork() {
    EndRackView();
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
