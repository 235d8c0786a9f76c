#pragma once
// The production record's text form: CSV as spreadsheets read it (RFC 4180 quoting, CR LF),
// with every cell made safe to open: valid UTF-8, control characters as visible marks, and
// a cell a spreadsheet would run as a formula written so that it shows as text.
#include "shared/Text.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// RecordText, then a leading quote in front of a cell that starts with a formula character
// (= + - @) or with a quote, so a spreadsheet shows it as text.
std::string EncodeCell(std::string_view value);
// The value behind an encoded cell: one leading quote taken off.
std::string DecodeCell(std::string_view cell);

// One CSV line of encoded cells, ended by CR LF. Cells with a comma or quote are quoted, quotes
// doubled; no cell holds a line break.
std::string CsvLine(const std::vector<std::string>& values);

// Splits one line (without its line break) into decoded values; false when it is not one
// whole CSV row (a quote left open, or text after a closing quote).
bool ParseCsvLine(std::string_view line, std::vector<std::string>& values);

// A CSV text read row by row in one pass, lines as ForEachLine finds them and cells decoded as
// ParseCsvLine decodes them, without a copy: views into the text, or into Unquoted for a quoted
// cell whose doubled quotes were undone. The row's views hold until the next row is read.
struct CsvReader {
    std::string_view Text;
    std::size_t At = 0;
    std::string_view Line;  // the row last read, as the text holds it, without its line break
    bool Whole = false;     // ParseCsvLine's answer for it
    bool Ended = false;     // it had its line break: a last line without one was cut off
    std::vector<std::string_view> Cells;
    std::string Unquoted;
};
// A reader at the start of the text, after a leading byte-order mark.
CsvReader ReadCsv(std::string_view text);
// Reads the next line into the reader; false at the text's end.
bool NextCsvRow(CsvReader& reader);
