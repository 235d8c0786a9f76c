#pragma once
// One link to one loudspeaker as a value: its socket, its answers' buffers, what it reported,
// the values entered for it and its own message lines. The window's link is one session
// (WindowSession); a rack runs one per unit, each on a thread of its own.
#include "devicelink/CommandChannel.h"
#include "platform/Net.h"

#include <functional>
#include <string>
#include <vector>

// Where a session's run stands, for a progress bar.
enum class RunStep { Connect, Write, ResetWait, ReadBack, Done };

// What is known of the connected loudspeaker.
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

struct LinkSession {
    Net::Handle Socket = Net::NoSocket;
    ResponseBuffersRecord Buffers;
    DeviceIdentityRecord Identity;
    // The loudspeaker the link was opened to, kept whatever later happens to the selection.
    std::string Guid, Name, Ip;
    // The values entered for it: empty, or what a run writes.
    std::string Model, Serial;
    // The unit's slot in a rack (the record's "slot" column); empty for the window's.
    std::string Slot;
    // Its message lines, oldest first.
    std::vector<std::string> Lines;
    // The window's session: its lines go into the message log too, its waits look at the
    // window's events, and a failed exchange drops the window's selection (Dropped).
    bool Window = false;
    void (*Dropped)() = nullptr;
    // Told as the run reaches each step (on the run's thread); may be empty.
    std::function<void(RunStep)> Stepped;
};

// The window's one link. GUI thread only.
extern LinkSession WindowSession;
// The window's session as it is before any link: no socket, nothing read, no lines.
LinkSession WindowSessionAtStart();

// Connects the session to the loudspeaker at ip and reads its model and serial number, as a
// tick in the Discovered Devices pane does: the same lines out, the same waits and the same
// message lines. False when there is no link or a read could not be sent; a read not
// answered leaves its value unknown and calls the session's Dropped.
bool OpenSession(LinkSession& session, const std::string& guid, const std::string& name, const std::string& ip);

// Adds a line to the session's messages (and the message log for the window's).
void SessionLine(LinkSession& session, const std::string& line);

// A wait of the session's run: sliced for the window's events only on the window's session.
void SessionWait(const LinkSession& session, int milliseconds);

// Whether a value may still be written: the model while the loudspeaker reports "None", the
// serial number while it reports none, and neither while it could not be read.
bool ModelStillOpen(const DeviceIdentityRecord& identity);
bool SerialStillOpen(const DeviceIdentityRecord& identity);

// Closes the session's socket; everything else stays.
void CloseSession(LinkSession& session);
