#pragma once
// `--help` for the window program: it is the window, so the text points scripts to the
// command-line program. Any other argument is ignored and the window opens as always.
#include <string>
#include <vector>

bool AsksForHelp(const std::vector<std::string>& arguments);

// A few lines, each ending in "\n".
std::string WindowHelpText();
