// The list and read jobs: what discovery finds, and one loudspeaker's identity.
#include "cli/JobParts.h"
#include "cli/Locate.h"

#include "devicelink/DeviceLink.h"
#include "discovery/Adapters.h"
#include "discovery/Discovery.h"
#include "messagelog/DiagnosticLog.h"

void RunList(const CommandLineRequest& request, JobReport& report) {
    // Set before anything can fail, so a listing that fails early still has an array, an empty
    // one.
    report.Document["loudspeakers"] = Json::Value(Json::arrayValue);
    if (!OpenDiscoverySockets()) {
        Fail(report, ExitCode::SetupFailed, "the discovery sockets could not be opened");
        return;
    }
    // No adapter is only logged; the job goes on and tells of 0 loudspeakers on 0 adapters.
    if (DiscoveryNetwork.AdapterSocketTable.empty())
        LOG_INFO("No adapter with an IPv4 address: nothing to discover on");
    // Without a test for enough, the listing uses its whole time, as it can't know how many
    // loudspeakers are still to answer.
    Discover(request.DiscoveryMs, nullptr);
    auto speakers = ListedSpeakers();
    for (const auto& speaker : speakers) {
        report.Document["loudspeakers"].append(SpeakerJson(speaker));
        report.Text += LineField(speaker.Guid) + "\t" + LineField(speaker.Name) + "\t" + LineField(speaker.Ip) + "\n";
    }
    report.Message = std::to_string(speakers.size()) + (speakers.size() == 1 ? " loudspeaker" : " loudspeakers") +
                     " found on " + std::to_string(DiscoveryNetwork.AdapterSocketTable.size()) +
                     (DiscoveryNetwork.AdapterSocketTable.size() == 1 ? " adapter" : " adapters");
}

void RunRead(const CommandLineRequest& request, JobReport& report) {
    Speaker speaker;
    if (!Locate(request, speaker, report)) return;
    report.Document["loudspeaker"] = SpeakerJson(speaker);
    bool connected = Connect(speaker, report);
    // Connect also fails when the link opened but the model or serial stayed unread. The session
    // then has a guid, and what was read goes into the document though the job fails.
    if (!WindowSession.Guid.empty()) ReportIdentity(report.Document);
    if (!connected) return;
    report.Text = "model\t" + LineField(DeviceIdentity.Model) + "\nserial\t" + LineField(DeviceIdentity.Serial) + "\n";
    report.Message = speaker.Name + " (" + speaker.Guid + ") at " + speaker.Ip + " read";
}
