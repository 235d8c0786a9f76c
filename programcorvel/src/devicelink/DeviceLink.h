#pragma once
#include "devicelink/Session.h"
#include "shared/LinkState.h"

#include <string>

// What is known of the window's connected loudspeaker: its session's. GUI thread only.
extern DeviceIdentityRecord& DeviceIdentity;

// The same for the window's session.
bool ModelStillOpen();
bool SerialStillOpen();
