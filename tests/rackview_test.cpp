#include "AppState.h"
#include "GuiHarness.h"
#include "SimFixture.h"
#include "WaitUntil.h"

#include "devicelink/DeviceLink.h"
#include "discovery/DeviceTable.h"
#include "label/LabelInUse.h"
#include "label/LabelPreview.h"
#include "platform/SlicedWait.h"
#include "programming/Programming.h"
#include "rack/RackView.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "register/Register.h"
#include "settings/Settings.h"
#include "shell/App.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The window drawn as the application draws it; the Rack view clicked through its input.
class RackScreen : public testing::Test {
protected:
    void SetUp() override {
        ResetApplicationState();
        ProductionRecord.Folder = MakeTemporaryDirectory();
        ASSERT_TRUE(LoadProductionRecord());
        WaitHook.LookAtEvents = PumpOnTheGuiThread;
        PumpedElsewhere = false;
        GuiThread = std::this_thread::get_id();
    }
    void TearDown() override {
        ResetApplicationState();
        ResetWaitHook();
        Label::ResetLabelPreviews();
    }

    // A loudspeaker as discovery records it.
    void Discovered(const SpeakerSim::SpeakerConfig& speaker) { RecordDevice(speaker.Guid, speaker.Name, speaker.Address); }

    std::string SerialList(const std::vector<std::string>& serials) {
        std::string path = MakeTemporaryDirectory() + "/serials.txt";
        std::ofstream file(path, std::ios::binary);
        for (const auto& serial : serials) file << serial << "\n";
        return path;
    }

    // Opens the view, waits for the fresh units and types the list file's path.
    void OpenWithList(const std::string& path) {
        gui.Click("Rack", "##MainMenuBar");
        ASSERT_TRUE(gui.Has("Start", "Rack"));
        ASSERT_TRUE(WaitUntil([&] { gui.Frame(); return !FindingFreshUnits(); }, 10s));
        gui.Click("Serial list file", "Rack");
        gui.Type(path);
        gui.Frame();
    }

    // The guids the view found fresh. A unit whose identity read ran out of time (a loaded
    // machine, Wine) is left out of a search; as a technician would, search again, a few times.
    std::set<std::string> FreshFound(std::size_t expected) {
        std::set<std::string> found;
        for (int search = 0; search < 5; ++search) {
            found.clear();
            for (const auto& unit : RackView.Fresh) found.insert(unit.Guid);
            if (found.size() >= expected) break;
            gui.Click("Find fresh units", "Rack");
            WaitUntil([&] { gui.Frame(); return !FindingFreshUnits(); }, 10s);
        }
        return found;
    }

    bool FramesUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 20s) {
        return WaitUntil([&] { gui.Frame(); return condition(); }, deadline);
    }

    std::vector<std::string> StatusTexts() {
        std::vector<std::string> texts;
        for (const auto& unit : RackViewUnits()) texts.push_back(UnitStatusText(unit));
        return texts;
    }

    static void PumpOnTheGuiThread() {
        if (std::this_thread::get_id() != GuiThread) PumpedElsewhere = true;
    }
    static inline std::thread::id GuiThread;
    static inline std::atomic<bool> PumpedElsewhere{false};

    GuiHarness gui{[] { BuildFrame(ImGui::GetIO()); }};
};

