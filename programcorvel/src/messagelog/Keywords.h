#pragma once
#include <string>

enum class LineColour { Plain, Error, Warning };

// Colour of a message-log line, chosen only by case-sensitive keywords in its text.
LineColour ClassifyLine(const std::string& message);
