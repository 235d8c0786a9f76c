#include "shared/Glyphs.h"

GlyphsInUseRecord GlyphsInUse;

namespace {

constexpr unsigned ReplacementCharacter = 0xFFFD;

// Blocks of the small alphabets, loaded whole: a name's other letters then need no rebuild.
struct Block {
    unsigned First, Last;
};
constexpr Block WholeBlocks[] = {
    {0x0080, 0x024F},  // Latin-1 Supplement, Latin Extended-A and -B
    {0x0370, 0x03FF},  // Greek and Coptic
    {0x0400, 0x052F},  // Cyrillic and its supplement
    {0x1E00, 0x1EFF},  // Latin Extended Additional
};

// Caller holds the lock.
void Want(unsigned codepoint) {
    // Beyond the basic plane the library draws the replacement character instead.
    if (codepoint > 0xFFFF) codepoint = ReplacementCharacter;
    if (codepoint < 0x80 || GlyphsInUse.Wanted.count(codepoint)) return;
    Block block{codepoint, codepoint};
    for (const Block& whole : WholeBlocks)
        if (codepoint >= whole.First && codepoint <= whole.Last) block = whole;
    std::size_t before = GlyphsInUse.Wanted.size();
    if (block.First == block.Last && codepoint != ReplacementCharacter) {
        if (GlyphsInUse.Singles < MaxSingleGlyphs) ++GlyphsInUse.Singles;
        else block = {ReplacementCharacter, ReplacementCharacter};
    }
    for (unsigned c = block.First; c <= block.Last; ++c) GlyphsInUse.Wanted.insert(c);
    // A character no font has is drawn as the replacement character: ask for it too.
    GlyphsInUse.Wanted.insert(ReplacementCharacter);
    if (GlyphsInUse.Wanted.size() != before) GlyphsInUse.Changed = true;
}

}  // namespace

void NoteText(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i == text.size()) return;
    std::lock_guard<std::mutex> lock(GlyphsInUse.Lock);
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        unsigned codepoint = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            codepoint = (codepoint << 6) | (next & 0x3F);
        }
        // Malformed UTF-8 is drawn as the replacement character, a byte at a time.
        if (!valid) {
            Want(ReplacementCharacter);
            ++i;
            continue;
        }
        Want(codepoint);
        i += length;
    }
}

void NoteCodepoint(unsigned codepoint) {
    if (codepoint < 0x80) return;
    std::lock_guard<std::mutex> lock(GlyphsInUse.Lock);
    Want(codepoint);
}

std::vector<unsigned> TakeWantedGlyphs() {
    std::lock_guard<std::mutex> lock(GlyphsInUse.Lock);
    GlyphsInUse.Changed = false;
    return std::vector<unsigned>(GlyphsInUse.Wanted.begin(), GlyphsInUse.Wanted.end());
}

bool WantedGlyphsChanged() {
    std::lock_guard<std::mutex> lock(GlyphsInUse.Lock);
    return GlyphsInUse.Changed;
}

void ResetGlyphsInUse() {
    std::lock_guard<std::mutex> lock(GlyphsInUse.Lock);
    GlyphsInUse.Wanted.clear();
    GlyphsInUse.Singles = 0;
    GlyphsInUse.Changed = false;
}