// Start programs every fresh unit listed, bars end verified, one row each with serial and slot;
// the unit already programmed is not among them; the single-unit panes take no tick meanwhile.
TEST_F(RackScreen, StartProgramsTheFreshUnitsWhileTheSinglePanesStayReadOnly) {
    constexpr int Units = 4;
    std::vector<SpeakerSim::SpeakerConfig> speakers;
    for (int i = 0; i < Units; ++i)
        speakers.push_back(Speaker(TestAddress(60 + i), "GUID-R" + std::to_string(i), "Rack " + std::to_string(i)));
    speakers.push_back(Speaker(TestAddress(70), "GUID-OLD", "Old", "KMZ752W", "SN-OLD"));
    auto simulator = StartSpeakers(speakers);
    for (const auto& speaker : speakers) Discovered(speaker);
    OpenWithList(SerialList({"SN-1", "SN-2", "SN-3", "SN-4", "SN-5"}));
    ASSERT_EQ(FreshFound(Units), (std::set<std::string>{"GUID-R0", "GUID-R1", "GUID-R2", "GUID-R3"}))
        << "the programmed one is left out";

    gui.Click("Start", "Rack");
    ASSERT_TRUE(RackRunning()) << RackView.Problem;
    EXPECT_EQ(WaitHook.LookAtEvents, nullptr) << "the workers' waits pump no window events";
    gui.Click("Rack 0", "##discoDevPane");
    EXPECT_FALSE(FindDevice("GUID-R0")->selected) << "the single-unit panes are read-only while a rack runs";
    EXPECT_FALSE(DeviceLink.IsOpen);

    // A run holding what runs share (as over its register's answer) never holds up a frame: the
    // frame shows the Rack view alone and the panes come back once it is free.
    {
        ASSERT_TRUE(RackRunning()) << "only a frame ends a rack";
        std::promise<void> held, release;
        std::thread holder([&] {
            std::lock_guard<std::recursive_mutex> lock(SharedRunLock);
            held.set_value();
            release.get_future().wait();
        });
        held.get_future().wait();
        gui.Frame();
        EXPECT_TRUE(gui.Has("Stop", "Rack"));
        EXPECT_FALSE(gui.Has("Refresh", "##discoDevPane"));
        release.set_value();
        holder.join();
        gui.Frame();
        EXPECT_TRUE(gui.Has("Refresh", "##discoDevPane"));
    }

    ASSERT_TRUE(FramesUntil([] { return !RackRunning(); }));
    EXPECT_EQ(WaitHook.LookAtEvents, &PumpOnTheGuiThread) << "the window's hook is back once the rack ended";
    EXPECT_FALSE(PumpedElsewhere);
    EXPECT_EQ(StatusTexts(), std::vector<std::string>(Units, ResultVerified));
    for (const auto& unit : RackViewUnits()) {
        EXPECT_EQ(UnitProgress(unit), 1.0f);
        EXPECT_EQ(UnitToneOf(unit), UnitTone::Good);
    }
    ASSERT_TRUE(FinishRecordWrite());
    auto rows = RecordRowsByGuid();
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(Units));
    std::set<std::string> serials;
    for (int i = 0; i < Units; ++i) {
        auto& row = rows["GUID-R" + std::to_string(i)];
        EXPECT_EQ(row["slot"], std::to_string(i + 1)) << "slots follow the addresses";
        EXPECT_EQ(row["serial read back"], SpeakerSim::State(*simulator, i).Serial);
        serials.insert(row["serial read back"]);
    }
    EXPECT_EQ(serials, (std::set<std::string>{"SN-1", "SN-2", "SN-3", "SN-4"}));
    EXPECT_EQ(SpeakerSim::State(*simulator, Units).Serial, "SN-OLD");

    gui.Click("Rack 0", "##discoDevPane");
    EXPECT_TRUE(FindDevice("GUID-R0")->selected) << "the panes take ticks again";
}

// A list too short refuses to start and writes nothing; Stop lets the run under way finish and
// leaves the units not begun as they were.
TEST_F(RackScreen, AShortListRefusesAndStopLeavesUnitsNotBegun) {
    std::vector<SpeakerSim::SpeakerConfig> speakers = {Speaker(TestAddress(80), "GUID-S0", "S0"),
                                                       Speaker(TestAddress(81), "GUID-S1", "S1"),
                                                       Speaker(TestAddress(82), "GUID-S2", "S2")};
    auto simulator = StartSpeakers(speakers);
    for (const auto& speaker : speakers) Discovered(speaker);
    RackView.MaxAtOnce = 1;
    const std::string list = SerialList({"SN-1", "SN-2"});
    OpenWithList(list);
    gui.Click("Start", "Rack");
    EXPECT_FALSE(RackRunning());
    EXPECT_EQ(RackView.Problem, "the serial list " + list +
                                    " has 2 serial numbers left, enough for 2 of the 3 fresh loudspeakers found: "
                                    "nothing was written");
    gui.Frame();
    EXPECT_TRUE(gui.Has("Start", "Rack"));

    std::ofstream(list, std::ios::app) << "SN-3\n";
    gui.Click("Start", "Rack");
    ASSERT_TRUE(RackRunning()) << RackView.Problem;
    ASSERT_TRUE(FramesUntil([] {
        auto units = RackViewUnits();
        return !units.empty() && units[0].Step != RunStep::Connect;
    }));
    gui.Click("Stop", "Rack");
    ASSERT_TRUE(FramesUntil([] { return !RackRunning(); }));
    auto units = RackViewUnits();
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(UnitStatusText(units[0]), ResultVerified);
    for (std::size_t i = 1; i < units.size(); ++i) {
        EXPECT_EQ(units[i].End, UnitEnd::NotStarted);
        EXPECT_EQ(UnitToneOf(units[i]), UnitTone::Plain);
        EXPECT_EQ(SpeakerSim::State(*simulator, i).Serial, "") << "nothing went to a unit not begun";
    }
}

