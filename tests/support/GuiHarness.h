#pragma once
// Runs real Dear ImGui frames with no renderer and clicks real widgets through the library's
// mouse input. Widgets are found by label: every item the library adds is recorded (the link
// step wraps ImGui::ItemAdd) with the ID-stack seed it was made under.
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Key codes of the harness's keyboard (GLFW's), mapped for the library as the Linux back-end maps them.
namespace HarnessKey {
constexpr int A = 65;
constexpr int V = 86;
constexpr int Enter = 257;
constexpr int Tab = 258;
constexpr int Backspace = 259;
constexpr int LeftShift = 340;
constexpr int LeftCtrl = 341;
}  // namespace HarnessKey

struct RecordedItem {
    ImGuiID Id;
    ImGuiID Seed;  // top of the ID stack when the item was added
    ImRect Rect;
    std::string Window;
};

class GuiHarness {
public:
    explicit GuiHarness(std::function<void()> draw, ImVec2 displaySize = ImVec2(1440, 800));
    ~GuiHarness();

    // One frame of the draw function (inside the full-window "Content" window when it is the
    // application's own BuildFrame).
    void Frame();
    void Frames(int count);

    // The item with this label in the last frame; with window, only items of windows whose
    // name contains that text.
    std::optional<RecordedItem> Find(const std::string& label, const std::string& window = "") const;
    bool Has(const std::string& label, const std::string& window = "") const { return Find(label, window).has_value(); }

    // Hover, press and release over the item's centre, one frame each.
    void Click(const std::string& label, const std::string& window = "", int button = 0);
    void MoveTo(ImVec2 position);
    // Through the same latch as the platform's events in the tool, then one frame.
    void Press(int button = 0);
    void Release(int button = 0);
    void Wheel(float amount);
    void Type(const std::string& text);
    // Platform events delivered without a frame: several may come before the next one.
    // After every key event the Ctrl and Shift modifiers follow their keys, as the entry points latch them.
    void ButtonEvent(int button, bool down);
    void KeyEvent(int key, bool down);
    // With the modifiers the platform says were down with it (ModifierBit values).
    void KeyEvent(int key, bool down, unsigned modifiers);
    void PointerEvent(ImVec2 position);
    void TextEvent(const std::string& text);

    void SetDisplaySize(ImVec2 size);

    // The window whose name contains the text, from the last frame.
    ImGuiWindow* Window(const std::string& nameContains) const;

    std::vector<RecordedItem> Items;  // of the last frame

private:
    std::function<void()> draw_;
    ImGuiContext* context_;
    ImFontAtlas atlas_;
};

// Filled rectangles of one colour drawn in a window, in the order drawn: each AddRectFilled
// is four vertices at the white pixel of the font atlas (text's glyphs are not).
std::vector<ImRect> FilledRects(ImGuiWindow* window, ImU32 colour);
