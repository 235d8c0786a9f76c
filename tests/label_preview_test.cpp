/*
 * Checks the label preview from pixels up to the screen: dark pixels become rectangles, a drawing
 * is made from the built-in layout or a template, and the Confirm dialog shows it before a unit is
 * programmed. The screen tests run the application's own frame function in a GUI harness against
 * simulated speakers: connect, choose a model, type a serial, confirm. They then follow the
 * scan-back, which holds the next unit until the label is scanned or the check overridden.
 * Settings and scan-back state outlive a test, so the fixture resets the application around it,
 * and label settings go in before connecting.
 */
#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"

#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "label/LabelDrawing.h"
#include "label/LabelImage.h"
#include "label/LabelInUse.h"
#include "label/LabelPreview.h"
#include "label/ScanBack.h"
#include "messagelog/LogWindow.h"
#include "shell/App.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

// The dark pixels of an image, and the same painted from rectangles (each pixel counted, so an
// overlap shows as a 2).
std::vector<int> DarkPixels(const Label::LabelImage& image) {
    std::vector<int> dark(static_cast<std::size_t>(image.Width) * image.Height);
    // A pixel takes four bytes, so pixel i starts at byte 4 * i. The first byte alone decides,
    // which suits a black and white image: 0 counts as dark (1), 255 as light (0).
    for (std::size_t i = 0; i < dark.size(); ++i) dark[i] = image.Rgba[i * 4] < 128 ? 1 : 0;
    return dark;
}

// Rectangles are half open: {2, 0, 5, 1} adds one to x 2, 3 and 4 of row 0 and touches nothing
// else. There is no bounds check, so a rectangle must lie inside width by height.
std::vector<int> Painted(const std::vector<Label::DarkRect>& rects, int width, int height) {
    std::vector<int> painted(static_cast<std::size_t>(width) * height);
    for (const auto& rect : rects)
        for (int y = rect.Y0; y < rect.Y1; ++y)
            for (int x = rect.X0; x < rect.X1; ++x) ++painted[static_cast<std::size_t>(y) * width + x];
    return painted;
}

struct PreviewCase {
    const char* Title;
    std::string Serial, Model;
};

class LabelPreviewModules : public testing::TestWithParam<PreviewCase> {};

// The image is rendered once and compared with its rectangles as a count per pixel. Equality with
// a mask of 0 and 1 proves three things together: no dark pixel is missed, no light one is
// covered, and no two rectangles overlap.
TEST_P(LabelPreviewModules, RectanglesAreExactlyTheImagesDarkPixels) {
    const PreviewCase& c = GetParam();
    Label::LabelFields fields;
    fields.Serial = c.Serial;
    fields.Model = c.Model;
    Label::ImageResult image = Label::RenderBuiltInLabel(fields);
    ASSERT_TRUE(image.Ok) << image.Reason;
    const auto rects = Label::DarkRects(image.Image);
    EXPECT_EQ(Painted(rects, image.Image.Width, image.Image.Height), DarkPixels(image.Image));
    // A bar is one rectangle, not one per row: far fewer rectangles than dark rows of runs.
    EXPECT_LT(rects.size(), static_cast<std::size_t>(image.Image.Height) * 4);

    Label::LabelDrawing drawing = Label::DrawLabel(Label::LabelSettings{}, fields);
    ASSERT_TRUE(drawing.Ok);
    EXPECT_FALSE(drawing.IsText);
    EXPECT_EQ(drawing.Rects, rects);
    EXPECT_EQ(drawing.Width, image.Image.Width);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LabelPreviewModules,
                         testing::Values(PreviewCase{"plain", "SN-0001", "KMZ731TE"},
                                         PreviewCase{"no model", "SN-0002", ""},
                                         PreviewCase{"unusual characters", "Sn 01/x_^~\xC3\xA9", "KMZ752W"},
                                         PreviewCase{"long serial", std::string(40, '7'), "KMZ735TE"}),
                         TitleName());

