// Input that reaches the tool between two frames, through the same latch as the platform's
// events in the real binaries: every event in the order it came, each where the hand gave it.
#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"

#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "messagelog/LogWindow.h"
#include "platform/SlicedWait.h"
#include "shell/App.h"
#include "shell/InputLatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

// A press and a release count where the pointer was when each came, not where it is when
// the frame takes them.
struct PointerCase {
    const char* Title;
    std::vector<std::string> Events;  // "at First", "at Second", "down", "up"
    int FirstClicks;
    int SecondClicks;
};

class PointerAtPressAndRelease : public testing::TestWithParam<PointerCase> {};

TEST_P(PointerAtPressAndRelease, TheClickGoesWhereThePointerWas) {
    int clicks[2] = {};
    GuiHarness gui([&] {
        ImGui::Begin("Buttons");
        if (ImGui::Button("First")) ++clicks[0];
        if (ImGui::Button("Second")) ++clicks[1];
        ImGui::End();
    });
    gui.Frame();
    const ImVec2 at[2] = {gui.Find("First")->Rect.GetCenter(), gui.Find("Second")->Rect.GetCenter()};
    gui.MoveTo(ImVec2(at[1].x, at[1].y + 200));  // on neither
    for (const std::string& event : GetParam().Events) {
        if (event == "at First") gui.PointerEvent(at[0]);
        if (event == "at Second") gui.PointerEvent(at[1]);
        if (event == "down" || event == "up") gui.ButtonEvent(0, event == "down");
    }
    gui.Frames(static_cast<int>(GetParam().Events.size()) + 1);
    EXPECT_EQ(clicks[0], GetParam().FirstClicks);
    EXPECT_EQ(clicks[1], GetParam().SecondClicks);
}

INSTANTIATE_TEST_SUITE_P(
    Mouse, PointerAtPressAndRelease,
    testing::Values(PointerCase{"ATapThenAMoveClicksWhereItWas", {"at First", "down", "up", "at Second"}, 1, 0},
                    PointerCase{"ReleasedElsewhereClicksNothing", {"at First", "down", "at Second", "up"}, 0, 0},
                    PointerCase{"TwoTapsInTwoPlaces", {"at First", "down", "up", "at Second", "down", "up"}, 1, 1}),
    TitleName());

// A field holding "OLD" with the keyboard; keys, modifiers and characters all come before one
// frame, as from a scanner or a fast hand.
struct TypingCase {
    const char* Title;
    // "+KEY" down, "-KEY" up (Ctrl, Shift, A, Backspace, Enter), "+KEY^Ctrl" down with Ctrl
    // reported as held with it, or text
    std::vector<std::string> Events;
    std::string Field;
    int Entered;
};

class TypingBetweenFrames : public testing::TestWithParam<TypingCase> {};

TEST_P(TypingBetweenFrames, KeysModifiersAndCharactersKeepTheirOrder) {
    char field[64] = "OLD";
    int entered = 0;
    GuiHarness gui([&] {
        ImGui::SetNextWindowSize(ImVec2(400, 200));
        ImGui::Begin("Typing");
        ImGui::SetNextItemWidth(300);
        if (ImGui::InputText("##field", field, sizeof field, ImGuiInputTextFlags_EnterReturnsTrue)) ++entered;
        ImGui::End();
    });
    // A click right of the text puts the cursor at its end.
    gui.Frame();
    auto item = gui.Find("##field");
    gui.MoveTo(ImVec2(item->Rect.Max.x - 2.0f, item->Rect.GetCenter().y));
    gui.Press();
    gui.Release();
    const std::vector<std::pair<std::string, int>> keys = {{"Ctrl", HarnessKey::LeftCtrl},
                                                           {"Shift", HarnessKey::LeftShift},
                                                           {"A", HarnessKey::A},
                                                           {"Backspace", HarnessKey::Backspace},
                                                           {"Enter", HarnessKey::Enter}};
    for (const std::string& event : GetParam().Events) {
        bool isKey = false;
        const bool withCtrl = event.size() > 5 && event.compare(event.size() - 5, 5, "^Ctrl") == 0;
        const std::string name = withCtrl ? event.substr(1, event.size() - 6) : event.substr(1);
        for (const auto& [keyName, code] : keys)
            if (event.size() > 1 && (event[0] == '+' || event[0] == '-') && name == keyName) {
                if (withCtrl)
                    gui.KeyEvent(code, event[0] == '+', ModifierBit(Modifier::Ctrl));
                else
                    gui.KeyEvent(code, event[0] == '+');
                isKey = true;
            }
        if (!isKey) gui.TextEvent(event);
    }
    gui.Frames(static_cast<int>(GetParam().Events.size()) + 2);
    EXPECT_STREQ(field, GetParam().Field.c_str());
    EXPECT_EQ(entered, GetParam().Entered);
    EXPECT_FALSE(ImGui::GetIO().KeyCtrl || ImGui::GetIO().KeyShift) << "no modifier left held";
}

