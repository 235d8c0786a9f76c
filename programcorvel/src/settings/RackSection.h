#pragma once
// The rack's sections of the settings file KMZ700PRG.ini (settings/Settings.h): serial pools
// and the slots of fixed addresses.
//
//   [pool line-a]                one pool; its name is what --pool and the Rack view choose
//   pattern = SN-{000000}        the serial's text; the braces' digit count is the number's width
//   first = 1                    the pool's first and last number (last fits the width)
//   last = 999999
//   lease = 20                   optional: numbers a bench leases from the register at once (1 to 100000)
//   low-water = 50               optional: warn when fewer are left (0: never)
//
//   [slots]                      optional: the slot of each fixed address of the rack
//   10.0.0.11 = 1
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct PoolSettings {            // one pool of the settings file
    std::string Name, Pattern;   // Pattern: e.g. "SN-{000000}": the braces' digit count is the width
    std::uint64_t First = 0, Last = 0;
    int LeaseSize = 20;          // numbers a bench leases from the register at once
    int LowWater = 0;            // warn when fewer than this are left (0: never)
};

using SlotMap = std::map<std::string, int>;  // address -> slot, from the [slots] section

struct RackSettings {
    std::vector<PoolSettings> Pools;
    SlotMap Slots;
};

// The pool of that name, or null.
const PoolSettings* FindPool(const RackSettings& rack, const std::string& name);

// Where the reader is while it reads the file: the rack section the key lines go to.
struct RackReading {
    enum class In { None, Pool, Slots } Section = In::None;
    std::set<std::string> Given;       // the current pool's keys read so far
    std::vector<int> PoolLines;        // each pool's header line
    std::vector<std::set<std::string>> PoolKeys;
    bool Any = false;                  // a rack section was read
};

// Whether `line` (trimmed) is the header of a rack section: "[pool NAME]" or "[slots]". When it
// is, the section's key lines follow, and `problem` says what is wrong with the header (empty
// when nothing). `number` is the header's line.
bool StartRackSection(RackReading& reading, RackSettings& rack, const std::string& line, int number,
                      std::string& problem);
// Leaves the rack's sections (another section starts).
void EndRackSection(RackReading& reading);
bool InRackSection(const RackReading& reading);

// One "key = value" line of the current rack section; empty when good, else what is wrong.
std::string ReadRackLine(RackReading& reading, RackSettings& rack, const std::string& key, const std::string& value);

// After the last line: what a pool lacks ("line N: [pool x] has no \"pattern\""); empty when
// every pool is whole.
std::string RackSettingsProblem(const RackReading& reading, const RackSettings& rack);

// A pattern's text around its braces and the number's width; false when it is not one
// text with exactly one pair of braces holding only zeros.
bool SplitPattern(const std::string& pattern, std::string& before, int& width, std::string& after);

// The serial of `number` by the pattern: the number with leading zeros to the braces' width.
std::string FormatSerial(const std::string& pattern, std::uint64_t number);

// The IPv4 address in dotted form as a number; false when `text` is not one.
bool ParseIpv4(const std::string& text, unsigned long& address);
