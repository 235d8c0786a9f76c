/*
 * Turns the text of a serial list into entries, all or nothing: the first bad line ends the parse
 * with an error and no entries. Reading the file is kept apart from parsing, so the parser works
 * on any string and the reader only adds the path to its message. Duplicates are caught by two
 * sets that live for one parse.
 */
#include "rack/SerialList.h"

#include <fstream>
#include <set>
#include <sstream>

namespace {

std::string Trimmed(const std::string& text) {
    const char* blank = " \t";
    auto first = text.find_first_not_of(blank);
    if (first == std::string::npos) return {};
    // For "  SN 1 " first is 2 and the last non-blank is 5, so 4 characters are kept, the inner
    // space among them.
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

bool HasControlCharacter(const std::string& text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up don't count as negative and fall below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

SerialListResult ParseSerialList(const std::string& text) {
    SerialListResult result;
    std::set<std::string> serials, guids;
    std::istringstream lines(text);
    std::string line;
    // Skipped lines are counted too, so the number in an error matches the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A byte-order mark a spreadsheet may put before the first line.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        std::string content = Trimmed(line);
        if (content.empty() || content[0] == '#') continue;
        // Drops the entries gathered so far, so a caller never gets part of a list.
        auto fail = [&](const std::string& why) {
            result.Entries.clear();
            result.Error = "line " + std::to_string(number) + ": " + why;
            return result;
        };
        SerialListEntry entry;
        auto comma = content.find(',');
        if (comma == std::string::npos) {
            entry.Serial = content;
        } else {
            if (content.find(',', comma + 1) != std::string::npos)
                return fail("a line holds a serial number or guid,serial, not more");
            entry.Guid = Trimmed(content.substr(0, comma));
            entry.Serial = Trimmed(content.substr(comma + 1));
            if (entry.Guid.empty()) return fail("the guid before the comma is missing");
        }
        if (entry.Serial.empty()) return fail("the serial number is missing");
        if (entry.Serial.size() > MaxListedSerialBytes)
            return fail("the serial number is longer than " + std::to_string(MaxListedSerialBytes) + " bytes");
        if (HasControlCharacter(entry.Serial) || HasControlCharacter(entry.Guid))
            return fail("control characters are not allowed");
        // Compared byte for byte, pinned and unpinned serials together.
        if (!serials.insert(entry.Serial).second) return fail("serial number " + entry.Serial + " is listed twice");
        if (!entry.Guid.empty() && !guids.insert(entry.Guid).second)
            return fail("loudspeaker " + entry.Guid + " is given two serial numbers");
        result.Entries.push_back(std::move(entry));
    }
    return result;
}

SerialListResult ReadSerialList(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (file) text << file.rdbuf();
    // An empty file sets failure on text, not on file, so it gives an empty list without an error.
    if (!file || file.bad()) {
        SerialListResult result;
        result.Error = "the serial list " + path + " can't be read";
        return result;
    }
    SerialListResult result = ParseSerialList(text.str());
    if (!result.Error.empty()) result.Error = "the serial list " + path + ", " + result.Error;
    return result;
}
