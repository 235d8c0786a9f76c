#include "platform/Fonts.h"
#include "platform/Process.h"

#include <fontconfig/fontconfig.h>

#include <cctype>

namespace Platform {

namespace {

// Dear ImGui reads TrueType and OpenType outlines only (collections too).
bool Outlines(const std::string& path, bool collections) {
    auto dot = path.find_last_of('.');
    std::string extension = dot == std::string::npos ? "" : path.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".ttf" || extension == ".otf" || (collections && extension == ".ttc");
}

}  // namespace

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
    if (!Outlines(path, false)) path.clear();
    return path;
}

// The sans-serif fonts in fontconfig's order of preference for these characters; each takes
// the characters no font before it drew.
std::vector<FallbackFont> FindFontsFor(const std::vector<unsigned>& codepoints) {
    std::vector<FallbackFont> fonts;
    if (codepoints.empty() || !FcInit()) return fonts;
    FcCharSet* wanted = FcCharSetCreate();
    for (unsigned codepoint : codepoints) FcCharSetAddChar(wanted, codepoint);
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:style=Regular"));
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    std::vector<unsigned> remaining = codepoints;
    if (FcFontSet* sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result)) {
        for (int i = 0; i < sorted->nfont && !remaining.empty(); ++i) {
            FcChar8* file = nullptr;
            FcCharSet* covered = nullptr;
            int index = 0;
            if (FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &file) != FcResultMatch ||
                FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &covered) != FcResultMatch)
                continue;
            FcPatternGetInteger(sorted->fonts[i], FC_INDEX, 0, &index);
            FallbackFont font;
            font.Path = reinterpret_cast<char*>(file);
            // The upper bits name an instance of a variable font; the face is the lower ones.
            font.Index = index & 0xFFFF;
            if (!Outlines(font.Path, true)) continue;
            std::vector<unsigned> rest;
            for (unsigned codepoint : remaining)
                (FcCharSetHasChar(covered, codepoint) ? font.Codepoints : rest).push_back(codepoint);
            if (font.Codepoints.empty()) continue;
            remaining.swap(rest);
            fonts.push_back(std::move(font));
        }
        FcFontSetDestroy(sorted);
    }
    FcPatternDestroy(pattern);
    FcCharSetDestroy(wanted);
    FcFini();
    return fonts;
}

}  // namespace Platform
