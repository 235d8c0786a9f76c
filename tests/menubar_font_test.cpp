// The menu bar's buttons fit the bar whatever font was found, and on Windows the usual
// sans-serif fonts stand in for a missing "Segoe UI" before the built-in font does.
#include "AppState.h"
#include "GuiHarness.h"

#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "platform/Process.h"
#include "shell/App.h"
#include "shell/MainScreen.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The harness draws with the built-in font, the one left where no application font is found.
TEST(MenuBar, TheHelpButtonFitsTheBarInTheBuiltInFont) {
    ResetApplicationState();
    GuiHarness gui([] { BuildFrame(ImGui::GetIO()); });
    gui.Frames(2);
    ImGuiWindow* bar = gui.Window("##MainMenuBar");
    auto help = gui.Find("Help", "##MainMenuBar");
    ASSERT_TRUE(bar && help);
    EXPECT_GE(help->Rect.Min.y, bar->Rect().Min.y);
    EXPECT_LE(help->Rect.Max.y, bar->Rect().Max.y);
    ResetApplicationState();
}

// At every display scale the screen is the one of 96 DPI made larger: each text inside its
// widget, the menu bar above the panes. The application font is the one this machine has.
struct ScaleCase {
    const char* Title;
    float Scale;
    bool BuiltInFont;  // as under Wine, where none of the fonts looked for is installed
};

class DisplayScales : public testing::TestWithParam<ScaleCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }

    // The label's size in the font and window scale its window draws with.
    ImVec2 TextSize(const std::string& label, const std::string& window) {
        const float size = gui.Window(window)->CalcFontSize();
        return ImGui::GetIO().Fonts->Fonts[0]->CalcTextSizeA(size, FLT_MAX, 0.0f, label.c_str());
    }
    void ExpectTextFits(const std::string& label, const std::string& window, const std::string& text) {
        auto item = gui.Find(label, window);
        ASSERT_TRUE(item) << label;
        ImVec2 textSize = TextSize(text, window);
        EXPECT_LE(textSize.x, item->Rect.GetWidth()) << label;
        EXPECT_LE(textSize.y, item->Rect.GetHeight()) << label;
    }

    float scale = GetParam().Scale;
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }, ImVec2(1440 * scale, 770 * scale)};
};

TEST_P(DisplayScales, EveryTextFitsItsWidget) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (GetParam().BuiltInFont) {
        atlas.Clear();
        ImFontConfig config;
        config.SizePixels = 13.0f * scale;
        atlas.AddFontDefault(&config);
        atlas.Build();
    } else {
        LoadApplicationFont(atlas, scale);
    }
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    ApplyDisplayScale(scale);
    for (int i = 0; i < 40; ++i) RecordDevice("G-" + std::to_string(i), "Unit " + std::to_string(i), "10.0.0.1");
    // As after a tick that connected to a fresh loudspeaker, with both values entered.
    FindDevice("G-0")->selected = true;
    DeviceLink.HasSelection = true;
    DeviceLink.SelectedGuid = "G-0";
    DeviceLink.IsOpen = true;
    DeviceIdentity.Model = "None";
    NewValues.Model = "KMZ735TE";
    std::strcpy(NewValues.SerialInput.data(), "SN-SCALE-0001");
    gui.Frames(3);

    ImGuiWindow* bar = gui.Window("##MainMenuBar");
    ImGuiWindow* pane = gui.Window("##DiscoDevicesPane");
    ASSERT_TRUE(bar && pane);
    EXPECT_LE(bar->Rect().Max.y, pane->Rect().Min.y) << "the menu bar is above the panes";
    for (const char* button : {"Help", "Record"}) {
        ExpectTextFits(button, "##MainMenuBar", button);
        EXPECT_LE(gui.Find(button, "##MainMenuBar")->Rect.Max.y, bar->Rect().Max.y);
    }
    ExpectTextFits("##Filter", "##discoDevPane", "Filter: name, GUID or IP");
    // The count beside the filter ends inside its pane.
    auto filter = gui.Find("##Filter", "##discoDevPane");
    float countEnd = filter->Rect.Max.x + ImGui::GetStyle().ItemSpacing.x + TextSize("40 loudspeakers", "##discoDevPane").x;
    EXPECT_LE(countEnd, gui.Window("##discoDevPane")->InnerClipRect.Max.x);
    ExpectTextFits("Program", "##connectDevPane", "Program");

    gui.Click("Program", "##connectDevPane");
    gui.Frames(3);
    ImGuiWindow* dialog = gui.Window("Confirm");
    ASSERT_TRUE(dialog && dialog->Active);
    for (const char* button : {"Yes", "No"}) {
        ExpectTextFits(button, "Confirm", button);
        auto item = gui.Find(button, "Confirm");
        EXPECT_TRUE(dialog->Rect().Contains(item->Rect)) << button << " inside the dialog";
    }
    DeviceLink.IsOpen = false;  // nothing may act on the pretended link
}

