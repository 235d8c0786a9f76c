// A production bench: serial numbers from a scanner (ending in Enter) and lists of hundreds.
#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"

#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "discovery/DiscoveredDevicesPane.h"
#include "messagelog/LogWindow.h"
#include "shell/App.h"

#include <gtest/gtest.h>

namespace {

// SetUp maps ImGui's Enter to this slot and Scan sends the same code; the two must stay equal or
// the scanner's Enter goes unseen.
constexpr int EnterKey = 13;

class BenchScreen : public testing::Test {
protected:
    void SetUp() override {
        ResetApplicationState();
        ImGui::GetIO().KeyMap[ImGuiKey_Enter] = EnterKey;
    }
    void TearDown() override { ResetApplicationState(); }

    // Connects as a user would: the recorded device needs one frame to become a row, then a click
    // on its name ticks it. The assertion ends only this helper, so after a failed connect the
    // calling test goes on with the failure recorded.
    void Connect(const SpeakerSim::SpeakerConfig& speaker) {
        RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
        gui.Frame();
        gui.Click(speaker.Name, "##discoDevPane");
        ASSERT_TRUE(DeviceLink.IsOpen);
    }
    // A scanner: the characters, then Enter, with no click in between.
    void Scan(const std::string& serial) {
        // The text goes to whichever field has the keyboard, so the caller sees to the focus
        // first. ImGui samples the keys once a frame: the frame between press and release makes
        // Enter visible, and the two after it let the dialog appear.
        gui.Type(serial);
        gui.KeyEvent(EnterKey, true);
        gui.Frame();
        gui.KeyEvent(EnterKey, false);
        gui.Frames(2);
    }
    bool ConfirmOpen() { return gui.Has("Yes", "Confirm"); }
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
};

TEST_F(BenchScreen, AScanGoesIntoTheSerialFieldAndItsEnterOpensTheDialog) {
    auto speaker = Speaker("127.0.7.2", "G-SCAN", "Fresh");
    auto simulator = StartSpeakers({speaker});
    Connect(speaker);
    // One more frame after the connect, so that the serial field can take the focus before the
    // first character arrives.
    gui.Frame();
    Scan("SN-7001");
    EXPECT_EQ(NewValues.Serial, "SN-7001") << "the field took the keyboard when the loudspeaker was connected";
    EXPECT_TRUE(ConfirmOpen());
}

TEST_F(BenchScreen, EnterDoesNothingWhileProgramIsGrey) {
    auto speaker = Speaker("127.0.7.3", "G-DONE", "Done", "KMZ731TE", "SN-1");
    auto simulator = StartSpeakers({speaker});
    Connect(speaker);
    gui.Frame();
    // Emptied after connecting, so that an entry found below can only come from the scan.
    MessageLog->Clear();
    Scan("SN-7002");
    EXPECT_FALSE(ConfirmOpen());
    EXPECT_TRUE(MessageLog->Entries.empty());
    EXPECT_EQ(SpeakerSim::State(*simulator, 0).Lines.size(), 2u) << "nothing but the connection's reads";
}

TEST_F(BenchScreen, EnterWithoutALinkSaysSoLikeProgram) {
    gui.Frame();
    gui.Click("Serial Number", "##connectDevPane");
    Scan("SN-7003");
    EXPECT_FALSE(ConfirmOpen());
    EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**INFO**:Not connected to a device"});
}

TEST_F(BenchScreen, AFilteredOutTickedRowStaysTickedAndConnected) {
    auto speaker = Speaker("127.0.7.4", "G-KEEP", "Stage Left");
    auto simulator = StartSpeakers({speaker});
    RecordDevice("G-OTHER-1", "Balcony", "127.0.7.50");
    Connect(speaker);
    RecordDevice("G-OTHER-2", "Foyer", "127.0.7.51");

    gui.Click("##Filter", "##discoDevPane");
    gui.Type("BALC");
    gui.Frame();
    // Shown holds positions in the device table: Balcony was recorded first and is 0, Stage Left
    // is 1 and Foyer 2, and only Balcony contains BALC.
    EXPECT_EQ(DeviceListView.Shown, std::vector<std::size_t>{0}) << "case ignored, first-seen order kept";
    EXPECT_FALSE(gui.Has("Stage Left", "##discoDevPane"));
    EXPECT_TRUE(FindDevice("G-KEEP")->selected);
    EXPECT_TRUE(DeviceLink.IsOpen);

    gui.Click("Serial Number", "##connectDevPane");  // the filter field lets go of its text
    // An active ImGui text field works on its own copy and writes it back to the buffer, so this
    // clearing lasts only because the click above moved the focus.
    DeviceListView.Filter.fill(0);
    gui.Frames(2);
    EXPECT_TRUE(gui.Has("Stage Left", "##discoDevPane"));
    EXPECT_TRUE(FindDevice("G-KEEP")->selected);
    EXPECT_TRUE(gui.Has("Balcony", "##discoDevPane") && gui.Has("Foyer", "##discoDevPane"));
}

struct FilterCase {
    const char* Title;
    std::string Filter;
    bool Matches;
};

class ListFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(ListFilter, MatchesNameGuidOrAddressIgnoringCase) {
    const FilterCase& c = GetParam();
    EXPECT_EQ(MatchesFilter(c.Filter, "3f2a-BEEF", "Stage Left", "192.168.7.21"), c.Matches);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListFilter,
                         testing::Values(FilterCase{"empty shows all", "", true},
                                         FilterCase{"name any case", "stage l", true},
                                         FilterCase{"guid any case", "beef", true},
                                         FilterCase{"address part", "168.7.2", true},
                                         FilterCase{"nowhere", "right", false}),
                         TitleName());

TEST(ListCount, SaysHowManyAndHowManyShown) {
    EXPECT_EQ(ListCountText(0, 0), "0 loudspeakers");
    EXPECT_EQ(ListCountText(1, 1), "1 loudspeaker");
    EXPECT_EQ(ListCountText(240, 240), "240 loudspeakers");
    EXPECT_EQ(ListCountText(3, 240), "3 of 240 shown");
}

// Thousands of entries: only the rows in view are drawn, and a row far down still ticks.
TEST_F(BenchScreen, OnlyTheRowsInViewAreDrawnAndAFarRowStillTicks) {
    for (int i = 0; i < 4096; ++i)
        RecordDevice("G-" + std::to_string(i), "Unit " + std::to_string(i), "127.0.7." + std::to_string(100 + i % 100));
    gui.Frames(2);
    int drawn = 0;
    for (const auto& item : gui.Items)
        if (item.Window.find("##discoDevPane") != std::string::npos) ++drawn;
    EXPECT_LT(drawn, 100) << "a screenful, not 4096";

    gui.Click("##Filter", "##discoDevPane");
    gui.Type("Unit 4095");
    gui.Frame();
    auto row = gui.Find("Unit 4095", "##discoDevPane");
    ASSERT_TRUE(row.has_value());
    gui.MoveTo(row->Rect.GetCenter());
    gui.Frame();
    ASSERT_NE(gui.Window("##Tooltip_00"), nullptr);
    EXPECT_TRUE(gui.Window("##Tooltip_00")->Active) << "the tooltip of a clipped list";
    gui.Press();
    gui.Release();
    // No simulator runs in this test, so the connect fails, yet the GUID of the ticked entry is
    // kept.
    EXPECT_EQ(DeviceLink.SelectedGuid, "G-4095") << "ticked: the connection was tried for this entry";
    EXPECT_EQ(MessageLogLines().back(), "**FAILURE**:Connection to device Unit 4095 failed");

    // Scrolled to the end without a filter, the last rows are drawn.
    DeviceListView.Filter.fill(0);
    gui.Frame();
    // Far more wheel movement than the list needs; ImGui stops at the end of the scroll range, so
    // the surplus changes nothing.
    for (int i = 0; i < 200; ++i) gui.Wheel(-20.0f);
    EXPECT_TRUE(gui.Has("Unit 4095", "##discoDevPane"));
    EXPECT_FALSE(gui.Has("Unit 0", "##discoDevPane"));
}

}  // namespace
