// Button and key transitions that reach the tool between two frames, through the same latch
// as the platform's events in the real binaries.
#include "AppState.h"
#include "GuiHarness.h"

#include "shell/InputLatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int EnterKey = 13;

struct TapCase {
    const char* Title;
    std::vector<bool> Events;  // the left button's transitions, all before one frame
    bool Ticked;
};

class TapBetweenFrames : public testing::TestWithParam<TapCase> {};

TEST_P(TapBetweenFrames, EveryPressAndReleaseReachesAFrame) {
    bool ticked = false;
    GuiHarness gui([&] {
        ImGui::Begin("Taps");
        ImGui::Checkbox("Tick", &ticked);
        ImGui::End();
    });
    gui.Frame();
    gui.MoveTo(gui.Find("Tick")->Rect.GetCenter());
    for (bool down : GetParam().Events) gui.ButtonEvent(0, down);
    gui.Frames(static_cast<int>(GetParam().Events.size()) + 1);
    EXPECT_EQ(ticked, GetParam().Ticked);
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]) << "no button left stuck";
}

INSTANTIATE_TEST_SUITE_P(Mouse, TapBetweenFrames,
                         testing::Values(TapCase{"OneTapTicks", {true, false}, true},
                                         TapCase{"TwoTapsTickAndUntick", {true, false, true, false}, false},
                                         TapCase{"ARepeatedPressCountsOnce", {true, true, false}, true}),
                         TitleName());

// The confirmation's "Yes": fires on the press, once while held, also for a tap.
TEST(TapBetweenFrames, ARepeatingPressOnClickButtonFiresOnceForATap) {
    int fired = 0;
    GuiHarness gui([&] {
        ImGui::Begin("Yes");
        if (ImGui::ButtonEx("Yes", ImVec2(0, 0),
                            ImGuiButtonFlags_Repeat | ImGuiButtonFlags_PressedOnClick |
                                ImGuiButtonFlags_PressedOnDoubleClick))
            ++fired;
        ImGui::End();
    });
    gui.Frame();
    gui.MoveTo(gui.Find("Yes")->Rect.GetCenter());
    gui.ButtonEvent(0, true);
    gui.ButtonEvent(0, false);
    gui.Frames(5);
    EXPECT_EQ(fired, 1);
}

class KeysBetweenFrames : public testing::Test {
protected:
    KeysBetweenFrames() { ImGui::GetIO().KeyMap[ImGuiKey_Enter] = EnterKey; }

    char serial[64] = {};
    int entered = 0;
    GuiHarness gui{[this] {
        ImGui::Begin("Serial");
        if (ImGui::InputText("##serial", serial, sizeof serial, ImGuiInputTextFlags_EnterReturnsTrue)) ++entered;
        ImGui::End();
    }};
};

TEST_F(KeysBetweenFrames, ASerialTypedAtScannerSpeedArrivesWholeWithItsEnter) {
    gui.Click("##serial");
    ImGui::GetIO().AddInputCharactersUTF8("SN-0001");
    gui.KeyEvent(EnterKey, true);
    gui.KeyEvent(EnterKey, false);
    gui.Frames(3);
    EXPECT_STREQ(serial, "SN-0001");
    EXPECT_EQ(entered, 1);
    EXPECT_FALSE(ImGui::GetIO().KeysDown[EnterKey]);
}

TEST_F(KeysBetweenFrames, AKeyHeldWhenTheFocusGoesIsReleased) {
    gui.KeyEvent(EnterKey, true);
    gui.Frame();
    EXPECT_TRUE(ImGui::GetIO().KeysDown[EnterKey]);
    LatchFocusLost();  // no release comes for a key held while the window loses the focus
    gui.Frame();
    EXPECT_FALSE(ImGui::GetIO().KeysDown[EnterKey]);
}

// A blocking wait inside a frame looks at the platform's events; what they bring is for the
// next frame, which Dear ImGui's end of frame would otherwise have dropped.
TEST(InputDuringAWait, IsActedOnInTheNextFrame) {
    char serial[64] = {};
    bool waitNow = false;
    GuiHarness gui([&] {
        ImGui::Begin("Serial");
        ImGui::InputText("##serial", serial, sizeof serial);
        if (waitNow) {
            HoldInputArrivingDuring(ImGui::GetIO(), [] { ImGui::GetIO().AddInputCharactersUTF8("AB"); });
            waitNow = false;
        }
        ImGui::End();
    });
    gui.Click("##serial");
    waitNow = true;
    gui.Frame();
    EXPECT_STREQ(serial, "") << "nothing acted on during the wait's own frame";
    gui.Frame();
    EXPECT_STREQ(serial, "AB");
}

}  // namespace
