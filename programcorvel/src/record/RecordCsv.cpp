#include "record/RecordCsv.h"

namespace {

bool StartsAsFormula(std::string_view text) {
    return !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\'');
}

}  // namespace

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

namespace {

// Splits a line into cells as ParseCsvLine decodes them, as views into the line or into
// `unquoted`, which takes the quoted cells whose doubled quotes are undone. It is given room for
// the whole line first, so no view into it moves.
bool SplitCells(std::string_view line, std::vector<std::string_view>& cells, std::string& unquoted) {
    cells.clear();
    unquoted.clear();
    unquoted.reserve(line.size());
    std::size_t i = 0;
    while (true) {
        std::string_view cell;
        if (i < line.size() && line[i] == '"') {
            // Quoted: up to the lone quote; a doubled quote stands for one.
            ++i;
            std::size_t quote = line.find('"', i);
            if (quote == std::string_view::npos) return false;  // left open: a cut row
            if (quote + 1 < line.size() && line[quote + 1] == '"') {
                std::size_t from = unquoted.size();
                while (true) {
                    unquoted.append(line.data() + i, quote - i);
                    i = quote + 1;
                    if (i < line.size() && line[i] == '"') {
                        unquoted += '"';
                        quote = line.find('"', ++i);
                        if (quote == std::string_view::npos) return false;
                        continue;
                    }
                    break;
                }
                cell = std::string_view(unquoted).substr(from);
            } else {
                cell = line.substr(i, quote - i);
                i = quote + 1;
            }
            if (i < line.size() && line[i] != ',') return false;
        } else {
            std::size_t end = i;
            for (; end < line.size() && line[end] != ','; ++end)
                if (line[end] == '"') return false;  // a quote in a cell that is not quoted
            cell = line.substr(i, end - i);
            i = end;
        }
        if (!cell.empty() && cell[0] == '\'') cell.remove_prefix(1);  // as DecodeCell
        cells.push_back(cell);
        if (i >= line.size()) return true;
        ++i;  // the comma
    }
}

}  // namespace

bool ParseCsvLine(std::string_view line, std::vector<std::string>& values) {
    std::vector<std::string_view> cells;
    std::string unquoted;
    bool whole = SplitCells(line, cells, unquoted);
    values.resize(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) values[i].assign(cells[i]);
    return whole;
}

CsvReader ReadCsv(std::string_view text) {
    CsvReader reader;
    reader.Text = SkipByteOrderMark(text);
    return reader;
}

bool NextCsvRow(CsvReader& reader) {
    if (reader.At >= reader.Text.size()) return false;
    reader.Line = NextLine(reader.Text, reader.At, reader.Ended);
    reader.Whole = SplitCells(reader.Line, reader.Cells, reader.Unquoted);
    return true;
}
