#include "platform/Adapters.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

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
            adapters.push_back({adapter->IpAddressList.IpAddress.String, adapter->GatewayList.IpAddress.String,
                                static_cast<unsigned>(adapter->Index)});
    } else if (result != ERROR_NO_DATA) {
        // ERROR_NO_DATA only means there is no adapter besides loopback: an empty list.
        std::printf("GetAdaptersInfo failed with error: %lu\n", static_cast<unsigned long>(result));
    }
    std::free(list);
    return result == NO_ERROR || result == ERROR_NO_DATA;
}

namespace {

// The IP Helper calls these on a thread of its own for every address and interface change.
struct AdapterWatchRecord {
    HANDLE Addresses = nullptr;
    HANDLE Interfaces = nullptr;
    void (*OnChange)() = nullptr;
};
AdapterWatchRecord AdapterWatch;

VOID WINAPI AddressChanged(PVOID, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) { AdapterWatch.OnChange(); }
VOID WINAPI InterfaceChanged(PVOID, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) { AdapterWatch.OnChange(); }

}  // namespace

bool WatchAdapters(void (*onChange)()) {
    AdapterWatch.OnChange = onChange;
    if (NotifyUnicastIpAddressChange(AF_INET, AddressChanged, nullptr, FALSE, &AdapterWatch.Addresses) != NO_ERROR)
        AdapterWatch.Addresses = nullptr;
    if (NotifyIpInterfaceChange(AF_INET, InterfaceChanged, nullptr, FALSE, &AdapterWatch.Interfaces) != NO_ERROR)
        AdapterWatch.Interfaces = nullptr;
    return AdapterWatch.Addresses || AdapterWatch.Interfaces;
}

void StopWatchingAdapters() {
    // Cancelling waits for a callback under way to return.
    if (AdapterWatch.Addresses) CancelMibChangeNotify2(AdapterWatch.Addresses);
    if (AdapterWatch.Interfaces) CancelMibChangeNotify2(AdapterWatch.Interfaces);
    AdapterWatch = AdapterWatchRecord{};
}

}  // namespace Platform
