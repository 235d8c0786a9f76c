/*
 * Runs the programming of a loudspeaker against a simulated one and compares what went over the
 * wire, what the message log says and what state the application is left in. Each run follows one
 * order: reset the global state, start the simulator, tick the speaker, connect, enter new values,
 * program. The order matters because connecting reads the stored model and serial, and those
 * decide which values may still be written. The table covers single runs with and without faults;
 * the tests after it cover a second attempt, a new connection and the identity after a good run.
 */
#include "AppState.h"
#include "SimFixture.h"

#include "devicelink/CommandChannel.h"
#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "messagelog/LogWindow.h"
#include "programming/Programming.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using SpeakerSim::Command;

const std::string Verdict =
    "**FAILURE**:Failed programming the device. Please reboot the device, refresh discovered devices, select the "
    "device and try again.";
const std::string ModelAlreadySet = "**INFO**:Model number cannot be changed as it is already programmed.";
const std::string CommunicationError = "**FAILURE**:COMMUNICATION ERROR";

// The scenarios fill these members by position, so a new member belongs at the end or every
// scenario has to change. Wire leaves out the two reads made while connecting.
struct RunCase {
    const char* Title;
    std::string StoredModel, StoredSerial;  // on the loudspeaker before the run
    std::string NewModel, NewSerial;        // entered by the technician
    std::vector<std::pair<Command, SpeakerSim::AnswerFaults>> Faults;  // from the run on
    std::vector<std::string> Wire;          // lines the loudspeaker received during the run
    std::vector<std::string> Log;           // message-log lines the run added
    std::string ModelStatus, SerialStatus;
    bool Stopped;                           // ended early: selection and values cleared
};

// The link, the entered values and the identity are global, so they are reset on both sides of
// each scenario: before it against leftovers, after it for the tests that follow.
class Programming : public testing::TestWithParam<RunCase> {
protected:
    void SetUp() override { ResetApplicationState(); }
    void TearDown() override { ResetApplicationState(); }
};

TEST_P(Programming, WritesOnlyOpenValuesResetsAndReadsBack) {
    const RunCase& c = GetParam();
    TemporaryLogFile log;
    auto speaker = Speaker(TestAddress(2), "GUID-P", "Bench", c.StoredModel, c.StoredSerial);
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    SpeakerSim::Faults faults;
    // The faults are set only after connecting. A fault on reading the model would otherwise spoil
    // the connection's own read, and with it the decision whether the model is still open.
    for (const auto& [command, answer] : c.Faults) faults.Answers[static_cast<size_t>(command)] = answer;
    SpeakerSim::SetFaults(*simulator, 0, faults);
    // Drops what connecting logged, so that the comparison below sees only the run's lines.
    MessageLog->Clear();
    NewValues.Model = c.NewModel;
    // The serial is held twice, as the input field's buffer and as the value, and a stopped run
    // must clear both. The copy leaves the buffer's last byte alone, so a long serial can't
    // overwrite its terminator.
    std::strncpy(NewValues.SerialInput.data(), c.NewSerial.c_str(), NewValues.SerialInput.size() - 1);
    NewValues.Serial = c.NewSerial;

    ProgramConnectedDevice();

    auto wire = ReceivedBytes(*simulator);
    wire.erase(wire.begin(), wire.begin() + 2);  // the two reads of the connection
    EXPECT_EQ(wire, c.Wire);
    EXPECT_EQ(MessageLogLines(), c.Log);
    EXPECT_EQ(DeviceIdentity.ModelStatus, c.ModelStatus);
    EXPECT_EQ(DeviceIdentity.SerialStatus, c.SerialStatus);
    EXPECT_TRUE(DeviceLink.IsOpen) << "the link stays open after the run, also after a stop";
    // A stop takes away the selection, in the link and in the device table alike, but doesn't
    // close the link.
    EXPECT_EQ(DeviceLink.HasSelection, !c.Stopped);
    EXPECT_EQ(FindDevice("GUID-P")->selected, !c.Stopped);
    if (c.Stopped) {
        EXPECT_TRUE(NewValues.Model.empty() && NewValues.Serial.empty() && NewValues.SerialInput[0] == 0);
    } else {
        EXPECT_EQ(NewValues.Model, c.NewModel) << "a finished run keeps the entered values";
    }
    // Every line sent is in the diagnostic log, verbatim.
    std::string text = log.Text();
    // Searching backwards from position 0 can match only at the start, so this leaves out the
    // lines that begin with "get " and looks for the others.
    for (const std::string& line : c.Wire)
        if (line.rfind("get ", 0) != 0) EXPECT_NE(text.find("Send message ::  " + line), std::string::npos) << line;
}

const std::string M = "KMZ731TE";
const std::string S = "SN-2026-0001";

