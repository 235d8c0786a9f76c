// Labels after verified runs against the simulated loudspeakers and a simulated label printer:
// which runs get one, the bytes it receives, a printer fault leaving the run verified, the
// window's row held off its thread, the menu bar's line and Reprint, and label --serial.
// The command line's headers first: their Speaker is a type, the fixture's a function.
#include "cli/Jobs.h"
#include "cli/Report.h"

#include "AppState.h"
#include "GuiHarness.h"
#include "LabelPrinterSim.h"
#include "SimFixture.h"
#include "WaitUntil.h"

#include "devicelink/Connection.h"
#include "devicelink/NewValues.h"
#include "label/LabelTemplate.h"
#include "platform/Process.h"
#include "programming/Programming.h"
#include "programming/RunLabels.h"
#include "rack/Rack.h"
#include "rack/SerialSource.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "register/Register.h"
#include "settings/Settings.h"
#include "shell/App.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using SpeakerSim::Command;
using namespace std::chrono_literals;

const std::string Model = "KMZ731TE";
const std::string Serial = "SN-L^7~_";  // characters ZPL would take as commands
const std::string Hostile = "Hall ^XZ~JR";
// Every field, each in a field block of its own behind ^FH.
const std::string Template =
    "^XA^CI28^FO10,10^FH^FD{serial}^FS^FO10,40^FH^FD{model}^FS^FO10,70^FH^FD{guid}^FS^FO10,100^FH^FD{name}^FS"
    "^FO10,130^FH^FD{time}^FS^FO10,160^FH^FD{bench}^FS^FO10,190^FH^FD{slot}^FS^XZ";

// The bytes a printer must get for a run: the template filled in by hand from what the run
// was given, each value escaped for ZPL.
std::string ExpectedLabel(const std::string& serial, const std::string& guid, const std::string& name,
                          const std::string& time, const std::string& bench, const std::string& slot) {
    Label::LabelFields fields{serial, Model, guid, name, time, bench, slot};
    return "~HS" + Label::FillTemplate(Template, fields);
}

// A port on the address where nothing listens: a printer that refuses connections.
std::uint16_t ClosedPort(const std::string& address) {
    Net::Handle probe = Net::OpenTcp();
    EXPECT_TRUE(Net::Bind(probe, Net::MakeEndpoint(address, 0)));
    Net::Endpoint local;
    EXPECT_TRUE(Net::LocalEndpoint(probe, local));
    Net::Close(probe);
    return Net::PortFromNet(local.Port);
}

class LabelRun : public testing::Test {
protected:
    void SetUp() override {
        ResetApplicationState();
        Folder = MakeTemporaryDirectory();
        ProductionRecord.Folder = Folder;
        ASSERT_TRUE(LoadProductionRecord());
        TemplatePath = Folder + "/unit.zpl";
        std::ofstream(TemplatePath, std::ios::binary) << Template;
        LabelStation.Limits.ConnectMs = 1000;
        LabelStation.Limits.TransferMs = 700;
    }
    void TearDown() override {
        ResetApplicationState();
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }

    // The station's [label] section, handed to the labels as at the tool's start; the same in
    // the settings file the command line's jobs read.
    void UseSettings(std::uint16_t port, bool window) {
        Label::LabelSettings labels;
        labels.Destination = Label::Output::RawTcp;
        labels.PrinterHost = TestAddress(9);
        labels.PrinterPort = port;
        labels.TemplatePath = TemplatePath;
        StartLabels(window, labels, Platform::HostName());  // no register: the computer's name
        SettingsFile.Path = Folder + "/KMZ700PRG.ini";
        std::ofstream(SettingsFile.Path, std::ios::binary)
            << "[label]\nprinter = " << TestAddress(9) << ":" << port << "\ntemplate = " << TemplatePath << "\n";
    }

    // Connects the window's session and runs it with the values given.
    ProgrammingRun RunWindow(SpeakerSim::Simulator& simulator, const SpeakerSim::SpeakerConfig& speaker,
                             const std::string& model, const std::string& serial,
                             const std::vector<std::pair<Command, SpeakerSim::AnswerFaults>>& faults = {}) {
        TickSpeaker(speaker);
        EXPECT_TRUE(ConnectSelectedDevice());
        SpeakerSim::Faults set;
        for (const auto& [command, answer] : faults) set.Answers[static_cast<std::size_t>(command)] = answer;
        SpeakerSim::SetFaults(simulator, 0, set);
        NewValues.Model = model;
        std::strncpy(NewValues.SerialInput.data(), serial.c_str(), NewValues.SerialInput.size() - 1);
        NewValues.Serial = serial;
        return ProgramConnectedDevice();
    }

    std::string Folder, TemplatePath;
};

