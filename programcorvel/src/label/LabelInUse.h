#pragma once
// The [label] section the window's labels use, and the bench's name for their {bench}: set at
// start from the settings read once (StartLabels), so a frame never reads the file. Off until
// then.
#include "settings/LabelSection.h"

#include <string>

namespace Label {

const LabelSettings& LabelSettingsInUse();
const std::string& LabelBenchInUse();

void SetLabelSettingsInUse(const LabelSettings& settings, const std::string& bench = "bench");
// Off again, as before any start (tests).
void ResetLabelSettingsInUse();

}  // namespace Label
