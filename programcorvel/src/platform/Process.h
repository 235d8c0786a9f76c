#pragma once
#include <string>
#include <vector>

namespace Platform {

#ifdef _WIN32
constexpr char PathSeparator = '\\';
#else
constexpr char PathSeparator = '/';
#endif

// Full path of the running executable (truncated by the system where it is too long).
std::string ExecutablePath();

// Hands the file to the user's default viewer without waiting for the viewer.
// False, with the opener's error value, when it could not be handed over.
bool OpenWithDefaultViewer(const std::string& path, int& error);

// Error values of openers started earlier that have since ended unsuccessfully.
std::vector<int> CollectFailedViewers();

// Path of the application font file, or empty when none is to be had.
std::string FindApplicationFont();

}  // namespace Platform