// The bar at x 0 has the same span on the three rows and becomes one rectangle, {0, 0, 1, 3}. The
// run from x 2 ends at 5, then 4, then 5, so it starts a new rectangle on each row: sharing a left
// edge is not enough to join.
TEST(LabelPreviewModules, RunsJoinOnlyWhenTheyContinueTheRowAbove) {
    // 5 x 3: a bar at x 0 on all rows; x 2..3 on row 0 and 1, x 2..4 on row 2; a dot at x 4, row 0.
    const char* rows[] = {"#.###", "#.##.", "#.###"};
    Label::LabelImage image;
    image.Width = 5;
    image.Height = 3;
    for (const char* row : rows)
        for (int x = 0; x < 5; ++x) {
            const std::uint8_t v = row[x] == '#' ? 0 : 255;
            image.Rgba.insert(image.Rgba.end(), {v, v, v, 255});
        }
    auto rects = Label::DarkRects(image);
    // Sorting by left edge, then top, makes the comparison independent of the order in which
    // DarkRects finds the rectangles; the expected list is written in that order.
    auto order = [](const Label::DarkRect& a, const Label::DarkRect& b) {
        return std::tie(a.X0, a.Y0) < std::tie(b.X0, b.Y0);
    };
    std::sort(rects.begin(), rects.end(), order);
    const std::vector<Label::DarkRect> expected = {{0, 0, 1, 3}, {2, 0, 5, 1}, {2, 1, 4, 2}, {2, 2, 5, 3}};
    EXPECT_EQ(rects, expected);
}

TEST(LabelPreviewTemplate, FilledAndEscapedAsSentOrAReason) {
    const std::string folder = MakeTemporaryDirectory();
    const std::string path = folder + "/unit.zpl";
    // The temporary stream is destroyed at the end of this statement, which closes the file, so
    // the text can be read back by DrawLabel.
    std::ofstream(path, std::ios::binary) << "^XA^FH^FD{name} {serial}^FS^XZ";
    Label::LabelSettings settings;
    settings.Destination = Label::Output::Command;
    settings.TemplatePath = path;
    Label::LabelFields fields;
    fields.Serial = "SN-9";
    fields.Name = "Hall ^XZ~JR";
    Label::LabelDrawing drawing = Label::DrawLabel(settings, fields);
    ASSERT_TRUE(drawing.Ok);
    EXPECT_TRUE(drawing.IsText);
    // The template starts with ^XA, so values are escaped as ZPL: ^ is byte 5E and becomes _5E, ~
    // is 7E and becomes _7E. The template's own ^ commands stay as they are.
    EXPECT_EQ(drawing.Text, "^XA^FH^FDHall _5EXZ_7EJR SN-9^FS^XZ");

    settings.TemplatePath = folder + "/missing.zpl";
    drawing = Label::DrawLabel(settings, fields);
    EXPECT_FALSE(drawing.Ok);
    EXPECT_NE(drawing.Reason.find("missing.zpl"), std::string::npos) << drawing.Reason;
    std::filesystem::remove_all(folder);
}

// Labels set up as a line would: a command, so no printer is needed.
Label::LabelSettings LabelsOn(bool verifyScan) {
    Label::LabelSettings settings;
    settings.Destination = Label::Output::Command;
    // The Unix command true ignores its arguments and exits with 0, so a label counts as put out
    // without anything being printed.
    settings.Command = {"true"};
    settings.VerifyScan = verifyScan;
    return settings;
}


// Vertices of a colour in a window's draw list (text drawn in it).
int VerticesOf(ImGuiWindow* window, ImU32 colour) {
    // The packed colours must be equal, so text of a slightly different shade or alpha is not
    // counted. Dear ImGui draws a visible glyph as one quad, so ten letters give 40 vertices.
    int count = 0;
    for (const ImDrawVert& vertex : window->DrawList->VtxBuffer) count += vertex.col == colour;
    return count;
}

