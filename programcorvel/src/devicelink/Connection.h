#pragma once
#include "discovery/DeviceTable.h"

#include <string>

// Maximum wait for the loudspeaker to accept the TCP connection; the platform's own can
// be minutes, all of it with the window frozen.
constexpr int ConnectTimeoutMs = 3000;

// Connects to the first ticked entry of the device table and reads its identity.
bool ConnectSelectedDevice();

// Closes the link and clears everything that belonged to it, the message log included.
void DisconnectDevice();

// The technician ticked or unticked an entry of the list (entry.selected is its new state):
// unticking closes the link; ticking unticks the entry ticked before and connects to this one.
void FollowTick(const std::string& guid, DeviceEntry& entry);

// Refresh's part for the link: closes it and forgets the selection, the loudspeaker's values
// and the entered ones.
void ForgetDevice();

// Drops the selection and the entered values after a failed exchange; the link stays.
void ClearSelection();

// Marks the link closed and closes its socket, clearing nothing else: for the program's end.
void CloseDeviceLink();

// Test support: link, identity and response buffers back to their state at start.
void ResetDeviceLink();
