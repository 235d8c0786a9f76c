// Cost of one frame of the main screen with 40 and with 4096 listed loudspeakers: headless
// Dear ImGui frames, no renderer, as the GUI tests run them.
#include "HeadlessGui.h"
#include "discovery/DeviceTable.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "shell/App.h"

#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Returns the mean time of one frame, in microseconds, with exactly `entries` devices listed; the
// table is emptied first, so a second call does not keep the first one's rows.
double FrameMicroseconds(int entries) {
    ClearDevices();
    // Each entry gets its own address: the last of 4096, i = 4095, becomes 192.168.16.95.
    for (int i = 0; i < entries; ++i)
        RecordDevice("guid-" + std::to_string(i), "Loudspeaker " + std::to_string(i),
                     "192.168." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    constexpr int Warm = 20, Frames = 1000;
    Clock::time_point start;
    for (int frame = 0; frame < Warm + Frames; ++frame) {
        // The clock starts before frame 20 is built, so frames 20 to 1019 are timed, the 1000 that
        // the sum is divided by.
        if (frame == Warm) start = Clock::now();
        ImGui::NewFrame();
        BuildFrame(ImGui::GetIO());
        ImGui::Render();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / Frames;
}

}  // namespace

int main() {
    CreateMessageLog();
    CloseDiagnosticLog();
    ImFontAtlas atlas;
    StartHeadlessGui(atlas);
    ConfigureGui();

    double small = FrameMicroseconds(40);
    double large = FrameMicroseconds(4096);
    std::printf("frame_40_entries\t%.1f\tus\n", small);
    std::printf("frame_4096_entries\t%.1f\tus\n", large);
    // 1.00 means the list's length costs nothing; cost proportional to it would give about 102.
    std::printf("frame_ratio_4096_to_40\t%.2f\tx\n", large / small);
    // Destroyed here, while `atlas`, a local of main, still exists.
    ImGui::DestroyContext();
    return 0;
}
