#pragma once
// A Dear ImGui context with no renderer, as the benchmarks draw the main screen: the default
// font built into `atlas` (which must outlive the context), the tool's window size, 60 frames a
// second.
#include <imgui.h>

inline ImGuiIO& StartHeadlessGui(ImFontAtlas& atlas) {
    atlas.AddFontDefault();
    atlas.Build();
    ImGui::CreateContext(&atlas);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1440, 800);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    return io;
}
