#include "platform/Process.h"

#include <fontconfig/fontconfig.h>

namespace Platform {

// "Segoe UI" where installed, else the sans-serif font fontconfig substitutes for it.
std::string FindApplicationFont() {
    std::string path;
    if (!FcInit()) return path;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("Segoe UI:style=Regular"));
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) path = reinterpret_cast<char*>(file);
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    // The font is looked up once; its configuration and caches would otherwise live to exit.
    FcFini();
    // Dear ImGui reads TrueType and OpenType outlines only.
    auto dot = path.find_last_of('.');
    std::string extension = dot == std::string::npos ? "" : path.substr(dot);
    if (extension != ".ttf" && extension != ".otf" && extension != ".TTF" && extension != ".OTF") path.clear();
    return path;
}

}  // namespace Platform
