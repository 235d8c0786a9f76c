/*
 * Turns bytes into base64 text and back, three bytes to four characters, through a 24-bit group. A
 * character's position in Alphabet is its six-bit value: encoding indexes the table, decoding
 * searches it. Decoding stops at the first character it can't place.
 */
#include "platform/Secret.h"

#include <string>

namespace Platform {

namespace {
const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(const std::string& bytes) {
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        // The unsigned cast keeps a byte above 127 from spreading sign bits over the group.
        unsigned long group = static_cast<unsigned char>(bytes[at]) << 16;
        if (at + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        if (at + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[at + 2]);
        text += Alphabet[(group >> 18) & 63];
        text += Alphabet[(group >> 12) & 63];
        text += at + 1 < bytes.size() ? Alphabet[(group >> 6) & 63] : '=';
        text += at + 2 < bytes.size() ? Alphabet[group & 63] : '=';
    }
    return text;
}

bool Base64Decode(const std::string& text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    unsigned long group = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        unsigned long value = 0;
        if (at < text.size() - padding) {
            // Length 64 leaves out the array's closing zero, so a NUL is refused, as is '=' before
            // the padding.
            const char* found = std::char_traits<char>::find(Alphabet, 64, text[at]);
            if (!found) return false;
            value = static_cast<unsigned long>(found - Alphabet);
        }
        group = group << 6 | value;
        if (at % 4 == 3) {
            bytes += static_cast<char>(group >> 16 & 255);
            bytes += static_cast<char>(group >> 8 & 255);
            bytes += static_cast<char>(group & 255);
            group = 0;
        }
    }
    // Padding went in as zero bits and made extra bytes: "TQ==" gives 77, 0, 0, cut to 77.
    bytes.resize(bytes.size() - padding);
    return true;
}

}  // namespace Platform
