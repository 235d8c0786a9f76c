#pragma once
// Text as the tool's files hold it: UTF-8 made safe to show and keep, read line by line.
#include <functional>
#include <string>
#include <string_view>

// The UTF-8 byte-order mark a new record starts with, so spreadsheets read its names right.
extern const char* const Utf8Bom;

// The code point (at most U+10FFFF) appended as UTF-8.
void AppendCodePoint(std::string& out, unsigned code);

// The value with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, the
// rule RecordText starts with.
std::string ValidUtf8(std::string_view value);

// A value as the record keeps it: invalid UTF-8 bytes replaced by U+FFFD, control characters
// by their visible pictures (U+2400 to U+2421). Values that differ only there are one value
// to the record.
std::string RecordText(std::string_view value);

// Calls back with each line of a text, without its CR LF or LF, after a leading byte-order
// mark; `ended` is false for a last line that has no line break.
void ForEachLine(std::string_view text, const std::function<void(std::string_view line, bool ended)>& visit);

// A leading byte-order mark skipped.
std::string_view SkipByteOrderMark(std::string_view text);
// The line at `at`, without its CR LF or LF; `at` moves past its line break, `ended` false for
// a last line without one.
std::string_view NextLine(std::string_view text, std::size_t& at, bool& ended);

// The text without the blanks and tabs at either end.
std::string TrimBlanks(std::string_view text);
