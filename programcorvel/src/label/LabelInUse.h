#pragma once
// The [label] section of the settings file in use (SerialRegister.SettingsPath, else the first
// of SettingsCandidates that exists), for the window: read at first use and kept, so a frame
// never reads the file.
#include "label/LabelSettings.h"

#include <string>

namespace Label {

// Off when there is no file, or it holds no [label] section or can't be read (the register's
// start reports a bad file).
const LabelSettings& LabelSettingsInUse();
// The bench named in the same file (the label's {bench}); the computer's name without one.
const std::string& LabelBenchInUse();

// Test support: these settings in place of the file's, until ResetLabelSettingsInUse.
void SetLabelSettingsInUse(const LabelSettings& settings, const std::string& bench = "bench");
// Test support: forgotten; the next use reads the file again.
void ResetLabelSettingsInUse();

}  // namespace Label
