/*
 * Runs the main window's frame function through a harness and checks pane sizes, the splitter and
 * what a press on Help reports. A frame has to run before a window can be looked up or clicked,
 * because a window exists only once a frame has submitted it. The message list and splitter sizes
 * are global, so the fixture resets the application before and after each test. On Linux a fake
 * xdg-open, put first on PATH, plays the viewer, and its result is awaited over further frames.
 * The last tests check path cutting, the font and the title without a window.
 */
#include "AppState.h"
#include "GuiHarness.h"
#include "WaitUntil.h"

#include "messagelog/LogWindow.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "shell/App.h"
#include "shell/MainScreen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// Dear ImGui gives child windows whole-pixel sizes.
float Half(float size) { return std::floor(size * 0.5f); }

// The harness is a member, so it is built before SetUp and destroyed after TearDown; both resets
// run while it is alive.
class MainScreen : public testing::Test {
protected:
    void SetUp() override {
        ResetApplicationState();
        // A page left beside the test executable would make Help try to open it. Removing a
        // missing file is no error.
        std::filesystem::remove(BesideExecutable("help.htm"));
    }
    void TearDown() override { ResetApplicationState(); }

    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};

    // The window is dereferenced unchecked, so a frame must already have created it.
    ImVec2 SizeOf(const std::string& name) { return gui.Window(name)->Size; }
};

TEST_F(MainScreen, PaneSizesFollowTheWindowInTheSameFrame) {
    // The odd size tests the rounding: 1921 by 1081 halves to 960.5 by 540.5, and the panes must
    // be 960 by 540.
    for (ImVec2 display : {ImVec2(1440, 800), ImVec2(1000, 600), ImVec2(1921, 1081)}) {
        gui.SetDisplaySize(display);
        // Just one frame after the size change, so a layout that lags a frame behind fails.
        gui.Frame();
        SCOPED_TRACE(testing::Message() << display.x << "x" << display.y);
        EXPECT_EQ(SizeOf("Content").x, display.x);
        EXPECT_EQ(SizeOf("Content").y, display.y);
        EXPECT_FLOAT_EQ(SizeOf("/##DiscoDevicesPane").x, Half(display.x));
        EXPECT_FLOAT_EQ(SizeOf("/##DiscoDevicesPane").y, Half(display.y));
        EXPECT_FLOAT_EQ(SizeOf("/##ConnectedDevicesPane").x, Half(display.x));
        EXPECT_FLOAT_EQ(SizeOf("/##ConnectedDevicesPane").y, Half(display.y));
        EXPECT_FLOAT_EQ(SizeOf("/##connectDevPane").x, SizeOf("/##ConnectedDevicesPane").x);
        EXPECT_FLOAT_EQ(SizeOf("/##connectDevPane").y, SizeOf("/##ConnectedDevicesPane").y);
        EXPECT_FLOAT_EQ(SizeOf("/MessagePanel").x, display.x);
        EXPECT_FLOAT_EQ(SizeOf("/MessagePanel").y, Half(display.y));
        EXPECT_EQ(gui.Window("/##DiscoDevicesPane")->Pos.x, 0.0f);
        EXPECT_EQ(gui.Window("/##DiscoDevicesPane")->Pos.y, 30.0f);
    }
}

TEST_F(MainScreen, HelpWithoutItsPageReportsEachPress) {
    TemporaryLogFile log;
    gui.Frame();
    for (int press = 1; press <= 2; ++press) {
        gui.Click("Help", "##MainMenuBar");
        // The expected list holds one copy per press, so the second, identical message must not be
        // merged with the first.
        EXPECT_EQ(MessageLogLines(), std::vector<std::string>(press, "**FAILURE**:Opening Help file failed"));
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), static_cast<size_t>(press));
        EXPECT_EQ(lines.back().Level, "ERROR");
        // Error 2 is "file not found" on both Linux and Windows. The number goes to the log file
        // only; the message on screen leaves it out.
        EXPECT_EQ(lines.back().Message, "**FAILURE**:Opening Help file failed with error 2");
    }
}

TEST_F(MainScreen, DraggingASplitterMovesNothing) {
    gui.Frame();
    ImVec2 before = gui.Window("/MessagePanel")->Pos;
    auto bar = gui.Find("##VertSplitter1", "Content");
    // Stops here when the bar is missing, as its rectangle is used next.
    ASSERT_TRUE(bar.has_value());
    gui.MoveTo(bar->Rect.GetCenter());
    gui.Press();
    gui.MoveTo(ImVec2(bar->Rect.GetCenter().x, bar->Rect.GetCenter().y + 80));
    gui.Release();
    EXPECT_EQ(SplitterSizes.First, 2.0f);
    EXPECT_EQ(SplitterSizes.Second, 2.0f);
    EXPECT_EQ(gui.Window("/MessagePanel")->Pos.y, before.y);
}

#ifndef _WIN32
// True when no process, ended or not, has this one as its parent: every child was reaped.
bool NoChildProcess() {
    const std::string self = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Skips entries that are not processes, and processes that ended between the listing and
        // the read.
        if (!std::getline(stat, line)) continue;
        // After "pid (command) ": the state, then the parent's pid.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        // A command may itself hold spaces and brackets, hence the cut at the last one: "42 (a) b)
        // S 17" leaves state S and parent 17.
        std::string state, parent;
        if (rest >> state >> parent && parent == self) return false;
    }
    return true;
}

