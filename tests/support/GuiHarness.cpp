/*
 * Runs Dear ImGui frames without a renderer and lets tests find and click widgets by label. Event
 * methods write to the input latch; Frame hands the latched input to the library, runs the draw
 * function and replaces Items with what the wrapped ItemAdd collected. Lookups by label read that
 * finished list, so a frame must run before Find can return anything. The recording pointer is
 * shared by the whole process and set only while a frame is drawn.
 */
#include "GuiHarness.h"

#include "shell/InputLatch.h"

#include <stdexcept>

namespace {
std::vector<RecordedItem>* Recording = nullptr;
}

// Linked with --wrap for ImGui::ItemAdd: records the item, then adds it as usual.
extern "C" bool __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* navBb,
                                                         ImGuiItemFlags flags);
// The linker's --wrap puts __wrap_ and __real_ before the mangled symbol, which itself starts with
// an underscore, hence the two underscores before ZN5. The mangled name spells out the parameter
// types, so both declarations must follow any change of ItemAdd's signature.
extern "C" bool __wrap__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* navBb,
                                                         ImGuiItemFlags flags) {
    ImGuiWindow* window = GImGui->CurrentWindow;
    // Id 0 marks items without an identity, which are of no use to a label lookup. The top of the
    // ID stack is kept because the same label hashes to another ID under another PushID scope.
    if (Recording && id != 0 && window)
        Recording->push_back({id, window->IDStack.back(), bb, window->Name ? window->Name : ""});
    return __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(bb, id, navBb, flags);
}

GuiHarness::GuiHarness(std::function<void()> draw, ImVec2 displaySize) : draw_(std::move(draw)) {
    atlas_.AddFontDefault();
    atlas_.Build();
    context_ = ImGui::CreateContext(&atlas_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = displaySize;
    io.DeltaTime = 1.0f / 60.0f;
    io.KeyMap[ImGuiKey_A] = HarnessKey::A;
    io.KeyMap[ImGuiKey_V] = HarnessKey::V;
    io.KeyMap[ImGuiKey_Enter] = HarnessKey::Enter;
    io.KeyMap[ImGuiKey_Tab] = HarnessKey::Tab;
    io.KeyMap[ImGuiKey_Backspace] = HarnessKey::Backspace;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas_.GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::StyleColorsDark();
    ResetInputLatch();
}

GuiHarness::~GuiHarness() {
    // The context uses atlas_ without owning it, so it is destroyed here, while the member still
    // exists.
    ImGui::DestroyContext(context_);
    ResetInputLatch();
}

void GuiHarness::Frame() {
    ImGui::SetCurrentContext(context_);
    std::vector<RecordedItem> items;
    Recording = &items;
    // Must come before NewFrame, which works out clicks and key presses by comparing this input
    // with the previous frame's.
    ApplyLatchedInput(ImGui::GetIO());
    ImGui::NewFrame();
    draw_();
    ImGui::Render();
    Recording = nullptr;
    Items = std::move(items);
}

void GuiHarness::Frames(int count) {
    for (int i = 0; i < count; ++i) Frame();
}

std::optional<RecordedItem> GuiHarness::Find(const std::string& label, const std::string& window) const {
    for (const RecordedItem& item : Items) {
        if (!window.empty() && item.Window.find(window) == std::string::npos) continue;
        // Repeats the library's own hash of label and seed, so the label must include any ##
        // suffix. The first match in the order added wins.
        if (ImHashStr(label.c_str(), label.size(), item.Seed) == item.Id) return item;
    }
    return std::nullopt;
}

void GuiHarness::MoveTo(ImVec2 position) {
    PointerEvent(position);
    Frame();
}

void GuiHarness::Press(int button) {
    ButtonEvent(button, true);
    Frame();
}

void GuiHarness::Release(int button) {
    ButtonEvent(button, false);
    Frame();
}

void GuiHarness::ButtonEvent(int button, bool down) {
    ImGui::SetCurrentContext(context_);
    LatchMouseButton(button, down);
    ImGui::GetIO().MouseDown[button] = down;  // as the back-ends write it, which the latch overrides
}

void GuiHarness::KeyEvent(int key, bool down) {
    // As X reports them: the modifier keys held before this event.
    unsigned modifiers = (LatchedKeyDown(HarnessKey::LeftCtrl) ? ModifierBit(Modifier::Ctrl) : 0u) |
                         (LatchedKeyDown(HarnessKey::LeftShift) ? ModifierBit(Modifier::Shift) : 0u);
    // Pressing LeftCtrl and then A passes no modifier with the first event and the Ctrl bit with
    // the second.
    KeyEvent(key, down, modifiers);
}

void GuiHarness::KeyEvent(int key, bool down, unsigned modifiers) {
    ImGui::SetCurrentContext(context_);
    LatchKey(key, down, modifiers);
    // As the entry points do after every key event: the modifiers follow their keys.
    LatchModifier(Modifier::Ctrl, LatchedKeyDown(HarnessKey::LeftCtrl));
    LatchModifier(Modifier::Shift, LatchedKeyDown(HarnessKey::LeftShift));
    ImGui::GetIO().KeysDown[key] = down;
}

void GuiHarness::PointerEvent(ImVec2 position) { LatchPointer(position.x, position.y); }

void GuiHarness::TextEvent(const std::string& text) {
    for (const char* c = text.c_str(); *c;) {
        unsigned int character = 0;
        c += ImTextCharFromUtf8(&character, c, nullptr);
        LatchCharacter(character);
    }
}

void GuiHarness::Wheel(float amount) {
    LatchWheel(0.0f, amount);
    Frame();
}

void GuiHarness::Type(const std::string& text) {
    TextEvent(text);
    Frame();
}

void GuiHarness::Click(const std::string& label, const std::string& window, int button) {
    // A window appearing for the first time (a popup, a combo list) is laid out in its
    // first frame and placed in the next: take positions from a settled frame.
    Frame();
    auto item = Find(label, window);
    if (!item) throw std::runtime_error("no item labelled \"" + label + "\" in the last frame");
    MoveTo(item->Rect.GetCenter());
    Press(button);
    Release(button);
}

void GuiHarness::SetDisplaySize(ImVec2 size) { ImGui::GetIO().DisplaySize = size; }

ImGuiWindow* GuiHarness::Window(const std::string& nameContains) const {
    // The context keeps windows that are no longer drawn, so a result shows that the window once
    // existed, not that it is on screen now.
    for (ImGuiWindow* window : context_->Windows)
        if (std::string(window->Name).find(nameContains) != std::string::npos) return window;
    return nullptr;
}

std::vector<ImRect> FilledRects(ImGuiWindow* window, ImU32 colour) {
    std::vector<ImRect> rects;
    const ImVec2 white = GImGui->DrawListSharedData.TexUvWhitePixel;
    const ImVector<ImDrawVert>& vertices = window->DrawList->VtxBuffer;
    for (int i = 0; i + 3 < vertices.Size;) {
        bool quad = true;
        for (int k = 0; k < 4 && quad; ++k)
            quad = vertices[i + k].col == colour && vertices[i + k].uv.x == white.x && vertices[i + k].uv.y == white.y;
        if (!quad) {
            // Moves on by a single vertex because other shapes needn't have a multiple of four:
            // after a triangle in another colour, the rectangle starts at index 3. A match skips
            // its four vertices, of which 0 and 2 are opposite corners.
            ++i;
            continue;
        }
        rects.emplace_back(vertices[i].pos, vertices[i + 2].pos);
        i += 4;
    }
    return rects;
}
