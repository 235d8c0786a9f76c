#include "platform/Fonts.h"

#include <windows.h>

#include <cstring>
#include <set>
#include <string>

namespace Platform {

namespace {

// GetFontData's table tag for the whole collection file (bytes "ttcf").
constexpr DWORD CollectionTag = 0x66637474;

std::vector<unsigned char> FontBytes(HDC dc, DWORD table) {
    DWORD size = GetFontData(dc, table, 0, nullptr, 0);
    if (size == GDI_ERROR || size == 0) return {};
    std::vector<unsigned char> bytes(size);
    if (GetFontData(dc, table, 0, bytes.data(), size) != size) return {};
    return bytes;
}

unsigned BigEndian32(const unsigned char* p) {
    return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | unsigned(p[3]);
}

// The selected face's place in its collection: the one whose table directory (offsets are
// from the collection's start) is the face's own. -1 when none is.
int FaceIndex(HDC dc, const std::vector<unsigned char>& collection) {
    unsigned char header[12];
    if (GetFontData(dc, 0, 0, header, sizeof header) != sizeof header || collection.size() < 12) return -1;
    std::size_t directory = 12 + 16 * ((std::size_t(header[4]) << 8) | header[5]);
    std::vector<unsigned char> own(directory);
    if (GetFontData(dc, 0, 0, own.data(), static_cast<DWORD>(directory)) != directory) return -1;
    unsigned faces = BigEndian32(&collection[8]);
    for (unsigned i = 0; i < faces && 12 + 4 * (i + 1) <= collection.size(); ++i) {
        std::size_t offset = BigEndian32(&collection[12 + 4 * i]);
        if (offset + directory <= collection.size() && std::memcmp(&collection[offset], own.data(), directory) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// The system's UI fonts by name, then whatever the font mapper picks for each script's
// character set. Going through GDI, not the fonts folder, finds the fonts wherever they are
// installed, and under Wine the host's fonts too.
struct Candidate {
    const wchar_t* Face;
    BYTE Charset;
};
constexpr Candidate Candidates[] = {
    {L"Segoe UI", DEFAULT_CHARSET},          {L"Microsoft YaHei", DEFAULT_CHARSET},
    {L"Yu Gothic UI", DEFAULT_CHARSET},      {L"Meiryo", DEFAULT_CHARSET},
    {L"Malgun Gothic", DEFAULT_CHARSET},     {L"Microsoft JhengHei", DEFAULT_CHARSET},
    {L"", EASTEUROPE_CHARSET},               {L"", GREEK_CHARSET},
    {L"", RUSSIAN_CHARSET},                  {L"", GB2312_CHARSET},
    {L"", SHIFTJIS_CHARSET},                 {L"", HANGUL_CHARSET},
    {L"", CHINESEBIG5_CHARSET},              {L"", DEFAULT_CHARSET},
};

// Every TrueType family the system has, for what the usual fonts lack (the replacement
// character among them, which some symbol fonts carry).
int CALLBACK CollectFamily(const LOGFONTW* font, const TEXTMETRICW*, DWORD type, LPARAM families) {
    // "@" names the vertical variant of a CJK font.
    if ((type & TRUETYPE_FONTTYPE) && font->lfFaceName[0] != L'@')
        reinterpret_cast<std::vector<std::wstring>*>(families)->push_back(font->lfFaceName);
    return 1;
}

}  // namespace

std::vector<FallbackFont> FindFontsFor(const std::vector<unsigned>& codepoints) {
    std::vector<FallbackFont> fonts;
    std::vector<unsigned> remaining;
    for (unsigned codepoint : codepoints)
        if (codepoint <= 0xFFFF) remaining.push_back(codepoint);
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return fonts;
    std::set<std::wstring> tried;
    // Takes from the font the mapper gives for the face and character set what it draws.
    auto take = [&](const wchar_t* faceName, BYTE charset) {
        LOGFONTW description = {};
        description.lfHeight = -16;
        description.lfWeight = FW_NORMAL;
        description.lfCharSet = charset;
        description.lfOutPrecision = OUT_TT_ONLY_PRECIS;
        wcsncpy(description.lfFaceName, faceName, LF_FACESIZE - 1);
        HFONT handle = CreateFontIndirectW(&description);
        if (!handle) return;
        HGDIOBJ previous = SelectObject(dc, handle);
        wchar_t face[LF_FACESIZE] = {};
        GetTextFaceW(dc, LF_FACESIZE, face);
        if (tried.insert(face).second) {
            std::wstring text(remaining.begin(), remaining.end());
            std::vector<WORD> glyphs(text.size());
            FallbackFont font;
            std::vector<unsigned> rest;
            if (GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                                 GGI_MARK_NONEXISTING_GLYPHS) != GDI_ERROR) {
                for (std::size_t i = 0; i < remaining.size(); ++i)
                    (glyphs[i] != 0xFFFF ? font.Codepoints : rest).push_back(remaining[i]);
            }
            if (!font.Codepoints.empty()) {
                font.Data = FontBytes(dc, CollectionTag);
                if (!font.Data.empty()) {
                    font.Index = FaceIndex(dc, font.Data);
                    if (font.Index < 0) font.Data.clear();
                } else {
                    font.Data = FontBytes(dc, 0);
                }
                if (!font.Data.empty()) {
                    remaining.swap(rest);
                    fonts.push_back(std::move(font));
                }
            }
        }
        SelectObject(dc, previous);
        DeleteObject(handle);
    };
    for (const Candidate& candidate : Candidates) {
        if (remaining.empty()) break;
        take(candidate.Face, candidate.Charset);
    }
    if (!remaining.empty()) {
        std::vector<std::wstring> families;
        LOGFONTW all = {};
        all.lfCharSet = DEFAULT_CHARSET;
        EnumFontFamiliesExW(dc, &all, CollectFamily, reinterpret_cast<LPARAM>(&families), 0);
        for (const std::wstring& family : families) {
            if (remaining.empty()) break;
            take(family.c_str(), DEFAULT_CHARSET);
        }
    }
    DeleteDC(dc);
    return fonts;
}

}  // namespace Platform