class LabelScreen : public testing::Test {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }

    // The device is entered in the table directly, so no discovery has to run; the frame then
    // draws it, and the click on its name connects. ASSERT_TRUE leaves this helper alone, not the
    // calling test.
    void Connect(const SpeakerSim::SpeakerConfig& speaker) {
        RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
        gui.Frame();
        gui.Click(speaker.Name, "##discoDevPane");
        ASSERT_TRUE(DeviceLink.IsOpen);
    }
    void Disconnect(const SpeakerSim::SpeakerConfig& speaker) { gui.Click(speaker.Name, "##discoDevPane"); }
    void ChooseModel(const std::string& model) {
        // The combo opens as a popup window of its own, which Dear ImGui names ##Combo_00 at the
        // first nesting level; the model is clicked there, not in the pane.
        gui.Click("Select Model", "##connectDevPane");
        gui.Click(model, "##Combo_00");
    }
    void TypeSerial(const std::string& serial) {
        // The click gives the field the keyboard but does not clear it, so text typed into a
        // filled field is added to what it holds.
        gui.Click("Serial Number", "##connectDevPane");
        gui.Type(serial);
        gui.Frame();
    }
    // Text and Enter into the field that has the keyboard, as a scanner sends them.
    void Scan(const std::string& text) {
        gui.Type(text);
        // The key is held over one frame and released after it, so that the frame sees a press.
        // The two further frames let the result of the scan reach the screen.
        gui.KeyEvent(HarnessKey::Enter, true);
        gui.Frame();
        gui.KeyEvent(HarnessKey::Enter, false);
        gui.Frames(2);
    }
    bool ConfirmOpen() { return gui.Has("Yes", "Confirm"); }
    void OpenConfirm(const std::string& model, const std::string& serial) {
        ChooseModel(model);
        TypeSerial(serial);
        gui.Click("Program", "##connectDevPane");
        gui.Frames(2);
    }
    void Program(const std::string& model, const std::string& serial) {
        OpenConfirm(model, serial);
        ASSERT_TRUE(ConfirmOpen());
        gui.Click("Yes", "Confirm");
        gui.Frames(2);
    }
    // The preview's dark rectangles in the Confirm dialog, in the label image's pixels.
    std::vector<Label::DarkRect> PreviewRects() {
        // Turns screen rectangles back into image pixels. The scale is the sheet's height on
        // screen over the image's height: a 400 pixel image drawn 200 high gives 0.5, so an edge
        // 30 from the sheet's left is pixel 60. lround removes the float error left by scaling.
        // Expected() must have run first, as it sets the LastDrawing.Height used here. No dialog,
        // sheet or dark rectangle gives an empty list.
        ImGuiWindow* dialog = gui.Window("Confirm");
        std::vector<Label::DarkRect> found;
        if (!dialog) return found;
        const auto paper = FilledRects(dialog, Label::PreviewPaperColour);
        const auto dark = FilledRects(dialog, Label::PreviewDarkColour);
        if (paper.empty() || dark.empty()) return found;
        const ImRect& sheet = paper.back();
        const float scale = sheet.GetHeight() / static_cast<float>(LastDrawing.Height);
        for (const ImRect& rect : dark)
            found.push_back({static_cast<int>(std::lround((rect.Min.x - sheet.Min.x) / scale)),
                             static_cast<int>(std::lround((rect.Min.y - sheet.Min.y) / scale)),
                             static_cast<int>(std::lround((rect.Max.x - sheet.Min.x) / scale)),
                             static_cast<int>(std::lround((rect.Max.y - sheet.Min.y) / scale))});
        return found;
    }
    std::vector<Label::DarkRect> Expected(const std::string& serial, const std::string& model) {
        Label::LabelFields fields;
        fields.Serial = serial;
        fields.Model = model;
        // Kept as well as returned: PreviewRects needs the height of the drawing it is compared
        // with.
        LastDrawing = Label::DrawLabel(Label::LabelSettings{}, fields);
        return LastDrawing.Rects;
    }
    bool Waiting() const { return Label::WindowScanBack.Waiting; }
    bool LogHas(const std::string& text) {
        const auto lines = MessageLogLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    Label::LabelDrawing LastDrawing;
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
};

TEST_F(LabelScreen, ConfirmDialogDrawsTheLabelAsItWillPrint) {
    Label::SetLabelSettingsInUse(LabelsOn(false));
    auto speaker = Speaker(TestAddress(2), "G-P", "Fresh");
    auto simulator = StartSpeakers({speaker});
    Connect(speaker);
    OpenConfirm("KMZ731TE", "SN-PREVIEW-1");
    ASSERT_TRUE(ConfirmOpen());
    // Computed before PreviewRects, which reads the drawing it leaves behind. A non-empty list is
    // required first, since two empty lists would also be equal.
    const auto first = Expected("SN-PREVIEW-1", "KMZ731TE");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(PreviewRects(), first) << "every dark module of the label, in place";

    gui.Click("No", "Confirm");
    gui.Click("Serial Number", "##connectDevPane");
    // Ctrl+A selects the old serial, so the typing replaces it; without it the new one would be
    // added to SN-PREVIEW-1.
    gui.KeyEvent(HarnessKey::LeftCtrl, true);
    gui.KeyEvent(HarnessKey::A, true);
    gui.Frame();
    gui.KeyEvent(HarnessKey::A, false);
    gui.KeyEvent(HarnessKey::LeftCtrl, false);
    gui.Type("SN-PREVIEW-2");
    gui.Click("Program", "##connectDevPane");
    gui.Frames(2);
    ASSERT_TRUE(ConfirmOpen());
    const auto second = Expected("SN-PREVIEW-2", "KMZ731TE");
    EXPECT_NE(second, first);
    EXPECT_EQ(PreviewRects(), second) << "another serial, another label";
}

