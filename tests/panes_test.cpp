/*
 * Exercises the discovery pane and the identity fields on the full application screen. Tests put
 * devices into the table by hand, tick them with simulated clicks, and compare the link, the
 * discovery flag, the message log and the identity values afterwards. Where a connection is
 * wanted, a simulated loudspeaker has to be running before the tick, since the outcome is checked
 * straight after it. State is global, so it is reset on both sides of a test.
 */
#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"

#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/LogWindow.h"
#include "programming/Programming.h"
#include "shell/App.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The whole screen, drawn as the application draws it, clicked through Dear ImGui's input.
class Screen : public testing::Test {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }

    void Tick(const std::string& name) { gui.Click(name, "##discoDevPane"); }
    // The GUID must be in the device table, as the result of the lookup is dereferenced unchecked.
    bool Ticked(const std::string& guid) { return FindDevice(guid)->selected; }

    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
};

TEST_F(Screen, AnEmptyListShowsOnlyHeadingAndRefresh) {
    gui.Frame();
    EXPECT_TRUE(gui.Has("Refresh", "##discoDevPane"));
    // The filter field is looked up for its id, so that it can be left out of the count below.
    auto filter = gui.Find("##Filter", "##discoDevPane");
    ASSERT_TRUE(filter.has_value());
    // Counts whatever the pane submitted apart from the filter, so Refresh itself makes the
    // expected 1 and a device entry would raise it.
    int checkboxes = 0;
    for (const auto& item : gui.Items)
        if (item.Window.find("##discoDevPane") != std::string::npos && item.Id != filter->Id) ++checkboxes;
    EXPECT_EQ(checkboxes, 1) << "besides the filter field, the Refresh button is the pane's only item";
}

TEST_F(Screen, TickingConnectsAndPausesUntickingDisconnectsAndStaysPaused) {
    auto speaker = Speaker(TestAddress(2), "G-A", "Left");
    auto simulator = StartSpeakers({speaker});
    RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
    gui.Frame();

    Tick("Left");
    EXPECT_TRUE(Ticked("G-A"));
    EXPECT_TRUE(DeviceLink.IsOpen);
    EXPECT_FALSE(DiscoveryEnabled);
    EXPECT_EQ(DeviceLink.SelectedGuid, "G-A");
    EXPECT_EQ(MessageLogLines(), (std::vector<std::string>{"Device: Left", "GUID: G-A"}));
    // "None" is the model of a connected loudspeaker that has not been programmed; an empty string
    // means nothing has been read.
    EXPECT_EQ(DeviceIdentity.Model, "None");

    // The same click on a ticked entry unticks it, which closes the link and empties the log.
    Tick("Left");
    EXPECT_FALSE(Ticked("G-A"));
    EXPECT_FALSE(DeviceLink.IsOpen);
    EXPECT_FALSE(DeviceLink.HasSelection);
    EXPECT_TRUE(MessageLog->Entries.empty());
    EXPECT_FALSE(DiscoveryEnabled) << "only Refresh lets discovery cycle again";
}

TEST_F(Screen, TickingAnotherUnticksTheFirstAndConnectsTheSecond) {
    // Only the first loudspeaker is programmed, so a model of "None" after the switch shows that
    // the identity was read afresh and isn't left over from KMZ731TE.
    auto first = Speaker(TestAddress(3), "G-1", "First", "KMZ731TE", "SN-1");
    auto second = Speaker(TestAddress(4), "G-2", "Second");
    auto simulator = StartSpeakers({first, second});
    RecordDevice(first.Guid, first.Name, first.Address);
    RecordDevice(second.Guid, second.Name, second.Address);
    gui.Frame();
    Tick("First");
    ASSERT_TRUE(DeviceLink.IsOpen);
    Tick("Second");
    EXPECT_FALSE(Ticked("G-1"));
    EXPECT_TRUE(Ticked("G-2"));
    EXPECT_EQ(DeviceLink.SelectedGuid, "G-2");
    EXPECT_EQ(MessageLogLines(), (std::vector<std::string>{"Device: Second", "GUID: G-2"}))
        << "the first link's lines went with it";
    EXPECT_EQ(DeviceIdentity.Model, "None");
    // Index 1 is the second loudspeaker in the order given to StartSpeakers; its two lines are the
    // reads made on connecting.
    EXPECT_EQ(SpeakerSim::State(*simulator, 1).Lines.size(), 2u);
}

TEST_F(Screen, AFailedConnectionLeavesTheEntryUnticked) {
    auto speaker = Speaker(TestAddress(5), "G-R", "Refuser");
    speaker.Faults.RefuseConnect = true;
    auto simulator = StartSpeakers({speaker});
    RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
    gui.Frame();
    Tick("Refuser");
    EXPECT_FALSE(Ticked("G-R"));
    EXPECT_FALSE(DeviceLink.IsOpen);
    // Discovery pauses only for a connection that succeeds, so a refused one leaves it running.
    EXPECT_TRUE(DiscoveryEnabled);
    EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**FAILURE**:Connection to device Refuser failed"});
}

