#include "platform/Adapters.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cstdlib>

namespace Platform {

bool ListAdapters(std::vector<AdapterInfo>& adapters) {
    static const char allocationFailed[] = "Error allocating memory needed to call GetAdaptersinfo\n";

    // Start with room for one adapter; the first call says how much the list really needs.
    ULONG size = sizeof(IP_ADAPTER_INFO);
    auto* list = static_cast<IP_ADAPTER_INFO*>(std::malloc(size));
    if (!list) {
        std::fputs(allocationFailed, stdout);
        return false;
    }
    if (GetAdaptersInfo(list, &size) == ERROR_BUFFER_OVERFLOW) {
        std::free(list);
        list = static_cast<IP_ADAPTER_INFO*>(std::malloc(size));
        if (!list) {
            std::fputs(allocationFailed, stdout);
            return false;
        }
    }

    DWORD result = GetAdaptersInfo(list, &size);
    if (result == NO_ERROR) {
        for (const IP_ADAPTER_INFO* adapter = list; adapter; adapter = adapter->Next)
            adapters.push_back({adapter->IpAddressList.IpAddress.String, adapter->GatewayList.IpAddress.String});
    } else if (result != ERROR_NO_DATA) {
        // ERROR_NO_DATA only means there is no adapter besides loopback: an empty list.
        std::printf("GetAdaptersInfo failed with error: %lu\n", static_cast<unsigned long>(result));
    }
    std::free(list);
    return result == NO_ERROR || result == ERROR_NO_DATA;
}

}  // namespace Platform
