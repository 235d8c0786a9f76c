#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"

#include "devicelink/CommandChannel.h"
#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "discovery/DeviceTable.h"
#include "messagelog/LogWindow.h"
#include "platform/Process.h"
#include "programming/NewValues.h"
#include "programming/Programming.h"
#include "record/ProductionRecord.h"
#include "shell/App.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using SpeakerSim::Command;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::vector<std::string>> RecordRows() {
    std::vector<std::vector<std::string>> rows;
    ForEachCsvRow(ReadFile(RecordPath()), [&](const std::vector<std::string>& fields) { rows.push_back(fields); });
    return rows;
}

// A row as a map from the header's column names.
std::map<std::string, std::string> Named(const std::vector<std::string>& header, const std::vector<std::string>& row) {
    std::map<std::string, std::string> named;
    for (std::size_t i = 0; i < header.size() && i < row.size(); ++i) named[header[i]] = row[i];
    return named;
}

std::string GuidOf(const VerifiedUnit* unit) { return unit ? unit->Guid : "(none)"; }

void Enter(const std::string& model, const std::string& serial) {
    NewValues.Model = model;
    NewValues.SerialInput.fill(0);
    std::strncpy(NewValues.SerialInput.data(), serial.c_str(), NewValues.SerialInput.size() - 1);
    NewValues.Serial = serial;
}

TEST(RecordCsv, FieldsSurviveQuotingAndLineBreaks) {
    std::vector<std::string> fields = {"plain", "a,b", "say \"hi\"", "two\r\nlines", "", "Głośnik ü", "lone\nLF"};
    std::string text = CsvLine({"h1", "h2"}) + CsvLine(fields) + CsvLine({"last", ""});
    EXPECT_EQ(CsvLine({"a,b", "say \"hi\""}), "\"a,b\",\"say \"\"hi\"\"\"\r\n");
    std::vector<std::vector<std::string>> rows;
    ForEachCsvRow(text, [&](const std::vector<std::string>& row) { rows.push_back(row); });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], fields);
    EXPECT_EQ(rows[2], (std::vector<std::string>{"last", ""}));
}

