#pragma once

// Model and serial number of the connected loudspeaker, coloured by the last programming.
void ConnectedDevicePane();
