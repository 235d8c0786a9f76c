#include "shell/InputLatch.h"

#include "shared/Glyphs.h"

InputLatchRecord InputLatch;

namespace {

using Event = InputLatchRecord::Event;
using Kind = Event::Kind;

constexpr int KeySlot(int key) { return InputLatchRecord::MouseButtons + key; }
constexpr int ModifierSlot(Modifier modifier) {
    return InputLatchRecord::MouseButtons + InputLatchRecord::Keys + static_cast<int>(modifier);
}
constexpr bool IsButton(int slot) { return slot < InputLatchRecord::MouseButtons; }
constexpr bool IsModifier(int slot) { return slot >= ModifierSlot(Modifier::Ctrl); }

void Latch(int slot, bool down) {
    // Auto-repeat sends presses without releases: only changes are kept.
    if (InputLatch.LatestDown[slot] == down) return;
    // A press during a wait is dropped; a release still brings the state back to the hand's.
    if (InputLatch.Blocked && down) return;
    InputLatch.LatestDown[slot] = down;
    Event event{Kind::Slot};
    event.Slot = slot;
    event.Down = down;
    InputLatch.Pending.push_back(event);
}

bool SamePointer(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }

// What one frame has taken so far, for the rules of what may follow in the same frame.
struct FrameTaken {
    std::bitset<InputLatchRecord::Slots> Changed;
    // Keys whose press made a character in this frame: the character says all the press meant,
    // so they may go up and down again in the same frame (a scan's doubled letters).
    std::bitset<InputLatchRecord::Slots> Typing;
    int TypedAt[InputLatchRecord::Slots] = {};  // characters taken when a modifier or its key first changed
    bool ButtonChanged = false;
    bool KeyChanged = false;
    // A key went down that made no character (Enter, Backspace, a chord): the modifiers stay as
    // they were at its press, and characters behind it wait, as a text field takes a frame's
    // characters before its keys.
    bool CommandPressed = false;
    bool ChordModifierChanged = false;  // Ctrl, Alt or Super (or its key)
    bool PointerMoved = false;
    bool Wheeled = false;
    int Typed = 0;
};

// Applies the event to the frame's state, or returns false when it must wait for the next frame.
// `next` is the event behind it, if any: a key's press followed by a character is typing.
bool Take(const Event& event, const Event* next, FrameTaken& taken, ImGuiIO& io) {
    switch (event.Type) {
        case Kind::Slot: {
            const bool again = taken.Changed[event.Slot];
            if (IsButton(event.Slot)) {
                if (again || taken.Wheeled) return false;
                taken.ButtonChanged = true;
            } else {
                if (taken.ButtonChanged) return false;
                // The entry points latch a modifier right behind its key's event.
                const bool modifierKey =
                    IsModifier(event.Slot) || (next && next->Type == Kind::Slot && IsModifier(next->Slot));
                if (modifierKey) {
                    if (taken.CommandPressed) return false;
                    // A text field drops a frame's characters while Ctrl, Alt or Super is down:
                    // those change only in a frame of their own, apart from characters.
                    const int modifier = IsModifier(event.Slot) ? event.Slot : next->Slot;
                    if (modifier != ModifierSlot(Modifier::Shift)) {
                        if (taken.Typed > 0) return false;
                        taken.ChordModifierChanged = true;
                    }
                    // Changed again only once characters came since its first change (capitals of
                    // a scan): a tap of its own reaches a frame.
                    if (again && taken.Typed == taken.TypedAt[event.Slot]) return false;
                    if (!again) taken.TypedAt[event.Slot] = taken.Typed;
                } else {
                    if (again && !taken.Typing[event.Slot]) return false;
                    if (event.Down) {
                        // Windows makes control characters of Enter, Backspace, Tab and Escape:
                        // those keys are not typing.
                        const bool typing = next && next->Type == Kind::Character && next->Character >= 0x20 &&
                                            next->Character != 0x7f;
                        taken.Typing[event.Slot] = typing;
                        taken.CommandPressed |= !typing;
                    }
                }
                taken.KeyChanged = true;
            }
            taken.Changed[event.Slot] = true;
            InputLatch.Down[event.Slot] = event.Down;
            return true;
        }
        case Kind::Pointer:
            if (SamePointer(event.Value, InputLatch.Pointer)) return true;
            if (taken.ButtonChanged || taken.KeyChanged || taken.Typed > 0 || taken.Wheeled) return false;
            InputLatch.Pointer = event.Value;
            taken.PointerMoved = true;
            return true;
        case Kind::Character:
            if (taken.CommandPressed || taken.ChordModifierChanged || taken.ButtonChanged || taken.PointerMoved ||
                taken.Wheeled)
                return false;
            io.AddInputCharacter(event.Character);
            ++taken.Typed;
            return true;
        case Kind::FocusLost:
            // A press in this same frame is seen before everything goes up.
            if ((taken.Changed & InputLatch.Down).any()) return false;
            taken.Changed |= InputLatch.Down;
            taken.ButtonChanged = taken.KeyChanged = InputLatch.Down.any();
            InputLatch.Down.reset();
            return true;
        case Kind::Wheel:
            if (taken.PointerMoved || taken.ButtonChanged) return false;
            io.MouseWheelH += event.Value.x;
            io.MouseWheel += event.Value.y;
            taken.Wheeled = true;
            return true;
    }
    return true;
}

}  // namespace

