/*
 * Picks a line's colour by searching its text for fixed words.
 */
#include "messagelog/Keywords.h"

namespace {

bool ContainsAny(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (text.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

LineColour ClassifyLine(const std::string& message) {
    // Tested first, so "Warning: read error" is an Error; so is "no errors".
    if (ContainsAny(message, {"FATAL", "Fatal", "fatal", "ERROR", "Error", "error"})) return LineColour::Error;
    if (ContainsAny(message, {"WARNING", "Warning", "warning"})) return LineColour::Warning;
    return LineColour::Plain;
}
