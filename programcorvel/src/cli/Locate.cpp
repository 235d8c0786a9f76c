/*
 * Finds the loudspeaker a job names and opens the link to it. With an address, the discovery
 * request goes to that address alone; with only a guid, broadcast cycles run until it is listed or
 * time is up. Both ways put the replies into the shared DeviceTable and look there for the result,
 * through copies made by ListedSpeakers. Connect comes after a successful Locate, because it
 * selects the guid that was found.
 */
#include "cli/Locate.h"

#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "discovery/Adapters.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Between the command line's discovery cycles: a loudspeaker that answered late is read at
// the next one, and a listing of a few seconds still sees several cycles.
constexpr auto CyclePause = std::chrono::milliseconds(500);
// A loudspeaker asked directly at its address is asked again this often while it is silent.
constexpr auto AskAgainAfter = std::chrono::milliseconds(500);

bool ListedAt(const std::string& ip, Speaker& found) {
    for (const auto& speaker : ListedSpeakers())
        if (speaker.Ip == ip) {
            found = speaker;
            return true;
        }
    return false;
}

// The discovery request sent to one address only, so its answer names the loudspeaker's guid
// without a broadcast. False when the socket could not be made.
bool AskAddress(const std::string& ip, int milliseconds, Speaker& found, bool& answered) {
    answered = false;
    Net::Startup();
    Net::Handle socket = Net::OpenUdp();
    if (socket == Net::NoSocket) {
        LOG_ERROR("UDP socket creation error :: {}", Net::LastError());
        return false;
    }
    // Replies come to port 4197, the request's "replyport".
    Net::EnableAddressReuse(socket);
    // Address reuse has to be set before the bind to have an effect on it.
    if (!Net::Bind(socket, Net::Endpoint{0, Net::PortToNet(ListenPort)}))
        LOG_INFO("bind socket Failed ::  {}", Net::LastError());
    Net::Endpoint target = Net::MakeEndpoint(ip, DevicePort);
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    // The first request is due at once. With 2000 ms and a silent loudspeaker, requests go out at
    // about 0, 500, 1000 and 1500 ms, and the loop ends at 2000.
    auto nextSend = Clock::now();
    while (!answered) {
        auto now = Clock::now();
        if (now >= end) break;
        if (now >= nextSend) {
            LOG_INFO_TEXT(DiscoveryRequest + " to IP : " + ip);
            if (Net::SendTo(socket, DiscoveryRequest.data(), static_cast<int>(DiscoveryRequest.size()), target) < 0)
                LOG_ERROR("SENDTO Failed with error : {}", Net::LastError());
            nextSend = now + AskAgainAfter;
        }
        // Waits until the next request or the end, whichever is sooner. Rounding up turns 0.4 ms
        // into 1; cut down to 0, the loop would spin through its last fraction of a millisecond. A
        // moment already past gives 0, not a negative wait.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(nextSend, end) - Clock::now()).count();
        // A wait that ran out goes back to the top, where the clock decides between asking again
        // and giving up.
        if (!Net::WaitReadable(socket, static_cast<int>(std::max<long long>(wait, 0)))) continue;
        char buffer[1024] = {};
        if (Net::ReceiveFrom(socket, buffer, sizeof buffer, nullptr) < 0)
            LOG_ERROR("recvfrom on socket failed with error {}", Net::LastError());
        // The text ends at the first zero byte, and strnlen keeps the length within the buffer
        // when a datagram fills all 1024 bytes. A failed receive leaves an empty reply.
        std::string reply(buffer, strnlen(buffer, sizeof buffer));
        LOG_INFO_TEXT("Received response :: " + reply);
        HandleDiscoveryReply(reply);
        // The table is searched by address, not the reply trusted to be the right one: another
        // loudspeaker's reply is listed too, but doesn't end the wait.
        answered = ListedAt(ip, found);
    }
    Net::Close(socket);
    return true;
}

}  // namespace

std::vector<Speaker> ListedSpeakers() {
    // Held while the table is copied, so callers can go through the result without the lock.
    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    std::vector<Speaker> speakers;
    for (const auto& [guid, entry] : DeviceTable) speakers.push_back({guid, entry.name, entry.ip});
    return speakers;
}

