#pragma once
// The MES spool beside the production record: every message a run makes, one line each, appended
// and synced in one step, and how far the broker has accepted them. Delivery is in order, so
// what is dealt with (accepted, or set aside) is always the spool's beginning: one offset, kept
// synced in a file of its own with the first message's UniqueID (so an offset is never read
// against another spool). When everything is dealt with the spool goes, then its offset.
//
//   KMZ700PRG-mes.spool      "cfx", TAB, UniqueID, TAB, MessageName, TAB, the JSON, LF
//   KMZ700PRG-mes.sent       the offset, a blank, the first line's UniqueID
//   KMZ700PRG-mes.rejected   time, TAB, the broker's reason, TAB, the spool's line
//
// A last line cut by a crash is never read, and is taken off before the next append.
#include "mes/CfxMessages.h"

#include <cstdint>
#include <string>
#include <vector>

extern const char* const MesSpoolName;
extern const char* const MesSentName;
extern const char* const MesSetAsideName;

struct SpooledMessage {
    CfxMessage Message;
    std::uint64_t End = 0;  // the offset just after its line
};

// Appends the messages (one synced write); false with the system's error when it failed, and
// the spool is then as it was.
bool AppendSpool(const std::string& path, const std::vector<CfxMessage>& messages, int& error);

// The whole lines from `offset` on, at most `most` of them; lines that are not messages are
// passed over (their End still counts).
std::vector<SpooledMessage> ReadSpool(const std::string& path, std::uint64_t offset, std::size_t most);

// The messages from `offset` to the spool's end, counted.
std::size_t CountSpooled(const std::string& path, std::uint64_t offset);

// The spool's first message's UniqueID; empty when it has none.
std::string FirstSpooledId(const std::string& path);

// The offset dealt with, as the sent file says it for this spool; 0 when it has none or it is
// another spool's (its first UniqueID differs).
std::uint64_t ReadSentOffset(const std::string& sentPath, const std::string& spoolPath);
// Keeps the offset, synced, in place of the one before (written beside it, then renamed).
bool WriteSentOffset(const std::string& sentPath, std::uint64_t offset, const std::string& firstId);

// Keeps a message the broker refused for good, with its reason.
bool SetAsideMessage(const std::string& path, const CfxMessage& message, const std::string& reason);

struct SetAsideMessages {
    int Count = 0;
    std::string Reason;  // the last one's
};
SetAsideMessages LoadSetAsideMessages(const std::string& path);

// The spool's size in bytes; 0 when it is not there.
std::uint64_t SpoolSize(const std::string& path);
