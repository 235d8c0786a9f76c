// The lines of the --record file.
#include "SpeakerSim.h"

#include <cstdio>

namespace SpeakerSim {
namespace {

void AppendEscaped(std::string& out, const std::string& bytes) {
    for (unsigned char c : bytes) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

}  // namespace

std::string RecordLine(const std::string& guid, const std::string& bytes) {
    std::string line;
    AppendEscaped(line, guid);
    line += '\t';
    AppendEscaped(line, bytes);
    line += '\n';
    return line;
}

}  // namespace SpeakerSim
