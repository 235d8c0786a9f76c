#pragma once
// What discovery and the command link share: the port the loudspeakers serve on, and the one
// link's state, which discovery reads to stay quiet while a loudspeaker is connected. Written
// by the link (devicelink) alone.
#include "platform/Net.h"

#include <atomic>
#include <cstdint>
#include <string>

// Where loudspeakers take discovery requests and command connections.
constexpr std::uint16_t DevicePort = 4197;

// The window's one TCP command connection and its selection; its socket and what it reads are
// the window's session (devicelink/Session.h).
struct DeviceLinkRecord {
    std::atomic<bool> IsOpen{false};  // read by the discovery thread
    std::string SelectedGuid;         // guid of the entry ticked last
    bool HasSelection = false;
};
extern DeviceLinkRecord DeviceLink;