INSTANTIATE_TEST_SUITE_P(
    Keyboard, TypingBetweenFrames,
    testing::Values(
        TypingCase{"CtrlAThenTypingReplacesTheText", {"+Ctrl", "+A", "-A", "-Ctrl", "NEW"}, "NEW", 0},
        // As X delivered `xdotool key ctrl+a` under Xvfb: Ctrl goes up before A, all between two frames.
        TypingCase{"CtrlAAsXDeliversAMacrosChordReplacesTheText", {"+Ctrl", "+A", "-Ctrl", "-A", "NEW"}, "NEW", 0},
        // A sent event carries Ctrl in its state with no event of the Ctrl key at all.
        TypingCase{"APressCarryingCtrlWithNoCtrlKeyEventSelectsAll", {"+A^Ctrl", "-A", "NEW"}, "NEW", 0},
        TypingCase{"CtrlReleasedBeforeBackspaceDeletesOneCharacter",
                   {"+Ctrl", "-Ctrl", "+Backspace", "-Backspace"},
                   "OL",
                   0},
        TypingCase{"CtrlHeldOverBackspaceDeletesTheWord", {"+Ctrl", "+Backspace", "-Backspace", "-Ctrl"}, "", 0},
        TypingCase{"BackspaceAmongCharacters", {"AB", "+Backspace", "-Backspace", "C"}, "OLDAC", 0},
        TypingCase{"ShiftedCharactersAfterAChordAreTyped", {"+Ctrl", "+A", "-A", "-Ctrl", "+Shift", "XY", "-Shift"},
                   "XY", 0},
        TypingCase{"CharactersAfterEnterStayOut", {"SN1", "+Enter", "-Enter", "Z"}, "OLDSN1", 1},
        // Typed, then selected and typed over at once, as a macro does.
        // Windows sends a control character after Enter's and Backspace's presses.
        TypingCase{"CharactersAfterEnterAndItsCarriageReturnStayOut", {"+Enter", "\r", "-Enter", "Z"}, "OLD", 1},
        TypingCase{"BackspaceWithItsControlCharacterAmongCharacters", {"AB", "+Backspace", "\b", "-Backspace", "C"},
                   "OLDAC", 0},
        TypingCase{"CharactersBeforeAChordAreKept", {"XY", "+Ctrl", "+A", "-A", "-Ctrl", "NEW"}, "NEW", 0},
        TypingCase{"CharactersBeforeCtrlGoesDownAreTyped", {"XY", "+Ctrl", "-Ctrl"}, "OLDXY", 0}),
    TitleName());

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
    gui.TextEvent("SN-0001");
    gui.KeyEvent(EnterKey, true);
    gui.KeyEvent(EnterKey, false);
    gui.Frames(3);
    EXPECT_STREQ(serial, "SN-0001");
    EXPECT_EQ(entered, 1);
    EXPECT_FALSE(ImGui::GetIO().KeysDown[EnterKey]);
}