struct RunCase {
    const char* Title;
    std::string ModelEntered, SerialEntered;
    std::vector<std::pair<Command, SpeakerSim::AnswerFaults>> Faults;
    enum { Ready, PaperOut, Refuses, NeverReads } Printer;
    std::string Label;     // the row's label column: a prefix for failures
    bool Sent;             // the printer received the label's bytes
};

// Runs that end as `program` and program-all's do (the label printed on the run's own thread):
// only a verified serial gets a label; a printer fault leaves the run verified, its reason in
// the row, and the label waiting.
TEST_F(LabelRun, OnlyAVerifiedSerialGetsItsLabelAndAPrinterFaultNeverFailsTheRun) {
    const std::string printer = "the printer at " + TestAddress(9) + ":";
    const std::vector<RunCase> cases = {
        {"verified: the template filled in and escaped", Model, Serial, {}, RunCase::Ready, "printed", true},
        {"serial read back differs", Model, Serial,
         {{Command::ReadSerial, AnswerFault([](auto& f) { f.AlterLastCharacter = true; })}}, RunCase::Ready, "", false},
        {"stopped: no answer to the reset", Model, Serial,
         {{Command::Reset, AnswerFault([](auto& f) { f.Silent = true; })}}, RunCase::Ready, "", false},
        {"no serial written", Model, "", {}, RunCase::Ready, "", false},
        {"model fails verification", Model, Serial,
         {{Command::ReadModel, AnswerFault([](auto& f) { f.AlterLastCharacter = true; })}}, RunCase::Ready, "", false},
        {"printer out of paper", Model, Serial, {}, RunCase::PaperOut, "failed: " + printer, false},
        {"printer refuses connections", Model, Serial, {}, RunCase::Refuses, "failed: " + printer, false},
        {"printer accepts and never reads", Model, Serial, {}, RunCase::NeverReads, "failed: " + printer, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RunCase& c = cases[i];
        SCOPED_TRACE(c.Title);
        ResetApplicationState();
        ProductionRecord.Folder = Folder + "/" + std::to_string(i);
        std::filesystem::create_directories(ProductionRecord.Folder);
        ASSERT_TRUE(LoadProductionRecord());
        LabelStation.Limits.ConnectMs = 1000;
        LabelStation.Limits.TransferMs = 700;
        LabelPrinterSim sim(TestAddress(9), {c.Printer == RunCase::PaperOut ? PrinterPaperOut() : PrinterReady()},
                            c.Printer != RunCase::NeverReads);
        UseSettings(c.Printer == RunCase::Refuses ? ClosedPort(TestAddress(9)) : sim.Port(), false);
        const std::string guid = "GUID-L" + std::to_string(i);
        auto speaker = Speaker(TestAddress(2), guid, Hostile);
        auto simulator = StartSpeakers({speaker});
        ASSERT_TRUE(simulator);

        ProgrammingRun run = RunWindow(*simulator, speaker, c.ModelEntered, c.SerialEntered, c.Faults);
        ASSERT_TRUE(FinishRecordWrite());
        sim.Stop();

        const RecordRow& row = run.Row;
        auto rows = RecordRowsByGuid();
        EXPECT_EQ(rows[guid]["label"], row.Label) << "the record keeps the run's label";
        EXPECT_EQ(row.Label.rfind(c.Label, 0), 0u) << row.Label;
        if (c.Label.empty()) EXPECT_EQ(row.Label, "");
        const auto received = sim.Closed();
        if (c.Sent) {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0], ExpectedLabel(Serial, guid, Hostile, row.Time, LabelStation.Bench, ""));
            EXPECT_EQ(received[0].find("Hall ^XZ"), std::string::npos) << "no value adds a command";
        } else if (c.Printer == RunCase::PaperOut) {
            EXPECT_EQ(received, std::vector<std::string>{"~HS"}) << "asked for its status only";
        } else {
            EXPECT_TRUE(received.empty()) << "nothing for a run that was not verified";
        }
        if (Label::LabelFailedOutcome(row.Label)) {
            EXPECT_EQ(row.Outcome, OutcomeProgrammed);
            EXPECT_EQ(row.SerialResult, ResultVerified);
            run.RowStored = true;
            EXPECT_EQ(ExitCodeForRun(run), ExitCode::Success) << "the run stays verified";
            EXPECT_EQ(WaitingLabelsNotice(), "1 label not printed: " + row.Label.substr(8));
        } else {
            EXPECT_EQ(WaitingLabelsNotice(), "");
        }
    }
}

