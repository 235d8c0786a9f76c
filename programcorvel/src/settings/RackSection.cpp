/*
 * Reads the serial pools and the slot table, and turns pool numbers into serial texts. The caller
 * passes each header to StartRackSection, the lines under it to ReadRackLine, calls EndRackSection
 * when another section begins, and RackSettingsProblem after the last line. RackReading carries
 * the state between these calls: the current section, and for each pool its header line and the
 * keys seen. SplitPattern is the one reader of patterns, for checking and for FormatSerial alike.
 */
#include "settings/RackSection.h"

#include "shared/Text.h"

#include <charconv>

namespace {

// Numbers the register's BIGINT holds with room to lease past the last.
constexpr std::uint64_t LargestNumber = 999999999999999999ULL;  // 18 digits
// As many digits as LargestNumber has, so a number that fills the widest pattern is still within
// that limit.
constexpr int WidestPattern = 18;
constexpr std::size_t LongestName = 64, LongestSerial = 64;  // the register's columns

bool ReadNumber(const std::string& value, std::uint64_t& number) {
    // For an unsigned number from_chars takes no blanks or sign and reports overflow as an error.
    // Comparing the end refuses text left over, such as 12a.
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    return error == std::errc() && end == value.data() + value.size();
}

}  // namespace

// The pointer goes into rack.Pools, so adding another pool can make it invalid.
const PoolSettings* FindPool(const RackSettings& rack, const std::string& name) {
    for (const auto& pool : rack.Pools)
        if (pool.Name == name) return &pool;
    return nullptr;
}

bool SplitPattern(const std::string& pattern, std::string& before, int& width, std::string& after) {
    auto open = pattern.find('{');
    auto close = pattern.find('}');
    // At least one character must stand between the braces, so {} is refused. In SN-{000000} open
    // is 3 and close is 10, which gives a width of 6.
    if (open == std::string::npos || close == std::string::npos || close < open + 2) return false;
    // Catches a second pair after the first. A second opening brace inside the pair fails the
    // zeros loop below instead.
    if (pattern.find_first_of("{}", close + 1) != std::string::npos) return false;
    for (auto i = open + 1; i < close; ++i)
        if (pattern[i] != '0') return false;
    before = pattern.substr(0, open);
    width = static_cast<int>(close - open - 1);
    after = pattern.substr(close + 1);
    return true;
}

std::string FormatSerial(const std::string& pattern, std::uint64_t number) {
    std::string before, after;
    int width = 0;
    if (!SplitPattern(pattern, before, width, after)) return pattern + std::to_string(number);
    std::string digits = std::to_string(number);
    // Pads but does not cut: with SN-{000000}, 42 gives SN-000042 and 1234567 gives SN-1234567.
    // RackSettingsProblem keeps a pool's last number within the width.
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return before + digits + after;
}

// True means the line is a rack header, even a bad one, so the caller must look at problem as
// well. A refused pool header adds no pool, and its key lines must not go to ReadRackLine, which
// writes into the last pool.
bool StartRackSection(RackReading& reading, RackSettings& rack, const std::string& line, int number,
                      std::string& problem) {
    problem.clear();
    if (line == "[slots]") {
        reading.Section = RackReading::In::Slots;
        reading.Any = true;
        return true;
    }
    // The prefix test comes first, so back() has a character to read. [pools] is left to other
    // sections, while [pool] passes and is reported below as having no name.
    if (line.rfind("[pool", 0) != 0 || line.back() != ']' || (line.size() > 6 && line[5] != ' ' && line[5] != '\t'))
        return false;
    // For [pool line-a], 13 characters long, this takes 7 from position 5: a blank and line-a. The
    // prefix and the closing bracket guarantee at least 6 characters, so the length cannot wrap.
    std::string name = line.substr(5, line.size() - 6);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    reading.Section = RackReading::In::Pool;
    reading.Any = true;
    // Cleared at each pool header, so a key counts as repeated only within its own pool.
    reading.Given.clear();
    if (name.empty()) {
        problem = "a pool section needs a name: [pool NAME]";
    } else if (name.size() > LongestName) {
        problem = "the pool's name is longer than " + std::to_string(LongestName) + " characters";
    } else if (FindPool(rack, name)) {
        problem = "the pool \"" + RecordText(name) + "\" is given twice";
    } else {
        // Pools, PoolLines and PoolKeys must grow together, because RackSettingsProblem reads all
        // three by one index.
        rack.Pools.push_back({});
        rack.Pools.back().Name = name;
        reading.PoolLines.push_back(number);
        reading.PoolKeys.emplace_back();
    }
    return true;
}

// Only the section is reset; the pools' lines and keys stay for RackSettingsProblem.
void EndRackSection(RackReading& reading) { reading.Section = RackReading::In::None; }

bool InRackSection(const RackReading& reading) { return reading.Section != RackReading::In::None; }