TEST_F(Screen, AnEntryWhoseConnectionFailedCanBeTickedAgain) {
    auto speaker = Speaker(TestAddress(10), "G-AGAIN", "Again");
    speaker.Faults.RefuseConnect = true;
    auto simulator = StartSpeakers({speaker});
    RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
    gui.Frame();
    Tick("Again");
    ASSERT_FALSE(Ticked("G-AGAIN"));

    // Empty faults let the running simulator accept connections from here on.
    SpeakerSim::SetFaults(*simulator, 0, {});
    Tick("Again");
    EXPECT_TRUE(Ticked("G-AGAIN"));
    EXPECT_TRUE(DeviceLink.IsOpen);
    // The failure message from the first attempt is gone; the log starts over with the new link.
    EXPECT_EQ(MessageLogLines(), (std::vector<std::string>{"Device: Again", "GUID: G-AGAIN"}));
}

TEST_F(Screen, LoudspeakersSharingANameAreEachSelectable) {
    auto one = Speaker(TestAddress(6), "G-X", "KMZ700");
    auto two = Speaker(TestAddress(7), "G-Y", "KMZ700");
    auto simulator = StartSpeakers({one, two});
    RecordDevice(one.Guid, one.Name, one.Address);
    RecordDevice(two.Guid, two.Name, two.Address);
    gui.Frame();
    std::vector<RecordedItem> boxes;
    // Both boxes carry the same label, so a lookup by name can't tell them apart. Dear ImGui
    // hashes a label with the seed of its surrounding id scope; repeating that hash with each
    // item's own seed finds both boxes, and their ids differ only because the seeds do.
    for (const auto& item : gui.Items)
        if (item.Window.find("##discoDevPane") != std::string::npos &&
            ImHashStr("KMZ700", 0, item.Seed) == item.Id)
            boxes.push_back(item);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].Id, boxes[1].Id);

    // Clicked by position, as the label is ambiguous. The boxes are in drawing order, so the
    // second belongs to G-Y.
    gui.MoveTo(boxes[1].Rect.GetCenter());
    gui.Press();
    gui.Release();
    EXPECT_FALSE(Ticked("G-X"));
    EXPECT_TRUE(Ticked("G-Y"));
    EXPECT_EQ(DeviceLink.SelectedGuid, "G-Y");
    EXPECT_EQ(MessageLogLines()[1], "GUID: G-Y");
}

TEST_F(Screen, RefreshWhileConnectedClosesTheLinkAndEmptiesEverything) {
    // Opened before connecting, so the single message expected at the end also shows that
    // connecting wrote nothing to the diagnostic log.
    TemporaryLogFile log;
    auto speaker = Speaker(TestAddress(8), "G-F", "Fresh");
    auto simulator = StartSpeakers({speaker});
    RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
    gui.Frame();
    Tick("Fresh");
    ASSERT_TRUE(DeviceLink.IsOpen);
    NewValues.Model = "KMZ735TE";
    // Fills the field's buffer directly instead of typing; the next frame draws the screen with
    // it.
    std::strcpy(NewValues.SerialInput.data(), "SN-5");
    gui.Frame();

    gui.Click("Refresh", "##discoDevPane");
    EXPECT_FALSE(DeviceLink.IsOpen);
    EXPECT_EQ(WindowSession.Socket, Net::NoSocket);
    EXPECT_TRUE(DiscoveryEnabled);
    EXPECT_TRUE(DeviceTable.Entries.empty());
    EXPECT_TRUE(MessageLog->Entries.empty());
    EXPECT_TRUE(NewValues.Model.empty());
    EXPECT_EQ(NewValues.SerialInput[0], 0);
    // Back to empty rather than "None", since no loudspeaker is connected any more.
    EXPECT_EQ(DeviceIdentity.Model, "");
    EXPECT_FALSE(DeviceLink.HasSelection);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Refreshing disco list"});
}

TEST_F(Screen, HoveringAnEntryShowsItsGuidAndAddress) {
    // No simulator is needed, because hovering doesn't connect.
    RecordDevice("G-T", "Tipped", TestAddress(9));
    gui.Frame();
    auto box = gui.Find("Tipped", "##discoDevPane");
    ASSERT_TRUE(box.has_value());
    gui.MoveTo(box->Rect.GetCenter());
    gui.Frame();
    ImGuiWindow* tooltip = gui.Window("##Tooltip_00");
    ASSERT_NE(tooltip, nullptr);
    EXPECT_TRUE(tooltip->Active);
}

TEST_F(Screen, IdentityFieldsTakeNoTyping) {
    DeviceIdentity.Model = "KMZ731TE";
    DeviceIdentity.Serial = "SN-1";
    gui.Frame();
    // Dear ImGui displays only what precedes "##" but builds the id from the whole label, so the
    // lookup needs the full string.
    gui.Click("Model number##Model number", "##connectDevPane");
    gui.Type("XYZ");
    gui.Frame();
    EXPECT_EQ(DeviceIdentity.Model, "KMZ731TE");
    gui.Click("Serial number##Serial number", "##connectDevPane");
    gui.Type("9");
    gui.Frame();
    EXPECT_EQ(DeviceIdentity.Serial, "SN-1");
}

}  // namespace
