/*
 * Holds back the next unit until the label just written has been scanned or the check is
 * overridden. AwaitLabelScan arms a state, OfferLabelScan and OverrideLabelScan clear it, and
 * ScanBackBlockReason turns it into the text shown meanwhile. Waiting decides everything: while it
 * is false, scans and overrides are turned down and nothing blocks.
 */
#include "label/ScanBack.h"

#include "label/LabelInUse.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"

namespace Label {

ScanBackState WindowScanBack;

bool ScanBackWanted() {
    const LabelSettings& settings = LabelSettingsInUse();
    return settings.VerifyScan && settings.Destination != Output::Off;
}

void AwaitLabelScan(ScanBackState& state, const std::string& serial, const std::string& guid) {
    // A full reset, so a mismatch or typed text from an earlier label can't carry over. The
    // arguments must not refer to this state's own strings, which are emptied here before they are
    // read.
    state = ScanBackState{};
    state.Waiting = true;
    state.Serial = serial;
    state.Guid = guid;
    state.FocusInput = true;
    LOG_INFO("Label scan awaited for serial {} (GUID {})", serial, guid);
}

bool OfferLabelScan(ScanBackState& state, const std::string& scanned) {
    if (!state.Waiting) return false;
    // An exact comparison: a trailing blank or a different case is a mismatch. The serial is
    // logged before the reset wipes it.
    if (scanned == state.Serial) {
        LOG_INFO("Label scan matches serial {}", state.Serial);
        MessageLog->AddLog("**INFO**:Label scanned: " + state.Serial, "");
        state = ScanBackState{};
        return true;
    }
    // Waiting stays set, so a later correct scan still ends the check; another wrong one replaces
    // Scanned.
    state.Mismatch = true;
    state.Scanned = scanned;
    const std::string line = "LABEL MISMATCH: serial " + state.Serial + " was written (GUID " + state.Guid +
                             "), the label scanned reads '" + scanned + "'";
    LOG_ERROR("{}", line);
    MessageLog->AddLog("**FAILURE**:" + line, "");
    return false;
}

bool OverrideLabelScan(ScanBackState& state, const std::string& reason) {
    if (!state.Waiting || reason.find_first_not_of(" \t") == std::string::npos) return false;
    const std::string line = "LABEL CHECK OVERRIDDEN for serial " + state.Serial + " (GUID " + state.Guid + ")" +
                             (state.Mismatch ? ", the label scanned read '" + state.Scanned + "'" : "") +
                             ": " + reason;
    LOG_ERROR("{}", line);
    MessageLog->AddLog("**WARNING**:" + line, "");
    state = ScanBackState{};
    return true;
}

std::string ScanBackBlockReason(const ScanBackState& state) {
    if (!state.Waiting) return {};
    if (state.Mismatch) return "LABEL MISMATCH: scan the label with serial " + state.Serial + ", or override";
    return "Scan the new label (serial " + state.Serial + ") before the next unit";
}

}  // namespace Label
