#pragma once
// The scan-back check ([label] verify-scan = yes): after a verified run the new label is
// scanned, and the next unit waits until the scan equals the serial written, or the technician
// overrides the check with a reason. A mismatch and an override go to the message log and the
// diagnostic log (the production record has one row per run, and these are no runs).
#include <array>
#include <string>

namespace Label {

struct ScanBackState {
    bool Waiting = false;  // a label is to be scanned; the next unit may not be programmed
    std::string Serial;    // the serial written, which the label must carry
    std::string Guid;      // the loudspeaker it went into
    bool Mismatch = false;  // the last scan differed
    std::string Scanned;    // that scan
    bool FocusInput = false;  // one-shot: the scanner field takes the keyboard next frame
    std::array<char, 64> Input{};        // the scanner field's text; always NUL-terminated
    std::array<char, 128> ReasonInput{};  // the override's reason while it is typed
};

// The window's check.
extern ScanBackState WindowScanBack;

// Whether the settings ask for the check after a run.
bool ScanBackWanted();

// A verified run wrote `serial` into the loudspeaker `guid`: its label is to be scanned.
void AwaitLabelScan(ScanBackState& state, const std::string& serial, const std::string& guid);

// A scan came in (the scanner's text up to its Enter). True when it matches the serial: the
// check is over. A mismatch is logged and keeps the next unit waiting.
bool OfferLabelScan(ScanBackState& state, const std::string& scanned);

// The technician lets the next unit go without a matching scan. False (nothing changes) for a
// reason that is empty or blank.
bool OverrideLabelScan(ScanBackState& state, const std::string& reason);

// Why Program waits, for the pane; empty when it doesn't.
std::string ScanBackBlockReason(const ScanBackState& state);

}  // namespace Label
