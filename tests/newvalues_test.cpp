/*
 * Checks how new model and serial values are entered, confirmed and programmed into a loudspeaker.
 * Two table-driven suites set the global DeviceIdentity and NewValues directly, then ask whether
 * programming is possible and what the confirmation says. The screen suite draws the whole
 * application and clicks through it against simulated loudspeakers, counting the lines each
 * simulator received to prove what was sent. A connection accounts for two of those lines, so
 * later counts build on that.
 */
#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"

#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "messagelog/LogWindow.h"
#include "programming/Programming.h"
#include "shell/App.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct ButtonCase {
    const char* Title;
    std::string Model, Serial;        // read from the loudspeaker
    // Separates a serial that couldn't be read from one that was read as empty; only the latter
    // counts as open.
    bool SerialUnknown;
    std::string NewModel, NewSerial;  // entered
    bool Possible;
};

class ProgramButtonRule : public testing::TestWithParam<ButtonCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
};

// A value is open when the model reads "None" or the serial is empty and not unknown. One open
// value and one entered value are enough, and they needn't be the same one: with model KMZ752W set
// and the serial open, choosing KMZ731TE still enables programming. With an unreadable serial, the
// model alone decides.
TEST_P(ProgramButtonRule, NeedsAnOpenValueAndSomethingEntered) {
    const ButtonCase& c = GetParam();
    DeviceIdentity.Model = c.Model;
    DeviceIdentity.Serial = c.Serial;
    DeviceIdentity.SerialUnknown = c.SerialUnknown;
    NewValues.Model = c.NewModel;
    NewValues.Serial = c.NewSerial;
    EXPECT_EQ(ProgrammingPossible(), c.Possible);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, ProgramButtonRule,
    testing::Values(ButtonCase{"nothing entered", "None", "", false, "", "", false},
                    ButtonCase{"fresh, model chosen", "None", "", false, "KMZ731TE", "", true},
                    ButtonCase{"fresh, serial typed", "None", "", false, "", "SN", true},
                    ButtonCase{"fully programmed", "KMZ731TE", "SN-1", false, "KMZ735TE", "SN-2", false},
                    ButtonCase{"model set, serial open", "KMZ752W", "", false, "KMZ731TE", "", true},
                    ButtonCase{"nothing connected counts serial open", "", "", false, "KMZ731TE", "", true},
                    ButtonCase{"serial unreadable, model set", "KMZ752W", "", true, "", "SN", false},
                    ButtonCase{"serial unreadable, model open", "None", "", true, "", "SN", true}),
    TitleName());

struct DialogCase {
    const char* Title;
    std::string Model, Serial, NewModel, NewSerial;
    std::string Text;
};

class ConfirmText : public testing::TestWithParam<DialogCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
};

// Compared character for character, including the space after the question mark.
const std::string Tail =
    "\n\nWARNING: MODEL AND SERIAL NUMBER CANNOT BE CHANGED ONCE PROGRAMMED.\n\nIS THIS INFORMATION CORRECT ? ";

// A model already in the loudspeaker takes precedence over the chosen one: with KMZ752W set and
// KMZ731TE chosen, the text shows KMZ752W and says it can't be reprogrammed. A missing choice
// leaves the model blank, and percent signs in a serial come through unchanged.
TEST_P(ConfirmText, ShowsWhatWillBeWrittenAndWhatIsAlreadySet) {
    const DialogCase& c = GetParam();
    DeviceIdentity.Model = c.Model;
    DeviceIdentity.Serial = c.Serial;
    NewValues.Model = c.NewModel;
    NewValues.Serial = c.NewSerial;
    EXPECT_EQ(ComposeConfirmText(), c.Text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConfirmText,
    testing::Values(
        DialogCase{"both open", "None", "", "KMZ731TE", "SN-1", "MODEL: KMZ731TE\nSERIAL NUMBER: SN-1" + Tail},
        DialogCase{"serial only", "None", "", "", "SN-1", "MODEL: \nSERIAL NUMBER: SN-1" + Tail},
        DialogCase{"model already set", "KMZ752W", "", "KMZ731TE", "SN-1",
                   "MODEL: KMZ752W. VALUE ALREADY SET.  CANNOT BE REPROGRAMMED\nSERIAL NUMBER: SN-1" + Tail},
        DialogCase{"percent signs stay", "None", "", "", "100%d%s", "MODEL: \nSERIAL NUMBER: 100%d%s" + Tail}),
    TitleName());

// The New Values pane on the real screen, driven by clicks and typing.
class NewValuesScreen : public testing::Test {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }

    // The first click opens the list, which Dear ImGui draws in a popup window of its own named
    // "##Combo_00"; the model has to be clicked there, not in the pane.
    void ChooseModel(const std::string& model) {
        gui.Click("Select Model", "##connectDevPane");
        gui.Click(model, "##Combo_00");
    }
    void TypeSerial(const std::string& serial) {
        gui.Click("Serial Number", "##connectDevPane");
        gui.Type(serial);
        gui.Frame();
    }
    // Puts the loudspeaker straight into the device table instead of waiting for discovery, and
    // draws a frame so that its entry exists before it is clicked. The simulator must already be
    // running, as the click connects at once.
    void Connect(const SpeakerSim::SpeakerConfig& speaker) {
        RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
        gui.Frame();
        gui.Click(speaker.Name, "##discoDevPane");
        ASSERT_TRUE(DeviceLink.IsOpen);
    }
    bool ConfirmOpen() { return gui.Has("Yes", "Confirm"); }

    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
};

