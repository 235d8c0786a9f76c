#include "label/LabelInUse.h"

#include "platform/Process.h"
#include "register/Register.h"
#include "register/RegisterSettings.h"

#include <optional>

namespace Label {
namespace {

struct InUseRecord {
    LabelSettings Settings;
    std::string Bench;
};
std::optional<InUseRecord> InUse;

const InUseRecord& Read() {
    if (!InUse) {
        RegisterSettings settings;
        std::string problem;
        const std::string path = SettingsFileInUse();
        if (path.empty() || ReadRegisterSettings(path, settings, problem) == SettingsResult::Bad)
            settings = RegisterSettings{};
        if (settings.Bench.empty()) settings.Bench = Platform::HostName();
        InUse = InUseRecord{settings.Label, settings.Bench};
    }
    return *InUse;
}

}  // namespace

const LabelSettings& LabelSettingsInUse() { return Read().Settings; }

const std::string& LabelBenchInUse() { return Read().Bench; }

void SetLabelSettingsInUse(const LabelSettings& settings, const std::string& bench) {
    InUse = InUseRecord{settings, bench};
}

void ResetLabelSettingsInUse() { InUse.reset(); }

}  // namespace Label
