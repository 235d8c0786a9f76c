#pragma once
#include <string>
#include <vector>

namespace Platform {

// A font of the system that draws some of the characters asked for: a file (Linux), or the
// font's bytes as the system gives them (Windows).
struct FallbackFont {
    std::string Path;
    std::vector<unsigned char> Data;
    int Index = 0;                     // the face within a font collection
    std::vector<unsigned> Codepoints;  // those asked for that this font draws, sorted
};

// Fonts that between them draw as many of the codepoints (sorted) as the system can, the
// ones that read best for them first; each codepoint is given to one font only.
std::vector<FallbackFont> FindFontsFor(const std::vector<unsigned>& codepoints);

}  // namespace Platform
