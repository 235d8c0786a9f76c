// Any datagram as the discovery thread hands it over (up to its first NUL, at most 1024
// bytes): nothing crashes or throws, and at most one loudspeaker is recorded, unticked, under
// a non-empty guid.
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    std::string text(bytes, strnlen(bytes, size < 1024 ? size : 1024));
    ClearDevices();
    HandleDiscoveryReply(text);
    std::size_t recorded = 0;
    for (const auto& [guid, entry] : DeviceTable) {
        ++recorded;
        if (guid.empty() || entry.selected) std::abort();
    }
    if (recorded > 1) std::abort();
    return 0;
}