// The expected lines follow one pattern: a write for each entered value that is still open, a
// single reset, then a read for each value written. With KMZ752W stored and both values entered,
// the model gets only its log line, while the serial is written and read back. A refused write
// ends the run before the reset but keeps the selection; silence or a lost connection stops it and
// clears everything. A status stays "None" unless its value was read back.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, Programming,
    testing::Values(
        RunCase{"fresh loudspeaker, both values", "None", "", M, S, {},
                {WriteModelCommand(M), WriteSerialCommand(S), ResetCommand(), ReadModelCommand(), ReadSerialCommand()},
                {}, "Success", "Success", false},
        RunCase{"model only", "None", "", M, "", {},
                {WriteModelCommand(M), ResetCommand(), ReadModelCommand()}, {}, "Success", "None", false},
        RunCase{"model already set, both entered", "KMZ752W", "", M, S, {},
                {WriteSerialCommand(S), ResetCommand(), ReadSerialCommand()}, {ModelAlreadySet}, "None", "Success", false},
        RunCase{"model already set, only model entered", "KMZ752W", "", M, "", {}, {}, {ModelAlreadySet}, "None", "None", false},
        RunCase{"write refused: no reset, no line", "None", "", M, "",
                {{Command::WriteModel, AnswerFault([](auto& f) { f.Refuse = true; })}},
                {WriteModelCommand(M)}, {}, "None", "None", false},
        RunCase{"read-back differs for both: verdict once", "None", "", M, S,
                {{Command::ReadModel, AnswerFault([](auto& f) { f.AlterLastCharacter = true; })},
                 {Command::ReadSerial, AnswerFault([](auto& f) { f.AlterLastCharacter = true; })}},
                {WriteModelCommand(M), WriteSerialCommand(S), ResetCommand(), ReadModelCommand(), ReadSerialCommand()},
                {Verdict}, "Fail", "Fail", false},
        RunCase{"empty value read back", "None", "", M, "",
                {{Command::ReadModel, AnswerFault([](auto& f) { f.Value = ""; })}},
                {WriteModelCommand(M), ResetCommand(), ReadModelCommand()}, {Verdict}, "Fail", "None", false},
        RunCase{"no answer to the reset", "None", "", M, S,
                {{Command::Reset, AnswerFault([](auto& f) { f.Silent = true; })}},
                {WriteModelCommand(M), WriteSerialCommand(S), ResetCommand()}, {CommunicationError}, "None", "None", true},
        RunCase{"serial with a quotation mark, sent escaped, compared as typed", "KMZ735TE", "", "", "SN\"7\\x", {},
                {WriteSerialCommand("SN\"7\\x"), ResetCommand(), ReadSerialCommand()}, {}, "None", "Success", false},
        RunCase{"connection lost at the serial write", "None", "", M, S,
                {{Command::WriteSerial, AnswerFault([](auto& f) { f.Close = true; })}},
                {WriteModelCommand(M), WriteSerialCommand(S)}, {CommunicationError}, "None", "None", true}),
    TitleName());

// A value whose write went out but was never read back may be stored already: a second run
// must not write it again.
TEST(ProgrammingRepeat, AWriteNotReadBackIsNeverSentAgain) {
    // Silence at the reset leaves two answered writes that were never read back; silence at the
    // serial write leaves one answered and one in doubt. Both must close both values.
    for (auto command : {Command::Reset, Command::WriteSerial}) {
        ResetApplicationState();
        auto speaker = Speaker(TestAddress(4), "GUID-R", "Bench");
        // This fault can be there from the start, because connecting only reads and so never meets
        // it.
        speaker.Faults.Answers[static_cast<size_t>(command)].Silent = true;
        auto simulator = StartSpeakers({speaker});
        TickSpeaker(speaker);
        ASSERT_TRUE(ConnectSelectedDevice());
        NewValues.Model = "KMZ731TE";
        NewValues.Serial = "SN-1";
        ProgramConnectedDevice();
        auto sent = ReceivedBytes(*simulator).size();

        MessageLog->Clear();
        // The second run gets different values, so it has something new to write and only the
        // missing read-back can hold it off.
        NewValues.Model = "KMZ735TE";
        NewValues.Serial = "SN-2";
        // The run is started anyway, to show that it refuses by itself and doesn't rely on the
        // caller having asked first.
        EXPECT_FALSE(ProgrammingPossible());
        ProgramConnectedDevice();
        EXPECT_EQ(ReceivedBytes(*simulator).size(), sent) << "nothing more on the wire";
        // Not known, so never called programmed: the texts say how to read the values again.
        EXPECT_EQ(MessageLogLines(),
                  (std::vector<std::string>{"**INFO**:Model number could not be read, so it is not written. Untick "
                                            "and tick the loudspeaker to read it again.",
                                            "**INFO**:Serial number could not be read, so it is not written. Untick "
                                            "and tick the loudspeaker to read it again."}));
    }
    ResetApplicationState();
}

TEST(ProgrammingRepeat, ARefusedWriteIsOpenAgainOnlyOnceReadAfresh) {
    ResetApplicationState();
    auto speaker = Speaker(TestAddress(5), "GUID-S", "Bench");
    speaker.Faults.Answers[static_cast<size_t>(Command::WriteModel)].Refuse = true;
    auto simulator = StartSpeakers({speaker});
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    NewValues.Model = "KMZ731TE";
    ProgramConnectedDevice();
    EXPECT_FALSE(ModelStillOpen()) << "the answer taken for the write may not be its own";

    // The refused write changed nothing on the loudspeaker, so the read of the new connection
    // finds "None" again, and this fresh read opens the value.
    DisconnectDevice();
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    EXPECT_TRUE(ModelStillOpen()) << "read afresh: still \"None\"";
    ResetApplicationState();
}

TEST(ProgrammingReadBack, ReplacesTheIdentityWithTheValuesReadBack) {
    ResetApplicationState();
    auto speaker = Speaker(TestAddress(3), "GUID-Q", "Bench");
    auto simulator = StartSpeakers({speaker});
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    NewValues.Model = "KMZ758W";
    NewValues.Serial = "SN-9";
    ProgramConnectedDevice();
    EXPECT_EQ(DeviceIdentity.Model, "KMZ758W");
    EXPECT_EQ(DeviceIdentity.Serial, "SN-9");
    EXPECT_FALSE(ModelStillOpen());
    EXPECT_FALSE(SerialStillOpen());
    // The simulator's own state is checked as well, since the identity above is only the
    // application's view of what it read back.
    auto state = SpeakerSim::State(*simulator, 0);
    EXPECT_EQ(state.Model, "KMZ758W");
    EXPECT_EQ(state.Serial, "SN-9");
    ResetApplicationState();
}

}  // namespace