// A scanner types as a keyboard: each character's key goes down, makes the character and goes
// up, with Shift around capitals. The whole scan and its Enter land in one frame, doubled
// letters included, and nothing stays held.
TEST_F(KeysBetweenFrames, AScanOfKeysAndCharactersLandsInOneFrame) {
    gui.Click("##serial");
    const std::string scan = "SN-0011Ab";
    for (char c : scan) {
        const bool capital = c >= 'A' && c <= 'Z';
        const int key = capital ? c : (c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        if (capital) gui.KeyEvent(HarnessKey::LeftShift, true);
        gui.KeyEvent(key, true, capital ? ModifierBit(Modifier::Shift) : 0);
        gui.TextEvent(std::string(1, c));
        gui.KeyEvent(key, false);
        if (capital) gui.KeyEvent(HarnessKey::LeftShift, false);
    }
    gui.KeyEvent(EnterKey, true);
    gui.KeyEvent(EnterKey, false);
    gui.Frame();
    EXPECT_STREQ(serial, scan.c_str());
    EXPECT_EQ(entered, 1);
    gui.Frames(2);
    ImGuiIO& io = ImGui::GetIO();
    EXPECT_FALSE(io.KeysDown[EnterKey] || io.KeysDown['1'] || io.KeyShift) << "nothing left held";
    EXPECT_EQ(entered, 1);
}

TEST_F(KeysBetweenFrames, EverythingHeldWhenTheFocusGoesIsReleased) {
    gui.KeyEvent(HarnessKey::LeftCtrl, true);
    gui.KeyEvent(EnterKey, true);
    gui.ButtonEvent(1, true);
    gui.Frames(3);
    ImGuiIO& io = ImGui::GetIO();
    ASSERT_TRUE(io.KeysDown[EnterKey] && io.KeysDown[HarnessKey::LeftCtrl] && io.KeyCtrl && io.MouseDown[1]);
    LatchFocusLost();  // no release comes for what is held while the window loses the focus
    gui.Frame();
    EXPECT_FALSE(io.KeysDown[EnterKey] || io.KeysDown[HarnessKey::LeftCtrl] || io.KeyCtrl || io.MouseDown[1]);
    gui.KeyEvent(EnterKey, false);  // the late release changes nothing
    gui.Frame();
    EXPECT_FALSE(io.KeysDown[EnterKey]);
}

// A blocking wait inside a frame looks at the platform's events. What they bring was aimed at
// the screen before the wait: it must not act on the one after it.
std::function<void()> DuringTheWait;

void LookAtEvents() {
    DropInputArrivingDuring([] {
        if (DuringTheWait) DuringTheWait();
        DuringTheWait = nullptr;
    });
}

TEST(InputDuringAWait, IsDroppedWhileWhatCameBeforeIsKept) {
    char serial[64] = {};
    int entered = 0;
    bool waitNow = false;
    GuiHarness gui([&] {
        ImGui::Begin("Serial");
        if (ImGui::InputText("##serial", serial, sizeof serial, ImGuiInputTextFlags_EnterReturnsTrue)) ++entered;
        if (waitNow) {
            LookAtEvents();
            waitNow = false;
        }
        ImGui::End();
    });
    gui.Click("##serial");
    gui.ButtonEvent(1, true);
    gui.TextEvent("SN");
    gui.Frame();
    DuringTheWait = [&] {
        gui.TextEvent("XY");  // a scanner's burst
        gui.KeyEvent(HarnessKey::Enter, true);
        gui.KeyEvent(HarnessKey::Enter, false);
        gui.ButtonEvent(1, false);  // held since before the wait
        gui.ButtonEvent(0, true);
    };
    waitNow = true;
    gui.Frames(6);
    EXPECT_STREQ(serial, "SN");
    EXPECT_EQ(entered, 0);
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]) << "a press during the wait is dropped";
    EXPECT_FALSE(ImGui::GetIO().MouseDown[1]) << "a release during the wait still counts";
    gui.ButtonEvent(0, false);  // the press's own release, after the wait
    gui.TextEvent("-1");
    gui.Frames(2);
    EXPECT_STREQ(serial, "SN-1") << "the field still has the keyboard";
}

// A double-click on "Yes": the first press starts the run; the second comes during it, after
// the pointer has moved onto the list's checkbox. The run's end must not untick it (which
// would disconnect the loudspeaker and clear the messages).
TEST(InputDuringAWait, ASecondPressOfADoubleClickOnYesDoesNothingAfterTheRun) {
    ResetApplicationState();
    auto speaker = Speaker(TestAddress(1), "G-DOUBLE", "Double");
    auto simulator = StartSpeakers({speaker});
    GuiHarness gui([] { BuildFrame(ImGui::GetIO()); });
    RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
    gui.Frame();
    gui.Click(speaker.Name, "##discoDevPane");
    ASSERT_TRUE(DeviceLink.IsOpen);
    NewValues.Model = "KMZ735TE";
    gui.Frames(2);  // the serial field takes the keyboard
    gui.Type("SN-DOUBLE-1");
    gui.Click("Program", "##connectDevPane");
    gui.Frame();
    auto yes = gui.Find("Yes", "Confirm");
    auto checkbox = gui.Find(speaker.Name, "##discoDevPane");
    ASSERT_TRUE(yes && checkbox);
    const std::size_t messages = MessageLog->Entries.size();
    ASSERT_GT(messages, 0u);

    WaitHook.LookAtEvents = LookAtEvents;
    DuringTheWait = [&] {
        gui.ButtonEvent(0, false);
        gui.PointerEvent(checkbox->Rect.GetCenter());
        gui.ButtonEvent(0, true);
        gui.ButtonEvent(0, false);
    };
    gui.MoveTo(yes->Rect.GetCenter());
    gui.Press();
    ResetWaitHook();
    gui.Frames(5);

    EXPECT_EQ(DeviceIdentity.ModelStatus, "Success");
    EXPECT_EQ(DeviceIdentity.SerialStatus, "Success");
    EXPECT_TRUE(DeviceLink.IsOpen) << "the loudspeaker is still connected";
    EXPECT_TRUE(FindDevice(speaker.Guid)->selected);
    EXPECT_GE(MessageLog->Entries.size(), messages) << "the messages were not cleared";
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
    ResetApplicationState();
}

}  // namespace
