/*
 * Puts the application's global state back to its starting values between tests and gives tests
 * readable views of what the program wrote: message log, diagnostic log and production record.
 * Files go into temporary directories. The record's folder is shared by the whole process, while
 * each TemporaryLogFile has a directory of its own.
 */
#include "AppState.h"

#include "devicelink/Connection.h"
#include "discovery/DeviceTable.h"
#include "discovery/DiscoveredDevicesPane.h"
#include "discovery/Discovery.h"
#include "label/LabelInUse.h"
#include "label/LabelPreview.h"
#include "label/ScanBack.h"
#include "mes/Mes.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Net.h"
#include "rack/RackView.h"
#include "programming/RunLabels.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "settings/Settings.h"
#include "shared/Glyphs.h"
#include "shell/MainScreen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

// The production record's folder for this test process, removed at exit.
struct RecordFolder {
    std::string Path = MakeTemporaryDirectory();
    ~RecordFolder() {
        // The overload with an error code doesn't throw, which matters in a destructor that runs
        // at exit.
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
};

}  // namespace

std::string ProcessRecordFolder() {
    // Created at the first call and destroyed at exit, so every later call returns the same
    // folder.
    static RecordFolder folder;
    return folder.Path;
}

// The state lives in globals, so whatever isn't reset here carries over into the next test of the
// same process. New global state needs a line here.
void ResetApplicationState() {
    ResetRackView();
    Net::ClearFaults();
    ResetDiscovery();
    ResetDeviceLink();
    ClearDevices();
    CreateMessageLog();
    CloseDiagnosticLog();
    SplitterSizes = SplitterSizesRecord{};
    DisplayScale = DisplayScaleRecord{};
    ResetLabelStation();
    ResetMes();
    ResetProductionRecord();
    // Record and copy both go to the test folder, so tests that write records stay within it.
    ProductionRecord.Folder = ProcessRecordFolder();
    ProductionRecord.CopyFolder = ProcessRecordFolder();
    DeviceListView = DeviceListViewRecord{};
    ResetGlyphsInUse();
    Label::ResetLabelSettingsInUse();
    SettingsFile = SettingsFileState{};
    Label::ResetLabelPreviews();
    Label::WindowScanBack = Label::ScanBackState{};
}

std::vector<std::string> MessageLogLines() {
    std::vector<std::string> lines;
    for (const auto& entry : MessageLog->Entries) lines.push_back(entry.Message);
    return lines;
}

// The time stamp separates runs and the counter separates calls that fall on the same clock tick.
// The caller has to remove the directory.
std::string MakeTemporaryDirectory() {
    static std::atomic<int> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto path = std::filesystem::temp_directory_path() /
                ("corvel-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path);
    return path.string();
}

TemporaryLogFile::TemporaryLogFile() {
    Path = (std::filesystem::path(MakeTemporaryDirectory()) / "KMZ700PRG.log").string();
    OpenDiagnosticLogAt(Path);
}

TemporaryLogFile::~TemporaryLogFile() {
    // Closed before the removal, because Windows doesn't normally delete a file that is still
    // open.
    CloseDiagnosticLog();
    std::error_code ignored;
    // Removes the directory made for this log, not just the file in it.
    std::filesystem::remove_all(std::filesystem::path(Path).parent_path(), ignored);
}

// Read in binary, so Windows line ends stay in the text; Lines strips them.
std::string TemporaryLogFile::Text() const {
    std::ifstream file(Path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<TemporaryLogFile::Line> TemporaryLogFile::Lines() const {
    // "<date> <time> [<thread>] <file>:<line> <LEVEL>| <message>"; a message may hold line
    // feeds, so a new line starts only where a header does.
    static const std::regex header(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] \S+:\d+ (INFO|ERROR)\| )");
    // A line without a header continues the message before it, joined by a line feed; such lines
    // ahead of the first header are dropped.
    std::vector<Line> lines;
    std::istringstream text(Text());
    std::string physical;
    while (std::getline(text, physical)) {
        if (!physical.empty() && physical.back() == '\r') physical.pop_back();  // Windows line ends
        std::smatch match;
        // The pattern is anchored at the start, so the match's length is also where the message
        // begins.
        if (std::regex_search(physical, match, header))
            lines.push_back({match[1], physical.substr(match.length(0))});
        else if (!lines.empty())
            lines.back().Message += "\n" + physical;
    }
    return lines;
}

std::vector<std::string> TemporaryLogFile::Messages() const {
    std::vector<std::string> messages;
    for (const Line& line : Lines()) messages.push_back(line.Message);
    return messages;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Maps each guid to its row, and each row from column name to field, so tests don't depend on
// column order. If a guid occurs twice, the later row replaces the earlier one.
std::map<std::string, std::map<std::string, std::string>> RecordRowsByGuid() {
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::vector<std::string> header, fields;
    ForEachLine(ReadWholeFile(RecordPath()), [&](std::string_view line, bool) {
        EXPECT_TRUE(ParseCsvLine(line, fields)) << line;
        // The first line supplies the column names and yields no row.
        if (header.empty()) {
            header = fields;
            return;
        }
        std::map<std::string, std::string> row;
        // Stops at the shorter of the two: a short row lacks its last columns, and surplus fields
        // are dropped.
        for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
        rows[row["guid"]] = row;
    });
    return rows;
}