TEST_F(LabelScreen, NoLabelInTheDialogWhenLabelsAreOff) {
    auto speaker = Speaker(TestAddress(3), "G-O", "Fresh");
    auto simulator = StartSpeakers({speaker});
    Connect(speaker);
    OpenConfirm("KMZ731TE", "SN-OFF-1");
    ASSERT_TRUE(ConfirmOpen());
    EXPECT_TRUE(FilledRects(gui.Window("Confirm"), Label::PreviewDarkColour).empty());
}

TEST_F(LabelScreen, ATemplatesTextIsShownAsItWillBeSent) {
    const std::string folder = MakeTemporaryDirectory();
    Label::LabelSettings settings = LabelsOn(false);
    settings.TemplatePath = folder + "/unit.txt";
    std::ofstream(settings.TemplatePath, std::ios::binary) << "UNIT {serial} FROM {name}";
    Label::SetLabelSettingsInUse(settings);
    auto speaker = Speaker(TestAddress(4), "G-T", "Hall\tA");
    auto simulator = StartSpeakers({speaker});
    Connect(speaker);
    OpenConfirm("KMZ731TE", "SN-TEXT-1");
    ASSERT_TRUE(ConfirmOpen());
    Label::LabelFields fields;
    fields.Serial = "SN-TEXT-1";
    fields.Name = "Hall\tA";
    // The template has no ^XA, so it is plain text and nothing is escaped, but the tab in the name
    // becomes a blank: the two words are sent as Hall A.
    EXPECT_EQ(Label::LabelPreviewOf(fields).Text, "UNIT SN-TEXT-1 FROM Hall A");
    EXPECT_NE(gui.Window("##labeltext"), nullptr) << "the text is drawn in the dialog";
    EXPECT_TRUE(FilledRects(gui.Window("Confirm"), Label::PreviewDarkColour).empty());
    std::filesystem::remove_all(folder);
}

TEST_F(LabelScreen, AMatchingScanLetsTheNextUnitGo) {
    Label::SetLabelSettingsInUse(LabelsOn(true));
    auto first = Speaker(TestAddress(5), "G-M1", "First");
    auto second = Speaker(TestAddress(6), "G-M2", "Second");
    auto simulator = StartSpeakers({first, second});
    Connect(first);
    Program("KMZ731TE", "SN-MATCH-1");
    ASSERT_EQ(DeviceIdentity.SerialStatus, "Success");
    ASSERT_TRUE(Waiting());
    EXPECT_TRUE(gui.Has("Label Scan", "##connectDevPane"));
    EXPECT_FALSE(gui.Has("Serial Number", "##connectDevPane")) << "the scanner field asks for the label";

    Scan("SN-MATCH-1");  // the field took the keyboard: no click
    EXPECT_FALSE(Waiting());
    EXPECT_TRUE(LogHas("Label scanned: SN-MATCH-1"));
    EXPECT_FALSE(LogHas("LABEL MISMATCH"));
    Disconnect(first);
    Connect(second);
    OpenConfirm("KMZ731TE", "SN-MATCH-2");
    EXPECT_TRUE(ConfirmOpen());
}

TEST_F(LabelScreen, AMismatchTurnsRedIsLoggedAndBlocksUntilTheRightLabel) {
    TemporaryLogFile log;
    Label::SetLabelSettingsInUse(LabelsOn(true));
    auto first = Speaker(TestAddress(7), "G-X1", "First");
    auto second = Speaker(TestAddress(8), "G-X2", "Second");
    auto simulator = StartSpeakers({first, second});
    Connect(first);
    Program("KMZ731TE", "SN-RIGHT-1");
    ASSERT_TRUE(Waiting());

    ImGuiWindow* pane = gui.Window("##connectDevPane");
    // Must equal the colour the screen uses, because VerticesOf compares exact values. The count
    // of 0 before the scan ties the later red vertices to the mismatch.
    const ImU32 red = ImGui::ColorConvertFloat4ToU32(ImVec4(1.0f, 0.3f, 0.3f, 1.0f));
    EXPECT_EQ(VerticesOf(pane, red), 0);
    Scan("SN-WRONG-9");
    EXPECT_TRUE(Waiting());
    EXPECT_TRUE(LogHas("LABEL MISMATCH"));
    EXPECT_TRUE(LogHas("SN-RIGHT-1"));
    EXPECT_TRUE(LogHas("SN-WRONG-9"));
    EXPECT_GT(VerticesOf(gui.Window("##connectDevPane"), red), 40) << "the line is drawn in red";
    const std::string diagnostic = log.Text();
    EXPECT_NE(diagnostic.find("LABEL MISMATCH"), std::string::npos);
    EXPECT_NE(diagnostic.find("SN-WRONG-9"), std::string::npos);
    EXPECT_NE(Label::ScanBackBlockReason(Label::WindowScanBack).find("LABEL MISMATCH"), std::string::npos);

    // The next unit waits: Program does nothing for it.
    Disconnect(first);
    Connect(second);
    gui.Frames(2);
    EXPECT_EQ(ImGui::GetActiveID(), gui.Find("Label Scan", "##connectDevPane")->Id)
        << "the connection gave the scanner field the keyboard";
    // OpenConfirm cannot be used: it types into the serial field, which is not shown during the
    // hold. Program is clicked directly instead.
    ChooseModel("KMZ735TE");
    gui.Click("Program", "##connectDevPane");
    gui.Frames(2);
    EXPECT_FALSE(ConfirmOpen());
    EXPECT_EQ(SpeakerSim::State(*simulator, 1).Lines.size(), 2u) << "nothing but the connection's reads";
    EXPECT_FALSE(gui.Has("Serial Number", "##connectDevPane"));

    gui.Click("Label Scan", "##connectDevPane");
    Scan("SN-RIGHT-1");
    EXPECT_FALSE(Waiting());
    EXPECT_EQ(VerticesOf(gui.Window("##connectDevPane"), red), 0);
    OpenConfirm("KMZ735TE", "SN-RIGHT-2");
    EXPECT_TRUE(ConfirmOpen());
}

