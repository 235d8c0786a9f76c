// Loudspeaker names in any script are drawn with their own glyphs where a font of the system
// has them: the atlas takes the characters of names, typed text and log lines between frames,
// as they come. The fonts are the ones scripts/install-deps installs (DejaVu for Greek and
// Cyrillic, WenQuanYi Micro Hei for Chinese, Japanese and Korean); found on Linux through
// fontconfig, on Windows (under Wine: the host's fonts) through GDI.
#include "AppState.h"
#include "GuiHarness.h"

#include "discovery/DeviceTable.h"
#include "messagelog/LogWindow.h"
#include "platform/Fonts.h"
#include "shell/App.h"
#include "shared/Glyphs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<unsigned> Codepoints(const std::string& text) {
    std::vector<unsigned> codepoints;
    for (const char* p = text.c_str(); *p;) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, nullptr);
        if (c > 0x7F) codepoints.push_back(c);
    }
    return codepoints;
}

std::string Hex(unsigned codepoint) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", codepoint);
    return text;
}

class Glyphs : public testing::Test {
protected:
    void SetUp() override {
        ResetApplicationState();
        LoadApplicationFont(atlas());
    }
    void TearDown() override { ResetApplicationState(); }

    ImFontAtlas& atlas() { return *ImGui::GetIO().Fonts; }
    ImFont* font() { return atlas().Fonts[0]; }

    // What the tool's frame loop does: the font made anew between frames, then the frame.
    void Step() {
        RefreshApplicationFont(atlas());
        gui.Frame();
    }

    // Skips where this machine has no font for the text: the test brings none of its own.
    void NeedFontsFor(const std::string& text) {
        std::vector<unsigned> wanted = Codepoints(text);
        std::size_t found = 0;
        for (const Platform::FallbackFont& font : Platform::FindFontsFor(wanted)) found += font.Codepoints.size();
        if (found < wanted.size()) GTEST_SKIP() << "no font on this machine draws all of \"" << text << "\"";
    }

    void ExpectRealGlyphs(const std::string& text) {
        for (unsigned c : Codepoints(text))
            EXPECT_NE(font()->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << Hex(c) << " of " << text;
    }

    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
};

struct ScriptCase {
    const char* Title;
    const char* Name;
};

class Scripts : public Glyphs, public testing::WithParamInterface<ScriptCase> {};

// Drawn in the list, the tooltip, the Confirm dialog and the message log with the same glyphs.
TEST_P(Scripts, ANameIsDrawnWithItsOwnGlyphs) {
    const std::string name = GetParam().Name;
    NeedFontsFor(name);
    gui.Frames(2);
    RecordDevice("G-SCRIPT", name, "10.0.0.7");
    Step();
    ASSERT_TRUE(gui.Has(name, "##discoDevPane")) << "listed in the frame right after it came";
    ExpectRealGlyphs(name);
    EXPECT_EQ(font()->FallbackChar, 0xFFFD) << "the replacement mark stands in for what no font has";
}

INSTANTIATE_TEST_SUITE_P(Names, Scripts,
                         testing::Values(ScriptCase{"Cyrillic", "Сцена-Лево"}, ScriptCase{"Greek", "Αίθουσα-Β"},
                                         ScriptCase{"Japanese", "会議室-ステージ"}, ScriptCase{"Chinese", "礼堂左侧"},
                                         ScriptCase{"Korean", "강당-왼쪽"},
                                         ScriptCase{"LatinExtended", "Sală-Mare-Łódź"}),
                         TitleName());

// A name arriving while others are listed: its glyphs are in the atlas for the first frame
// that lists it, those of the names before stay, and of the large scripts only the characters
// in use are added.
TEST_F(Glyphs, ANameArrivingLaterAddsItsGlyphsBeforeTheNextFrame) {
    const std::string first = "Сцена-Лево", later = "会議室";
    NeedFontsFor(first + later);
    RecordDevice("G-1", first, "10.0.0.1");
    for (int i = 0; i < 3; ++i) Step();
    ExpectRealGlyphs(first);
    EXPECT_EQ(font()->FindGlyphNoFallback(0x4F1A), nullptr) << "会 not yet in use";
    RecordDevice("G-2", later, "10.0.0.2");
    Step();
    ASSERT_TRUE(gui.Has(later, "##discoDevPane"));
    ExpectRealGlyphs(first + later);
    EXPECT_EQ(font()->FindGlyphNoFallback(0x30B9), nullptr) << "ス of the CJK fonts' thousands, not in use";
    // Nothing new: the font is left as it is.
    EXPECT_FALSE(RefreshApplicationFont(atlas()));
}

// Typed and logged text bring their characters too: a typed one is in the atlas for the frame
// that takes it into the field.
TEST_F(Glyphs, TypedTextAndLogLinesAddTheirGlyphs) {
    const std::string typed = "Ж", logged = "接続しました";
    NeedFontsFor(typed + logged);
    gui.Frames(2);
    gui.TextEvent(typed);
    MessageLog->AddLog(logged, "");
    Step();
    ExpectRealGlyphs(typed + logged);
}

// A character no font has (unassigned here) is drawn as one visible replacement mark.
TEST_F(Glyphs, ACharacterNoFontHasIsDrawnAsTheReplacementMark) {
    const std::string name = "Zone-\xCD\xB8";  // U+0378
    NeedFontsFor("\xEF\xBF\xBD");              // U+FFFD
    RecordDevice("G-1", name, "10.0.0.1");
    RecordDevice("G-2", "Zone-?", "10.0.0.2");
    Step();
    ASSERT_TRUE(gui.Has(name, "##discoDevPane"));
    EXPECT_EQ(font()->FindGlyphNoFallback(0x0378), nullptr);
    EXPECT_EQ(font()->FindGlyph(0x0378)->Codepoint, 0xFFFD);
    EXPECT_NE(font()->FindGlyph(0x0378), font()->FindGlyph('?')) << "apart from a name with a question mark";
}

// Forged replies with names of ever new characters: the characters wanted one by one stop at
// a bound (those past it are drawn as the replacement mark) and bring no more rebuilds.
TEST(GlyphsInUse, CharactersWantedOneByOneStopAtABound) {
    ResetGlyphsInUse();
    char name[4] = {};
    for (unsigned c = 0x4E00; c < 0x4E00 + MaxSingleGlyphs + 100; ++c) {
        name[0] = static_cast<char>(0xE0 | (c >> 12));
        name[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        name[2] = static_cast<char>(0x80 | (c & 0x3F));
        NoteText(name);
    }
    std::vector<unsigned> wanted = TakeWantedGlyphs();
    EXPECT_EQ(wanted.size(), MaxSingleGlyphs + 1) << "and U+FFFD";
    EXPECT_EQ(wanted.back(), 0xFFFDu);
    NoteText("\xE9\xBE\x8D");  // U+9F8D, past the bound
    EXPECT_FALSE(WantedGlyphsChanged());
    NoteText("\xD0\x96");  // Cyrillic comes in its whole block still
    EXPECT_TRUE(WantedGlyphsChanged());
    ResetGlyphsInUse();
}

// Text of ASCII alone leaves the atlas as it is: no rebuild at start-up or for such names.
TEST_F(Glyphs, AsciiTextChangesNothing) {
    RecordDevice("G-1", "Stage-Left", "10.0.0.1");
    MessageLog->AddLog("Connected", "10.0.0.1");
    EXPECT_FALSE(RefreshApplicationFont(atlas()));
}

}  // namespace
