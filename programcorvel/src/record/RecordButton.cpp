#include "record/RecordButton.h"

#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Files.h"
#include "record/ProductionRecord.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

void ReportRecordFailure(const std::string& path, int error) {
    MessageLog->AddLog("**FAILURE**:Opening the production record failed: " + path, "");
    LOG_ERROR("**FAILURE**:Opening the production record {} failed with error {}", path, error);
}

// A fresh read-only copy: a viewer that holds its file (a spreadsheet does) holds the copy,
// never the record. A copy still held from an earlier look is left to its viewer.
bool WriteCopy(const std::string& text, std::string& path) {
    namespace fs = std::filesystem;
    for (int attempt = 1; attempt <= 9; ++attempt) {
        std::string folder = ProductionRecord.CopyFolder.empty() ? Platform::TemporaryDirectory() : ProductionRecord.CopyFolder;
        path = folder + Platform::PathSeparator + "KMZ700PRG-record-view" +
               (attempt == 1 ? std::string() : "-" + std::to_string(attempt)) + ".csv";
        std::error_code error;
        if (fs::exists(path, error)) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, error);
        std::ofstream copy(path, std::ios::binary | std::ios::trunc);
        if (!copy || !copy.write(text.data(), static_cast<std::streamsize>(text.size())) || !(copy.close(), copy)) continue;
        fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove, error);
        return true;
    }
    return false;
}

}  // namespace

void RunRecordAction() {
    std::string text, copy;
    int error = 0;
    if (!RecordSnapshot(text)) {
        ReportRecordFailure(RecordPath(), ENOENT);
        return;
    }
    if (!WriteCopy(text, copy)) {
        ReportRecordFailure(RecordPath(), EACCES);
        return;
    }
    ProductionRecord.ViewedCopy = copy;
    if (!Platform::OpenWithDefaultViewer(copy, error)) ReportRecordFailure(RecordPath(), error);
}

bool ReportedAsRecordViewer(const Platform::FailedViewer& failed) {
    // Told apart from the help page's viewer by the file it was given.
    if (ProductionRecord.ViewedCopy.empty() || failed.Path != ProductionRecord.ViewedCopy) return false;
    ReportRecordFailure(RecordPath(), failed.Error);
    return true;
}