void LatchMouseButton(int button, bool down) {
    if (button >= 0 && button < InputLatchRecord::MouseButtons) Latch(button, down);
}

void LatchKey(int key, bool down, unsigned modifiers) {
    if (key < 0 || key >= InputLatchRecord::Keys) return;
    const int slot = KeySlot(key);
    if (down && !InputLatch.LatestDown[slot] && !InputLatch.Blocked)
        for (Modifier modifier : {Modifier::Ctrl, Modifier::Shift, Modifier::Alt, Modifier::Super})
            Latch(ModifierSlot(modifier), (modifiers & ModifierBit(modifier)) != 0);
    Latch(slot, down);
}

void LatchModifier(Modifier modifier, bool down) { Latch(ModifierSlot(modifier), down); }

void LatchCharacter(unsigned int character) {
    if (InputLatch.Blocked || character == 0) return;
    NoteCodepoint(character);  // its glyph is then in the atlas for the frame that takes it
    Event event{Kind::Character};
    event.Character = character;
    InputLatch.Pending.push_back(event);
}

void LatchWheel(float horizontal, float vertical) {
    if (InputLatch.Blocked || (horizontal == 0.0f && vertical == 0.0f)) return;
    Event event{Kind::Wheel};
    event.Value = ImVec2(horizontal, vertical);
    InputLatch.Pending.push_back(event);
}

void LatchPointer(float x, float y) {
    // Consecutive moves reach the same frame anyway: keep the last.
    if (!InputLatch.Pending.empty() && InputLatch.Pending.back().Type == Kind::Pointer) {
        InputLatch.Pending.back().Value = ImVec2(x, y);
        return;
    }
    Event event{Kind::Pointer};
    event.Value = ImVec2(x, y);
    InputLatch.Pending.push_back(event);
}

void LatchFocusLost() {
    if (InputLatch.LatestDown.none()) return;
    InputLatch.LatestDown.reset();
    InputLatch.Pending.push_back(Event{Kind::FocusLost});
}

bool LatchedKeyDown(int key) {
    return key >= 0 && key < InputLatchRecord::Keys && InputLatch.LatestDown[KeySlot(key)];
}

void ApplyLatchedInput(ImGuiIO& io) {
    io.InputQueueCharacters.resize(0);
    io.MouseWheel = io.MouseWheelH = 0.0f;
    FrameTaken taken;
    auto& pending = InputLatch.Pending;
    while (!pending.empty() && Take(pending.front(), pending.size() > 1 ? &pending[1] : nullptr, taken, io))
        pending.pop_front();

    for (int button = 0; button < InputLatchRecord::MouseButtons; ++button)
        io.MouseDown[button] = InputLatch.Down[button];
    for (int key = 0; key < InputLatchRecord::Keys; ++key) io.KeysDown[key] = InputLatch.Down[KeySlot(key)];
    io.KeyCtrl = InputLatch.Down[ModifierSlot(Modifier::Ctrl)];
    io.KeyShift = InputLatch.Down[ModifierSlot(Modifier::Shift)];
    io.KeyAlt = InputLatch.Down[ModifierSlot(Modifier::Alt)];
    io.KeySuper = InputLatch.Down[ModifierSlot(Modifier::Super)];
    io.MousePos = InputLatch.Pointer;
}

void DropInputArrivingDuring(void (*lookAtEvents)()) {
    const bool wasBlocked = InputLatch.Blocked;
    InputLatch.Blocked = true;
    lookAtEvents();
    InputLatch.Blocked = wasBlocked;
}

void ResetInputLatch() { InputLatch = InputLatchRecord{}; }
