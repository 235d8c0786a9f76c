#pragma once

// The discovered loudspeakers, one checkbox each, and the Refresh button.
void DiscoveredDevicesPane();

// Refresh: closes any link, empties the message log, the list and the entered values, and
// lets discovery cycle again.
void RefreshDiscovery();