TEST_F(NewValuesScreen, ComboAndFieldFillTheNewValues) {
    gui.Frame();
    ChooseModel("KMZ752W");
    EXPECT_EQ(NewValues.Model, "KMZ752W");
    TypeSerial("Sn 01/x");
    EXPECT_EQ(NewValues.Serial, "Sn 01/x") << "taken exactly as typed";
    TypeSerial(std::string(80, '7'));
    // 63 characters and the terminating null fill 64 bytes. The 80 typed digits exceed that
    // whether they replace the earlier serial or follow it.
    EXPECT_EQ(NewValues.Serial.size(), 63u) << "no 64th character";
}

TEST_F(NewValuesScreen, ProgramWithoutALinkSaysSoAndOpensNoDialog) {
    gui.Frame();
    ChooseModel("KMZ731TE");
    // The button is live here because an empty identity counts as having an open serial, so the
    // click gets as far as the link check.
    gui.Click("Program", "##connectDevPane");
    EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**INFO**:Not connected to a device"});
    EXPECT_FALSE(ConfirmOpen());
    EXPECT_EQ(NewValues.Model, "KMZ731TE");
}

TEST_F(NewValuesScreen, AGreyProgramButtonIgnoresClicks) {
    // Both values are already programmed, so choosing another model can't make the button live.
    auto speaker = Speaker(TestAddress(2), "G-D", "Done", "KMZ731TE", "SN-1");
    auto simulator = StartSpeakers({speaker});
    Connect(speaker);
    ChooseModel("KMZ735TE");
    gui.Click("Program", "##connectDevPane");
    gui.Frame();
    EXPECT_FALSE(ConfirmOpen());
    EXPECT_EQ(SpeakerSim::State(*simulator, 0).Lines.size(), 2u) << "nothing but the connection's reads";
}

TEST_F(NewValuesScreen, YesFiresOnMouseDownRunsOnceAndClosesTheDialog) {
    auto speaker = Speaker(TestAddress(3), "G-Y", "Fresh");
    auto simulator = StartSpeakers({speaker});
    Connect(speaker);
    ChooseModel("KMZ731TE");
    TypeSerial("SN-77");
    gui.Click("Program", "##connectDevPane");
    gui.Frame();
    ASSERT_TRUE(ConfirmOpen());

    // Press and release are sent separately, and the position is taken beforehand, to show that
    // the run belongs to the press.
    auto yes = gui.Find("Yes", "Confirm");
    gui.MoveTo(yes->Rect.GetCenter());
    gui.Press();  // the run happens inside this frame
    EXPECT_EQ(DeviceIdentity.ModelStatus, "Success");
    EXPECT_EQ(DeviceIdentity.SerialStatus, "Success");
    // Holding the button over further frames would add more lines to the simulator if the press
    // were acted on again.
    gui.Frames(3);  // still held down
    gui.Release();
    EXPECT_FALSE(ConfirmOpen());
    EXPECT_EQ(SpeakerSim::State(*simulator, 0).Lines.size(), 2u + 5u) << "one run: two writes, reset, two reads";

    // The run read both values back from the loudspeaker, so neither is open any more and the
    // button is grey.
    gui.Click("Program", "##connectDevPane");
    gui.Frame();
    EXPECT_FALSE(ConfirmOpen()) << "a programmed loudspeaker can't be programmed again";
}

TEST_F(NewValuesScreen, NoClosesTheDialogAndSendsNothing) {
    auto speaker = Speaker(TestAddress(4), "G-N", "Fresh");
    auto simulator = StartSpeakers({speaker});
    Connect(speaker);
    ChooseModel("KMZ731TE");
    gui.Click("Program", "##connectDevPane");
    gui.Frame();
    ASSERT_TRUE(ConfirmOpen());
    gui.Click("No", "Confirm");
    gui.Frame();
    EXPECT_FALSE(ConfirmOpen());
    // Still just the two reads from connecting.
    EXPECT_EQ(SpeakerSim::State(*simulator, 0).Lines.size(), 2u);
}

TEST_F(NewValuesScreen, AfterAStoppedRunTheComboAndFieldAreEmpty) {
    auto speaker = Speaker(TestAddress(5), "G-S", "Silent reset");
    // The loudspeaker takes the writes but gives no answer to the reset, which stops the run
    // partway. The fault is set before the configuration is handed to the simulator.
    speaker.Faults.Answers[static_cast<size_t>(SpeakerSim::Command::Reset)].Silent = true;
    auto simulator = StartSpeakers({speaker});
    Connect(speaker);
    ChooseModel("KMZ731TE");
    TypeSerial("SN-88");
    gui.Click("Program", "##connectDevPane");
    gui.Frame();
    gui.Click("Yes", "Confirm");
    gui.Frame();
    EXPECT_FALSE(ConfirmOpen());
    EXPECT_TRUE(NewValues.Model.empty());
    EXPECT_TRUE(NewValues.Serial.empty());
    // The text field edits its own character buffer, so it is checked apart from the Serial
    // string; a leftover there would still show on screen.
    EXPECT_EQ(NewValues.SerialInput[0], 0);
    EXPECT_EQ(MessageLogLines().back(), "**FAILURE**:COMMUNICATION ERROR");
}

}  // namespace
