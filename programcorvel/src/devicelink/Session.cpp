/*
 * Gives a session its message lines, waits and closing, with the Window flag deciding whether the
 * message log and the event hook take part.
 */
#include "devicelink/Session.h"

#include "messagelog/LogWindow.h"
#include "platform/SlicedWait.h"

#include <chrono>
#include <thread>

LinkSession WindowSession = WindowSessionAtStart();

LinkSession WindowSessionAtStart() {
    LinkSession session;
    session.Window = true;
    return session;
}

void SessionLine(LinkSession& session, const std::string& line) {
    session.Lines.push_back(line);
    if (session.Window) MessageLog->AddLog(line, "");
}

void SessionWait(const LinkSession& session, int milliseconds) {
    if (session.Window)
        WaitMilliseconds(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// An empty model is not open, only the text "None" is; for the serial number, empty is the open
// state.
bool ModelStillOpen(const DeviceIdentityRecord& identity) { return identity.Model == "None" && !identity.ModelUnknown; }
bool SerialStillOpen(const DeviceIdentityRecord& identity) { return identity.Serial.empty() && !identity.SerialUnknown; }

void CloseSession(LinkSession& session) {
    // Lets a session be closed twice, or before it was ever opened.
    if (session.Socket == Net::NoSocket) return;
    Net::Close(session.Socket);
    session.Socket = Net::NoSocket;
}
