// The menu bar's buttons fit the bar whatever font was found, and on Windows the usual
// sans-serif fonts stand in for a missing "Segoe UI" before the built-in font does.
#include "AppState.h"
#include "GuiHarness.h"

#include "platform/Process.h"
#include "shell/App.h"
#include "shell/MainScreen.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
