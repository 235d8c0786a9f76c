#include "record/RecordButton.h"

#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "record/ProductionRecord.h"

namespace {

void ReportRecordFailure(const std::string& path, int error) {
    MessageLog->AddLog("**FAILURE**:Opening the production record failed: " + path, "");
    LOG_ERROR("**FAILURE**:Opening the production record {} failed with error {}", path, error);
}

}  // namespace

void RunRecordAction() {
    int error = 0;
    std::string path = RecordPath();
    if (!Platform::OpenWithDefaultViewer(path, error)) ReportRecordFailure(path, error);
}

bool ReportedAsRecordViewer(const Platform::FailedViewer& failed) {
    if (failed.Path != RecordPath()) return false;
    ReportRecordFailure(failed.Path, failed.Error);
    return true;
}