TEST(RecordCsv, TimestampIsLocalWithTheZoneOffset) {
    EXPECT_TRUE(std::regex_match(LocalTimestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << LocalTimestamp();
}

struct OutcomeCase {
    const char* Title;
    std::string Address;  // each its own, so cases can run side by side
    std::string StoredModel, StoredSerial;
    std::string NewModel, NewSerial;
    std::vector<std::pair<Command, SpeakerSim::AnswerFaults>> Faults;
    std::map<std::string, std::string> Expected;  // columns checked, by header name
};

class RecordOfARun : public testing::TestWithParam<OutcomeCase> {
protected:
    void SetUp() override {
        ResetApplicationState();
        ProductionRecord.Folder = MakeTemporaryDirectory();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(ProductionRecord.Folder, ignored);
        ResetApplicationState();
    }
};

TEST_P(RecordOfARun, AppendsOneRowWithTheOutcome) {
    const OutcomeCase& c = GetParam();
    auto speaker = Speaker(c.Address, "GUID-REC", "Bench, \"left\"", c.StoredModel, c.StoredSerial);
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    SpeakerSim::Faults faults;  // from the run on
    for (const auto& [command, answer] : c.Faults) faults.Answers[static_cast<size_t>(command)] = answer;
    SpeakerSim::SetFaults(*simulator, 0, faults);
    Enter(c.NewModel, c.NewSerial);

    ProgramConnectedDevice();

    auto rows = RecordRows();
    ASSERT_EQ(rows.size(), 2u) << "the header and one row";
    auto row = Named(rows[0], rows[1]);
    EXPECT_EQ(row["guid"], "GUID-REC");
    EXPECT_EQ(row["name"], "Bench, \"left\"");
    EXPECT_EQ(row["ip"], c.Address);
    EXPECT_EQ(row["host"], Platform::HostName());
    EXPECT_EQ(row["model read"], c.StoredModel);
    EXPECT_EQ(row["serial read"], c.StoredSerial);
    EXPECT_TRUE(std::regex_match(row["time"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
    for (const auto& [column, value] : c.Expected) EXPECT_EQ(row[column], value) << column;
}

const std::string M = "KMZ731TE";
const std::string S = "SN-6001";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RecordOfARun,
    testing::Values(
        OutcomeCase{"programmed", "127.0.6.11", "None", "", M, S, {},
                    {{"model sent", M}, {"serial sent", S}, {"model read back", M}, {"serial read back", S},
                     {"model result", "verified"}, {"serial result", "verified"}, {"outcome", "programmed"},
                     {"failure line", ""}}},
        OutcomeCase{"failed verification", "127.0.6.12", "None", "", "", S,
                    {{Command::ReadSerial, AnswerFault([](auto& f) { f.AlterLastCharacter = true; })}},
                    {{"model sent", ""}, {"serial sent", S}, {"serial read back", "SN-6000"},
                     {"model result", ""}, {"serial result", "failed verification"},
                     {"outcome", "failed verification"}}},
        OutcomeCase{"refused", "127.0.6.13", "None", "", M, "",
                    {{Command::WriteModel, AnswerFault([](auto& f) { f.Refuse = true; })}},
                    {{"model sent", M}, {"model read back", ""}, {"model result", "refused"}, {"outcome", "refused"}}},
        OutcomeCase{"stopped with the failure line", "127.0.6.14", "None", "", M, S,
                    {{Command::Reset, AnswerFault([](auto& f) { f.Silent = true; })}},
                    {{"model sent", M}, {"serial sent", S}, {"model read back", ""}, {"model result", "not read back"},
                     {"serial result", "not read back"}, {"outcome", "stopped"},
                     {"failure line", "**FAILURE**:COMMUNICATION ERROR"}}},
        OutcomeCase{"nothing to write", "127.0.6.15", "KMZ752W", "SN-OLD", M, S, {},
                    {{"model sent", ""}, {"serial sent", ""}, {"model result", "not written"},
                     {"serial result", "not written"}, {"outcome", "nothing to write"}}}),
    TitleName());

class Record : public RecordOfARun {};

TEST_F(Record, RowsAreAppendedAfterOneHeaderAndReadBackAtStart) {
    auto first = Speaker("127.0.6.3", "GUID-1", "One");
    auto second = Speaker("127.0.6.4", "GUID-2", "Two");
    auto simulator = StartSpeakers({first, second});
    for (const auto& [speaker, serial] : {std::pair{first, std::string("SN-A")}, std::pair{second, std::string("SN-B")}}) {
        DisconnectDevice();
        ClearDevices();  // only this one ticked
        TickSpeaker(speaker);
        ASSERT_TRUE(ConnectSelectedDevice());
        Enter("", serial);
        ProgramConnectedDevice();
    }
    auto rows = RecordRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "time");
    EXPECT_EQ(Named(rows[0], rows[2])["guid"], "GUID-2");

    // A later start finds both units in the record.
    std::string folder = ProductionRecord.Folder;
    ResetProductionRecord();
    ProductionRecord.Folder = folder;
    ASSERT_TRUE(LoadProductionRecord());
    EXPECT_EQ(GuidOf(VerifiedElsewhere("SN-A", "GUID-X")), "GUID-1");
    ASSERT_EQ(GuidOf(VerifiedElsewhere("SN-B", "GUID-X")), "GUID-2") << ReadFile(RecordPath());
    EXPECT_EQ(VerifiedElsewhere("SN-B", "GUID-X")->Name, "Two");
    EXPECT_EQ(VerifiedElsewhere("SN-A", "GUID-1"), nullptr) << "its own loudspeaker is no duplicate";
    EXPECT_EQ(VerifiedElsewhere("SN-C", "GUID-X"), nullptr);
}

TEST_F(Record, ARecordThatCannotBeWrittenIsReportedAndTheToolGoesOn) {
    TemporaryLogFile log;
    // A file where the folder should be: nothing can be created inside it.
    std::string blocker = ProductionRecord.Folder + "/not-a-folder";
    std::ofstream(blocker) << "x";
    ProductionRecord.Folder = blocker;
    auto speaker = Speaker("127.0.6.5", "GUID-W", "Bench");
    auto simulator = StartSpeakers({speaker});
    TickSpeaker(speaker);
    ASSERT_TRUE(ConnectSelectedDevice());
    MessageLog->Clear();
    Enter(M, "SN-W");

    ProgramConnectedDevice();

    EXPECT_EQ(DeviceIdentity.SerialStatus, "Success") << "the run itself is unaffected";
    EXPECT_EQ(MessageLogLines(),
              std::vector<std::string>{"**WARNING**:The production record could not be written: " + RecordPath()});
    int errors = 0;
    for (const auto& line : log.Lines())
        if (line.Level == "ERROR") {
            ++errors;
            EXPECT_NE(line.Message.find(RecordPath()), std::string::npos);
        }
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(DeviceLink.IsOpen);
}

// The Confirm dialog over the real screen: clicks and typing.
class DuplicateGuard : public RecordOfARun {
protected:
    void Connect(const SpeakerSim::SpeakerConfig& speaker) {
        RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
        gui.Frame();
        gui.Click(speaker.Name, "##discoDevPane");
        ASSERT_TRUE(DeviceLink.IsOpen);
    }
    // Opens the dialog for the serial number and gives its content height.
    float ConfirmHeight(const std::string& serial) {
        gui.Click("Serial Number", "##connectDevPane");
        gui.Type(serial);
        gui.Click("Program", "##connectDevPane");
        gui.Frames(2);
        ImGuiWindow* dialog = gui.Window("Confirm");
        EXPECT_TRUE(gui.Has("Yes", "Confirm") && dialog);
        return dialog ? dialog->ContentSize.y : 0.0f;
    }
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
};

TEST_F(DuplicateGuard, WarnsOfASerialVerifiedIntoAnotherLoudspeakerOnly) {
    RecordRow earlier;
    earlier.Time = "2026-12-01T08:00:00+01:00";
    earlier.Guid = "GUID-A";
    earlier.Name = "Stage left";
    earlier.SerialReadBack = "SN-DUP";
    earlier.SerialResult = ResultVerified;
    earlier.Outcome = OutcomeProgrammed;
    ASSERT_TRUE(AppendRecordRow(earlier));
    ProductionRecord.VerifiedSerials.clear();
    ASSERT_TRUE(LoadProductionRecord());

    // The same loudspeaker, its serial number since erased: no warning.
    auto same = Speaker("127.0.6.6", "GUID-A", "Stage left");
    auto other = Speaker("127.0.6.7", "GUID-B", "Stage right");
    auto simulator = StartSpeakers({same, other});
    Connect(same);
    float plain = ConfirmHeight("SN-DUP");
    EXPECT_EQ(ComposeDuplicateSerialWarning(), "");
    gui.Click("No", "Confirm");

    gui.Click("Stage left", "##discoDevPane");  // untick
    Connect(other);
    float warned = ConfirmHeight("SN-DUP");
    EXPECT_EQ(ComposeDuplicateSerialWarning(),
              "WARNING: SERIAL NUMBER SN-DUP WAS ALREADY PROGRAMMED INTO Stage left (GUID GUID-A) ON "
              "2026-12-01T08:00:00+01:00");
    EXPECT_NEAR(warned - plain, ImGui::GetTextLineHeightWithSpacing(), 1.0f) << "one more line in the dialog";
    EXPECT_EQ(ComposeConfirmText().rfind("MODEL: \nSERIAL NUMBER: SN-DUP", 0), 0u) << "the dialog's own text unchanged";

    // The technician may still confirm; the new unit is then what the record names.
    gui.Click("Yes", "Confirm");
    gui.Frame();
    EXPECT_EQ(DeviceIdentity.SerialStatus, "Success");
    EXPECT_EQ(GuidOf(VerifiedElsewhere("SN-DUP", "GUID-A")), "GUID-B");
    EXPECT_EQ(GuidOf(VerifiedElsewhere("SN-DUP", "GUID-B")), "GUID-A");
}

// Values the loudspeaker did not give: the texts say so and how to read them again.
TEST_F(DuplicateGuard, AnUnreadValueIsNeverCalledProgrammed) {
    auto speaker = Speaker("127.0.6.8", "GUID-U", "Unread");
    // No answer at all: nothing of it can turn up later in place of another answer.
    speaker.Faults.Answers[static_cast<size_t>(Command::ReadSerial)].Silent = true;
    auto simulator = StartSpeakers({speaker});
    RecordDevice(speaker.Guid, speaker.Name, speaker.Address);
    gui.Frame();
    gui.Click(speaker.Name, "##discoDevPane");
    ASSERT_TRUE(DeviceLink.IsOpen);
    ASSERT_TRUE(DeviceIdentity.SerialUnknown);
    const std::string again = "Untick and tick the loudspeaker to read it again.";
    EXPECT_EQ(MessageLogLines().back(), "**INFO**:Serial number could not be read. " + again);

    gui.Click("Select Model", "##connectDevPane");
    gui.Click(M, "##Combo_00");
    gui.Frame();
    NewValues.Serial = "SN-X";  // as the field would hold it, though the serial is not open
    std::strcpy(NewValues.SerialInput.data(), "SN-X");
    EXPECT_EQ(ComposeConfirmText().substr(0, ComposeConfirmText().find("\n\n")),
              "MODEL: " + M + "\nSERIAL NUMBER: COULD NOT BE READ. UNTICK AND TICK THE LOUDSPEAKER TO READ IT AGAIN");
    MessageLog->Clear();
    ProgramConnectedDevice();
    EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**INFO**:Serial number could not be read, so it is "
                                                          "not written. " + again});
    EXPECT_EQ(DeviceIdentity.ModelStatus, "Success");
    for (const auto& line : MessageLogLines()) EXPECT_EQ(line.find("already"), std::string::npos) << line;
}

// The Record button beside Help.
class RecordButton : public RecordOfARun {
protected:
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
};

TEST_F(RecordButton, WithNoRecordYetSaysSoWithThePath) {
    TemporaryLogFile log;
    gui.Frame();
    gui.Click("Record", "##MainMenuBar");
    EXPECT_EQ(MessageLogLines(),
              std::vector<std::string>{"**FAILURE**:Opening the production record failed: " + RecordPath()});
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].Level, "ERROR");
}

#ifndef _WIN32
// A viewer that fails after it started is told apart from the help page's.
TEST_F(RecordButton, HandsTheRecordToTheViewerAndReportsItsLateFailureAsTheRecords) {
    TemporaryLogFile log;
    std::string bin = MakeTemporaryDirectory();
    std::string oldPath = std::getenv("PATH");
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << bin << "/opened'\nexit 4\n";
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    std::ofstream(RecordPath()) << "time\r\n";

    gui.Frame();
    gui.Click("Record", "##MainMenuBar");
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
        gui.Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(ReadFile(bin + "/opened"), RecordPath());
    EXPECT_EQ(MessageLogLines(),
              std::vector<std::string>{"**FAILURE**:Opening the production record failed: " + RecordPath()});
    std::filesystem::remove_all(bin);
}
#endif

}  // namespace
