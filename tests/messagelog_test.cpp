/*
 * Checks the message log from three sides: the colour a line gets from its text, the scrolling log
 * view with its menu and tooltip, and the diagnostic log file on disk. The view tests fill the
 * global MessageLog, run frames through a GUI harness, then read Dear ImGui's own window state.
 * The file tests write through the LOG_ macros and read the result back. Fixtures reset the shared
 * application state before a test, because the log is global and would otherwise carry over.
 */
#include "AppState.h"
#include "GuiHarness.h"

#include "messagelog/DiagnosticLog.h"
#include "messagelog/Keywords.h"
#include "messagelog/LogWindow.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

struct KeywordCase {
    const char* Message;
    LineColour Expected;
};

class KeywordColour : public testing::TestWithParam<KeywordCase> {};

// The table pins down substring matching on particular spellings: "terror" counts as an error
// because it contains "error", while "eRRor" and "WARN" match nothing and stay plain. When both
// kinds occur, as in "Warning then Error", the error colour wins.
TEST_P(KeywordColour, FollowsCaseSensitiveKeywordsOnly) {
    EXPECT_EQ(ClassifyLine(GetParam().Message), GetParam().Expected) << GetParam().Message;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, KeywordColour,
    testing::Values(KeywordCase{"**FAILURE**:Opening Help file failed", LineColour::Plain},
                    KeywordCase{"**FAILURE**:COMMUNICATION ERROR", LineColour::Error},
                    KeywordCase{"terror in a longer word", LineColour::Error},
                    KeywordCase{"Fatal: gone", LineColour::Error}, KeywordCase{"FATAL", LineColour::Error},
                    KeywordCase{"fatal", LineColour::Error}, KeywordCase{"Error", LineColour::Error},
                    KeywordCase{"eRRor", LineColour::Plain}, KeywordCase{"WARN", LineColour::Plain},
                    KeywordCase{"WARNING", LineColour::Warning}, KeywordCase{"Warning", LineColour::Warning},
                    KeywordCase{"a warning", LineColour::Warning},
                    KeywordCase{"Warning then Error", LineColour::Error},
                    KeywordCase{"Device: Speaker", LineColour::Plain}));

class MessageLogView : public testing::Test {
protected:
    void SetUp() override { ResetApplicationState(); }

    // The lambda captures nothing and looks up MessageLog when a frame is drawn, so it sees the
    // log as it is then, although this member is constructed before SetUp runs. The fixed position
    // and size keep the mouse coordinates used in the tests inside the window.
    GuiHarness gui{[] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 200));
        ImGui::Begin("Host", nullptr, ImGuiWindowFlags_NoTitleBar);
        MessageLog->Draw();
        ImGui::End();
    }};

    ImGuiWindow* Region() { return gui.Window("ScrollingRegion"); }
    void AddLines(int count) {
        for (int i = 0; i < count; ++i) MessageLog->AddLog("line " + std::to_string(i), "");
    }
};

TEST_F(MessageLogView, FirstFrameShowsTheNewestLineOfALongLog) {
    AddLines(200);
    // Dear ImGui derives a window's scroll range from the content of the frame before, so the
    // bottom can only be reached on a later frame than the one that first submits the lines.
    gui.Frames(2);
    ASSERT_NE(Region(), nullptr);
    EXPECT_GT(Region()->ScrollMax.y, 0.0f);
    EXPECT_FLOAT_EQ(Region()->Scroll.y, Region()->ScrollMax.y);
    EXPECT_FALSE(MessageLog->ScrollToBottom);
}

TEST_F(MessageLogView, FollowsTheBottomOnlyWhileThere) {
    AddLines(100);
    gui.Frames(2);
    AddLines(20);
    gui.Frames(2);
    EXPECT_FLOAT_EQ(Region()->Scroll.y, Region()->ScrollMax.y) << "at the bottom, a new line keeps the view there";

    // Wheel input goes to the window under the mouse, so the pointer has to be over the log first.
    gui.MoveTo(ImVec2(100, 100));
    gui.Wheel(5.0f);
    gui.Frame();
    // The offset itself is kept, since ScrollMax grows with the next 20 lines and can't show
    // whether the view moved.
    float scrolledUp = Region()->Scroll.y;
    ASSERT_LT(scrolledUp, Region()->ScrollMax.y);
    AddLines(20);
    gui.Frames(2);
    EXPECT_FLOAT_EQ(Region()->Scroll.y, scrolledUp) << "scrolled up, the view stays put";

    // A negative wheel scrolls down, and Dear ImGui clamps the far too large amount at the end of
    // the range.
    gui.Wheel(-1000.0f);
    gui.Frame();
    AddLines(20);
    gui.Frames(2);
    EXPECT_FLOAT_EQ(Region()->Scroll.y, Region()->ScrollMax.y) << "back at the bottom, following resumes";
}