// The window's close while a rack runs: the run under way ends with its row, the units not
// begun are left as they were, and nothing is left running.
TEST_F(RackScreen, TheWindowsCloseLetsTheRunUnderWayEnd) {
    std::vector<SpeakerSim::SpeakerConfig> speakers = {Speaker(TestAddress(110), "GUID-C0", "C0"),
                                                       Speaker(TestAddress(111), "GUID-C1", "C1")};
    auto simulator = StartSpeakers(speakers);
    for (const auto& speaker : speakers) Discovered(speaker);
    RackView.MaxAtOnce = 1;
    OpenWithList(SerialList({"SN-C1", "SN-C2"}));
    gui.Click("Start", "Rack");
    ASSERT_TRUE(FramesUntil([] {
        auto units = RackViewUnits();
        return !units.empty() && units[0].Step != RunStep::Connect;
    }));
    ShutdownNetwork();
    EXPECT_FALSE(RackRunning());
    ASSERT_EQ(RackView.Last.size(), 2u);
    EXPECT_EQ(UnitStatusText(RackView.Last[0]), ResultVerified);
    EXPECT_EQ(RackView.Last[1].End, UnitEnd::NotStarted);
    EXPECT_EQ(SpeakerSim::State(*simulator, 1).Serial, "");
    ASSERT_TRUE(FinishRecordWrite());
    EXPECT_EQ(RecordRowsByGuid()["GUID-C0"]["serial read back"], SpeakerSim::State(*simulator, 0).Serial);
}

// Auto programs a loudspeaker that appears after it was switched on, and counts it.
TEST_F(RackScreen, AutoProgramsAUnitThatAppearsLaterAndCountsIt) {
    auto first = Speaker(TestAddress(90), "GUID-A0", "A0");
    auto simulator = StartSpeakers({first});
    Discovered(first);
    OpenWithList(SerialList({"SN-A", "SN-B"}));
    gui.Click("Auto", "Rack");
    ASSERT_TRUE(RackView.Auto) << RackView.Problem;
    ASSERT_TRUE(FramesUntil([] { return AutoVerified() == 1; }));

    auto later = Speaker(TestAddress(91), "GUID-A1", "A1");
    auto laterSimulator = StartSpeakers({later});
    Discovered(later);
    ASSERT_TRUE(FramesUntil([] { return AutoVerified() == 2; }));
    EXPECT_GT(UnitsPerHour(std::chrono::steady_clock::now()), 0.0);
    EXPECT_TRUE(gui.Has("Auto", "Rack"));
    EXPECT_EQ(SpeakerSim::State(*laterSimulator, 0).Serial, "SN-B");
    bool nextSlot = false;
    for (const auto& unit : RackViewUnits()) nextSlot |= unit.Guid == "GUID-A1" && unit.Slot == "2";
    EXPECT_TRUE(nextSlot) << "the later unit has the next slot";

    gui.Click("Auto", "Rack");
    ASSERT_TRUE(FramesUntil([] { return !RackRunning(); }));
    EXPECT_EQ(StatusTexts(), (std::vector<std::string>{ResultVerified, ResultVerified}));
    ASSERT_TRUE(FinishRecordWrite());
    EXPECT_EQ(RecordRowsByGuid().size(), 2u);
}

// A pool of the settings, chosen in the view's list: each unit gets its own number and the
// pool's next number moves past them.
TEST_F(RackScreen, APoolOfTheSettingsServesTheUnits) {
    PoolSettings pool;
    pool.Name = "line-t";
    pool.Pattern = "SN-T-{0000}";
    pool.First = 1;
    pool.Last = 9;
    RackView.Settings.Pools = {pool};
    std::vector<SpeakerSim::SpeakerConfig> speakers = {Speaker(TestAddress(100), "GUID-P0", "P0"),
                                                       Speaker(TestAddress(101), "GUID-P1", "P1")};
    auto simulator = StartSpeakers(speakers);
    for (const auto& speaker : speakers) Discovered(speaker);
    gui.Click("Rack", "##MainMenuBar");
    ASSERT_TRUE(FramesUntil([] { return !FindingFreshUnits(); }));
    EXPECT_EQ(RackView.PoolNames, std::vector<std::string>{"line-t"});
    EXPECT_FALSE(gui.Has("Serial list file", "Rack")) << "a pool is the first choice; no list file asked for";
    gui.Click("Start", "Rack");
    ASSERT_TRUE(RackRunning()) << RackView.Problem;
    ASSERT_TRUE(FramesUntil([] { return !RackRunning(); }));
    EXPECT_EQ(StatusTexts(), (std::vector<std::string>{ResultVerified, ResultVerified}));
    std::set<std::string> written = {SpeakerSim::State(*simulator, 0).Serial, SpeakerSim::State(*simulator, 1).Serial};
    EXPECT_EQ(written, (std::set<std::string>{"SN-T-0001", "SN-T-0002"}));

    // The list file instead, chosen in the combo's list.
    gui.Click("Serial source", "Rack");
    gui.Click("list file", "##Combo");
    EXPECT_TRUE(gui.Has("Serial list file", "Rack"));
}

