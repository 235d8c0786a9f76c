/*
 * Turns the [label] section's key and value pairs into a LabelSettings, one pair per call, with no
 * closing pass over the whole section. ReadLabelSetting picks the branch by key. For the three
 * destination keys it checks the value first and then claims the one destination. A refused line
 * therefore leaves the settings as they were, and its reason goes into the problem text.
 */
#include "settings/LabelSection.h"

#include "platform/Net.h"

namespace Label {
namespace {

// Repeating the same kind of destination passes, so a second printer line replaces the first. Only
// a different kind is refused: with Destination at RawTcp, a command line fails here.
bool ClaimDestination(LabelSettings& settings, Output output, const std::string& key, std::string& problem) {
    if (settings.Destination != Output::Off && settings.Destination != output) {
        problem = "'" + key + "' given beside another of printer, image-printer and command: only one may be set";
        return false;
    }
    settings.Destination = output;
    return true;
}

bool ReadPrinter(LabelSettings& settings, const std::string& value, std::string& problem) {
    const auto colon = value.rfind(':');
    std::uint32_t address = 0;
    // The parsed address serves only as a check; the host is stored as its text further down.
    if (colon == std::string::npos || !Net::ParseAddress(value.substr(0, colon), address)) {
        problem = "printer must be HOST:PORT with an IPv4 address, such as 192.168.1.50:9100";
        return false;
    }
    const std::string portText = value.substr(colon + 1);
    unsigned long port = 0;
    // std::stoul throws on text without a number and accepts blanks or a sign in front, so only
    // digits may reach it. Five digits give at most 99999, which cannot overflow.
    bool digits = !portText.empty() && portText.size() <= 5 &&
                  portText.find_first_not_of("0123456789") == std::string::npos;
    if (digits) port = std::stoul(portText);
    if (!digits || port == 0 || port > 65535) {
        problem = "printer's port must be a number from 1 to 65535, such as 9100";
        return false;
    }
    settings.PrinterHost = value.substr(0, colon);
    settings.PrinterPort = static_cast<std::uint16_t>(port);
    return true;
}

}  // namespace

bool SplitCommandWords(const std::string& text, std::vector<std::string>& words, std::string& problem) {
    words.clear();
    std::string word;
    // Tells an empty quoted word from no word at all: a "" b gives three words, while extra blanks
    // between words give none.
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) {
                // Closing a quote does not end the word, so a"b c"d becomes the single word ab cd.
                quote = 0;
            } else if (quote == '"' && c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                // Steps over the backslash and takes the next character as text, so an escaped
                // quote does not close the word. Before other characters the backslash stays, as
                // in "C:\labels\a.exe".
                word += text[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    // On this failure words already holds those finished before the open quote, so a caller must
    // not use them.
    if (quote) {
        problem = std::string("command has an unclosed ") + quote + " quote";
        return false;
    }
    if (inWord) words.push_back(word);
    return true;
}

bool ReadLabelSetting(LabelSettings& settings, const std::string& key, const std::string& value,
                      std::string& problem) {
    if (key == "printer") {
        // ReadPrinter stores host and port before the destination is claimed. Working on a copy
        // keeps them out of settings when the claim is refused.
        LabelSettings read = settings;
        if (!ReadPrinter(read, value, problem) || !ClaimDestination(read, Output::RawTcp, key, problem)) return false;
        settings = read;
        return true;
    }
    if (key == "image-printer") {
        if (value.empty()) {
            problem = "image-printer needs the printer's name";
            return false;
        }
        if (!ClaimDestination(settings, Output::ImagePrinter, key, problem)) return false;
        settings.ImagePrinter = value;
        return true;
    }
    if (key == "command") {
        std::vector<std::string> words;
        if (!SplitCommandWords(value, words, problem)) return false;
        if (words.empty()) {
            problem = "command needs a program to run";
            return false;
        }
        if (!ClaimDestination(settings, Output::Command, key, problem)) return false;
        settings.Command = words;
        return true;
    }
    if (key == "template") {
        if (value.empty()) {
            problem = "template needs a file's path";
            return false;
        }
        settings.TemplatePath = value;
        return true;
    }
    if (key == "verify-scan") {
        if (value != "yes" && value != "no") {
            problem = "verify-scan must be yes or no";
            return false;
        }
        settings.VerifyScan = value == "yes";
        return true;
    }
    // The known keys are spelled out here by hand, so a new branch above needs its name added.
    problem = "unknown key '" + key + "' in [label] (known: printer, image-printer, command, template, verify-scan)";
    return false;
}

}  // namespace Label
