#pragma once
// The characters beyond ASCII that texts on screen use (loudspeaker names, typed text, the
// message log). The font atlas holds glyphs for these only: large scripts would make it
// big and slow to build, so it is built again between frames when a new character comes.
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Forged replies naming loudspeakers with ever new characters must not grow the atlas without
// end: past this many characters outside the whole blocks, new ones are drawn as U+FFFD.
constexpr std::size_t MaxSingleGlyphs = 2048;

struct GlyphsInUseRecord {
    std::mutex Lock;
    // Codepoints (Unicode's basic plane) wanted in the atlas: the whole block for Latin,
    // Greek and Cyrillic, the exact character for anything else.
    std::set<unsigned> Wanted;
    std::size_t Singles = 0;  // characters wanted one by one
    bool Changed = false;     // Wanted grew since the atlas was last built
};
extern GlyphsInUseRecord GlyphsInUse;

// Any thread. Notes the characters of UTF-8 text; cheap for ASCII.
void NoteText(const std::string& text);
void NoteCodepoint(unsigned codepoint);

// The wanted codepoints, sorted; clears Changed.
std::vector<unsigned> TakeWantedGlyphs();
bool WantedGlyphsChanged();

void ResetGlyphsInUse();
