#include "record/RecordCsv.h"

const char* const Utf8Bom = "\xEF\xBB\xBF";

namespace {

void AppendCodePoint(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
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

// Length of the well-formed UTF-8 sequence at i (RFC 3629: no overlongs, no surrogates,
// nothing past U+10FFFF), or 0 when the byte there starts none.
std::size_t SequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

bool StartsAsFormula(std::string_view text) {
    return !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\'');
}

}  // namespace

std::string ValidUtf8(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        std::size_t length = SequenceLength(value, i);
        if (length == 0) {
            AppendCodePoint(out, 0xFFFD);
            ++i;
            continue;
        }
        out.append(value, i, length);
        i += length;
    }
    return out;
}

std::string RecordText(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // In valid UTF-8 a byte below 0x80 is a character of its own.
    for (char c : ValidUtf8(value)) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20)
            AppendCodePoint(out, 0x2400 + byte);
        else if (byte == 0x7F)
            AppendCodePoint(out, 0x2421);
        else
            out += c;
    }
    return out;
}

std::string EncodeCell(std::string_view value) {
    std::string text = RecordText(value);
    return StartsAsFormula(text) ? "'" + text : text;
}

std::string DecodeCell(std::string_view cell) {
    if (!cell.empty() && cell[0] == '\'') cell.remove_prefix(1);
    return std::string(cell);
}

std::string CsvLine(const std::vector<std::string>& values) {
    std::string line;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) line += ',';
        std::string cell = EncodeCell(values[i]);
        if (cell.find_first_of(",\"") == std::string::npos) {
            line += cell;
            continue;
        }
        line += '"';
        for (char c : cell) {
            if (c == '"') line += '"';
            line += c;
        }
        line += '"';
    }
    return line + "\r\n";
}

bool ParseCsvLine(std::string_view line, std::vector<std::string>& values) {
    // The vector's strings are reused from line to line: a record has hundreds of thousands.
    std::size_t count = 0;
    std::size_t i = 0;
    while (true) {
        if (count == values.size()) values.emplace_back();
        std::string& cell = values[count++];
        cell.clear();
        if (i < line.size() && line[i] == '"') {
            // Quoted: up to the lone quote; a doubled quote stands for one.
            ++i;
            while (true) {
                std::size_t quote = line.find('"', i);
                if (quote == std::string_view::npos) {
                    values.resize(count);
                    return false;  // left open: a cut row
                }
                cell.append(line, i, quote - i);
                i = quote + 1;
                if (i < line.size() && line[i] == '"') {
                    cell += '"';
                    ++i;
                    continue;
                }
                break;
            }
            if (i < line.size() && line[i] != ',') {
                values.resize(count);
                return false;
            }
        } else {
            std::size_t end = line.find(',', i);
            if (end == std::string_view::npos) end = line.size();
            std::string_view plain = line.substr(i, end - i);
            if (plain.find('"') != std::string_view::npos) {
                values.resize(count);
                return false;
            }
            cell.append(plain);
            i = end;
        }
        if (!cell.empty() && cell[0] == '\'') cell.erase(0, 1);  // as DecodeCell
        if (i >= line.size()) {
            values.resize(count);
            return true;
        }
        ++i;  // the comma
    }
}

void ForEachLine(std::string_view text, const std::function<void(std::string_view line, bool ended)>& visit) {
    if (text.substr(0, 3) == Utf8Bom) text.remove_prefix(3);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find('\n', i);
        bool ended = end != std::string_view::npos;
        if (!ended) end = text.size();
        std::string_view line = text.substr(i, end - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line, ended);
        i = ended ? end + 1 : end;
    }
}