std::string ReadRackLine(RackReading& reading, RackSettings& rack, const std::string& key, const std::string& value) {
    if (reading.Section == RackReading::In::Slots) {
        unsigned long address = 0;
        int slot = 0;
        // Parsed before the address is checked but judged after it, so a bad address is reported
        // ahead of a bad slot.
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), slot);
        if (!ParseIpv4(key, address))
            return "\"" + RecordText(key) + "\" is not an IPv4 address (a slot line is \"10.0.0.11 = 1\")";
        if (rack.Slots.count(key)) return "the address " + key + " is given twice";
        if (error != std::errc() || end != value.data() + value.size() || slot < 1 || slot > 9999)
            return "the slot of " + key + " must be a number from 1 to 9999";
        // The map is keyed by address, so finding a slot already in use takes a walk through its
        // values.
        for (const auto& [other, taken] : rack.Slots)
            if (taken == slot) return "slot " + value + " is given to " + other + " already";
        rack.Slots[key] = slot;
        return {};
    }
    static const char* const known = "pattern, first, last, lease, low-water";
    if (key != "pattern" && key != "first" && key != "last" && key != "lease" && key != "low-water")
        return "unknown key \"" + RecordText(key) + "\" in a pool (known: " + known + ")";
    if (reading.Given.count(key)) return "\"" + key + "\" is given twice";
    if (value.empty()) return "\"" + key + "\" has no value";
    reading.Given.insert(key);
    PoolSettings& pool = rack.Pools.back();
    // Given resets with each pool, while this record lasts until the final check for missing keys.
    reading.PoolKeys.back().insert(key);
    if (key == "pattern") {
        std::string before, after;
        int width = 0;
        if (!SplitPattern(value, before, width, after))
            return "\"pattern\" needs one pair of braces holding zeros for the number, as in SN-{000000}";
        if (width > WidestPattern) return "\"pattern\" holds more than 18 digits";
        // The braces do not count: SN-{000000} makes serials of 3 + 6 = 9 characters.
        if (before.size() + after.size() + static_cast<std::size_t>(width) > LongestSerial)
            return "\"pattern\" makes serials longer than 64 characters";
        pool.Pattern = value;
        return {};
    }
    if (key == "first" || key == "last") {
        std::uint64_t number = 0;
        if (!ReadNumber(value, number) || number > LargestNumber)
            return "\"" + key + "\" must be a whole number from 0 to " + std::to_string(LargestNumber);
        (key == "first" ? pool.First : pool.Last) = number;
        return {};
    }
    int number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    bool whole = error == std::errc() && end == value.data() + value.size();
    if (key == "lease") {
        if (!whole || number < 1 || number > 100000) return "\"lease\" must be a number from 1 to 100000";
        pool.LeaseSize = number;
    } else {
        // No upper limit except int's own, as from_chars reports a larger number as an error.
        if (!whole || number < 0) return "\"low-water\" must be a number from 0 up";
        pool.LowWater = number;
    }
    return {};
}

// Holds the checks that need a whole pool, since its keys may come in any order. The first problem
// found is returned.
std::string RackSettingsProblem(const RackReading& reading, const RackSettings& rack) {
    for (std::size_t i = 0; i < rack.Pools.size(); ++i) {
        const PoolSettings& pool = rack.Pools[i];
        const std::string where = "line " + std::to_string(reading.PoolLines[i]) + ": [pool " + pool.Name + "] ";
        // Looks at the keys read and not at the values, because a First of 0 may be the default or
        // a given number.
        for (const char* key : {"pattern", "first", "last"})
            if (!reading.PoolKeys[i].count(key)) return where + "has no \"" + key + "\"";
        if (pool.First > pool.Last) return where + "has its \"first\" after its \"last\"";
        std::string before, after;
        int width = 0;
        // The result needs no test: the loop above has shown that a pattern was given, and
        // ReadRackLine stores only one that splits.
        SplitPattern(pool.Pattern, before, width, after);
        // First is not above Last by now, so testing Last covers the whole range. With six zeros
        // 999999 fits and 1000000 does not.
        if (std::to_string(pool.Last).size() > static_cast<std::size_t>(width))
            return where + "has a \"last\" wider than the pattern's " + std::to_string(width) + " digits";
    }
    return {};
}

bool ParseIpv4(const std::string& text, unsigned long& address) {
    address = 0;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at == end || *at != '.') return false;
            ++at;
        }
        unsigned value = 0;
        auto [next, error] = std::from_chars(at, end, value);
        // Each part is one to three digits, at most 255; from_chars into an unsigned value takes
        // no sign or blank.
        if (error != std::errc() || next == at || next - at > 3 || value > 255) return false;
        address = address << 8 | value;
        at = next;
    }
    // Text after the fourth part makes it false, as in 10.0.0.11.5.
    return at == end;
}