TEST_F(LabelScreen, OverrideNeedsAReasonAndIsLogged) {
    TemporaryLogFile log;
    Label::SetLabelSettingsInUse(LabelsOn(true));
    auto speaker = Speaker(TestAddress(9), "G-V", "Fresh");
    auto simulator = StartSpeakers({speaker});
    Connect(speaker);
    Program("KMZ731TE", "SN-OVER-1");
    Scan("SN-OVER-X");
    ASSERT_TRUE(Waiting());

    gui.Click("Override", "##connectDevPane");
    gui.Frame();
    ASSERT_TRUE(gui.Has("OK", "Override Label Check"));
    gui.Click("OK", "Override Label Check");
    EXPECT_TRUE(Waiting()) << "no reason, no override";
    gui.Click("Cancel", "Override Label Check");
    gui.Frame();
    EXPECT_FALSE(gui.Has("OK", "Override Label Check"));
    EXPECT_TRUE(Waiting());

    gui.Click("Override", "##connectDevPane");
    gui.Frame();
    gui.Type("printer jammed, label written by hand");  // the reason field took the keyboard
    gui.Click("OK", "Override Label Check");
    gui.Frame();
    EXPECT_FALSE(Waiting());
    EXPECT_FALSE(gui.Has("OK", "Override Label Check"));
    EXPECT_TRUE(LogHas("LABEL CHECK OVERRIDDEN"));
    EXPECT_TRUE(LogHas("printer jammed, label written by hand"));
    // The log names the serial that was programmed, SN-OVER-1, and not the one scanned, SN-OVER-X.
    EXPECT_NE(log.Text().find("LABEL CHECK OVERRIDDEN for serial SN-OVER-1"), std::string::npos);
    EXPECT_NE(log.Text().find("printer jammed"), std::string::npos);
    EXPECT_TRUE(gui.Has("Serial Number", "##connectDevPane"));
}

struct AskCase {
    const char* Title;
    bool VerifyScan;
    bool RefuseSerial;  // the run is not verified
    bool Asks;
};

// LabelScreen already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring a second Test base.
class LabelScanAsked : public LabelScreen, public testing::WithParamInterface<AskCase> {};

TEST_P(LabelScanAsked, OnlyAfterAVerifiedRunWhenSetUp) {
    const AskCase& c = GetParam();
    Label::SetLabelSettingsInUse(LabelsOn(c.VerifyScan));
    auto speaker = Speaker(TestAddress(10), "G-A", "Fresh");
    // Set before StartSpeakers, which is handed a copy of the configuration; a change to speaker
    // afterwards would not reach it.
    if (c.RefuseSerial) speaker.Faults.Answers[static_cast<size_t>(SpeakerSim::Command::WriteSerial)].Refuse = true;
    auto simulator = StartSpeakers({speaker});
    Connect(speaker);
    Program("KMZ731TE", "SN-ASK-1");
    EXPECT_EQ(Waiting(), c.Asks);
    EXPECT_EQ(gui.Has("Label Scan", "##connectDevPane"), c.Asks);
}

INSTANTIATE_TEST_SUITE_P(Cases, LabelScanAsked,
                         testing::Values(AskCase{"verified and asked for", true, false, true},
                                         AskCase{"off by default", false, false, false},
                                         AskCase{"refused serial", true, true, false}),
                         TitleName());

}  // namespace