// The window's run returns before its label is out: its row waits, off the GUI thread's way,
// for the printer's time limit, and a frame hands it to the record with the outcome.
TEST_F(LabelRun, TheWindowsRowWaitsForItsLabelWhileFramesGoOn) {
    LabelStation.Limits.TransferMs = 1500;
    LabelPrinterSim sim(TestAddress(9), {}, false);
    UseSettings(sim.Port(), true);
    auto speaker = Speaker(TestAddress(2), "GUID-W", "Window");
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);

    ProgrammingRun run = RunWindow(*simulator, speaker, Model, Serial);
    ASSERT_EQ(LabelStation.Held.size(), 1u) << "the row waits for its label";
    EXPECT_EQ(run.Row.Label, "");
    std::string outcome;
    EXPECT_FALSE(Label::LabelJobDone(LabelStation.Held[0].Job, outcome)) << "the printer has not answered yet";
    const std::optional<KnownUnit> known = SerialUsedElsewhere(Serial, "GUID-NEXT");
    ASSERT_TRUE(known.has_value()) << "the duplicate check knows the serial while its row waits";
    EXPECT_TRUE(known->Verified);
    int frames = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            ++frames;
            LabelsFrame();
            return LabelStation.Held.empty();
        },
        10s));
    EXPECT_GT(frames, 1) << "frames went on while the label printed";
    ASSERT_TRUE(FinishRecordWrite());
    const std::string label = RecordRowsByGuid()["GUID-W"]["label"];
    EXPECT_EQ(label, "failed: the printer at " + TestAddress(9) + ":" + std::to_string(sim.Port()) +
                         " gave no status (~HS) within 1500 ms");
    EXPECT_EQ(RecordRowsByGuid()["GUID-W"]["outcome"], OutcomeProgrammed);
    EXPECT_EQ(KnownSerials(ProductionRecord.Serials)[Serial].size(), 1u) << "the row counts once";
    EXPECT_EQ(ReadWholeFile(JournalPath()), "") << "the write-ahead entry ended with the row";
}

// A label not printed is named in the menu bar until Reprint, clicked in a real frame, prints
// it; label --serial prints the record's row again: the same bytes each time.
TEST_F(LabelRun, ReprintAndLabelSerialSendTheSameBytesAgain) {
    LabelPrinterSim sim(TestAddress(9), {PrinterPaperOut(), PrinterReady()});
    UseSettings(sim.Port(), true);
    auto speaker = Speaker(TestAddress(2), "GUID-R", Hostile);
    auto simulator = StartSpeakers({speaker});
    ASSERT_TRUE(simulator);
    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
    gui.Frame();
    EXPECT_FALSE(gui.Has("Reprint", "##MainMenuBar")) << "nothing waits";

    ProgrammingRun run = RunWindow(*simulator, speaker, Model, Serial);
    ASSERT_TRUE(WaitUntil(
        [&] {
            gui.Frame();
            return LabelStation.Held.empty() && !WaitingLabelsNotice().empty();
        },
        10s));
    const std::string printer = "the printer at " + TestAddress(9) + ":" + std::to_string(sim.Port());
    EXPECT_EQ(WaitingLabelsNotice(), "1 label not printed: " + printer + " reports paper out");
    gui.Frame();
    ASSERT_TRUE(gui.Has("Reprint", "##MainMenuBar"));
    bool logged = false;
    for (const auto& line : MessageLogLines()) logged = logged || line.find("was not printed") != std::string::npos;
    EXPECT_TRUE(logged) << "the message log says so";

    gui.Click("Reprint", "##MainMenuBar");
    ASSERT_TRUE(WaitUntil(
        [&] {
            gui.Frame();
            return WaitingLabelsNotice().empty();
        },
        10s));
    gui.Frame();
    EXPECT_FALSE(gui.Has("Reprint", "##MainMenuBar"));
    ASSERT_TRUE(sim.WaitClosed(2));
    ASSERT_TRUE(FinishRecordWrite());
    auto row = RecordRowsByGuid()["GUID-R"];
    EXPECT_EQ(row["label"], "failed: " + printer + " reports paper out") << "the record keeps the run's outcome";
    const std::string expected = ExpectedLabel(Serial, "GUID-R", Hostile, row["time"], LabelStation.Bench, "");
    EXPECT_EQ(sim.Closed()[1], expected);

    // The command line's label --serial: the record's verified row, printed again.
    CommandLineRequest request;
    request.Which = Job::Label;
    request.Serial = Serial;
    JobReport report = RunJob(request);
    EXPECT_EQ(report.Code, ExitCode::Success) << report.Message;
    EXPECT_EQ(report.Document["label"].asString(), "printed");
    ASSERT_TRUE(sim.WaitClosed(3));
    EXPECT_EQ(sim.Closed()[2], expected);

    request.Serial = "SN-NEVER";
    report = RunJob(request);
    EXPECT_EQ(report.Code, ExitCode::Usage);
    EXPECT_NE(report.Message.find("has no verified run for serial number SN-NEVER"), std::string::npos)
        << report.Message;
    sim.Stop();
    std::ofstream(SettingsFile.Path, std::ios::binary)
        << "[label]\nprinter = " << TestAddress(9) << ":" << ClosedPort(TestAddress(9)) << "\n";
    request.Serial = Serial;
    report = RunJob(request);
    EXPECT_EQ(report.Code, ExitCode::LabelFailed);
    EXPECT_NE(report.Message.find("was not printed: the printer at"), std::string::npos) << report.Message;
}

