#pragma once
// A list file of serial numbers for a rack: one serial a line, or "guid,serial" pinning a
// serial to one loudspeaker. Blank lines and lines starting with '#' are skipped; spaces
// around a cell are not part of it.
#include <string>
#include <vector>

struct SerialListEntry {
    std::string Guid;  // empty: any unit may take it
    std::string Serial;
};

struct SerialListResult {
    std::vector<SerialListEntry> Entries;  // in the file's order
    std::string Error;                     // "line N: ..."; empty when the list is good
};

// The window's serial field takes at most this many bytes, so a list does too.
constexpr std::size_t MaxListedSerialBytes = 63;

SerialListResult ParseSerialList(const std::string& text);

// The file at path; an unreadable file is an Error naming it.
SerialListResult ReadSerialList(const std::string& path);
