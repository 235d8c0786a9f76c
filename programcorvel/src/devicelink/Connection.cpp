#include "devicelink/Connection.h"

#include "devicelink/CommandChannel.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/LogWindow.h"
#include "platform/SlicedWait.h"

DeviceLinkRecord DeviceLink;
DeviceIdentityRecord DeviceIdentity;

bool ModelStillOpen() { return DeviceIdentity.Model == "None" && !DeviceIdentity.ModelUnknown; }
bool SerialStillOpen() { return DeviceIdentity.Serial.empty() && !DeviceIdentity.SerialUnknown; }

namespace {

// Reads one identity value; false only when the command could not be sent.
bool ReadIdentityValue(const std::string& command, ResponseBuffer& buffer, std::string& value, bool& unread) {
    if (SendCommand(command) < 0) return false;
    if (ReceiveResponse(buffer, 50) < 0) {
        unread = true;
        ClearSelection();
    } else {
        unread = !ExtractValue(buffer, value);
    }
    return true;
}

void ForgetLinkedDevice() {
    DeviceLink.LinkedGuid.clear();
    DeviceLink.LinkedName.clear();
    DeviceLink.LinkedIp.clear();
}

// Values the loudspeaker did not give are never written; say how to read them again.
void ReportUnreadIdentity() {
    const char* again = " could not be read. Untick and tick the loudspeaker to read it again.";
    if (DeviceIdentity.ModelUnknown) MessageLog->AddLog(std::string("**INFO**:Model number") + again, "");
    if (DeviceIdentity.SerialUnknown) MessageLog->AddLog(std::string("**INFO**:Serial number") + again, "");
}

}  // namespace

bool ConnectSelectedDevice() {
    if (DeviceLink.IsOpen) DisconnectDevice();

    std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
    std::string guid, name, ip;
    bool found = false;
    for (const auto& [entryGuid, entry] : DeviceTable) {
        if (!entry.selected) continue;
        guid = entryGuid;
        name = entry.name;
        ip = entry.ip;
        found = true;
        break;
    }
    if (!found) return false;

    Net::Startup();
    // A socket left behind by a failed attempt is replaced here, so close it.
    if (DeviceLink.Socket != Net::NoSocket) Net::Close(DeviceLink.Socket);
    DeviceLink.Socket = Net::OpenTcp();
    if (DeviceLink.Socket == Net::NoSocket) {
        MessageLog->AddLog("**FAILURE**:Socket creation error", "");
        return false;
    }
    Net::Endpoint remote{0, Net::PortToNet(DevicePort)};
    if (!Net::ParseAddress(ip, remote.Address) || !Net::Connect(DeviceLink.Socket, remote, ConnectTimeoutMs, WaitHook.LookAtEvents, WaitSliceMs)) {
        MessageLog->AddLog("**FAILURE**:Connection to device " + name + " failed", "");
        DeviceLink.IsOpen = false;
        return false;
    }
    MessageLog->AddLog("Device: " + name, "");
    MessageLog->AddLog("GUID: " + guid, "");
    DeviceLink.LinkedGuid = guid;
    DeviceLink.LinkedName = name;
    DeviceLink.LinkedIp = ip;

    if (!ReadIdentityValue(ReadModelCommand(), ResponseBuffers.ModelRead, DeviceIdentity.Model,
                           DeviceIdentity.ModelUnknown)) {
        MessageLog->AddLog("**FAILURE**:Could not get the Model number of the device", "");
        return false;
    }
    if (!ReadIdentityValue(ReadSerialCommand(), ResponseBuffers.SerialRead, DeviceIdentity.Serial,
                           DeviceIdentity.SerialUnknown)) {
        MessageLog->AddLog("**FAILURE**:Could not get the Serial number of the device", "");
        return false;
    }
    if (!DeviceIdentity.Model.empty() && DeviceIdentity.Model != "None" && !DeviceIdentity.Serial.empty())
        MessageLog->AddLog(
            "**INFO**:Device is already programmed, Do not attempt changes. Select different device. Click Refresh "
            "if required",
            "");

    DeviceLink.IsOpen = true;
    DiscoveryEnabled = false;
    return true;
}

void DisconnectDevice() {
    if (DeviceLink.Socket != Net::NoSocket) {
        Net::Close(DeviceLink.Socket);
        DeviceLink.Socket = Net::NoSocket;
    }
    DeviceLink.IsOpen = false;
    MessageLog->Clear();
    DeviceIdentity = DeviceIdentityRecord{};
    ClearNewValues();
    DeviceLink.SelectedGuid.clear();
    ForgetLinkedDevice();
}

void CloseDeviceLink() {
    DeviceLink.IsOpen = false;
    if (DeviceLink.Socket != Net::NoSocket) {
        Net::Close(DeviceLink.Socket);
        DeviceLink.Socket = Net::NoSocket;
    }
}

void FollowTick(const std::string& guid, DeviceEntry& entry) {
    if (!entry.selected) {
        DeviceLink.HasSelection = false;
        DisconnectDevice();
        return;
    }
    if (DeviceLink.HasSelection) {
        // After a failed attempt the selection still names this entry: it stays ticked, so
        // ticking it again retries the connection.
        DeviceEntry* previous = FindDevice(DeviceLink.SelectedGuid);
        if (previous && previous != &entry) previous->selected = false;
        DisconnectDevice();
    } else {
        entry.selected = true;
        DeviceLink.HasSelection = true;
    }
    DeviceLink.SelectedGuid = guid;
    if (!ConnectSelectedDevice()) {
        entry.selected = false;
        return;
    }
    ReportUnreadIdentity();
    NewValues.FocusSerial = true;
}

void ForgetDevice() {
    if (DeviceLink.IsOpen) DisconnectDevice();
    DeviceLink.HasSelection = false;
    DeviceIdentity = DeviceIdentityRecord{};
    DeviceLink.SelectedGuid.clear();
    NewValues.Model.clear();
    NewValues.SerialInput.fill(0);
    DeviceLink.IsOpen = false;
}

void ClearSelection() {
    {
        std::lock_guard<std::recursive_mutex> lock(DeviceTableLock);
        if (DeviceEntry* entry = FindDevice(DeviceLink.SelectedGuid)) entry->selected = false;
    }
    DeviceLink.HasSelection = false;
    ClearNewValues();
    DeviceLink.SelectedGuid.clear();
}

void ResetDeviceLink() {
    if (DeviceLink.Socket != Net::NoSocket) Net::Close(DeviceLink.Socket);
    DeviceLink.Socket = Net::NoSocket;
    DeviceLink.IsOpen = false;
    DeviceLink.SelectedGuid.clear();
    DeviceLink.HasSelection = false;
    ForgetLinkedDevice();
    DeviceIdentity = DeviceIdentityRecord{};
    ResponseBuffers = ResponseBuffersRecord{};
    ClearNewValues();
}
