#pragma once
// The [label] section of KMZ700PRG.ini (settings/Settings.h): where a label goes after a
// verified run. Off until one of printer, image-printer or command is given.
#include <cstdint>
#include <string>
#include <vector>

namespace Label {

enum class Output { Off, RawTcp, ImagePrinter, Command };

struct LabelSettings {
    Output Destination = Output::Off;
    std::string PrinterHost;         // printer = HOST:PORT (IPv4 address)
    std::uint16_t PrinterPort = 0;
    std::string ImagePrinter;        // image-printer = NAME
    std::vector<std::string> Command;  // command = PROGRAM ARG ..., split like a shell's words
    std::string TemplatePath;        // template = FILE; empty: the built-in layout
    bool VerifyScan = false;         // verify-scan = yes/no
};

// Applies one `key = value` line of the section. False, with `problem` saying what is wrong
// (without the file and line, which the caller knows), for an unknown key or a bad value, or
// a second destination: only one of printer, image-printer and command may be given.
bool ReadLabelSetting(LabelSettings& settings, const std::string& key, const std::string& value,
                      std::string& problem);

// Splits a command line into words: blanks separate them, "double" or 'single' quotes keep
// blanks inside one, a backslash inside double quotes keeps the next " or \ as it is. Nothing
// else is interpreted (no variables, globs or redirections). False on an unclosed quote.
bool SplitCommandWords(const std::string& text, std::vector<std::string>& words, std::string& problem);

}  // namespace Label
