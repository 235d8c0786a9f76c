#pragma once
// Mouse-button and key transitions between the platform's events and Dear ImGui's frames.
// The back-ends write button and key state straight into ImGuiIO, so a press and its release
// handled before the same frame leave no trace. Here they wait in order and each frame takes
// at most one transition per button or key: a tap is one frame down and one frame up.
#include <imgui.h>

#include <bitset>
#include <deque>
#include <vector>

struct InputLatchRecord {
    static constexpr int MouseButtons = IM_ARRAYSIZE(ImGuiIO::MouseDown);
    static constexpr int Keys = IM_ARRAYSIZE(ImGuiIO::KeysDown);

    struct Transition {
        int Slot;  // mouse buttons first, then keys
        bool Down;
    };
    std::deque<Transition> Pending;
    std::bitset<MouseButtons + Keys> Down;  // as the frames have been shown it

    // Arrived during a wait inside a frame; given to the next frame. A std::vector: the
    // library's ImVector copies even an empty one with memcpy from a null pointer.
    std::vector<ImWchar> HeldCharacters;
    float HeldWheel = 0.0f;
    float HeldWheelH = 0.0f;
};
extern InputLatchRecord InputLatch;

// From the platform's events, in the order they come; out-of-range numbers are ignored.
void LatchMouseButton(int button, bool down);
void LatchKey(int key, bool down);
// Focus lost: every button and key still down goes up (no release will come for it).
void LatchFocusLost();

// Between the platform back-end's new frame and ImGui::NewFrame: gives the frame the next
// transition of each button and key and overrides what the back-end wrote for them.
void ApplyLatchedInput(ImGuiIO& io);

void ResetInputLatch();

// Runs lookAtEvents in the middle of a frame (a blocking wait) and keeps the characters and
// wheel turns it brings for the next frame: the library would drop them at this frame's end.
void HoldInputArrivingDuring(ImGuiIO& io, void (*lookAtEvents)());
