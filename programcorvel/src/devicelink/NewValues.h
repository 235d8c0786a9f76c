#pragma once
#include <array>
#include <string>

// The values entered for programming the connected loudspeaker, the counterpart of what it
// reports (DeviceIdentity): they live and die with its link, which clears them when it is closed
// or the selection is dropped. GUI thread only.
struct NewValuesRecord {
    std::string Model;                  // empty, or one of ModelList
    std::string Serial;                 // SerialInput's text, taken every frame
    std::array<char, 64> SerialInput{};  // edited by the serial number field; always NUL-terminated
    bool FocusSerial = false;            // one-shot: the serial number field takes the keyboard next frame
};
extern NewValuesRecord NewValues;

extern const std::array<const char*, 4> ModelList;

// Both texts empty, SerialInput all zeros and no focus request.
void ClearNewValues();