// Discovery cycles on every adapter for about `milliseconds`, or until `enough` says so.
void Discover(int milliseconds, const std::function<bool()>& enough) {
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    // The time is checked after a cycle, so at least one cycle runs even for 0 ms, and a cycle
    // once begun is finished past the end.
    for (;;) {
        RunDiscoveryCycle(DiscoveryNetwork.AdapterSocketTable, DiscoveryNetwork.BroadcastTargets,
                          DiscoveryNetwork.ListenSocket);
        if (enough && enough()) return;
        auto now = Clock::now();
        if (now >= end) return;
        // The pause is cut to the time left: with 200 ms to go it sleeps 200 ms, then one last
        // cycle picks up late answers.
        std::this_thread::sleep_for(std::min<Clock::duration>(CyclePause, end - now));
    }
}

bool Locate(const CommandLineRequest& request, Speaker& speaker, JobReport& report) {
    double seconds = request.DiscoveryMs / 1000.0;
    char waited[32];
    std::snprintf(waited, sizeof waited, "%.1f s", seconds);
    // An address decides the way of searching even when a guid is given too; the guid is then only
    // compared with the one that answered.
    if (!request.Ip.empty()) {
        bool answered = false;
        if (!AskAddress(request.Ip, request.DiscoveryMs, speaker, answered)) {
            Fail(report, ExitCode::SetupFailed, "no UDP socket could be made");
            return false;
        }
        if (!answered) {
            Fail(report, ExitCode::NotFound, "no loudspeaker answered at " + request.Ip + " within " + waited);
            return false;
        }
        if (!request.Guid.empty() && speaker.Guid != request.Guid) {
            Fail(report, ExitCode::NotFound,
                 "the loudspeaker at " + request.Ip + " is " + speaker.Guid + ", not " + request.Guid);
            return false;
        }
        return true;
    }
    if (!OpenDiscoverySockets()) {
        Fail(report, ExitCode::SetupFailed, "the discovery sockets could not be opened");
        return false;
    }
    // Serves as Discover's test for enough and also fills `speaker` when it succeeds.
    auto listed = [&] {
        for (const auto& candidate : ListedSpeakers())
            if (candidate.Guid == request.Guid) {
                speaker = candidate;
                return true;
            }
        return false;
    };
    Discover(request.DiscoveryMs, listed);
    // Discover doesn't say why it returned, so the table is asked once more.
    if (listed()) return true;
    Fail(report, ExitCode::NotFound, "no loudspeaker " + request.Guid + " answered discovery within " + waited);
    return false;
}

std::string LastMessageLogLine() {
    return MessageLog && !MessageLog->Entries.empty() ? MessageLog->Entries.back().Message : std::string();
}

bool Connect(const Speaker& speaker, JobReport& report) {
    {
        // The lock covers only the tick and is released before the connection is made.
        std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
        if (DeviceEntry* entry = FindDevice(speaker.Guid)) entry->selected = true;
    }
    DeviceLink.SelectedGuid = speaker.Guid;
    DeviceLink.HasSelection = true;
    // Counted beforehand so that the failure quotes a line this attempt wrote; if it added none,
    // the message ends at the address instead of showing an unrelated older line.
    std::size_t linesBefore = MessageLog->Entries.size();
    if (!ConnectSelectedDevice()) {
        std::string line = MessageLog->Entries.size() > linesBefore ? LastMessageLogLine() : std::string();
        Fail(report, ExitCode::ConnectionFailed,
             "could not connect to " + speaker.Name + " at " + speaker.Ip + (line.empty() ? "" : ": " + line));
        return false;
    }
    // An open link is not enough, since jobs rely on both identity values. With both unread, the
    // model number is the one named. The link is left open here; RunJob's network shutdown closes
    // it.
    if (DeviceIdentity.ModelUnknown || DeviceIdentity.SerialUnknown) {
        Fail(report, ExitCode::ConnectionFailed,
             speaker.Name + " did not answer the read of its " +
                 (DeviceIdentity.ModelUnknown ? "model number" : "serial number"));
        return false;
    }
    return true;
}
