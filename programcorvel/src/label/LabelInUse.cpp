/*
 * Keeps the settings and the bench name in one record that is replaced whole, so both change
 * together; the getters return references into it.
 */
#include "label/LabelInUse.h"

namespace Label {
namespace {

struct InUseRecord {
    LabelSettings Settings;
    std::string Bench = "bench";
};
InUseRecord InUse;

}  // namespace

const LabelSettings& LabelSettingsInUse() { return InUse.Settings; }

const std::string& LabelBenchInUse() { return InUse.Bench; }

void SetLabelSettingsInUse(const LabelSettings& settings, const std::string& bench) {
    InUse = InUseRecord{settings, bench};
}

void ResetLabelSettingsInUse() { InUse = InUseRecord{}; }

}  // namespace Label