INSTANTIATE_TEST_SUITE_P(Scales, DisplayScales,
                         testing::Values(ScaleCase{"Percent100", 1.0f, false}, ScaleCase{"Percent150", 1.5f, false},
                                         ScaleCase{"Percent200", 2.0f, false},
                                         ScaleCase{"Percent100BuiltInFont", 1.0f, true},
                                         ScaleCase{"Percent150BuiltInFont", 1.5f, true},
                                         ScaleCase{"Percent200BuiltInFont", 2.0f, true}),
                         TitleName());

// At 96 DPI the screen keeps its sizes: the panes 30 pixels down, the style's own sizes.
TEST(DisplayScale, OneLeavesTheScreenAsItWas) {
    ResetApplicationState();
    GuiHarness gui([] { BuildFrame(ImGui::GetIO()); });
    ApplyDisplayScale(1.0f);
    gui.Frames(2);
    EXPECT_EQ(gui.Window("##DiscoDevicesPane")->Rect().Min.y, 30.0f);
    const ImGuiStyle fresh;
    EXPECT_EQ(ImGui::GetStyle().FramePadding.y, fresh.FramePadding.y);
    EXPECT_EQ(ImGui::GetStyle().ItemSpacing.x, fresh.ItemSpacing.x);
    ApplyDisplayScale(2.0f);
    ApplyDisplayScale(1.5f);
    ImGuiStyle once;
    once.ScaleAllSizes(1.5f);
    EXPECT_EQ(ImGui::GetStyle().FramePadding.y, once.FramePadding.y) << "scaled from the fresh style, not again";
    ResetApplicationState();
}

#ifdef _WIN32
struct FontCase {
    const char* Title;
    std::vector<std::string> Present;  // in the fonts folder
    std::string Chosen;                // empty: none, the built-in font follows
};

class WindowsFonts : public testing::TestWithParam<FontCase> {
protected:
    void SetUp() override {
        const char* windir = std::getenv("WINDIR");
        saved_ = windir ? windir : "";
        std::filesystem::create_directories(folder_ / "Fonts");
        _putenv_s("WINDIR", folder_.string().c_str());
    }
    void TearDown() override {
        _putenv_s("WINDIR", saved_.c_str());
        std::filesystem::remove_all(folder_);
    }

    std::filesystem::path folder_ = std::filesystem::temp_directory_path() / "corvel-fonts-test";
    std::string saved_;
};

TEST_P(WindowsFonts, TheFirstOfTheUsualSansSerifFontsPresentIsUsed) {
    for (const std::string& file : GetParam().Present) std::ofstream(folder_ / "Fonts" / file) << "font";
    std::string expected = GetParam().Chosen.empty() ? "" : folder_.string() + "\\Fonts\\" + GetParam().Chosen;
    EXPECT_EQ(Platform::FindApplicationFont(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fallback, WindowsFonts,
    testing::Values(FontCase{"SegoeUiFirst", {"arial.ttf", "segoeui.ttf", "tahoma.ttf"}, "segoeui.ttf"},
                    FontCase{"TahomaWithoutSegoeUi", {"verdana.ttf", "arial.ttf", "tahoma.ttf"}, "tahoma.ttf"},
                    FontCase{"ArialBeforeVerdana", {"verdana.ttf", "arial.ttf"}, "arial.ttf"},
                    FontCase{"NoneOfThem", {"cour.ttf", "symbol.ttf"}, ""}),
    TitleName());
#endif

}  // namespace