TEST_F(MessageLogView, ClearFromTheContextMenuEmptiesTheLog) {
    AddLines(3);
    gui.Frame();
    // Text lines carry no id: right-click over a line by position.
    gui.MoveTo(ImVec2(50, 10));
    // Button 1 is the right mouse button in Dear ImGui.
    gui.Press(1);
    gui.Release(1);
    ASSERT_TRUE(gui.Has("Clear")) << "right-click opens the menu";
    gui.Click("Clear");
    EXPECT_TRUE(MessageLog->Entries.empty());
}

TEST_F(MessageLogView, HoveringALineShowsItsTooltip) {
    MessageLog->AddLog("first", "");
    gui.Frame();
    gui.MoveTo(ImVec2(20, 8));
    gui.Frame();
    EXPECT_NE(gui.Window("##Tooltip_00"), nullptr);
    // Dear ImGui keeps a window's record after it stops being drawn, so finding the tooltip isn't
    // enough; Active says it is being shown.
    EXPECT_TRUE(gui.Window("##Tooltip_00")->Active);
}

class DiagnosticLogFile : public testing::Test {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { CloseDiagnosticLog(); }
};

TEST_F(DiagnosticLogFile, WritesComposedTextsVerbatimWithLevels) {
    TemporaryLogFile log;
    // The text holds both printf and brace placeholders, and must reach the file as data rather
    // than be taken as a format.
    LOG_INFO_TEXT(std::string("Received response :: {\"name\":\"100%d %s {} {0}\"}"));
    LOG_ERROR("SENDTO Failed with error : {}", 10051);
    LOG_INFO("setsockopt Failed :: {} ", 22);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].Level, "INFO");
    EXPECT_EQ(lines[0].Message, "Received response :: {\"name\":\"100%d %s {} {0}\"}");
    EXPECT_EQ(lines[1].Level, "ERROR");
    EXPECT_EQ(lines[1].Message, "SENDTO Failed with error : 10051");
    EXPECT_EQ(lines[2].Message, "setsockopt Failed :: 22 ");
}

TEST_F(DiagnosticLogFile, IsEmptiedWhenOpenedAgain) {
    std::string path;
    {
        TemporaryLogFile first;
        path = first.Path;
        LOG_INFO("from the first run");
        // Opens the same path while the first log is still in use; only the message written
        // afterwards may remain.
        OpenDiagnosticLogAt(path);
        LOG_INFO("from the second run");
        EXPECT_EQ(first.Messages(), std::vector<std::string>{"from the second run"});
    }
}

TEST_F(DiagnosticLogFile, AFileThatCannotBeCreatedLeavesLoggingHarmless) {
    std::string directory = MakeTemporaryDirectory();
    // A regular file stands where a directory is needed, so creating the log fails whatever rights
    // the user has.
    std::string blocker = directory + "/not-a-directory";
    std::ofstream(blocker) << "x";
    EXPECT_FALSE(OpenDiagnosticLogAt(blocker + "/KMZ700PRG.log"));
    LOG_INFO("still running");
    std::filesystem::remove_all(directory);
}

TEST_F(DiagnosticLogFile, LiesBesideTheExecutableWhateverTheWorkingDirectory) {
    auto before = std::filesystem::current_path();
    std::string elsewhere = MakeTemporaryDirectory();
    std::filesystem::current_path(elsewhere);
    OpenDiagnosticLog();
    LOG_INFO("beside the executable");
    CloseDiagnosticLog();
    // Restored before the checks, so later tests start from the usual directory and the temporary
    // one is no longer in use when it is removed.
    std::filesystem::current_path(before);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(elsewhere) / "KMZ700PRG.log"));
    std::filesystem::remove_all(elsewhere);
    // The test executable's own directory holds it now.
    std::ifstream file(BesideExecutable("KMZ700PRG.log"));
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("beside the executable"), std::string::npos);
}

}  // namespace
