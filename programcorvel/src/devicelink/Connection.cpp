/*
 * Runs the window's link to a loudspeaker and opens links for other sessions too. A tick goes
 * through FollowTick to ConnectSelectedDevice, which finds the ticked entry and hands it to
 * OpenSession for the connect and the two identity reads. The window's functions share
 * WindowSession, DeviceLink, NewValues and the device table. FollowTick has to store SelectedGuid
 * before it connects, because an unanswered read calls ClearSelection, which finds the entry to
 * untick through it.
 */
#include "devicelink/Connection.h"

#include "devicelink/CommandChannel.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "messagelog/LogWindow.h"
#include "platform/SlicedWait.h"

DeviceLinkRecord DeviceLink;
// Refers into WindowSession, so assigning a new record or a whole new session changes the values
// in place and the reference stays good.
DeviceIdentityRecord& DeviceIdentity = WindowSession.Identity;

bool ModelStillOpen() { return ModelStillOpen(DeviceIdentity); }
bool SerialStillOpen() { return SerialStillOpen(DeviceIdentity); }

namespace {

// Reads one identity value; false only when the command could not be sent.
bool ReadIdentityValue(LinkSession& session, const std::string& command, ResponseBuffer& buffer, std::string& value,
                       bool& unread) {
    if (SendCommand(session, command) < 0) return false;
    // An unanswered read does not end the opening: the value is marked unknown, Dropped is called
    // if set, and the true returned below lets the next value still be asked for.
    if (ReceiveResponse(session, buffer, 50) < 0) {
        unread = true;
        if (session.Dropped) session.Dropped();
    } else {
        // An object without "value" empties value and still counts as unread, so a serial number
        // emptied this way is not taken for one open to writing.
        unread = !ExtractValue(buffer, value);
    }
    return true;
}

void ForgetLinkedDevice() {
    WindowSession.Guid.clear();
    WindowSession.Name.clear();
    WindowSession.Ip.clear();
}

// The window's session with nothing of a loudspeaker in it, its socket left as it is.
void ClearWindowSession() {
    // The fresh session holds NoSocket, which would lose the handle of a socket still open.
    Net::Handle socket = WindowSession.Socket;
    WindowSession = WindowSessionAtStart();
    WindowSession.Socket = socket;
}

// Values the loudspeaker did not give are never written; say how to read them again.
void ReportUnreadIdentity() {
    const char* again = " could not be read. Untick and tick the loudspeaker to read it again.";
    if (DeviceIdentity.ModelUnknown) MessageLog->AddLog(std::string("**INFO**:Model number") + again, "");
    if (DeviceIdentity.SerialUnknown) MessageLog->AddLog(std::string("**INFO**:Serial number") + again, "");
}

}  // namespace

bool OpenSession(LinkSession& session, const std::string& guid, const std::string& name, const std::string& ip) {
    Net::Startup();
    // A socket left behind by a failed attempt is replaced here, so close it.
    CloseSession(session);
    session.Socket = Net::OpenTcp();
    if (session.Socket == Net::NoSocket) {
        SessionLine(session, "**FAILURE**:Socket creation error");
        return false;
    }
    Net::Endpoint remote{0, Net::PortToNet(DevicePort)};
    // The events hook goes along for the window's session alone, as it may run only on the GUI
    // thread. After a failure the socket stays in the session until the next opening or
    // CloseSession.
    if (!Net::ParseAddress(ip, remote.Address) ||
        !Net::Connect(session.Socket, remote, ConnectTimeoutMs, session.Window ? WaitHook.LookAtEvents : nullptr,
                      WaitSliceMs)) {
        SessionLine(session, "**FAILURE**:Connection to device " + name + " failed");
        return false;
    }
    SessionLine(session, "Device: " + name);
    SessionLine(session, "GUID: " + guid);
    // Stored once the connect has succeeded; a failed one leaves all three as they were.
    session.Guid = guid;
    session.Name = name;
    session.Ip = ip;

    DeviceIdentityRecord& identity = session.Identity;
    if (!ReadIdentityValue(session, ReadModelCommand(), session.Buffers.ModelRead, identity.Model,
                           identity.ModelUnknown)) {
        SessionLine(session, "**FAILURE**:Could not get the Model number of the device");
        return false;
    }
    if (!ReadIdentityValue(session, ReadSerialCommand(), session.Buffers.SerialRead, identity.Serial,
                           identity.SerialUnknown)) {
        SessionLine(session, "**FAILURE**:Could not get the Serial number of the device");
        return false;
    }
    // A model of "None" or an empty serial number means there is something left to program. With
    // both present the technician is warned, but the session still opens.
    if (!identity.Model.empty() && identity.Model != "None" && !identity.Serial.empty())
        SessionLine(session,
                    "**INFO**:Device is already programmed, Do not attempt changes. Select different device. Click "
                    "Refresh if required");
    return true;
}

bool ConnectSelectedDevice() {
    if (DeviceLink.IsOpen) DisconnectDevice();

    // Held during the connection as well. The mutex has to be recursive, because ClearSelection
    // locks it again on this thread when a read goes unanswered.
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

    // Set before the opening, since the identity reads can already call it.
    WindowSession.Dropped = ClearSelection;
    if (!OpenSession(WindowSession, guid, name, ip)) {
        DeviceLink.IsOpen = false;
        return false;
    }
    DeviceLink.IsOpen = true;
    // Reached only with the link open; a failed attempt leaves discovery as it was.
    DiscoveryEnabled = false;
    return true;
}

// Leaves HasSelection alone: FollowTick relies on that when it moves from one loudspeaker to
// another.
void DisconnectDevice() {
    CloseSession(WindowSession);
    DeviceLink.IsOpen = false;
    MessageLog->Clear();
    WindowSession.Lines.clear();
    DeviceIdentity = DeviceIdentityRecord{};
    ClearNewValues();
    DeviceLink.SelectedGuid.clear();
    ForgetLinkedDevice();
}

void CloseDeviceLink() {
    DeviceLink.IsOpen = false;
    CloseSession(WindowSession);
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
        // Unticked before connecting, because ConnectSelectedDevice takes the first ticked entry
        // it meets, which could otherwise be the old one. The lookup precedes DisconnectDevice,
        // which clears SelectedGuid.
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
    // Runs only for an open link, so the lines below also clear what a failed attempt left behind.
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
        // An entry that is no longer in the table is passed over; the rest is cleared all the
        // same.
        if (DeviceEntry* entry = FindDevice(DeviceLink.SelectedGuid)) entry->selected = false;
    }
    DeviceLink.HasSelection = false;
    ClearNewValues();
    DeviceLink.SelectedGuid.clear();
}

void ResetDeviceLink() {
    CloseSession(WindowSession);
    DeviceLink.IsOpen = false;
    DeviceLink.SelectedGuid.clear();
    DeviceLink.HasSelection = false;
    ClearWindowSession();
    ClearNewValues();
}