// The settings file is read once, at the window's start: its pools edited while the window runs
// change neither the pools the Rack view offers when opened again nor the numbers it draws.
TEST_F(RackScreen, ASettingsFileEditedWhileTheWindowRunsCountsFromTheNextStart) {
    SettingsFile.Path = MakeTemporaryDirectory() + "/KMZ700PRG.ini";
    std::ofstream(SettingsFile.Path, std::ios::binary) << "[pool line-s]\npattern = SN-S-{0000}\nfirst = 1\nlast = 9\n";
    StartWithSettings(ReadSettingsInUse());
    std::vector<SpeakerSim::SpeakerConfig> speakers = {Speaker(TestAddress(102), "GUID-S0", "S0")};
    auto simulator = StartSpeakers(speakers);
    Discovered(speakers[0]);
    gui.Click("Rack", "##MainMenuBar");
    ASSERT_TRUE(FramesUntil([] { return !FindingFreshUnits(); }));
    EXPECT_EQ(RackView.PoolNames, std::vector<std::string>{"line-s"});
    RackView.Open = false;  // the view's window closed
    gui.Frame();

    std::ofstream(SettingsFile.Path, std::ios::binary)
        << "[pool line-s]\npattern = SN-EDITED-{0000}\nfirst = 5\nlast = 9\n[pool line-new]\npattern = N-{00}\n"
           "first = 1\nlast = 9\n";
    gui.Click("Rack", "##MainMenuBar");
    ASSERT_TRUE(FramesUntil([] { return !FindingFreshUnits(); }));
    EXPECT_EQ(RackView.PoolNames, std::vector<std::string>{"line-s"}) << "the pools read at start";
    gui.Click("Start", "Rack");
    ASSERT_TRUE(RackRunning()) << RackView.Problem;
    ASSERT_TRUE(FramesUntil([] { return !RackRunning(); }));
    EXPECT_EQ(SpeakerSim::State(*simulator, 0).Serial, "SN-S-0001") << "drawn from the pool as read at start";
}

// With labels set up, each unit's row shows the label it gets, drawn as it will print; without
// them the view has no label column.
TEST_F(RackScreen, EachRowShowsItsUnitsLabel) {
    std::vector<SpeakerSim::SpeakerConfig> speakers = {Speaker(TestAddress(110), "GUID-L0", "L0"),
                                                       Speaker(TestAddress(111), "GUID-L1", "L1")};
    auto simulator = StartSpeakers(speakers);
    for (const auto& speaker : speakers) Discovered(speaker);
    OpenWithList(SerialList({"SN-LABEL-1", "SN-LABEL-2"}));
    EXPECT_FALSE(gui.Has("Label", "##rackUnits")) << "no label column while labels are off";

    Label::LabelSettings labels;
    labels.Destination = Label::Output::Command;
    labels.Command = {"true"};
    Label::SetLabelSettingsInUse(labels);
    gui.Click("Start", "Rack");
    ASSERT_TRUE(RackRunning()) << RackView.Problem;
    ASSERT_TRUE(FramesUntil([] { return !RackRunning(); }));
    gui.Frames(2);

    std::size_t expected = 0;
    for (const auto& unit : RackViewUnits()) {
        const Label::LabelDrawing& drawing = Label::LabelPreviewOf(UnitLabelFields(unit));
        ASSERT_TRUE(drawing.Ok) << drawing.Reason;
        EXPECT_EQ(UnitLabelFields(unit).Serial, unit.Serial);
        expected += drawing.Rects.size();
    }
    ImGuiWindow* table = gui.Window("##rackUnits");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(FilledRects(table, Label::PreviewPaperColour).size(), 2u) << "a label a unit";
    EXPECT_EQ(FilledRects(table, Label::PreviewDarkColour).size(), expected) << "each drawn as it will print";
}

}  // namespace
