#pragma once
// Input between the platform's events and Dear ImGui's frames. The back-ends write button,
// key and modifier state, the pointer and characters straight into ImGuiIO, so whatever
// happens between two frames reaches the next one merged: a tap leaves no trace, a chord
// loses its modifier, characters overtake the keys typed between them, a click lands where
// the pointer is at the frame. Here every event waits in one queue in the order it came,
// and each frame takes from its front until a change would clash with one it already took:
//   - at most one change per button, key or modifier, except a key whose press made a
//     character (typing: the character says what the press meant) and a modifier changed
//     around characters, so a scan's characters land in one frame, doubled letters and
//     shifted ones included;
//   - no modifier change behind the press of a key that made no character (Enter, Backspace,
//     a chord), so the frame that presses it has the modifiers it was pressed with (a chord
//     whose keys go down and up within one frame, as from a macro, in whatever order the
//     display server delivers them);
//   - characters not behind such a press (a text field takes a frame's characters before its
//     keys) or any pointer activity, and Ctrl, Alt and Super never change in a frame with
//     characters (a text field drops a frame's characters while one of them is down);
//   - a pointer move not behind a button or key change or characters, so a press and a
//     release each happen where the pointer was when they came;
//   - a button not behind a wheel turn or a second change of itself, a wheel turn not behind
//     a pointer move or a button change.
// The frame sees exactly what the queue has applied: what the back-end wrote is overridden.
#include <imgui.h>

#include <bitset>
#include <deque>

enum class Modifier { Ctrl, Shift, Alt, Super };
constexpr unsigned ModifierBit(Modifier modifier) { return 1u << static_cast<unsigned>(modifier); }

struct InputLatchRecord {
    static constexpr int MouseButtons = IM_ARRAYSIZE(ImGuiIO::MouseDown);
    static constexpr int Keys = IM_ARRAYSIZE(ImGuiIO::KeysDown);
    static constexpr int Modifiers = 4;
    // Buttons, then keys, then modifiers.
    static constexpr int Slots = MouseButtons + Keys + Modifiers;

    struct Event {
        enum class Kind { Slot, Pointer, Character, Wheel, FocusLost } Type;
        int Slot = 0;
        bool Down = false;
        ImVec2 Value;  // pointer position, or the wheel's (horizontal, vertical) turn
        unsigned int Character = 0;
    };
    std::deque<Event> Pending;

    // As the frames have been shown it, and as it will be once everything pending is applied.
    std::bitset<Slots> Down;
    std::bitset<Slots> LatestDown;
    ImVec2 Pointer = ImVec2(-FLT_MAX, -FLT_MAX);

    // Set while a blocking wait looks at the platform's events (see DropInputArrivingDuring).
    bool Blocked = false;
};
extern InputLatchRecord InputLatch;

// From the platform's events, in the order they come; out-of-range numbers are ignored.
// A press of what is already down (auto-repeat) and a release of what is up are ignored.
void LatchMouseButton(int button, bool down);
// With the key event, the modifiers the platform says were down with it (ModifierBit values):
// a press first brings the modifiers to that, so the chord holds even when the modifier
// key's own events come in another order, or none came.
void LatchKey(int key, bool down, unsigned modifiers);
// Ctrl, Shift, Alt and Super as the widgets test them, after the key event that changed them.
void LatchModifier(Modifier modifier, bool down);
void LatchCharacter(unsigned int character);
void LatchWheel(float horizontal, float vertical);
// In the window's client coordinates; (-FLT_MAX, -FLT_MAX) when the pointer has left it.
void LatchPointer(float x, float y);
// Focus lost: every button, key and modifier still down goes up in one frame (no release
// will come for it).
void LatchFocusLost();

// The latest state, with everything pending applied.
bool LatchedKeyDown(int key);

// Between the platform back-end's new frame and ImGui::NewFrame: gives the frame the next
// events of the queue and overrides everything the back-end wrote for them.
void ApplyLatchedInput(ImGuiIO& io);

void ResetInputLatch();

// Runs lookAtEvents in the middle of a frame (a blocking wait). What it brings was aimed at
// a screen the wait is about to change: presses, characters and wheel turns are dropped.
// Releases of what is down and the pointer's moves are kept, so nothing stays held.
void DropInputArrivingDuring(void (*lookAtEvents)());
