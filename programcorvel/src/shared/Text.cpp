/*
 * Cleans text to well-formed UTF-8 and splits it into lines. Both cleaners ask SequenceLength
 * about each byte that may start a longer character, and write their substitutes through
 * AppendCodePoint. ForEachLine drops the byte-order mark once and then steps NextLine through the
 * text. The line functions hand out views into the caller's text, so that text must outlive them,
 * while the cleaners and TrimBlanks return copies.
 */
#include "shared/Text.h"

const char* const Utf8Bom = "\xEF\xBB\xBF";

void AppendCodePoint(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // U+20AC gives E2 82 AC: the top 4 bits go into the lead byte, then 6 bits into each byte
        // behind it.
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

namespace {

// Length of the well-formed UTF-8 sequence at i (RFC 3629: no overlongs, no surrogates,
// nothing past U+10FFFF), or 0 when the byte there starts none.
std::size_t SequenceLength(std::string_view text, std::size_t i) {
    // Needs i below text.size(), as the lead byte is read unchecked. C0 and C1 could only start
    // overlong forms, and F5 upwards would pass U+10FFFF, so they fall through to 0.
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 to E0 9F would be overlong, and ED A0 upwards would be surrogates; F0 and F4 are
        // narrowed likewise below.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed, and this must be known before
    // the later bytes are read.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

}  // namespace

std::string ValidUtf8(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        std::size_t length = SequenceLength(value, i);
        if (length == 0) {
            AppendCodePoint(out, 0xFFFD);
            // Only one byte is passed, so a good character right behind a broken one survives: E2
            // 82 41 becomes two U+FFFD and "A".
            ++i;
            continue;
        }
        out.append(value, i, length);
        i += length;
    }
    return out;
}

std::string RecordText(std::string_view value) {
    // One pass: ValidUtf8's rule and the pictures together (in valid UTF-8 a byte below 0x80 is
    // a character of its own); a run of printable ASCII is taken as it stands.
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        std::size_t plain = i;
        while (plain < value.size() && value[plain] >= 0x20 && value[plain] < 0x7F) ++plain;
        out.append(value, i, plain - i);
        i = plain;
        // The plain run may have reached the end, where there is no byte left to read.
        if (i == value.size()) break;
        unsigned char byte = static_cast<unsigned char>(value[i]);
        // Controls count as one byte here, so 0 can only mean malformed UTF-8. A line feed (0x0A)
        // becomes U+240A.
        std::size_t length = byte < 0x80 ? 1 : SequenceLength(value, i);
        if (byte < 0x20)
            AppendCodePoint(out, 0x2400 + byte);
        else if (byte == 0x7F)
            AppendCodePoint(out, 0x2421);
        else if (length == 0)
            AppendCodePoint(out, 0xFFFD);
        else
            out.append(value, i, length);
        i += length == 0 ? 1 : length;
    }
    return out;
}

std::string_view SkipByteOrderMark(std::string_view text) {
    if (text.substr(0, 3) == Utf8Bom) text.remove_prefix(3);
    return text;
}

std::string_view NextLine(std::string_view text, std::size_t& at, bool& ended) {
    // `at` must not be past the end, or substr throws. For "a\r\nb" the calls give "a" with `at`
    // 3, then "b" with `at` 4 and `ended` false.
    std::size_t end = text.find('\n', at);
    ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = ended ? end + 1 : end;
    return line;
}

void ForEachLine(std::string_view text, const std::function<void(std::string_view line, bool ended)>& visit) {
    text = SkipByteOrderMark(text);
    std::size_t at = 0;
    // A text that ends in a line break gives no extra empty line after it, and an empty text gives
    // no call at all.
    while (at < text.size()) {
        bool ended = false;
        std::string_view line = NextLine(text, at, ended);
        visit(line, ended);
    }
}

std::string TrimBlanks(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    // Nothing but blanks, or nothing at all, gives an empty string. Line breaks are not trimmed.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}