// A rack's units each get their own label, their slot on it, from their own threads.
TEST_F(LabelRun, EachUnitOfARackGetsItsOwnLabel) {
    LabelPrinterSim sim(TestAddress(9), {PrinterReady()});
    UseSettings(sim.Port(), true);  // the window's setting: a rack's runs print on their own threads all the same
    std::vector<SpeakerSim::SpeakerConfig> speakers;
    std::vector<SerialListEntry> list;
    for (int i = 0; i < 4; ++i) {
        speakers.push_back(Speaker(TestAddress(20 + i), "GUID-K" + std::to_string(i), "Rack " + std::to_string(i)));
        list.push_back({"", "SN-K" + std::to_string(i)});
    }
    speakers[2].Faults.Answers[static_cast<std::size_t>(Command::ReadSerial)].AlterLastCharacter = true;
    auto simulator = StartSpeakers(speakers);
    ASSERT_TRUE(simulator);
    SerialSource source = ListSource("the list", list);
    const std::vector<RackUnit> units = RunRack(speakers, source, 4, Model);
    EXPECT_TRUE(LabelStation.Held.empty()) << "no rack row waits for a frame";
    ASSERT_TRUE(sim.WaitClosed(3));
    sim.Stop();

    std::multiset<std::string> expected;
    auto rows = RecordRowsByGuid();
    for (const auto& unit : units) {
        SCOPED_TRACE(unit.Guid);
        const bool verified = unit.Guid != "GUID-K2";
        EXPECT_EQ(unit.Run.Row.Label, verified ? "printed" : "");
        EXPECT_EQ(rows[unit.Guid]["label"], unit.Run.Row.Label);
        if (verified)
            expected.insert(ExpectedLabel(unit.Serial, unit.Guid, unit.Name, unit.Run.Row.Time, LabelStation.Bench,
                                          unit.Slot));
    }
    const auto closed = sim.Closed();
    EXPECT_EQ(std::multiset<std::string>(closed.begin(), closed.end()), expected);
}

}  // namespace

namespace {

// Each destination's outcome as the record writes it, printed at once and as a job; on
// Windows the spooler path with a printer Wine's spooler does not have.
TEST(LabelJobTest, EachDestinationGivesItsOutcome) {
    Label::LabelFields fields{"SN-J1", Model, "GUID-J", "Job", "2026-12-17T08:00:00+01:00", "Bench J", "3"};
    struct Case {
        const char* Title;
        Label::LabelSettings Settings;
        std::string Outcome;  // a prefix
    };
    Label::LabelSettings off, missingTemplate, failing, succeeding;
    missingTemplate.Destination = Label::Output::RawTcp;
    missingTemplate.PrinterHost = TestAddress(9);
    missingTemplate.PrinterPort = 9100;
    missingTemplate.TemplatePath = "no-such-folder/unit.zpl";
    failing.Destination = succeeding.Destination = Label::Output::Command;
#ifdef _WIN32
    failing.Command = {"cmd.exe", "/c", "exit 3"};
    succeeding.Command = {"cmd.exe", "/c", "exit 0"};
#else
    failing.Command = {"sh", "-c", "exit 3", "{serial}"};
    succeeding.Command = {"sh", "-c", "test \"$0\" = SN-J1", "{serial}"};
#endif
    std::vector<Case> cases = {
        {"no destination", off, "off"},
        {"a template that can't be read", missingTemplate, "failed: the template no-such-folder/unit.zpl can't be read"},
        {"a command that fails", failing, std::string("failed: '") + failing.Command[0] + "' failed with exit code 3"},
        {"a command that succeeds", succeeding, "printed"},
    };
#ifdef _WIN32
    Label::LabelSettings spooler;
    spooler.Destination = Label::Output::ImagePrinter;
    spooler.ImagePrinter = "No Such Printer 7";
    cases.push_back({"the spooler without that printer", spooler, "failed: no printer named 'No Such Printer 7'"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        const std::string now = Label::PrintLabel(c.Settings, fields);
        EXPECT_EQ(now.rfind(c.Outcome, 0), 0u) << now;
        Label::LabelJob job = Label::StartLabelJob(c.Settings, fields);
        EXPECT_EQ(Label::AwaitLabelJob(job), now);
    }
}

}  // namespace
