#pragma once
// Times as the tool shows and writes them: local, ISO 8601 with the zone offset
// ("2026-12-17T01:02:03+01:00"), and read back from any ISO 8601 or SQL timestamp text.
#include <string>

// The local time at `utcSeconds` (since 1970) in the tool's form; empty when it can't be had.
std::string LocalTimestampAt(long long utcSeconds);

// "2026-12-17T01:02:03+01:00", "2026-12-17 00:02:03.25+00", "2026-12-17 06:00" (local),
// "2026-12-17" (local midnight): the UTC seconds. False for any other text.
bool ParseTimestamp(const std::string& text, long long& utcSeconds);

// A time the register gave back (in its server's zone and form) in the tool's form; a text
// that is no time stays as it is.
std::string ShownTimestamp(const std::string& text);
