#include "shell/InputLatch.h"

InputLatchRecord InputLatch;

namespace {

constexpr int KeySlot(int key) { return InputLatchRecord::MouseButtons + key; }

// The state the slot will have once everything pending has reached a frame.
bool LatestDown(int slot) {
    for (auto it = InputLatch.Pending.rbegin(); it != InputLatch.Pending.rend(); ++it)
        if (it->Slot == slot) return it->Down;
    return InputLatch.Down[slot];
}

void Latch(int slot, bool down) {
    // Auto-repeat sends presses without releases: only changes are kept.
    if (LatestDown(slot) != down) InputLatch.Pending.push_back({slot, down});
}

void Write(ImGuiIO& io, int slot, bool down) {
    if (slot < InputLatchRecord::MouseButtons)
        io.MouseDown[slot] = down;
    else
        io.KeysDown[slot - InputLatchRecord::MouseButtons] = down;
}

}  // namespace

void LatchMouseButton(int button, bool down) {
    if (button >= 0 && button < InputLatchRecord::MouseButtons) Latch(button, down);
}

void LatchKey(int key, bool down) {
    if (key >= 0 && key < InputLatchRecord::Keys) Latch(KeySlot(key), down);
}

void LatchFocusLost() {
    for (int slot = 0; slot < InputLatchRecord::MouseButtons + InputLatchRecord::Keys; ++slot)
        Latch(slot, false);
}

void ApplyLatchedInput(ImGuiIO& io) {
    for (ImWchar c : InputLatch.HeldCharacters) io.InputQueueCharacters.push_back(c);
    io.MouseWheel += InputLatch.HeldWheel;
    io.MouseWheelH += InputLatch.HeldWheelH;
    InputLatch.HeldCharacters.clear();
    InputLatch.HeldWheel = InputLatch.HeldWheelH = 0.0f;

    std::bitset<InputLatchRecord::MouseButtons + InputLatchRecord::Keys> taken;
    for (auto it = InputLatch.Pending.begin(); it != InputLatch.Pending.end();) {
        if (taken[it->Slot]) {
            ++it;
            continue;
        }
        taken[it->Slot] = true;
        InputLatch.Down[it->Slot] = it->Down;
        it = InputLatch.Pending.erase(it);
    }
    // The back-end has already written the latest state of these; the frame sees the latched one.
    for (const auto& transition : InputLatch.Pending) taken[transition.Slot] = true;
    for (int slot = 0; slot < static_cast<int>(taken.size()); ++slot)
        if (taken[slot]) Write(io, slot, InputLatch.Down[slot]);
}

void HoldInputArrivingDuring(ImGuiIO& io, void (*lookAtEvents)()) {
    const int characters = io.InputQueueCharacters.Size;
    const float wheel = io.MouseWheel;
    const float wheelH = io.MouseWheelH;
    lookAtEvents();
    for (int i = characters; i < io.InputQueueCharacters.Size; ++i)
        InputLatch.HeldCharacters.push_back(io.InputQueueCharacters[i]);
    io.InputQueueCharacters.resize(characters);
    InputLatch.HeldWheel += io.MouseWheel - wheel;
    InputLatch.HeldWheelH += io.MouseWheelH - wheelH;
    io.MouseWheel = wheel;
    io.MouseWheelH = wheelH;
}

void ResetInputLatch() { InputLatch = InputLatchRecord{}; }