// The page is handed to the default viewer through xdg-open, found on PATH.
class HelpViewer : public MainScreen {
protected:
    void SetUp() override {
        // Must come first: it deletes the help page that is written at the end.
        MainScreen::SetUp();
        bin = MakeTemporaryDirectory();
        // Copied before setenv can invalidate the pointer. PATH must be set, since a string cannot
        // be made from null.
        oldPath = std::getenv("PATH");
        // The old folders stay behind the new one, so the script still finds commands such as
        // sleep.
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
        std::ofstream(BesideExecutable("help.htm")) << "<html></html>";
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        std::filesystem::remove_all(bin);
        std::filesystem::remove(BesideExecutable("help.htm"));
        MainScreen::TearDown();
    }
    // The stream closes at the end of its statement, so the script is complete before it becomes
    // executable.
    void FakeOpener(const std::string& script) {
        std::string path = bin + "/xdg-open";
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // Frames, at a frame rate, until the condition holds; false after a few seconds.
    template <typename Condition>
    bool RunFramesUntil(Condition condition) {
        return WaitUntil([&] { gui.Frame(); return condition(); }, std::chrono::seconds(5),
                         std::chrono::milliseconds(10));
    }
    std::string bin, oldPath;
};

TEST_F(HelpViewer, OpensThePageBesideTheExecutableAndWritesNothing) {
    TemporaryLogFile log;
    std::string record = bin + "/opened";
    // Writes its first argument without a line end, so the file can be compared with the path
    // exactly.
    FakeOpener("printf '%s' \"$1\" > '" + record + "'");
    gui.Frame();
    gui.Click("Help", "##MainMenuBar");
    // Gives an empty string until the script has created the file, so it can be polled from the
    // start.
    auto argument = [&] {
        std::ifstream opened(record);
        return std::string((std::istreambuf_iterator<char>(opened)), std::istreambuf_iterator<char>());
    };
    // Ended and reaped: a success reported as a failure would show by now.
    EXPECT_TRUE(RunFramesUntil([&] { return argument() == BesideExecutable("help.htm") && NoChildProcess(); }))
        << "opened with '" << argument() << "'";
    EXPECT_TRUE(MessageLog->Entries.empty());
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(HelpViewer, AViewerThatFailsLaterIsReportedWithItsErrorValue) {
    TemporaryLogFile log;
    // The delay lets the click return before the failure exists; the exit status 4 must then turn
    // up in the log.
    FakeOpener("sleep 0.1; exit 4");
    gui.Frame();
    gui.Click("Help", "##MainMenuBar");
    EXPECT_TRUE(MessageLog->Entries.empty()) << "the window does not wait for the viewer";
    EXPECT_TRUE(RunFramesUntil([] { return !MessageLog->Entries.empty(); }));
    EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**FAILURE**:Opening Help file failed"});
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].Message, "**FAILURE**:Opening Help file failed with error 4");
}
#endif

struct DirectoryCase {
    const char* Path;
    const char* Directory;
};

class ExecutableDirectoryOf : public testing::TestWithParam<DirectoryCase> {};

// Both separators count on either platform, so the Windows paths are tested on Linux too. A name
// without any separator comes back whole.
TEST_P(ExecutableDirectoryOf, CutsAtTheLastSeparatorOfEitherKind) {
    EXPECT_EQ(DirectoryOf(GetParam().Path), GetParam().Directory);
}

INSTANTIATE_TEST_SUITE_P(Paths, ExecutableDirectoryOf,
                         testing::Values(DirectoryCase{"C:\\Tools\\KMZ700PRG.exe", "C:\\Tools"},
                                         DirectoryCase{"C:/Tools/bin/KMZ700PRG.exe", "C:/Tools/bin"},
                                         DirectoryCase{"C:\\Tools/mixed\\KMZ700PRG.exe", "C:\\Tools/mixed"},
                                         DirectoryCase{"/opt/corvel/KMZ700PRG", "/opt/corvel"},
                                         DirectoryCase{"KMZ700PRG.exe", "KMZ700PRG.exe"}));

TEST(ApplicationFont, IsLoadedWithItsSettingsOrFallsBackToTheBuiltInOne) {
    ImFontAtlas atlas;
    LoadApplicationFont(atlas);
    ASSERT_EQ(atlas.Fonts.Size, 1);
    EXPECT_TRUE(atlas.IsBuilt());
    const ImFontConfig& config = atlas.ConfigData[0];
    std::string path = Platform::FindApplicationFont();
    // Which branch runs depends on the computer: without a readable font file the built-in one, 13
    // pixels high, is expected.
    if (path.empty() || !std::ifstream(path)) {
        EXPECT_EQ(config.SizePixels, 13.0f) << "the built-in font";
        return;
    }
    EXPECT_EQ(config.SizePixels, 22.0f);
    EXPECT_EQ(config.OversampleH, 4);
    EXPECT_EQ(config.OversampleV, 4);
    EXPECT_FALSE(config.PixelSnapH);
    // Two pairs of first and last character, then the zero that ends the list; the loop compares
    // that zero as well.
    const ImWchar expected[] = {0x0020, 0x00FF, 0x0104, 0x017C, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(config.GlyphRanges[i], expected[i]);
}

TEST(ApplicationTitle, IsTheToolsNameEveryTime) {
    EXPECT_EQ(ApplicationTitle(), "Velmor KMZ700 Program Tool v1.0");
    // Equal addresses show that one lasting string is returned by reference, not a new one per
    // call.
    EXPECT_EQ(&ApplicationTitle(), &ApplicationTitle());
}

}  // namespace
