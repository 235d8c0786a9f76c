#pragma once
#include "shared/LinkState.h"

#include <string>

// What is known of the connected loudspeaker. GUI thread only.
struct DeviceIdentityRecord {
    std::string Model;   // "None": no model number yet
    std::string Serial;  // empty: no serial number yet
    std::string ModelStatus = "None";
    std::string SerialStatus = "None";
    // Set while the loudspeaker's own value is not known: it could not be read, or a write of it
    // went out and was not yet read back. Such a value may already be programmed, so it never
    // counts as open to writing.
    bool ModelUnknown = false;
    bool SerialUnknown = false;
};
extern DeviceIdentityRecord DeviceIdentity;

// Whether a value may still be written: the model while the loudspeaker reports "None", the
// serial number while it reports none, and neither while it could not be read.
bool ModelStillOpen();
bool SerialStillOpen();
